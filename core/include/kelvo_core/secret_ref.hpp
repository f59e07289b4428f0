#pragma once
// Secret references: "kelvo://vault/item[/field]" names one stored secret
// without containing it. Parsing and resolving give no value on failure; the
// caller words it (malformed vs. unresolvable).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::secret_ref {

inline constexpr std::string_view kScheme = "kelvo://";

// Which secret of an entry a reference asks for.
struct Field {
    enum Kind : std::uint8_t { Password, Username, Url, Totp };
    Kind kind = Password;

    constexpr Field() = default;
    constexpr Field(Kind k) : kind(k) {}  // NOLINT: lets `Field::Url` stand for a Field

    // "password"/"pass"/"pwd", "username"/"user"/"login", "url"/"site"/"website",
    // "totp"/"totp_secret", after trimming white space and ignoring ASCII case.
    static std::optional<Field> from_str_lossy(std::string_view raw);

    friend constexpr bool operator==(Field, Field) = default;
};

struct SecretRef {
    std::string vault;           // decoded, trimmed, non-empty
    std::string item;            // decoded, trimmed, non-empty
    std::optional<Field> field;  // absent: the password

    static std::optional<SecretRef> parse(std::string_view text);

    // The selected field of the one matching active entry (empty text when the
    // entry lacks that field), or nothing when no single entry matches.
    std::optional<secret::SecretString> resolve(const models::Vault& vault) const;

    bool operator==(const SecretRef&) const = default;
};

// Percent-decodes one path component, refusing broken escapes, invalid UTF-8
// and control characters, and trims surrounding white space.
std::optional<std::string> decode_component(std::string_view raw);

}  // namespace kelvo_core::secret_ref
