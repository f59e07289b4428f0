/*
 * Turns JSON arguments into typed calls on the session lifecycle: unlocking, logging in,
 * registering, syncing, creating a local vault and checking a device. The commands share one path:
 * read_args fills an argument struct laid out by its json_spec overload, a failed read returns its
 * error before any lifecycle call, and the lifecycle result is then wrapped as the command's
 * answer. Passwords and secret keys stay in SecretString and are lent out as views, so the
 * argument struct must outlive the call that uses them. Nothing is kept here between commands
 * except the constant record specs; lasting state is reached through ctx.
 */
#include "kelvo_desktop/commands/lifecycle_cmds.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
namespace lifecycle = vault_session::lifecycle;
using dispatch::answer;
using dispatch::read_args;
using dispatch::session_vault_answer;
using dispatch::vault_answer;
using dispatch::view_of;
using kelvo_core::secret::SecretString;

// The path is optional here, and its absence is passed on as an empty optional instead of being
// replaced with a default in this layer.
struct UnlockCloudVaultArgs {
    std::string email;
    SecretString password;
    std::string server_url;
    std::optional<std::string> path;
};
// The pointer parameter is unnamed and never read; its type alone picks the overload. A new
// argument struct therefore needs its own overload, and a new member needs an entry in the list,
// or nothing ties it to a JSON key.
const json::RecordSpec& json_spec(const UnlockCloudVaultArgs*) {
    using A = UnlockCloudVaultArgs;
    // Built on the first call and shared afterwards. Being a function-local static, it is
    // initialised once even if threads race, and the returned reference stays valid.
    static const json::RecordSpec spec =
        json::record<A>("UnlockCloudVaultArgs",
                        {json::required<&A::email>("email"), json::required<&A::password>("password"),
                         json::required<&A::server_url>("serverUrl"), json::optional<&A::path>("path")});
    return spec;
}

