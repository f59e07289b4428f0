/*
 * Serves the environments of a vault: lists them without values, changes them, reveals one
 * variable, and converts the change request to and from JSON. The three entry points hold the
 * session lock while they touch the session and need owner_access to succeed. Listing captures a
 * session context along with the metadata; changing and revealing take such a context and stop if
 * it fails its check against the current session. A change is applied by mutate_for_context inside
 * a vault commit, and a push is scheduled once the lock is released. The codec reads a request as
 * an object or an array and writes the object form.
 */
#include "kelvo_desktop/environments/environments.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "kelvo_core/time.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/sync.hpp"

namespace kelvo_desktop::environments {

namespace json = kelvo_core::json;
namespace env = kelvo_core::environments;
namespace state = vault_session::state;
using kelvo_core::secret::SecretString;
using Unexpected = std::unexpected<std::string>;

const json::RecordSpec& json_spec(const EnvironmentVariableMetadata*) {
    using R = EnvironmentVariableMetadata;
    static const json::RecordSpec spec =
        json::record<R>("EnvironmentVariableMetadata",
                        {json::required<&R::name>("name"), json::required<&R::masked>("masked")});
    return spec;
}

const json::RecordSpec& json_spec(const EnvironmentMetadata*) {
    using R = EnvironmentMetadata;
    static const json::RecordSpec spec = json::record<R>(
        "EnvironmentMetadata",
        {json::required<&R::id>("id"), json::required<&R::name>("name"),
         json::required<&R::updated_at>("updated_at"), json::required<&R::variables>("variables")});
    return spec;
}

const json::RecordSpec& json_spec(const EnvironmentListContext*) {
    using R = EnvironmentListContext;
    static const json::RecordSpec spec =
        json::record<R>("EnvironmentListContext", {json::required<&R::session_context>("session_context"),
                                                   json::required<&R::environments>("environments")});
    return spec;
}

// environment_id is optional because only a Create produces an id; the other operations leave it
// unset.
const json::RecordSpec& json_spec(const EnvironmentMutationResult*) {
    using R = EnvironmentMutationResult;
    static const json::RecordSpec spec =
        json::record<R>("EnvironmentMutationResult", {json::optional<&R::environment_id>("environment_id")});
    return spec;
}

std::string format_updated_at(const kelvo_core::time::UtcInstant& t) {
    // The shared writer ends in "Z"; this answer's readers expect the numeric offset.
    std::string text = kelvo_core::time::format_rfc3339(t);
    // For example "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00", the same instant.
    // Text with another ending, or none at all, passes through unchanged.
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

// The order decides which message the user gets: a locked vault is reported before a missing cloud
// session, even when both apply.
std::expected<env::EnvironmentAccess, std::string> owner_access(const state::SessionState& session) {
    if (!session.is_unlocked()) return Unexpected(std::string(kErrVaultIsLocked));
    if (!session.has_cloud_session()) return Unexpected(std::string(kErrSignIn));
    return env::EnvironmentAccess::owner();
}

// Replaces the whole environment list of the given vault with the session's, so whatever list it
// came with is discarded. On a locked session the vault is left as it was.
std::expected<void, std::string> preserve_current_environments(const state::SessionState& session,
                                                               kelvo_core::models::Vault& vault) {
    if (!session.vault) return Unexpected(std::string(kErrVaultIsLocked));
    vault.environments = session.vault->environments;
    return {};
}

// The name in m has two roles: the environment's name for Create and Rename, the variable's name
// for Set and Unset, where id picks the environment. Only a successful Create writes to created;
// otherwise it keeps the value the caller gave it.
std::expected<void, std::string> mutate_for_context(kelvo_core::models::Vault& vault,
                                                    const EnvironmentMutation& m,
                                                    std::optional<std::string>& created,
                                                    const env::EnvironmentAccess& access) {
    using Op = EnvironmentMutation::Op;
    switch (m.op) {
        case Op::Create: {
            auto id = env::create_environment(vault, access, m.name);
            if (!id) return Unexpected(std::move(id.error()));
            created = std::move(*id);
            return {};
        }
        case Op::Rename:
            return env::rename_environment(vault, access, m.id, m.name);
        case Op::Set:
            return env::set_variable(vault, access, m.id, m.name, m.value, m.masked);
        case Op::Unset:
            return env::unset_variable(vault, access, m.id, m.name);
        case Op::Delete:
            return env::delete_environment(vault, access, m.id);
    }
    // Reached only if op holds a value outside the five enumerators, since each case above
    // returns.
    return Unexpected(std::string("unknown environment operation"));
}

// Copies names and masked flags but no variable values, so a listing cannot carry a secret. A
// single refused authorization fails the whole call instead of dropping that one environment from
// the list.
std::expected<std::vector<EnvironmentMetadata>, std::string> metadata(const kelvo_core::models::Vault& vault,
                                                                      const env::EnvironmentAccess& access) {
    std::vector<EnvironmentMetadata> out;
    for (const auto& e : vault.environments) {
        // Deleted environments stay in the vault with deleted_at set. They are passed over before
        // the access check, so they can neither appear nor cause a refusal.
        if (e.deleted_at) continue;
        if (auto ok = access.authorize(e.id, false); !ok) return Unexpected(std::move(ok.error()));
        EnvironmentMetadata m{e.id, e.name, format_updated_at(e.updated_at), {}};
        for (const auto& v : e.variables) m.variables.push_back({v.name, v.masked});
        out.push_back(std::move(m));
    }
    // std::string compares bytes as unsigned char, a proper prefix first. Equal names and ids keep
    // their stored order.
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::ranges::sort is not stable, so the final comparison of indexes is what keeps full ties
    // in place. With (name, id) pairs ("b", 1), ("a", 2), ("a", 1) the order becomes 2, 1, 0.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        if (out[a].name != out[b].name) return out[a].name < out[b].name;
        if (out[a].id != out[b].id) return out[a].id < out[b].id;
        return a < b;
    });
    std::vector<EnvironmentMetadata> sorted;
    sorted.reserve(out.size());
    // The moves have to wait until sorting is finished, because the comparison reads names and ids
    // from out. Each index occurs once in order, so no element is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

namespace {

// The session lock, or "Session unavailable" when it is poisoned.
std::expected<state::SessionGuard, std::string> lock_session(const CommandContext& ctx) {
    // A successful lock is returned as a guard, and the caller keeps the session locked for as
    // long as it holds that guard.
    auto locked = ctx.session->lock();
    // The lock's own error is handed to poisoned_session_error and its result dropped on purpose;
    // callers get the fixed session-unavailable text instead.
    if (!locked) {
        (void)state::poisoned_session_error(std::move(locked.error()));
        return Unexpected(std::string(kErrSessionUnavailable));
    }
    return std::move(*locked);
}

}  // namespace

std::expected<EnvironmentListContext, std::string> list_project_environments(const CommandContext& ctx) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    const state::SessionState& s = **guard;
    auto access = owner_access(s);
    if (!access) return Unexpected(std::move(access.error()));
    // The pointer-like vault member is tested on its own before it is dereferenced below, in
    // addition to the unlocked test inside owner_access.
    if (!s.vault) return Unexpected(std::string(kErrVaultIsLocked));
    auto list = metadata(*s.vault, *access);
    if (!list) return Unexpected(std::move(list.error()));
    // Captured under the same lock as the list, so context and metadata describe one state of the
    // session. Taking it after an unlock could pair the list with a different session.
    auto context = session_context::SessionContext::capture(s);
    if (!context) return Unexpected(std::move(context.error()));
    return EnvironmentListContext{std::move(*context), std::move(*list)};
}

