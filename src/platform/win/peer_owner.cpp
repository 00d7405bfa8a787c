// The peer's owner on Windows: the TCP tables name the process of every
// socket, and the process's token its user (tcp_table_peer.h decides).
#include "platform/peer_owner.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/tcp_table_peer.h"
#include "platform/win/wide_text.h"

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::uint16_t portOf(DWORD networkOrder) { return ntohs(static_cast<u_short>(networkOrder)); }

template <class Table>
std::vector<unsigned char> tableBytes(ULONG family) {
  std::vector<unsigned char> buffer(16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + 4096);  // the table may grow meanwhile
  }
  return {};
}

std::vector<TcpTableRow> readTable() {
  std::vector<TcpTableRow> rows;
  const std::vector<unsigned char> v4 = tableBytes<MIB_TCPTABLE_OWNER_PID>(AF_INET);
  if (!v4.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      TcpTableRow row;
      row.local = {asio::ip::address_v4(ntohl(r.dwLocalAddr)), portOf(r.dwLocalPort)};
      row.remote = {asio::ip::address_v4(ntohl(r.dwRemoteAddr)), portOf(r.dwRemotePort)};
      row.listening = r.dwState == MIB_TCP_STATE_LISTEN;
      row.pid = r.dwOwningPid;
      rows.push_back(row);
    }
  }
  const std::vector<unsigned char> v6 = tableBytes<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (!v6.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
      asio::ip::address_v6::bytes_type local, remote;
      std::copy(std::begin(r.ucLocalAddr), std::end(r.ucLocalAddr), local.begin());
      std::copy(std::begin(r.ucRemoteAddr), std::end(r.ucRemoteAddr), remote.begin());
      TcpTableRow row;
      row.local = {asio::ip::address_v6(local, r.dwLocalScopeId), portOf(r.dwLocalPort)};
      row.remote = {asio::ip::address_v6(remote, r.dwRemoteScopeId), portOf(r.dwRemotePort)};
      row.listening = r.dwState == MIB_TCP_STATE_LISTEN;
      row.pid = r.dwOwningPid;
      rows.push_back(row);
    }
  }
  return rows;
}

std::optional<UserIdentity> userOfToken(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return std::nullopt;
  }
  UserIdentity user(win::utf8(text));
  ::LocalFree(text);
  return user;
}

// The System process (4) holds the kernel's own sockets. Another user's
// process that may not be looked into is nobody this host trusts.
std::optional<UserIdentity> ownerOfProcess(std::uint32_t pid) {
  if (pid == 4) return systemUser();
  if (pid == ::GetCurrentProcessId()) return currentUser();
  const win::OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
  const win::OwnedHandle owned(token);
  return userOfToken(token);
}

// Whether `address` is one of this machine's: loopback, or an address of one
// of its interfaces.
std::optional<bool> addressIsOurs(const asio::ip::address& address) {
  if (isLoopback(address)) return true;
  ULONG size = 16384;
  std::vector<unsigned char> buffer;
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  asio::ip::address wanted = address;
  if (wanted.is_v6() && wanted.to_v6().is_v4_mapped()) {
    wanted = asio::ip::make_address_v4(asio::ip::v4_mapped, wanted.to_v6());
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (wanted == asio::ip::address(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)))) return true;
      } else if (sa->sa_family == AF_INET6 && wanted.is_v6()) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        if (asio::ip::address_v6(bytes) == asio::ip::address_v6(wanted.to_v6().to_bytes())) return true;
      }
    }
  }
  return false;
}

// A connection of the process's own, from a client socket to a listener on
// loopback: does the table name its row's process?
bool probeOwnersNamed() {
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const tcp::socket accepted = acceptor.accept();
    return tableNamesOwners(readTable(), client.local_endpoint(), client.remote_endpoint(), ::GetCurrentProcessId());
  } catch (const std::exception&) {
    return true;  // untold: the check stays on, and refuses what it cannot place
  }
}

}  // namespace

// Wine's table names process 0 for nearly every socket, and reading it with
// owners costs wine a walk through the machine's processes: a quarter of a
// second on a quiet machine, many seconds on a busy one, inside the first
// connect's 3 s. Wine is known by its ntdll's own export and not asked.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool socketOwnersNamed() {
  static const bool named = !underWine() && probeOwnersNamed();
  return named;
}

std::optional<bool> isLocalAddress(const asio::ip::address& address) { return addressIsOurs(address); }

PeerFinding findPeer(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const bool named = socketOwnersNamed();
  return placePeerInTable(named ? readTable() : std::vector<TcpTableRow>{}, local, remote, named, ownerOfProcess,
                          addressIsOurs);
}

}  // namespace qf
