#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// Names of variables as the system compares them: exactly, or on Windows
// with no regard to the case of ASCII letters ("Path" is "PATH").
struct EnvironmentNameOrder {
  using is_transparent = void;
#ifdef _WIN32
  static constexpr bool kIgnoresCase = true;
#else
  static constexpr bool kIgnoresCase = false;
#endif
  static char folded(char ch) noexcept { return kIgnoresCase && ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; }
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (!kIgnoresCase) return a < b;
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return folded(x) < folded(y); });
  }
};

// A snapshot of the process environment, taken once. A variable set to the
// empty text is present; an unset one is absent. On Windows the environment
// is read in wide characters and held as UTF-8.
class ProcessEnvironment {
 public:
  static ProcessEnvironment current();
  explicit ProcessEnvironment(const std::map<std::string, std::string, std::less<>>& variables)
      : variables_(variables.begin(), variables.end()) {}

  // The name as the system compares it; nothing when the variable is not set.
  std::optional<std::string> value(std::string_view name) const {
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }

 private:
  using Variables = std::map<std::string, std::string, EnvironmentNameOrder>;
  struct Taken {};
  ProcessEnvironment(Taken, Variables variables) : variables_(std::move(variables)) {}
  std::map<std::string, std::string, EnvironmentNameOrder> variables_;
};

}  // namespace qf