std::expected<EnvironmentMutationResult, std::string> mutate_project_environment(
    const CommandContext& ctx, const EnvironmentMutation& mutation,
    const session_context::SessionContext& expected) {
    {
        auto guard = lock_session(ctx);
        if (!guard) return Unexpected(std::move(guard.error()));
        state::SessionState& s = **guard;
        // Comes before the access test and the commit, so a request made against another session
        // state is turned away with the vault untouched.
        if (auto ok = expected.check(s); !ok) return Unexpected(std::move(ok.error()));
        auto access = owner_access(s);
        if (!access) return Unexpected(std::move(access.error()));
        std::optional<std::string> created;
        // The callback edits the vault it is handed, not s.vault directly, and returns any error
        // so that the commit can fail. It also fills created by reference, which is why that
        // variable is declared outside.
        auto committed = vault_session::commit::commit_vault_in_place(
            s, *ctx.secrets,
            [&](kelvo_core::models::Vault& copy) {
                return mutate_for_context(copy, mutation, created, *access);
            },
            vault_session::commit::CommitOptions{});
        if (!committed) return Unexpected(std::move(committed.error()));
        // Released before scheduling because the scheduler receives ctx, through which the same
        // session lock can be reached. Nothing may use s after this point.
        guard->unlock();
        // Runs only after a successful commit; a failed one has already returned.
        vault_session::sync::schedule_debounced_push(ctx);
        return EnvironmentMutationResult{std::move(created)};
    }
}

