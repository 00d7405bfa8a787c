// Trusted files on Windows: each folder on the way and the file itself judged
// by its owner and access list (file_access_rule.h), the file by its open
// handle, so that what is read or written is what was judged.
#include "platform/trusted_file.h"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <optional>
#include <vector>

#include "platform/file_access_rule.h"
#include "platform/path_text.h"
#include "platform/user_identity.h"
#include "platform/win/wide_text.h"

namespace qf {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "an unknown owner";
  std::string out = win::utf8(text);
  ::LocalFree(text);
  return out;
}

FileAccess accessFrom(PSID owner, PACL dacl, bool folder) {
  FileAccess access;
  access.folder = folder;
  access.owner = UserIdentity(sidText(owner));
  access.hasDacl = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    FileAccess::Entry entry;
    entry.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE: {
        const auto* simple = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        entry.kind =
            header->AceType == ACCESS_ALLOWED_ACE_TYPE ? FileAccess::Entry::Kind::allow : FileAccess::Entry::Kind::deny;
        entry.mask = simple->Mask;
        entry.who = UserIdentity(sidText(const_cast<DWORD*>(&simple->SidStart)));
        break;
      }
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: entry.kind = FileAccess::Entry::Kind::deny; break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: entry.kind = FileAccess::Entry::Kind::other; break;
      default: continue;  // audit and label entries grant nothing
    }
    access.entries.push_back(std::move(entry));
  }
  return access;
}

constexpr SECURITY_INFORMATION kAsked = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Why a file or folder is refused: for a program, and worded for a person
// (without "the file is" or "the folder X is" before it).
struct Refusal {
  TrustFault fault;
  std::string reason;
};

// What lets others change what `owner` and `dacl` describe (a file or
// folder at `path`), as the fault of `step`.
std::optional<Refusal> judged(PSID owner, PACL dacl, bool folder, TrustFault::Step step, const std::string& path) {
  using Kind = TrustFault::Kind;
  auto found = findAccessFault(accessFrom(owner, dacl, folder), currentUser(),
                               [](const UserIdentity& who) { return userNameOf(who); });
  if (!found) return std::nullopt;
  TrustFault fault{Kind::aclWrite, step, path, 0, found->who};
  switch (found->kind) {
    case AccessFault::Kind::otherOwner: fault.kind = Kind::otherOwner; break;
    case AccessFault::Kind::writableBy:
      if (found->who.text() == "S-1-1-0") fault.kind = Kind::everyoneWrite;
      break;
    case AccessFault::Kind::noDacl:
    case AccessFault::Kind::unjudged: break;
  }
  return Refusal{std::move(fault), std::move(found->reason)};
}

// Security that cannot be read is refused: what cannot be examined cannot
// be trusted.
Refusal unexamined(DWORD error, TrustFault::Step step, const std::string& path) {
  return {{TrustFault::Kind::unreadable, step, path, static_cast<int>(error), {}},
          "cannot be examined: Windows error " + std::to_string(error)};
}

