#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qf {

// A user of this machine, as the kernel numbers users (a uid).
using UserId = std::uint32_t;

inline constexpr UserId kRootUserId = 0;

// The user this process acts as (its effective uid), which is also the owner
// of every socket it makes.
UserId currentUserId() noexcept;

// The user that `text` names: a decimal uid when it is all digits, else a
// user name from the system's user database. Nothing for an unknown name, an
// empty text or a number that is no uid. Safe from any thread; a name may cost
// a look-up in the user database (files, or a directory service).
std::optional<UserId> userIdNamed(std::string_view text);

}  // namespace qf
