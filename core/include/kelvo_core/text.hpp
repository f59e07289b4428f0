#pragma once
// Text helpers shared by every module: strict UTF-8 decoding, Unicode white
// space, ASCII-only case folding and the one e-mail normalisation that key
// derivation, the SRP identity and the trust records must all agree on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_core::text {

// Decodes the UTF-8 scalar value that starts at `pos` and moves `pos` past it.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequence. On failure (or at the end) `pos` stays where it was.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// The characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp) noexcept;

// Removes Unicode white space at both ends. Bytes that are not well-formed
// UTF-8 are never white space and stay in place.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

// Only A to Z change: folding other letters differs between platforms, and
// every device must derive the same bytes.
char ascii_lower(char c) noexcept;
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// An account e-mail as it enters key derivation, the SRP identity and trust
// records: Unicode white space trimmed at both ends, then ASCII letters
// lower-cased; everything else, inner spaces included, stays as it is.
std::string normalize_email(std::string_view email);

}  // namespace kelvo_core::text
