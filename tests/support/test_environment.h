#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <cstdlib>
#endif

namespace qf::testing {

// Sets or removes a variable of this process's environment, where the host's
// ProcessEnvironment reads it: environ on Linux; on Windows the process's
// wide environment block (and the C runtime's copy, for getenv).
inline void setEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The C runtime's copy first: an empty value there removes the variable.
  ::_putenv_s(name.c_str(), value.c_str());
  ::SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const std::string& name) {
#ifdef _WIN32
  ::SetEnvironmentVariableA(name.c_str(), nullptr);
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace qf::testing
