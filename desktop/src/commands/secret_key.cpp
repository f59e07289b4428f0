// The two session commands that have no module of their own.

#include "kelvo_desktop/commands/secret_key.hpp"

#include <exception>

#include "kelvo_core/secret_key.hpp"
#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop {

CommandResult generate_secret_key_cmd(const CommandContext&, const nlohmann::json&) {
    try {
        const kelvo_core::secret::SecretString key = kelvo_core::secret_key::generate_secret_key();
        return nlohmann::json(std::string(key.view()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

CommandResult has_stored_secret_key_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    try {
        auto email = dispatch::read_argument<std::string>(args, "email", "has_stored_secret_key_cmd");
        if (!email) return std::unexpected(std::move(email.error()));
        // The value read is released (and wiped) at once: only its presence answers.
        auto stored = ctx.secrets->load_secret_key(*email);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return stored->has_value();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kelvo_desktop
