// Asking a program what it is, on Windows: CreateProcess with its output on
// a pipe, read until a line or the time is up, then the program ended.
#include "host/install/host_identity.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/win/wide_text.h"

namespace qf {

HostIdentity identifyHost(const std::string& program, std::chrono::milliseconds wait) {
  HostIdentity failed;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    failed.problem = "it could not be asked what it is: Windows error " + std::to_string(::GetLastError());
    return failed;
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = writeEnd;
  startup.hStdError = nul;
  std::wstring command = L"\"" + win::wide(program) + L"\" --version";
  PROCESS_INFORMATION process{};
  const bool started = ::CreateProcessW(win::wide(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD startError = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(readEnd);
    failed.problem = "it cannot be started: Windows error " + std::to_string(startError);
    return failed;
  }
  // A pipe's read blocks: poll what is there until a line, the end, or the time.
  std::string answer;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (answer.size() < kMaxVersionAnswer && answer.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr)) {
      ended = true;  // the writer has gone
      break;
    }
    if (waiting == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    char buf[512];
    DWORD got = 0;
    if (!::ReadFile(readEnd, buf, sizeof buf, &got, nullptr) || got == 0) {
      ended = true;
      break;
    }
    answer.append(buf, got);
  }
  ::CloseHandle(readEnd);
  ::TerminateProcess(process.hProcess, 1);
  ::WaitForSingleObject(process.hProcess, 5000);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return judgeVersionOutput(answer, ended, wait);
}

}  // namespace qf
