#pragma once
// The Secret Key: 40 symbols of a 32-symbol alphabet, shown as 8 dash-joined
// groups of 5 and used in key derivation and SRP in its normalized form.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kelvo_core/secret.hpp"

namespace kelvo_core::secret_key {

// No I, O, 0 or 1; the generator indexes into this order.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kSymbols = 40;
inline constexpr std::size_t kGroups = 8;
inline constexpr std::size_t kGroupLen = 5;

// A new key in display form ("XXXXX-XXXXX-...", 47 characters).
secret::SecretString generate_secret_key();

// Drops Unicode white space and "-", upper-cases ASCII letters. Never fails.
secret::SecretString normalize_secret_key(std::string_view text);

// Nothing when the text normalizes to 40 alphabet symbols, else the refusal text.
std::expected<void, std::string> validate_secret_key(std::string_view text);

}  // namespace kelvo_core::secret_key