std::expected<SecretString, std::string> reveal_environment_variable(
    const CommandContext& ctx, std::string_view environment_id, std::string_view variable_name,
    const session_context::SessionContext& expected) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    state::SessionState& s = **guard;
    if (auto ok = expected.check(s); !ok) return Unexpected(std::move(ok.error()));
    auto access = owner_access(s);
    if (!access) return Unexpected(std::move(access.error()));
    // Access is tested before the lookup, so a refused caller gets the access error whether or not
    // the environment exists.
    if (auto ok = access->authorize(environment_id, false); !ok) return Unexpected(std::move(ok.error()));
    if (!s.vault) return Unexpected(std::string(kErrVaultIsLocked));
    const auto& list = s.vault->environments;
    // A deleted environment is treated like one that does not exist and gives the same not-found
    // error.
    auto e = std::ranges::find_if(list, [&](const kelvo_core::models::Environment& x) {
        return !x.deleted_at && x.id == environment_id;
    });
    if (e == list.end()) return Unexpected(std::string(env::kErrNotFound));
    auto v = std::ranges::find_if(e->variables, [&](const auto& x) { return x.name == variable_name; });
    if (v == e->variables.end()) return Unexpected(std::string(kErrVariableNotFound));
    // Copied while the lock is held, so the returned secret does not depend on the vault after the
    // guard is gone.
    SecretString value(v->value.value.view());
    // Only a successful reveal counts as activity here; the error paths above leave the time
    // alone.
    s.last_activity = state::monotonic_now();
    return value;
}

}  // namespace kelvo_desktop::environments

// ---- The request's JSON form -----------------------------------------------------------------------

