/*
 * Turns the JSON arguments of the vault commands into calls on the session layer and packs the
 * outcome as a CommandResult. A handler first has its arguments read into a typed struct, guided
 * by the json_spec overload for that struct, and returns early if this fails, so no session work
 * starts on a malformed request. It then passes the fields on, lending secrets as views into the
 * struct, which therefore has to live until the call is over. The result becomes either an error
 * or an answer for the page.
 */
#include "kelvo_desktop/commands/vault_cmds.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kelvo_core/models.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/password.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
using dispatch::answer;
using dispatch::read_args;
using dispatch::vault_answer;
using dispatch::view_of;
using kelvo_core::secret::SecretString;

struct SyncVaultArgs {
    std::string email;
    std::optional<SecretString> password;
    std::optional<SecretString> secret_key;
    std::string server_url;
    std::optional<std::string> path;
    std::optional<bool> force;
};
// The pointer parameter is never read; its type alone picks the overload. The function-local
// static is built on the first call and shared afterwards, so the returned reference stays valid
// for later callers. The quoted keys are the request format: a member can be renamed freely, a key
// cannot without changing what callers must send.
const json::RecordSpec& json_spec(const SyncVaultArgs*) {
    using A = SyncVaultArgs;
    static const json::RecordSpec spec = json::record<A>(
        "SyncVaultArgs",
        {json::required<&A::email>("email"), json::optional<&A::password>("password"),
         json::optional<&A::secret_key>("secretKey"), json::required<&A::server_url>("serverUrl"),
         json::optional<&A::path>("path"), json::optional<&A::force>("force")});
    return spec;
}

struct SaveVaultArgs {
    kelvo_core::models::Vault vault;
};
const json::RecordSpec& json_spec(const SaveVaultArgs*) {
    static const json::RecordSpec spec =
        json::record<SaveVaultArgs>("SaveVaultArgs", {json::required<&SaveVaultArgs::vault>("vault")});
    return spec;
}

// Both passwords are required, so a request lacking either one ends in read_args and
// change_master_password is not called. Only secretKey may be left out.
struct ChangeMasterPasswordArgs {
    std::string email;
    SecretString current_password;
    SecretString new_password;
    std::optional<SecretString> secret_key;
    std::string server_url;
};
const json::RecordSpec& json_spec(const ChangeMasterPasswordArgs*) {
    using A = ChangeMasterPasswordArgs;
    static const json::RecordSpec spec = json::record<A>(
        "ChangeMasterPasswordArgs",
        {json::required<&A::email>("email"), json::required<&A::current_password>("currentPassword"),
         json::required<&A::new_password>("newPassword"), json::optional<&A::secret_key>("secretKey"),
         json::required<&A::server_url>("serverUrl")});
    return spec;
}

}  // namespace

CommandResult sync_vault_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<SyncVaultArgs>(args, "sync_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // A missing force counts as false, so a forced sync has to be asked for explicitly. A missing
    // path gets no default here and goes on as an empty optional.
    auto synced = vault_session::lifecycle::sync_selected_vault(ctx, a->email, view_of(a->password),
                                                                view_of(a->secret_key), a->server_url,
                                                                a->path, a->force.value_or(false));
    if (!synced) return std::unexpected(std::move(synced.error()));
    // The session's own text: a sync that found nothing new answers what the page already holds.
    return dispatch::session_vault_answer(ctx);
}

CommandResult save_vault_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<SaveVaultArgs>(args, "save_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The result of save_vault goes whole into vault_answer, success or failure, which is why
    // there is no error branch here. The vault can be moved because nothing below needs it.
    return vault_answer(ctx, save_vault(ctx, std::move(a->vault)));
}

// An empty optional means only that the text could not be read as SaveVaultArgs: no message comes
// with it and nothing has been saved. A save that fails is different, since it comes back as a
// filled optional holding what vault_answer made of it, so the caller can tell the two cases
// apart.
std::optional<CommandResult> save_vault_cmd_text(const CommandContext& ctx, std::string_view args_json) {
    auto a = dispatch::read_args_text<SaveVaultArgs>(args_json);
    if (!a) return std::nullopt;
    // The page's records as it sent them: the answer names only what the save changed.
    const kelvo_core::models::Vault sent = a->vault;
    // The copy in sent has to exist before this statement. The move leaves a->vault in an
    // unspecified state, so it could no longer serve as the record of what the page sent.
    return vault_answer(ctx, save_vault(ctx, std::move(a->vault)), sent);
}

