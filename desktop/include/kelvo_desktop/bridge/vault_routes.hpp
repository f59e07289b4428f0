#pragma once
// The records of the extension's vault routes and the limit on failed unlocks.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/bridge/state.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"

namespace kelvo_desktop::bridge {

struct UnlockRequest {
    kelvo_core::secret::SecretString password;
};
const kelvo_core::json::RecordSpec& json_spec(const UnlockRequest*);
const kelvo_core::json::RecordSpec& json_spec(const SaveEntryRequest*);

// Unlock attempts that failed on the credentials within the last minute (an attempt exactly 60 s
// old still counts) stop further attempts: the password cannot be guessed through the bridge at
// the speed of the key derivation.
inline constexpr std::size_t kMaxFailedUnlocks = 5;
inline constexpr std::chrono::seconds kUnlockWindow{60};
inline constexpr std::string_view kTooManyUnlockAttempts =
    "too many failed unlock attempts; wait a minute and try again";
inline constexpr std::string_view kNoSecretStorage = "the desktop's secret storage is not available";

// 409 for the two messages of a desktop that is not signed in (fully), 401 for every other.
int unlock_failure_status(std::string_view message);

struct UnlockAttempt {
    bool allowed = false;
    Instant at{};  // on the limiter's clock
};
enum class UnlockOutcome { Unlocked, WrongCredentials, NotTried };
// Counts an attempt about to be made, or refuses it when the minute's failures are used up.
UnlockAttempt begin_unlock_attempt(PoisonMutex<RateLimitState>& limits);
// A success forgets the failures; an attempt that did not reach the password is not counted.
void end_unlock_attempt(PoisonMutex<RateLimitState>& limits, const UnlockAttempt& attempt,
                        UnlockOutcome outcome);

}  // namespace kelvo_desktop::bridge
