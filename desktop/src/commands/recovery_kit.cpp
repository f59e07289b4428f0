/*
 * Writes a recovery kit page to a path chosen by the caller. The arguments are moved into a
 * RecoveryKit, rendered to one string and written out, after which the strings holding secrets are
 * wiped before the outcome is reported. The context is not used, so the kit holds just what the
 * arguments supply.
 */
#include "kelvo_desktop/commands/recovery_kit.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/shell/recovery_kit.hpp"

namespace kelvo_desktop::recovery_kit {

namespace {

struct ExportRecoveryKitArgs {
    std::string path;
    std::string email;
    std::string secret_key;
    std::string server_url;
    bool include_password = false;
    std::optional<std::string> password;
};
const kelvo_core::json::RecordSpec& json_spec(const ExportRecoveryKitArgs*) {
    namespace json = kelvo_core::json;
    using A = ExportRecoveryKitArgs;
    static const json::RecordSpec spec = json::record<A>(
        "ExportRecoveryKitArgs",
        {json::required<&A::path>("path"), json::required<&A::email>("email"),
         json::required<&A::secret_key>("secretKey"), json::required<&A::server_url>("serverUrl"),
         json::required<&A::include_password>("includePassword"), json::optional<&A::password>("password")});
    return spec;
}

}  // namespace

CommandResult export_recovery_kit_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<ExportRecoveryKitArgs>(args, "export_recovery_kit_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    RecoveryKit kit;
    kit.email = std::move(a->email);
    kit.secret_key = std::move(a->secret_key);
    kit.server_url = std::move(a->server_url);
    kit.include_password = a->include_password;
    // Without the flag, a supplied password stays in a->password and never reaches the renderer.
    if (kit.include_password) kit.password = std::move(a->password);

    std::string page = render_page(kit);
    auto written = write_private_file(a->path, page);
    // The page holds the Secret Key and maybe the master password.
    for (std::string* held : {&page, &kit.secret_key, kit.password ? &*kit.password : nullptr,
                              a->password ? &*a->password : nullptr}) {
        // The password may sit in the kit or still in the arguments, so both places are covered,
        // and absent ones are null. Wiping precedes the check of the write result so that a failed
        // write clears memory too.
        if (held != nullptr) kelvo_core::secret::wipe(held->data(), held->size());
    }
    if (!written) return std::unexpected(std::move(written.error()));
    return nullptr;
}

}  // namespace kelvo_desktop::recovery_kit
