#include "kelvo_core/environments.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kelvo_core/models.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_core::environments {

namespace {

using models::Environment;
using Unexpected = std::unexpected<std::string>;

std::expected<void, std::string> check_environment_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || text::trim_unicode_whitespace(name).empty()) {
        return Unexpected(std::string(kErrInvalidName));
    }
    return {};
}

bool ascii_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The first live environment with that id, after the write check (whose refusal wins, also for
// an id that names nothing).
std::expected<Environment*, std::string> edit_environment(std::vector<Environment>& list,
                                                          const EnvironmentAccess& access,
                                                          std::string_view environment_id) {
    if (auto ok = access.authorize(environment_id, true); !ok) return Unexpected(std::move(ok.error()));
    auto it = std::ranges::find_if(
        list, [&](const Environment& e) { return !e.deleted_at && e.id == environment_id; });
    if (it == list.end()) return Unexpected(std::string(kErrNotFound));
    return &*it;
}

// Removes every variable of exactly that name; each value wipes itself when released.
void remove_named(Environment& env, std::string_view name) {
    std::erase_if(env.variables, [&](const models::EnvironmentVariable& v) { return v.name == name; });
}

}  // namespace

std::expected<void, std::string> EnvironmentAccess::authorize(std::string_view environment_id,
                                                              bool write) const {
    if (!grants) return {};
    for (const EnvironmentGrant& g : *grants) {
        if (g.environment_id == environment_id && (write ? g.can_write : g.can_read)) return {};
    }
    return Unexpected(std::string(kErrAccessDenied));
}

std::expected<void, std::string> EnvironmentAccess::authorize_create() const {
    if (grants) return Unexpected(std::string(kErrCreateNeedsOwner));
    return {};
}

std::expected<void, std::string> validate_variable(std::string_view name, std::string_view value) {
    const bool name_ok = !name.empty() && (ascii_letter(name[0]) || name[0] == '_') &&
                         std::ranges::all_of(name.substr(1), [](char c) {
                             return ascii_letter(c) || ascii_digit(c) || c == '_';
                         });
    if (!name_ok || value.find('\0') != std::string_view::npos) {
        return Unexpected(std::string(kErrInvalidVariable));
    }
    return {};
}

std::expected<std::string, std::string> create_environment(models::Vault& vault,
                                                           const EnvironmentAccess& access,
                                                           std::string_view name) {
    if (auto ok = access.authorize_create(); !ok) return Unexpected(std::move(ok.error()));
    if (auto ok = check_environment_name(name); !ok) return Unexpected(std::move(ok.error()));
    Environment env = Environment::new_(std::string(name));
    std::string id = env.id;
    vault.environments.push_back(std::move(env));
    return id;
}

std::expected<void, std::string> rename_environment(models::Vault& vault, const EnvironmentAccess& access,
                                                    std::string_view environment_id,
                                                    std::string_view new_name) {
    if (auto ok = check_environment_name(new_name); !ok) return ok;
    auto env = edit_environment(vault.environments, access, environment_id);
    if (!env) return Unexpected(std::move(env.error()));
    (*env)->name = std::string(new_name);
    models::mark_edited(**env);
    return {};
}

std::expected<void, std::string> delete_environment(models::Vault& vault, const EnvironmentAccess& access,
                                                    std::string_view environment_id) {
    auto env = edit_environment(vault.environments, access, environment_id);
    if (!env) return Unexpected(std::move(env.error()));
    (*env)->mark_deleted_at(time::now());
    return {};
}

std::expected<void, std::string> set_variable(models::Vault& vault, const EnvironmentAccess& access,
                                              std::string_view environment_id, std::string_view variable_name,
                                              const secret::SecretString& value, bool masked) {
    auto env = edit_environment(vault.environments, access, environment_id);
    if (!env) return Unexpected(std::move(env.error()));
    if (auto ok = validate_variable(variable_name, value.view()); !ok) return ok;
    Environment& e = **env;
    const bool conflict = std::ranges::any_of(e.variables, [&](const models::EnvironmentVariable& v) {
        return v.name.size() == variable_name.size() && v.name != variable_name &&
               text::ascii_iequals(v.name, variable_name);
    });
    if (conflict) return Unexpected(std::string(kErrCaseConflict));
    remove_named(e, variable_name);
    models::EnvironmentVariable var;
    var.name = std::string(variable_name);
    var.value = models::EnvironmentValue::literal(value.view());
    var.masked = masked;
    e.variables.push_back(std::move(var));
    models::mark_edited(e);
    return {};
}

std::expected<void, std::string> unset_variable(models::Vault& vault, const EnvironmentAccess& access,
                                                std::string_view environment_id,
                                                std::string_view variable_name) {
    auto env = edit_environment(vault.environments, access, environment_id);
    if (!env) return Unexpected(std::move(env.error()));
    remove_named(**env, variable_name);
    models::mark_edited(**env);
    return {};
}

}  // namespace kelvo_core::environments
