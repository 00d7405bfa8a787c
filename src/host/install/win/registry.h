#pragma once

// The registry keys through which Windows browsers find hosts: each key's
// default value holds a manifest's path. For the installer's win/ sources.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::win {

// HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE for every user.
enum class Hive { user, machine };

const char* hiveName(Hive hive) noexcept;  // "HKCU", "HKLM"

// Makes `key` (below the hive, "Software\\...") and sets its default value.
bool setDefaultValue(Hive hive, const std::string& key, const std::string& value, std::string& error);
// The default value of `key`; nothing when the key is not there or holds no text.
std::optional<std::string> defaultValue(Hive hive, const std::string& key);
// The value `name` of `key`, when it is there and of the type asked for:
// text (REG_SZ or REG_EXPAND_SZ, unexpanded), or a DWORD.
std::optional<std::string> textValue(Hive hive, const std::string& key, const std::string& name);
std::optional<std::uint32_t> numberValue(Hive hive, const std::string& key, const std::string& name);
// Deletes `key`, which holds no keys of its own; true when it is gone.
bool deleteKey(Hive hive, const std::string& key, std::string& error);

}  // namespace qf::win
