#pragma once
// The rules every change to project environments obeys: who may change what, which names and
// values are valid, and the five edits (create, rename, delete, set, unset). Each edit works on a
// vault document in memory and either applies completely or leaves it untouched. No I/O, no locks.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::environments {

inline constexpr std::string_view kErrAccessDenied = "Environment access denied";
inline constexpr std::string_view kErrCreateNeedsOwner =
    "Environment creation requires the authenticated owner";
inline constexpr std::string_view kErrNotFound = "Environment not found";
inline constexpr std::string_view kErrInvalidName = "Invalid environment name";
inline constexpr std::string_view kErrInvalidVariable = "Invalid environment variable name or NUL value";
inline constexpr std::string_view kErrCaseConflict = "Variable names conflict ignoring case";

// One right of a grantee over one environment. The flags are independent: writing does not
// imply reading.
struct EnvironmentGrant {
    std::string environment_id;
    bool can_read = false;
    bool can_write = false;
};

// The caller's rights for one call. No grant list: the vault's owner, who may do everything.
struct EnvironmentAccess {
    std::optional<std::span<const EnvironmentGrant>> grants;

    static EnvironmentAccess owner() noexcept { return {}; }
    static EnvironmentAccess grantee(std::span<const EnvironmentGrant> grants) noexcept { return {grants}; }

    // The owner always; a grantee when one grant for exactly this id carries the right asked for.
    // The environment need not exist.
    std::expected<void, std::string> authorize(std::string_view environment_id, bool write) const;
    std::expected<void, std::string> authorize_create() const;
};

// Name pattern [A-Za-z_][A-Za-z0-9_]* and a value without NUL.
std::expected<void, std::string> validate_variable(std::string_view name, std::string_view value);

// The new environment's id. Checks: owner, then name.
std::expected<std::string, std::string> create_environment(models::Vault& vault,
                                                           const EnvironmentAccess& access,
                                                           std::string_view name);
// Checks: new name, then access, then lookup.
std::expected<void, std::string> rename_environment(models::Vault& vault, const EnvironmentAccess& access,
                                                    std::string_view environment_id,
                                                    std::string_view new_name);
// Leaves a tombstone without variables. Checks: access, then lookup.
std::expected<void, std::string> delete_environment(models::Vault& vault, const EnvironmentAccess& access,
                                                    std::string_view environment_id);
// Replaces a variable of exactly that name and moves it to the end. The stored copy of `value`
// wipes itself when released; the caller's buffer is the caller's. Checks: access, lookup, validation, case
// conflict.
std::expected<void, std::string> set_variable(models::Vault& vault, const EnvironmentAccess& access,
                                              std::string_view environment_id, std::string_view variable_name,
                                              const secret::SecretString& value, bool masked);
// A missing variable is no error; the environment's time moves all the same. Checks: access, lookup.
std::expected<void, std::string> unset_variable(models::Vault& vault, const EnvironmentAccess& access,
                                                std::string_view environment_id,
                                                std::string_view variable_name);

}  // namespace kelvo_core::environments