namespace kelvo_core::json {

namespace {

using kelvo_desktop::environments::EnvironmentMutation;
using Op = EnvironmentMutation::Op;

// Position carries meaning: read_op casts the index to Op, and the writers index by op. "set"
// stands at index 2 and so must match the enumerator with value 2. Reordering this array,
// kVariantNames or the enum alone would mix up operations.
constexpr std::array<std::string_view, 5> kOps = {"create", "rename", "set", "unset", "delete"};
constexpr std::array<std::string_view, 5> kVariantNames = {
    "struct variant EnvironmentMutation::Create", "struct variant EnvironmentMutation::Rename",
    "struct variant EnvironmentMutation::Set", "struct variant EnvironmentMutation::Unset",
    "struct variant EnvironmentMutation::Delete"};
constexpr std::string_view kEnumExpected = "internally tagged enum EnvironmentMutation";

// The fields of each variant, in their positional order.
std::span<const std::string_view> fields_of(Op op) {
    // The arrays are static so that the returned span stays valid after the call. Their order is
    // the order of elements in the array form and of keys in written objects.
    static constexpr std::array<std::string_view, 1> kCreate = {"name"};
    static constexpr std::array<std::string_view, 2> kIdName = {"id", "name"};
    static constexpr std::array<std::string_view, 4> kSet = {"id", "name", "value", "masked"};
    static constexpr std::array<std::string_view, 1> kDelete = {"id"};
    switch (op) {
        case Op::Create:
            return kCreate;
        case Op::Rename:
        case Op::Unset:
            return kIdName;
        case Op::Set:
            return kSet;
        case Op::Delete:
            return kDelete;
    }
    return {};
}

// The match is exact, including case; a string that equals none of the five names is an
// unknown-variant error.
Res<Op> read_op(Source& src) {
    auto s = src.string("variant identifier");
    if (!s) return std::unexpected(s.error());
    for (std::size_t k = 0; k < kOps.size(); ++k) {
        if (*s == kOps[k]) return static_cast<Op>(k);
    }
    return std::unexpected(src.fix(unknown_variant(*s, kOps)));
}

// A field's value as it stood: a string (a "value" string is kept in a wiped buffer), or what
// else stood there, described only.
struct Buffered {
    // Points at one of the field-name literals and not at the source's text, so it stays valid
    // while reading goes on.
    std::string_view key;
    Kind kind = Kind::Null;
    std::string text;             // "id" and "name" strings
    secret::SecretString secret;  // "value" strings
    bool flag = false;
    std::string found;  // the description of a value of another type
};

// Checks the buffered type against what the field needs and moves the text or secret out of b, so
// a Buffered can be assigned only once. The key must be one of the four field names, as anything
// unrecognized would end up in name.
Res<void> assign(EnvironmentMutation& out, Buffered& b) {
    if (b.key == "masked") {
        if (b.kind != Kind::Bool) return std::unexpected(invalid_type(b.found, "a boolean"));
        out.masked = b.flag;
        return {};
    }
    if (b.kind != Kind::String) return std::unexpected(invalid_type(b.found, "a string"));
    if (b.key == "value") {
        out.value = std::move(b.secret);
    } else if (b.key == "id") {
        out.id = std::move(b.text);
    } else {
        out.name = std::move(b.text);
    }
    return {};
}

// Reads the value under a field key into `b`.
Res<void> buffer_value(Source& src, Buffered& b) {
    // A wrong type is recorded and not reported, because the operation may still be unknown and
    // may not use this field. {"operation":"delete","id":"x","masked":5} is therefore accepted:
    // the 5 is buffered, then ignored.
    auto k = src.peek();
    if (!k) return std::unexpected(k.error());
    b.kind = *k;
    if (*k == Kind::String) {
        auto s = src.string("a string");
        if (!s) return std::unexpected(s.error());
        if (b.key == "value") {
            // Goes straight into the secret buffer and never into b.text, which is an ordinary
            // string.
            b.secret.assign(*s);
        } else {
            b.text = std::string(*s);
        }
        b.found = "string";
        return {};
    }
    if (*k == Kind::Bool) {
        auto v = src.boolean("a boolean");
        if (!v) return std::unexpected(v.error());
        b.flag = *v;
        b.found = *v ? "boolean `true`" : "boolean `false`";
        return {};
    }
    if (*k == Kind::Array || *k == Kind::Object) {
        b.found = *k == Kind::Array ? "sequence" : "map";
        return src.skip();
    }
    if (*k == Kind::Number) {
        auto n = src.number("a string");
        if (!n) return std::unexpected(n.error());
        b.found = describe(*n);
        return {};
    }
    // Takes what the branches above left over, such as null, and keeps just its description for a
    // later type error.
    auto v = src.any();
    if (!v) return std::unexpected(v.error());
    b.found = describe(*v);
    return {};
}

}  // namespace

// The object form allows keys in any order, so field values are buffered until the operation is
// known. The array form puts the operation first and can assign each element as it arrives.
Res<void> Codec<EnvironmentMutation>::read(Source& src, EnvironmentMutation& out) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Object) {
        if (auto r = src.begin_object(kEnumExpected); !r) return r;
        // Once begin_object has succeeded, errors must leave through this helper, so that the
        // source closes the object before the error is returned.
        auto fail = [&](Error e) -> Res<void> {
            src.end_object_after_error();
            return std::unexpected(src.fix(std::move(e)));
        };
        std::optional<Op> op;
        std::vector<Buffered> seen;
        for (;;) {
            auto key = src.next_key();
            if (!key) return fail(key.error());
            if (!*key) break;
            const std::string_view k = **key;
            if (k == "operation") {
                // A repeated operation fails at once, while a repeated field fails only if the
                // chosen variant uses it.
                if (op) return fail(duplicate_field("operation"));
                if (auto r = src.enter_value(); !r) return fail(r.error());
                auto o = read_op(src);
                if (!o) return fail(o.error());
                op = *o;
                continue;
            }
            std::string_view field;
            // Stores the matching literal instead of k. A key that matches none leaves field
            // empty, and its value is skipped.
            for (std::string_view f : {"id", "name", "value", "masked"}) {
                if (k == f) field = f;
            }
            if (auto r = src.enter_value(); !r) return fail(r.error());
            if (field.empty()) {
                if (auto r = src.skip(); !r) return fail(r.error());
                continue;
            }
            Buffered b;
            b.key = field;
            if (auto r = buffer_value(src, b); !r) return fail(r.error());
            seen.push_back(std::move(b));
        }
        if (!op) return fail(missing_field("operation"));
        // The reset comes after the whole object was read, so earlier failures leave out
        // untouched. A failure further down can leave it partly filled.
        out = EnvironmentMutation{};
        out.op = *op;
        const auto fields = fields_of(*op);
        std::vector<std::string_view> done;
        // The variant's fields in the order they stood; keys of other variants are ignored.
        for (Buffered& b : seen) {
            if (std::ranges::find(fields, b.key) == fields.end()) continue;
            if (std::ranges::find(done, b.key) != done.end()) return fail(duplicate_field(b.key));
            done.push_back(b.key);
            if (auto r = assign(out, b); !r) return fail(r.error());
        }
        // Reports the first gap in the variant's own order: a rename with neither id nor name
        // complains about id.
        for (std::string_view f : fields) {
            if (std::ranges::find(done, f) == done.end()) return fail(missing_field(f));
        }
        return src.end_object();
    }
    if (*kind == Kind::Array) {
        if (auto r = src.begin_array(kEnumExpected); !r) return r;
        auto fail = [&](Error e) -> Res<void> {
            src.end_array_after_error();
            return std::unexpected(src.fix(std::move(e)));
        };
        auto more = src.next_element();
        if (!more) return fail(more.error());
        if (!*more) return fail(missing_field("operation"));
        auto op = read_op(src);
        if (!op) return fail(op.error());
        out = EnvironmentMutation{};
        out.op = *op;
        const auto fields = fields_of(*op);
        // For a rename this gives "struct variant EnvironmentMutation::Rename with 2 elements";
        // the operation itself is not counted.
        const std::string expected = std::string(kVariantNames[static_cast<std::size_t>(*op)]) + " with " +
                                     std::to_string(fields.size()) +
                                     (fields.size() == 1 ? " element" : " elements");
        std::size_t n = 0;
        for (std::string_view f : fields) {
            more = src.next_element();
            if (!more) return fail(more.error());
            // n is the number of fields already read. ["set","e1","K"] supplies id and name, then
            // ends, so the error reports length 2 where 4 were expected.
            if (!*more) return fail(invalid_length(n, expected));
            Buffered b;
            b.key = f;
            if (auto r = buffer_value(src, b); !r) return fail(r.error());
            if (auto r = assign(out, b); !r) return fail(r.error());
            ++n;
        }
        // Extra elements are counted to the end so that the error can state the full length:
        // ["delete","a","b","c"] gives n = 1 and surplus = 2, reported as 3.
        std::size_t surplus = 0;
        for (;;) {
            more = src.next_element();
            if (!more) return fail(more.error());
            if (!*more) break;
            if (auto r = src.skip(); !r) return fail(r.error());
            ++surplus;
        }
        if (surplus != 0) return fail(invalid_length(n + surplus, expected));
        return src.end_array();
    }
    return std::unexpected(src.invalid_type(kEnumExpected));
}

