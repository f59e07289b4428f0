#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop::dispatch {

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

}  // namespace kelvo_desktop::dispatch
