#pragma once
// The per-user configuration directory shared by the bridge, the agent files and start-up.

#include <filesystem>

namespace kelvo_desktop::bridge {

// "kelvovault" under the base: `XDG_CONFIG_HOME` when it is valid text and an absolute path
// (an empty or relative value is ignored, as the XDG rules say), else ".config" under `HOME`
// when that is valid text, else the working directory. Missing levels are created private
// (0700: the directory holds the bridge token); a creation failure is ignored and the path is
// returned anyway, so this never fails.
std::filesystem::path config_dir();

}  // namespace kelvo_desktop::bridge
