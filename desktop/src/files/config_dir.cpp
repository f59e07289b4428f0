#include "kelvo_desktop/files/config_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::bridge {

namespace {

std::optional<std::string> unicode_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !kelvo_core::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::filesystem::path config_dir() {
    std::filesystem::path base;
    if (auto xdg = unicode_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else if (auto home = unicode_env("HOME")) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        base = ".";
    }
    std::filesystem::path dir = base / "kelvovault";
    (void)files::create_private_dirs(dir);
    return dir;
}

}  // namespace kelvo_desktop::bridge
