#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// A snapshot of the process environment, taken once. A variable set to the
// empty text is present; an unset one is absent.
class ProcessEnvironment {
 public:
  static ProcessEnvironment current();
  explicit ProcessEnvironment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}

  // Exact name; nothing when the variable is not set.
  std::optional<std::string> value(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace qf
