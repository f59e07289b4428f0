#include "kelvo_desktop/commands/recovery_kit.hpp"

#include <exception>
#include <string>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/shell/recovery_kit.hpp"

namespace kelvo_desktop::recovery_kit {

CommandResult export_recovery_kit_cmd(const CommandContext&, const nlohmann::json& args) {
    static constexpr std::string_view kName = "export_recovery_kit_cmd";
    try {
        auto path = dispatch::read_argument<std::string>(args, "path", kName);
        if (!path) return std::unexpected(std::move(path.error()));
        RecoveryKit kit;
        for (const auto& [key, field] :
             {std::pair{"email", &kit.email}, std::pair{"secretKey", &kit.secret_key},
              std::pair{"serverUrl", &kit.server_url}}) {
            auto value = dispatch::read_argument<std::string>(args, key, kName);
            if (!value) return std::unexpected(std::move(value.error()));
            *field = std::move(*value);
        }
        auto include = dispatch::read_argument<bool>(args, "includePassword", kName);
        if (!include) return std::unexpected(std::move(include.error()));
        kit.include_password = *include;
        auto password = dispatch::read_optional_argument<std::string>(args, "password", kName);
        if (!password) return std::unexpected(std::move(password.error()));
        if (kit.include_password) kit.password = std::move(*password);

        std::string page = render_page(kit);
        auto written = write_private_file(*path, page);
        // The page holds the Secret Key and maybe the master password.
        for (std::string* held : {&page, &kit.secret_key, kit.password ? &*kit.password : nullptr,
                                  *password ? &**password : nullptr}) {
            if (held != nullptr) kelvo_core::secret::wipe(held->data(), held->size());
        }
        if (!written) return std::unexpected(std::move(written.error()));
        return nullptr;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unexpected failure"));
    }
}

}  // namespace kelvo_desktop::recovery_kit
