#pragma once
// Extension pairing: a pairing started by the extension, approved by the user in the desktop,
// whose token the extension collects once with the poll secret only it received.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_desktop/bridge/guards.hpp"
#include "kelvo_desktop/bridge/state.hpp"

namespace kelvo_desktop::bridge {

inline constexpr std::string_view kPairingNotFound = "Pairing request not found";
inline constexpr std::string_view kPairingExpired = "Pairing request expired";
// Who asks, when the request names no origin.
inline constexpr std::string_view kLocalProgram = "local program";

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_pairing_id();

// The origin the user is shown: the request's readable Origin header, trimmed, or "local program".
std::string pairing_origin(const HeaderList& headers);

// The query's "secret" when not blank, else the first "x-pairing-secret" header when readable
// and not blank; trimmed.
std::optional<std::string> extract_pairing_poll_secret(std::optional<std::string_view> query_secret,
                                                       const HeaderList& headers);

// The user approved: the pairing gets the bridge token `token()` hands out.
std::expected<void, std::string> approve_bridge_pairing(PairingTable& pairings, std::string_view pairing_id,
                                                        const std::function<std::string()>& token,
                                                        Instant now = Clock::now());

enum class PairingPoll { Pending, Approved, Expired };
struct PairingPollResult {
    PairingPoll status = PairingPoll::Expired;
    std::optional<std::string> token;
};
// One poll: the token is handed out once, to the holder of the right secret.
PairingPollResult poll_pairing(PairingTable& pairings, std::string_view pairing_id,
                               const std::optional<std::string>& secret, Instant now = Clock::now());

}  // namespace kelvo_desktop::bridge
