#include "platform/user_identity.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

#include "platform/win/wide_text.h"

namespace qf {

namespace {

std::optional<UserIdentity> identityOf(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  UserIdentity identity(win::utf8(text));
  ::LocalFree(text);
  return identity;
}

UserIdentity tokenUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return UserIdentity();
  const win::OwnedHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return UserIdentity();
  return identityOf(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid).value_or(UserIdentity());
}

}  // namespace

UserIdentity currentUser() {
  // A process's token keeps its user for the process's life.
  static const UserIdentity user = tokenUser();
  return user;
}

bool runsAsAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  const bool asked = ::CheckTokenMembership(nullptr, administrators, &member);
  ::FreeSid(administrators);
  return asked && member;
}

UserIdentity systemUser() { return UserIdentity("S-1-5-18"); }

std::optional<std::string> userNameOf(const UserIdentity& user) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win::wide(user.text()).c_str(), &sid)) return std::nullopt;
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  const bool found = ::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
  ::LocalFree(sid);
  if (!found) return std::nullopt;
  return domainSize > 0 ? win::utf8(domain) + "\\" + win::utf8(name) : win::utf8(name);
}

std::optional<UserIdentity> userNamed(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring name = win::wide(text);
  if (text.size() > 2 && (text[0] == 'S' || text[0] == 's') && text[1] == '-') {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(name.c_str(), &sid)) return std::nullopt;
    std::optional<UserIdentity> identity = identityOf(sid);
    ::LocalFree(sid);
    return identity;
  }
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return std::nullopt;
  std::vector<unsigned char> sid(sidSize);
  std::vector<wchar_t> domain(domainSize + 1);
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
    return std::nullopt;
  }
  return identityOf(sid.data());
}

}  // namespace qf
