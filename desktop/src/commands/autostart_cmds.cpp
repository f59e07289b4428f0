/*
 * Lets the pages query and toggle whether this program starts at login, passing both commands to
 * the shell's autostart code.
 */
#include "kelvo_desktop/commands/autostart_cmds.hpp"

#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/shell/autostart.hpp"

namespace kelvo_desktop::autostart_cmds {

// The namespace in the call matters: unqualified, the name would find this function first.
CommandResult is_autostart_enabled_cmd(const CommandContext&, const nlohmann::json&) {
    return dispatch::answer(
        kelvo_desktop::is_autostart_enabled_cmd(autostart::StartAtLogin::for_this_program()));
}

CommandResult toggle_autostart_cmd(const CommandContext&, const nlohmann::json&) {
    return dispatch::answer(kelvo_desktop::toggle_autostart_cmd(autostart::StartAtLogin::for_this_program()));
}

}  // namespace kelvo_desktop::autostart_cmds