std::optional<Refusal> whyHandleUntrusted(HANDLE handle, bool folder, TrustFault::Step step, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD error = ::GetSecurityInfo(handle, SE_FILE_OBJECT, kAsked, &owner, nullptr, &dacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return unexamined(error, step, path);
  auto why = judged(owner, dacl, folder, step, path);
  ::LocalFree(sd);
  return why;
}

std::optional<Refusal> whyNamedUntrusted(const std::string& path, bool folder, TrustFault::Step step) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD error =
      ::GetNamedSecurityInfoW(win::wide(path).c_str(), SE_FILE_OBJECT, kAsked, &owner, nullptr, &dacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return unexamined(error, step, path);
  auto why = judged(owner, dacl, folder, step, path);
  ::LocalFree(sd);
  return why;
}

// The folders that hold `path`, outermost first: "C:\", "C:\a", "C:\a\b" for
// "C:\a\b\config"; a share's path starts at its share.
std::vector<std::string> foldersAbove(const std::string& path) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  if (path.size() >= 3 && path[1] == ':') {
    start = 3;
    folders.push_back(path.substr(0, 3));
  } else if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) {
    std::size_t at = 2;
    for (int names = 0; names < 2 && at != std::string::npos; ++names) {
      at = path.find_first_of("\\/", at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return folders;
    start = at;
    folders.push_back(path.substr(0, at));
  }
  for (std::size_t at = path.find_first_of("\\/", start); at != std::string::npos;
       at = path.find_first_of("\\/", at + 1)) {
    if (at > start) folders.push_back(path.substr(0, at));
  }
  return folders;
}

// The first folder on the way that others could change, said for a person,
// and its fault.
std::optional<std::string> whyFoldersUntrusted(const std::string& path, TrustFault& fault) {
  for (const std::string& folder : foldersAbove(path)) {
    const std::wstring name = win::wide(folder);
    // The folder as it stands, a link or junction itself included, and where
    // such a link leads.
    const win::OwnedHandle h(
        ::CreateFileW(name.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    std::optional<Refusal> why = h ? whyHandleUntrusted(h.get(), true, TrustFault::Step::folder, folder) : std::nullopt;
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (!why && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      why = whyNamedUntrusted(folder, true, TrustFault::Step::folder);
    }
    if (why) {
      fault = std::move(why->fault);
      return "the folder " + folder + " " + (fault.kind == TrustFault::Kind::unreadable ? "" : "is ") + why->reason;
    }
  }
  return std::nullopt;
}

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::string systemMessage(DWORD error) { return "Windows error " + std::to_string(error); }

// A refusal of the file itself, for a person.
std::string fileReason(const Refusal& refused) {
  return refused.fault.kind == TrustFault::Kind::unreadable ? refused.reason : "the file is " + refused.reason;
}

// What the open handle is: a regular file, not a folder nor a link.
std::optional<std::string> whyNotRegular(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::string("not a regular file");
  }
  return std::nullopt;
}

}  // namespace

TrustedRead readTrustedFile(const std::string& path, std::size_t maxBytes) {
  TrustedRead result;
  using Kind = TrustFault::Kind;
  const auto ignore = [&result, &path](std::string reason, TrustFault fault = {}) {
    result.status = TrustedRead::Status::ignored;
    result.reason = std::move(reason);
    if (fault.path.empty()) fault.path = path;
    result.fault = std::move(fault);
    return result;
  };
  const std::wstring name = win::wide(path);
  const win::OwnedHandle h(::CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD error = ::GetLastError();
    if (isMissing(error)) return result;
    if (error == ERROR_ACCESS_DENIED && (::GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ignore("not a regular file", {Kind::notRegular, TrustFault::Step::file, path, 0, {}});
    }
    return ignore("cannot be read: " + systemMessage(error),
                  {Kind::unreadable, TrustFault::Step::file, path, static_cast<int>(error), {}});
  }
  if (auto why = whyNotRegular(h.get())) return ignore(*why, {Kind::notRegular, TrustFault::Step::file, path, 0, {}});
  TrustFault fault;
  if (auto why = whyFoldersUntrusted(path, fault)) return ignore(*why, fault);
  if (auto why = whyHandleUntrusted(h.get(), false, TrustFault::Step::file, path)) {
    return ignore(fileReason(*why), std::move(why->fault));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      return ignore("cannot be read: " + systemMessage(error),
                    {Kind::unreadable, TrustFault::Step::file, path, static_cast<int>(error), {}});
    }
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > maxBytes) {
      return ignore("larger than " + std::to_string(maxBytes) + " bytes",
                    {Kind::tooLarge, TrustFault::Step::file, path, 0, {}});
    }
  }
  result.status = TrustedRead::Status::read;
  result.text = std::move(text);
  return result;
}

bool ownedByThisUser(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(win::wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const bool mine = UserIdentity(sidText(owner)) == currentUser();
  ::LocalFree(sd);
  return mine;
}

int openTrustedForAppend(const std::string& path, std::string& reason) {
  TrustFault fault;
  return openTrustedForAppend(path, reason, fault);
}

int openTrustedForAppend(const std::string& path, std::string& reason, TrustFault& fault) {
  using Kind = TrustFault::Kind;
  // Nothing is created where it would be refused.
  if (auto why = whyFoldersUntrusted(path, fault)) {
    reason = *why;
    return -1;
  }
  const std::wstring name = win::wide(path);
  // Appending only: every write goes to the end, whoever else writes.
  HANDLE h = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    reason = "cannot be opened: " + systemMessage(error);
    fault = {Kind::unreadable, TrustFault::Step::file, path, static_cast<int>(error), {}};
    return -1;
  }
  std::optional<std::string> why = whyNotRegular(h);
  if (why) {
    fault = {Kind::notRegular, TrustFault::Step::file, path, 0, {}};
  } else if (auto untrusted = whyHandleUntrusted(h, false, TrustFault::Step::file, path)) {
    why = fileReason(*untrusted);
    fault = std::move(untrusted->fault);
  }
  if (why) {
    ::CloseHandle(h);
    reason = *why;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    reason = "cannot be opened: out of descriptors";
  }
  return fd;
}

}  // namespace qf
