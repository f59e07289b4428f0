#pragma once
// Project environments as the pages reach them: the list (names and flags, never values), one
// change at a time through the session's commit, and the reveal of one value. Only the vault's
// owner, unlocked and signed in, has access; changes and reveals carry the session context of the
// list they were made from and are refused once the session has changed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/environments.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/context.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::environments {

inline constexpr std::string_view kErrSessionUnavailable = "Session unavailable";
inline constexpr std::string_view kErrVaultIsLocked = "Vault is locked";
inline constexpr std::string_view kErrSignIn = "Sign in before using environments";
inline constexpr std::string_view kErrVariableNotFound = "Variable not found";

// One change, tagged by "operation" ("create", "rename", "set", "unset", "delete"). "name" is the
// environment's for create and rename, the variable's for set and unset.
struct EnvironmentMutation {
    enum class Op { Create, Rename, Set, Unset, Delete };
    Op op = Op::Create;
    std::string id;
    std::string name;
    kelvo_core::secret::SecretString value;
    bool masked = false;
};

struct EnvironmentVariableMetadata {
    std::string name;
    bool masked = false;
};
const kelvo_core::json::RecordSpec& json_spec(const EnvironmentVariableMetadata*);

struct EnvironmentMetadata {
    std::string id;
    std::string name;
    std::string updated_at;  // RFC 3339, UTC written as +00:00
    std::vector<EnvironmentVariableMetadata> variables;
};
const kelvo_core::json::RecordSpec& json_spec(const EnvironmentMetadata*);

struct EnvironmentListContext {
    session_context::SessionContext session_context;
    std::vector<EnvironmentMetadata> environments;
};
const kelvo_core::json::RecordSpec& json_spec(const EnvironmentListContext*);

struct EnvironmentMutationResult {
    std::optional<std::string> environment_id;
};
const kelvo_core::json::RecordSpec& json_spec(const EnvironmentMutationResult*);

// RFC 3339 in UTC with "+00:00"; the fraction only when not zero, in 3, 6 or 9 digits.
std::string format_updated_at(const kelvo_core::time::UtcInstant& t);

// The owner's access of an unlocked, signed-in session (lock held).
std::expected<kelvo_core::environments::EnvironmentAccess, std::string> owner_access(
    const vault_session::state::SessionState& session);

// The vault a whole-vault save is about to commit gets the session's environments, whatever the
// page sent (lock held).
std::expected<void, std::string> preserve_current_environments(
    const vault_session::state::SessionState& session, kelvo_core::models::Vault& vault);

// Applies one change to `vault` (the commit's working copy); the new id of a create goes to
// `created`.
std::expected<void, std::string> mutate_for_context(
    kelvo_core::models::Vault& vault, const EnvironmentMutation& mutation,
    std::optional<std::string>& created, const kelvo_core::environments::EnvironmentAccess& access);

// The live environments, sorted by name then id, byte-wise.
std::expected<std::vector<EnvironmentMetadata>, std::string> metadata(
    const kelvo_core::models::Vault& vault, const kelvo_core::environments::EnvironmentAccess& access);

// ---- Operations of the commands ----------------------------------------------------------------

std::expected<EnvironmentListContext, std::string> list_project_environments(const CommandContext& ctx);
std::expected<EnvironmentMutationResult, std::string> mutate_project_environment(
    const CommandContext& ctx, const EnvironmentMutation& mutation,
    const session_context::SessionContext& expected);
std::expected<kelvo_core::secret::SecretString, std::string> reveal_environment_variable(
    const CommandContext& ctx, std::string_view environment_id, std::string_view variable_name,
    const session_context::SessionContext& expected);

}  // namespace kelvo_desktop::environments

namespace kelvo_core::json {
// Internally tagged by "operation", which may stand anywhere in the object; also the positional
// form [operation, fields...].
template <>
struct Codec<kelvo_desktop::environments::EnvironmentMutation> {
    static Res<void> read(Source& src, kelvo_desktop::environments::EnvironmentMutation& out);
    static void write(std::string& out, const kelvo_desktop::environments::EnvironmentMutation& v);
    static Value value(const kelvo_desktop::environments::EnvironmentMutation& v);
};
}  // namespace kelvo_core::json
