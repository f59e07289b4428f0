#pragma once
// Redaction of an agent command's captured output before it goes back to the agent: the exact
// secrets known for the run, then whatever looks like a secret by the key in front of it or by its
// shape (bearer tokens, JWTs, Secret Keys, PEM blocks). Pure functions: no lock, no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/agents/records.hpp"

namespace kelvo_desktop::agent {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Texts shorter than this are never replaced: they would match everywhere.
inline constexpr std::size_t kMinSecretLength = 3;

// The secret texts of one run, in the order they are replaced. Wiped when released.
using SecretList = std::vector<kelvo_core::secret::SecretString>;

// The copy of the session that one command run works on, taken under the session lock so that
// the run itself holds none. Lives only for that run.
struct SessionExecutionSnapshot {
    std::optional<kelvo_core::models::Vault> vault;  // absent while the vault is locked
    std::optional<kelvo_core::secret::SecretString> access_token;
    std::optional<kelvo_core::secret::SecretString> secret_key;
};

// The secrets a run knows before its output is read: the session's access token and Secret Key,
// the values of the desktop's own variables whose names look secret, the literal extra variables
// of the request (a "kelvo://" reference is not itself a secret) and the entry's fields. Longest
// first; texts under three bytes dropped.
SecretList collect_redaction_secrets_from_snapshot(const SessionExecutionSnapshot& snapshot,
                                                   const AgentRequest& request,
                                                   const kelvo_core::models::VaultEntry* entry);
// The same with the desktop's environment given as "NAME=value" texts.
SecretList collect_redaction_secrets_from_snapshot(const SessionExecutionSnapshot& snapshot,
                                                   const AgentRequest& request,
                                                   const kelvo_core::models::VaultEntry* entry,
                                                   const std::vector<std::string_view>& environment);

// Every pass in its fixed order: exact secrets, key/value, bearer tokens, JWT-shaped tokens,
// Secret-Key-shaped tokens, PEM blocks. Each hidden piece becomes "[REDACTED]".
std::string redact_secrets(std::string_view text, const SecretList& secrets);

using TokenTest = bool (*)(std::string_view token);

// Replaces every token (a maximal run of characters that are not white space or one of
// "'(),:;=[]{}) that `test` accepts.
std::string redact_token_patterns(std::string_view text, TokenTest test);

// Three non-empty dot-separated parts of ASCII letters, digits, "-" and "_".
bool is_jwt_token(std::string_view token);
// Four or more dash-separated parts of at least four ASCII letters or digits, with at least one
// upper-case letter somewhere.
bool is_secret_key_token(std::string_view token);

}  // namespace kelvo_desktop::agent
