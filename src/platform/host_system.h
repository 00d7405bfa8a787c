#pragma once

namespace qf {

// The system a text is for: where the host's files are, how a command is
// quoted, who may change what. What is said to a person (help, the check's
// fixes) takes it as a value rather than an #ifdef, so that both systems'
// words are made, and tested, on either.
enum class HostSystem { posix, windows };

#ifdef _WIN32
inline constexpr HostSystem kHostSystem = HostSystem::windows;
#else
inline constexpr HostSystem kHostSystem = HostSystem::posix;
#endif

// The system's own account as its users call it, which the host trusts as it
// trusts its own user: root, or on Windows SYSTEM (LocalSystem).
constexpr const char* systemAccountWord(HostSystem system) { return system == HostSystem::windows ? "SYSTEM" : "root"; }

}  // namespace qf