CommandResult change_master_password_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ChangeMasterPasswordArgs>(args, "change_master_password_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The passwords stay in their SecretString members and are lent as views, so no plain
    // std::string copy is made in this handler.
    return answer(vault_session::password::change_master_password(ctx, a->email, a->current_password.view(),
                                                                  a->new_password.view(),
                                                                  view_of(a->secret_key), a->server_url));
}

}  // namespace kelvo_desktop

namespace kelvo_desktop::vault_session::open {

namespace {

namespace json = kelvo_core::json;
using dispatch::answer;
using dispatch::read_args;
using kelvo_core::secret::SecretString;

// Keeps "not given" apart from "given but empty": an absent text stays nullopt, while "" becomes a
// Path that is present and empty.
std::optional<Path> path_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Path(*text);
}

struct ReplaceFromRemoteArgs {
    std::string email;
    SecretString password;
    std::string server_url;
    std::optional<std::string> path;
};
const json::RecordSpec& json_spec(const ReplaceFromRemoteArgs*) {
    using A = ReplaceFromRemoteArgs;
    static const json::RecordSpec spec =
        json::record<A>("ReplaceFromRemoteArgs",
                        {json::required<&A::email>("email"), json::required<&A::password>("password"),
                         json::required<&A::server_url>("serverUrl"), json::optional<&A::path>("path")});
    return spec;
}

struct ExportBackupArgs {
    std::string path;
};
const json::RecordSpec& json_spec(const ExportBackupArgs*) {
    static const json::RecordSpec spec =
        json::record<ExportBackupArgs>("ExportBackupArgs", {json::required<&ExportBackupArgs::path>("path")});
    return spec;
}

struct ImportBackupArgs {
    std::string backup_path;
    std::string destination_path;
    std::string email;
    SecretString password;
    std::optional<SecretString> secret_key;
};
const json::RecordSpec& json_spec(const ImportBackupArgs*) {
    using A = ImportBackupArgs;
    static const json::RecordSpec spec = json::record<A>(
        "ImportBackupArgs",
        {json::required<&A::backup_path>("backupPath"),
         json::required<&A::destination_path>("destinationPath"), json::required<&A::email>("email"),
         json::required<&A::password>("password"), json::optional<&A::secret_key>("secretKey")});
    return spec;
}

// Only sourcePath may be missing. It then arrives as nullopt, which leaves the choice of source to
// export_local_encrypted_vault.
struct ExportEncryptedArgs {
    std::optional<std::string> source_path;
    std::string destination_path;
};
const json::RecordSpec& json_spec(const ExportEncryptedArgs*) {
    using A = ExportEncryptedArgs;
    static const json::RecordSpec spec =
        json::record<A>("ExportEncryptedArgs", {json::optional<&A::source_path>("sourcePath"),
                                                json::required<&A::destination_path>("destinationPath")});
    return spec;
}

}  // namespace

CommandResult replace_local_vault_from_remote_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ReplaceFromRemoteArgs>(args, "replace_local_vault_from_remote_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(replace_local_vault_from_remote(ctx.session, ctx.secrets, a->email, a->password.view(),
                                                  a->server_url, path_of(a->path)));
}

CommandResult export_backup_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ExportBackupArgs>(args, "export_backup_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The text becomes a Path as it stands; an empty string is not refused at this point.
    return answer(export_backup(ctx.session, Path(a->path)));
}

CommandResult import_backup_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ImportBackupArgs>(args, "import_backup_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Stays nullopt when no secretKey was sent, which import_backup can tell from an empty key.
    // When set, it points into a->secret_key and is valid only as long as a is.
    std::optional<std::string_view> key;
    if (a->secret_key) key = a->secret_key->view();
    // ctx.secrets is dereferenced here, so it must not be null when this command runs.
    auto imported = import_backup(ctx.session, *ctx.secrets, Path(a->backup_path), Path(a->destination_path),
                                  a->email, a->password.view(), key);
    if (!imported) return std::unexpected(std::move(imported.error()));
    // write_text has already produced the answer's text, so it is wrapped as written instead of
    // going through answer like the other handlers of this namespace.
    return CommandAnswer::written(vault_ui::write_text(*imported));
}

// The context has no name because neither the session nor the secrets are passed on: the export is
// given just the two paths.
CommandResult export_local_encrypted_vault_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = read_args<ExportEncryptedArgs>(args, "export_local_encrypted_vault_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(export_local_encrypted_vault(path_of(a->source_path), Path(a->destination_path)));
}

}  // namespace kelvo_desktop::vault_session::open
