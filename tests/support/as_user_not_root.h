#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace qf::testing {

// What `look` returns when run by a user who is not root: this process, or,
// as root (who reads every file), a child that is nobody, with `folder` and
// all in it given to nobody. Nothing when the child fails. The child is
// forked from this process, threads and all: `look` should take no lock
// another thread may hold.
std::optional<std::string> asUserNotRoot(const TempFolder& folder, const std::function<std::string()>& look);

}  // namespace qf::testing
