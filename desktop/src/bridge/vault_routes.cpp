// The extension's vault routes: unlock with the master password, lock, and save a captured login.

#include "kelvo_desktop/bridge/vault_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "extract.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

namespace json = kelvo_core::json;
namespace lifecycle = vault_session::lifecycle;

namespace {

// One fixed key for the whole bridge: unlock attempts are counted together, whoever makes them.
constexpr std::string_view kUnlockAttemptsKey = "unlock/attempts";

// Without an app handle, events and secrets stay null. Handlers that need storage must therefore
// test ctx.secrets before going on.
CommandContext command_context(const AppState& state) {
    CommandContext ctx{state.session, nullptr, nullptr};
    if (state.app_handle) {
        ctx.events = state.app_handle->events;
        ctx.secrets = state.app_handle->secrets;
    }
    return ctx;
}

// The result carries its own quotes and escapes, so it can be joined straight into a hand-built
// object: a"b comes out as "a\"b". Invalid UTF-8 is replaced instead of making dump throw.
std::string json_text(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const json::RecordSpec& json_spec(const UnlockRequest*) {
    static const json::RecordSpec spec =
        json::record<UnlockRequest>("UnlockRequest", {json::required<&UnlockRequest::password>("password")});
    return spec;
}

// Only the name must be given; a body without the other three is still accepted.
const json::RecordSpec& json_spec(const SaveEntryRequest*) {
    using R = SaveEntryRequest;
    static const json::RecordSpec spec = json::record<R>(
        "SaveEntryRequest", {json::required<&R::name>("name"), json::defaulted<&R::username>("username"),
                             json::defaulted<&R::password>("password"), json::defaulted<&R::url>("url")});
    return spec;
}

// The two messages about a missing setup give 409. Any other text gives 401, which unlock_handler
// also counts as a wrong password, so an error that should not cost the user an attempt has to be
// listed here.
int unlock_failure_status(std::string_view message) {
    if (message == lifecycle::kErrBridgeNotSignedIn || message == lifecycle::kErrBridgeNoServerUrl)
        return 409;
    return 401;
}

// A sliding window over the start times of earlier attempts. A refused attempt is not recorded, so
// retrying while blocked does not lengthen the wait.
UnlockAttempt begin_unlock_attempt(PoisonMutex<RateLimitState>& limits) {
    auto locked = limits.lock();
    // With a poisoned lock there is no count to rely on, so the attempt is refused.
    if (!locked) return UnlockAttempt{false, {}};
    RateLimitState& state = **locked;
    const Instant now = state.now();
    // Times are appended under the lock, so the oldest is at the front and pruning can stop at the
    // first recent one. The comparison is strict: an entry exactly kUnlockWindow old still counts.
    auto& attempts = state.buckets[std::string(kUnlockAttemptsKey)];
    while (!attempts.empty() && now - attempts.front() > kUnlockWindow) attempts.pop_front();
    if (attempts.size() >= kMaxFailedUnlocks) return UnlockAttempt{false, now};
    // Counted from the start, so that attempts running side by side cannot pass the limit.
    attempts.push_back(now);
    return UnlockAttempt{true, now};
}

// Settles the entry made by begin_unlock_attempt; call it once for an allowed attempt.
void end_unlock_attempt(PoisonMutex<RateLimitState>& limits, const UnlockAttempt& attempt,
                        UnlockOutcome outcome) {
    if (outcome == UnlockOutcome::WrongCredentials) return;  // stays counted
    auto locked = limits.lock();
    if (!locked) return;
    auto& buckets = (*locked)->buckets;
    const auto it = buckets.find(kUnlockAttemptsKey);
    // Another unlock that succeeded in the meantime may have removed the whole bucket.
    if (it == buckets.end()) return;
    if (outcome == UnlockOutcome::Unlocked) {
        // The user has shown the password: earlier mistakes no longer count.
        buckets.erase(it);
        return;
    }
    // The entry is found by its start time and may already have been pruned. If two attempts share
    // an instant, erasing either leaves the same count.
    const auto own = std::find(it->second.begin(), it->second.end(), attempt.at);
    if (own != it->second.end()) it->second.erase(own);
}

// Bad bodies, empty passwords and missing storage are answered before an attempt is counted, so
// they cost the user nothing. After that point both ways out go through end_unlock_attempt.
void unlock_handler(const RouteContext& context, httplib::Response& response) {
    auto request = json_body<UnlockRequest>(context.request);
    if (!request) {
        send_rejection(response, request.error());
        return;
    }
    if (request->password.empty()) {
        send_error(response, 400, "master password required");
        return;
    }
    const CommandContext ctx = command_context(context.state);
    if (!ctx.secrets) {
        send_error(response, 500, kNoSecretStorage);
        return;
    }
    const UnlockAttempt attempt = begin_unlock_attempt(*context.state.rate_limit);
    if (!attempt.allowed) {
        send_error(response, 429, kTooManyUnlockAttempts);
        return;
    }
    auto email = lifecycle::unlock_bridge(ctx, request->password.view());
    if (!email) {
        // A 409 means the password was not put to the test, so the attempt is given back; a 401
        // leaves it counted.
        const int status = unlock_failure_status(email.error());
        end_unlock_attempt(*context.state.rate_limit, attempt,
                           status == 401 ? UnlockOutcome::WrongCredentials : UnlockOutcome::NotTried);
        send_error(response, status, email.error());
        return;
    }
    end_unlock_attempt(*context.state.rate_limit, attempt, UnlockOutcome::Unlocked);
    send_json(response, 200, R"({"unlocked":true,"email":)" + json_text(*email) + "}");
}

void lock_handler(const RouteContext& context, httplib::Response& response) {
    // Locks like every other lock: running syncs stop, key and vault are wiped and the windows
    // hear "vault-locked". A poisoned session is wiped all the same, so the answer is still ok.
    (void)lock_vault(command_context(context.state));
    send_json(response, 200, R"({"ok":true})");
}

// A locked vault is answered with 403, other failures to save with 500, so the caller can tell
// when an unlock would help.
void save_handler(const RouteContext& context, httplib::Response& response) {
    auto request = json_body<SaveEntryRequest>(context.request);
    if (!request) {
        send_rejection(response, request.error());
        return;
    }
    const CommandContext ctx = command_context(context.state);
    if (!ctx.secrets) {
        // Without the device's storage nothing can be committed; a locked vault still says so.
        bool unlocked = false;
        // If the session lock is poisoned, unlocked stays false and the vault is reported as
        // locked.
        if (auto locked = ctx.session->lock()) unlocked = (*locked)->is_unlocked();
        if (unlocked) {
            send_error(response, 500, kNoSecretStorage);
        } else {
            send_error(response, 403, vault_session::sync::kErrBridgeVaultLocked);
        }
        return;
    }
    auto id = lifecycle::save_entry(ctx, *request);
    if (!id) {
        send_error(response, id.error() == vault_session::sync::kErrBridgeVaultLocked ? 403 : 500,
                   id.error());
        return;
    }
    send_json(response, 200, R"({"id":)" + json_text(*id) + "}");
}

}  // namespace kelvo_desktop::bridge
