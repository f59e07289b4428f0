// The two session commands that have no module of their own.

#include "kelvo_desktop/commands/secret_key.hpp"

#include "kelvo_core/secret_key.hpp"
#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop {

namespace {

struct EmailArgs {
    std::string email;
};
const kelvo_core::json::RecordSpec& json_spec(const EmailArgs*) {
    static const kelvo_core::json::RecordSpec spec = kelvo_core::json::record<EmailArgs>(
        "EmailArgs", {kelvo_core::json::required<&EmailArgs::email>("email")});
    return spec;
}

}  // namespace

CommandResult generate_secret_key_cmd(const CommandContext&, const nlohmann::json&) {
    const kelvo_core::secret::SecretString key = kelvo_core::secret_key::generate_secret_key();
    return nlohmann::json(std::string(key.view()));
}

CommandResult has_stored_secret_key_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = dispatch::read_args<EmailArgs>(args, "has_stored_secret_key_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The value read is released (and wiped) at once: only its presence answers.
    auto stored = ctx.secrets->load_secret_key(a->email);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->has_value();
}

}  // namespace kelvo_desktop
