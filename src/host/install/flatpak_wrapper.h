#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// The small script a Flatpak browser's manifest names: the browser cannot
// start a program outside its sandbox, so the script asks Flatpak to
// (flatpak-spawn --host), handing on the browser's arguments and the pipes.
// --watch-bus ends the host when the browser's side goes away. The host gets
// the session's environment, not the browser's: its settings come from the
// configuration file.

// Where install puts it, in the app's own folder (visible inside the sandbox
// at the same path).
std::string flatpakWrapperFile(const std::string& appFolder);

// The script for the host binary `hostBinary` (an absolute path).
std::string flatpakWrapperText(const std::string& hostBinary, std::string_view appId);

// The host binary a script made by flatpakWrapperText starts; nothing for any
// other text.
std::optional<std::string> flatpakWrapperTarget(std::string_view text);

}  // namespace qf