// Writes only the fields the operation uses, so a delete becomes {"operation":"delete","id":"x"}
// whatever else v holds, and read accepts the result. For a set, the text contains the variable's
// value itself.
void Codec<EnvironmentMutation>::write(std::string& out, const EnvironmentMutation& v) {
    out += "{\"operation\":";
    write_string(out, kOps[static_cast<std::size_t>(v.op)]);
    for (std::string_view f : fields_of(v.op)) {
        out.push_back(',');
        write_string(out, f);
        out.push_back(':');
        if (f == "id") {
            write_string(out, v.id);
        } else if (f == "name") {
            write_string(out, v.name);
        } else if (f == "value") {
            write_string(out, v.value.view());
        } else {
            // Only masked is left here; a new field name would need its own branch or be written
            // as a boolean.
            out += v.masked ? "true" : "false";
        }
    }
    out.push_back('}');
}

// Builds the same selection of fields as write, but as a Value tree; the two have to be changed
// together.
Value Codec<EnvironmentMutation>::value(const EnvironmentMutation& v) {
    Value obj = Value::object();
    obj["operation"] = std::string(kOps[static_cast<std::size_t>(v.op)]);
    for (std::string_view f : fields_of(v.op)) {
        if (f == "id") obj["id"] = v.id;
        if (f == "name") obj["name"] = v.name;
        if (f == "value") obj["value"] = std::string(v.value.view());
        if (f == "masked") obj["masked"] = v.masked;
    }
    return obj;
}

}  // namespace kelvo_core::json
