#include "platform/process_environment.h"

#include <unistd.h>

namespace qf {

ProcessEnvironment ProcessEnvironment::current() {
  Variables variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first setting of a name wins, as getenv sees it.
    variables.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return ProcessEnvironment(Taken{}, std::move(variables));
}

}  // namespace qf