struct LoginUserArgs {
    std::string email;
    SecretString password;
    // Optional at login, unlike in RegisterUserArgs, where the key is required.
    std::optional<SecretString> secret_key;
    std::string server_url;
};
const json::RecordSpec& json_spec(const LoginUserArgs*) {
    using A = LoginUserArgs;
    static const json::RecordSpec spec = json::record<A>(
        "LoginUserArgs",
        {json::required<&A::email>("email"), json::required<&A::password>("password"),
         json::optional<&A::secret_key>("secretKey"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

struct RegisterUserArgs {
    std::string email;
    SecretString password;
    SecretString secret_key;
    std::string server_url;
    std::optional<std::string> vault_path;
    // The two flags are declared as required keys, so the false values are only starting values
    // that keep the members defined until the record is filled. The second flag's JSON key,
    // includeMasterPasswordInRecovery, is longer than its member name, so renaming one side does
    // not rename the other.
    bool save_recovery_kit = false;
    bool include_master_password = false;
};
const json::RecordSpec& json_spec(const RegisterUserArgs*) {
    using A = RegisterUserArgs;
    static const json::RecordSpec spec = json::record<A>(
        "RegisterUserArgs",
        {json::required<&A::email>("email"), json::required<&A::password>("password"),
         json::required<&A::secret_key>("secretKey"), json::required<&A::server_url>("serverUrl"),
         json::optional<&A::vault_path>("vaultPath"),
         json::required<&A::save_recovery_kit>("saveRecoveryKit"),
         json::required<&A::include_master_password>("includeMasterPasswordInRecovery")});
    return spec;
}

struct LoginAndSyncArgs {
    std::string email;
    SecretString password;
    std::optional<SecretString> secret_key;
    std::string server_url;
    std::optional<std::string> path;
};
const json::RecordSpec& json_spec(const LoginAndSyncArgs*) {
    using A = LoginAndSyncArgs;
    static const json::RecordSpec spec = json::record<A>(
        "LoginAndSyncArgs", {json::required<&A::email>("email"), json::required<&A::password>("password"),
                             json::optional<&A::secret_key>("secretKey"),
                             json::required<&A::server_url>("serverUrl"), json::optional<&A::path>("path")});
    return spec;
}

// Carries no server address, unlike the login structs: this unlock works from a vault path.
struct UnlockVaultArgs {
    std::string path;
    std::string email;
    SecretString password;
    std::optional<SecretString> secret_key;
};
const json::RecordSpec& json_spec(const UnlockVaultArgs*) {
    using A = UnlockVaultArgs;
    static const json::RecordSpec spec = json::record<A>(
        "UnlockVaultArgs",
        {json::required<&A::path>("path"), json::required<&A::email>("email"),
         json::required<&A::password>("password"), json::optional<&A::secret_key>("secretKey")});
    return spec;
}

struct InitializeVaultArgs {
    std::string path;
    SecretString password;
    SecretString secret_key;
};
const json::RecordSpec& json_spec(const InitializeVaultArgs*) {
    using A = InitializeVaultArgs;
    static const json::RecordSpec spec = json::record<A>(
        "InitializeVaultArgs", {json::required<&A::path>("path"), json::required<&A::password>("password"),
                                json::required<&A::secret_key>("secretKey")});
    return spec;
}

// Other command sources declare an EmailArgs too. The unnamed namespace gives each its own type,
// so they can differ without clashing at link time.
struct EmailArgs {
    std::string email;
};
const json::RecordSpec& json_spec(const EmailArgs*) {
    static const json::RecordSpec spec =
        json::record<EmailArgs>("EmailArgs", {json::required<&EmailArgs::email>("email")});
    return spec;
}

}  // namespace

CommandResult unlock_cloud_vault_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<UnlockCloudVaultArgs>(args, "unlock_cloud_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The view borrows from a, which lives until the function returns. Only success or failure is
    // taken from this call.
    auto unlocked = lifecycle::unlock_in_session(ctx, a->email, a->password.view(), a->server_url, a->path);
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    // The answer is built from ctx, so it must come after the unlock has succeeded.
    return session_vault_answer(ctx);
}

CommandResult login_user_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<LoginUserArgs>(args, "login_user_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // view_of does for the optional key what view() does for the password, keeping an absent key
    // absent.
    return answer(lifecycle::login(ctx, a->email, a->password.view(), view_of(a->secret_key), a->server_url));
}

CommandResult register_user_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<RegisterUserArgs>(args, "register_user_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The trailing underscore is needed because register is a reserved word in C++. The last two
    // arguments are both bool, so swapping them would still compile while exchanging their
    // meanings.
    return answer(lifecycle::register_(ctx, a->email, a->password.view(), a->secret_key.view(), a->server_url,
                                       a->vault_path, a->save_recovery_kit, a->include_master_password));
}

CommandResult login_and_sync_vault_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<LoginAndSyncArgs>(args, "login_and_sync_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Unlike the cloud unlock above, the lifecycle result itself goes into vault_answer, which
    // also takes the failure case, so no separate error branch is needed.
    return vault_answer(ctx, lifecycle::login_and_sync(ctx, a->email, a->password.view(),
                                                       view_of(a->secret_key), a->server_url, a->path));
}

CommandResult unlock_vault_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<UnlockVaultArgs>(args, "unlock_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The path comes before the email here, while the login calls start with the email. Both are
    // strings, so the compiler would not catch a swap.
    return vault_answer(
        ctx, lifecycle::unlock_local(ctx, a->path, a->email, a->password.view(), view_of(a->secret_key)));
}

CommandResult initialize_vault_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<InitializeVaultArgs>(args, "initialize_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(lifecycle::initialize_local(ctx, a->path, a->password.view(), a->secret_key.view()));
}

CommandResult is_device_ready_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<EmailArgs>(args, "is_device_ready_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(lifecycle::is_device_ready(ctx, a->email));
}

}  // namespace kelvo_desktop
