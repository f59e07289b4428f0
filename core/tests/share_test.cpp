// Sharing: fingerprints, trust pins, the own key pair, the byte-exact share and share-link
// payloads, and opening received shares (current key, retired key, foreign key, hostile payloads).

#include "kelvo_core/share.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/time.hpp"

namespace {

namespace crypto = kelvo_core::crypto;
namespace models = kelvo_core::models;
namespace share = kelvo_core::share;
namespace secret = kelvo_core::secret;
using kelvo_core::time::UtcInstant;

// Encodes raw bytes in the standard alphabet with padding, so tests can make keys of a right or
// wrong length: 32 bytes become 44 characters.
std::string b64(std::vector<std::uint8_t> bytes) {
    return crypto::base64_encode(bytes);
}

// A repeated byte gives a repeatable 32-byte account key. The tests use a different fill wherever
// they need a different key pair.
secret::SecretBytes account_key(std::uint8_t fill) {
    secret::SecretBytes k(32);
    for (auto& b : k.span()) b = fill;
    return k;
}

// The shared starting point of the payload tests. Its values are picked to stress the JSON: quotes
// in the name, a non-ASCII letter and a newline in the password, and an empty string beside absent
// fields. Changing a value here means changing the byte-exact texts below.
models::VaultEntry sample_entry() {
    models::VaultEntry e;
    e.id = "e-1";
    e.vault_id = "personal";
    e.name = "Mail \"work\"";
    e.username = "ana";
    e.password = "pw\u00e9\n";
    // Empty, not absent: the share payload must write "" here and not null.
    e.secret_key = "";
    e.totp_secret = "JBFHX9CSUMMI2IFV";
    e.url = "https://mail.example.com";
    e.notes = "n";
    e.category = "Login";
    e.favorite = true;
    e.identity = models::IdentityFields{"Ana", "ana@example.com", std::nullopt, "X1", std::nullopt};
    e.updated_at = UtcInstant{1700000000, 0};
    // This and the version below are local bookkeeping. The expected payloads have no key for
    // either, so a serializer that let them through would fail the byte comparison.
    e.shared_by = "not@carried";
    e.version = {7, "replica"};
    return e;
}

// ---- Fingerprints and e-mails ------------------------------------------------------------------

TEST(ShareFingerprint, PublishedDigestsBothAlphabetsAndRefusals) {
    struct Case {
        std::string key;
        std::string expected;  // fingerprint, or the error text
    };
    // Written out instead of computed, so that the expectation does not go through the same
    // hashing code as the result.
    const std::string zeros = "SHA256:66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
    const std::string ones = "SHA256:af9613760f72635fbdb44a5a0a63c39f12af30f950a6ee5c971be188e89c4051";
    // A key of 32 bytes is accepted in either base64 alphabet, and both spellings give one
    // fingerprint. Wrong sizes, including empty, are length errors. Encoding errors are a trailing
    // newline, missing padding, a last character with a stray bit beyond the 256th, and a mix of
    // the two alphabets.
    const std::vector<Case> cases = {
        {b64(std::vector<std::uint8_t>(32, 0)), zeros},
        {"//////////////////////////////////////////8=", ones},
        {"__________________________________________8=", ones},
        {b64(std::vector<std::uint8_t>(31, 1)), std::string(share::kInvalidKeyLength)},
        {b64(std::vector<std::uint8_t>(33, 1)), std::string(share::kInvalidKeyLength)},
        {"", std::string(share::kInvalidKeyLength)},
        {b64(std::vector<std::uint8_t>(32, 0)) + "\n", std::string(share::kInvalidKeyEncoding)},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::string(share::kInvalidKeyEncoding)},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", std::string(share::kInvalidKeyEncoding)},
        {"/////////////////////////////////////////_8=", std::string(share::kInvalidKeyEncoding)},
    };
    for (const Case& c : cases) {
        auto f = share::fingerprint_public_key(c.key);
        // One column of the table serves both outcomes: the fingerprint on success, the error text
        // on failure. An unexpected success or failure therefore shows up as a text mismatch.
        EXPECT_EQ(f ? *f : f.error(), c.expected) << "key " << c.key;
        if (f) {
            // 7 characters for "SHA256:" and 64 hex digits.
            EXPECT_EQ(f->size(), 71u);
        }
    }
}

TEST(ShareFingerprint, EmailNormalization) {
    // Trimming covers tabs and the wide space U+3000, not just ASCII blanks.
    EXPECT_EQ(share::normalize_recipient_email(" \t Ana.B@Example.COM \u3000"), "ana.b@example.com");
    // Lower-casing touches ASCII letters alone: the accented capital stays while X becomes x. Pins
    // are looked up by this form, so a change to it would stop stored pins from matching.
    EXPECT_EQ(share::normalize_recipient_email("\u00c9mile@X.org"), "\u00c9mile@x.org");
    // Normalizing is not validating: an inner space is left where it is.
    EXPECT_EQ(share::normalize_recipient_email("a b@c"), "a b@c");
}

// ---- Trust pins ------------------------------------------------------------------------------------

const std::string kKeyA = b64(std::vector<std::uint8_t>(32, 0xa1));
// The pin code looks at the length and encoding of a key and compares it, and no test opens a
// share with these two, so a repeated byte is enough.
const std::string kKeyB = b64(std::vector<std::uint8_t>(32, 0xb2));

// Unwraps the result for tests that expect a valid key. On an error it records a failure and
// returns a default value, so the calling test carries on instead of dying on an empty result.
share::RecipientKeyVerification verify(const models::Vault& v, std::int64_t user, std::string_view email,
                                       const std::string& key) {
    auto r = share::verify_recipient_key(v, user, email, key);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(share::RecipientKeyVerification{});
}

TEST(SharePins, FirstPinThenAKeyChangeRetiresTheOldPin) {
    models::Vault v;
    auto fa = share::fingerprint_public_key(kKeyA).value();
    auto fb = share::fingerprint_public_key(kKeyB).value();
    // With no pins the key is neither trusted nor retired, but its fingerprint is still returned.
    // The three fields are trusted, fingerprint and retired.
    EXPECT_EQ(verify(v, 7, "bob@x.org", kKeyA), (share::RecipientKeyVerification{false, fa, false}));

    auto pinned = share::pin_recipient_key(v, 7, " Bob@X.org ", kKeyA);
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    EXPECT_EQ(*pinned, fa);
    ASSERT_EQ(v.recipient_key_pins.size(), 1u);
    EXPECT_EQ(v.recipient_key_pins[0].email, "bob@x.org");
    EXPECT_EQ(v.recipient_key_pins[0].trust_revision, 1u);
    EXPECT_TRUE(v.recipient_key_pins[0].active);
    ASSERT_EQ(v.recipient_key_pins[0].trust_decisions.size(), 1u);
    // The first decision had no earlier one to build on, so its list of observed decisions is
    // empty.
    EXPECT_TRUE(v.recipient_key_pins[0].trust_decisions[0].observed_decisions.empty());
    EXPECT_EQ(v.recipient_key_pins[0].trust_decisions[0].decision_id.size(), 36u);
    EXPECT_TRUE(verify(v, 7, "BOB@x.org", kKeyA).trusted);
    // Another e-mail, another user id: not this pin.
    EXPECT_EQ(verify(v, 7, "eve@x.org", kKeyA), (share::RecipientKeyVerification{false, fa, false}));
    // Same e-mail and same key under another user id: the pin belongs to the id and the address
    // together.
    EXPECT_FALSE(verify(v, 8, "bob@x.org", kKeyA).trusted);

    // A new key for the same recipient does not overwrite the old pin. Key A stays as an inactive
    // pin, which lets verification tell a retired key from an unknown one.
    ASSERT_TRUE(share::pin_recipient_key(v, 7, "bob@x.org", kKeyB).has_value());
    EXPECT_EQ(verify(v, 7, "bob@x.org", kKeyA), (share::RecipientKeyVerification{false, fa, true}));
    EXPECT_TRUE(verify(v, 7, "bob@x.org", kKeyB).trusted);
    ASSERT_EQ(v.recipient_key_pins.size(), 2u);
    // Both pins move to revision 2 and both hold the full history of two decisions; what sets them
    // apart is which one is active.
    for (const auto& pin : v.recipient_key_pins) {
        EXPECT_EQ(pin.trust_revision, 2u);
        EXPECT_FALSE(pin.conflicted);
        EXPECT_EQ(pin.active, pin.public_key == kKeyB);
        ASSERT_EQ(pin.trust_decisions.size(), 2u);
    }
    const auto& decisions = v.recipient_key_pins[0].trust_decisions;
    // The order of decisions inside a pin is not part of the contract, so the newer one is picked
    // by its revision and not by its index.
    const auto& second = decisions[0].trust_revision == 2 ? decisions[0] : decisions[1];
    const auto& first = decisions[0].trust_revision == 2 ? decisions[1] : decisions[0];
    // The second decision names the first as seen, which links them into a chain and marks the key
    // change as a successor, not a conflict.
    EXPECT_EQ(second.observed_decisions, std::vector<std::string>{first.decision_id});
    EXPECT_EQ(second.fingerprint, fb);
}

TEST(SharePins, SameKeyTwiceAndAnotherUserUntouched) {
    models::Vault v;
    ASSERT_TRUE(share::pin_recipient_key(v, 7, "bob@x.org", kKeyA).has_value());
    ASSERT_TRUE(share::pin_recipient_key(v, 9, "cy@x.org", kKeyB).has_value());
    // Pinning the same key again is a new decision: the revision goes from 1 to 2 and the history
    // grows, while the key stays trusted. The pin of user 9 must stay at revision 1.
    ASSERT_TRUE(share::pin_recipient_key(v, 7, "bob@x.org", kKeyA).has_value());
    EXPECT_TRUE(verify(v, 7, "bob@x.org", kKeyA).trusted);
    EXPECT_TRUE(verify(v, 9, "cy@x.org", kKeyB).trusted);
    for (const auto& pin : v.recipient_key_pins) {
        if (pin.user_id == 7) {
            EXPECT_EQ(pin.trust_revision, 2u);
            EXPECT_EQ(pin.trust_decisions.size(), 2u);
        } else {
            EXPECT_EQ(pin.trust_revision, 1u);
        }
    }
}

TEST(SharePins, AStoredFingerprintThatDoesNotMatchItsKeyIsNeverTrusted) {
    models::Vault v;
    ASSERT_TRUE(share::pin_recipient_key(v, 7, "bob@x.org", kKeyA).has_value());
    // Well-formed but not the digest of the stored key, so the format alone cannot give it away.
    v.recipient_key_pins[0].fingerprint = "SHA256:" + std::string(64, '0');
    const auto r = verify(v, 7, "bob@x.org", kKeyA);
    EXPECT_FALSE(r.trusted);
    // The pin is still found by its key, so the answer is retired, not unknown.
    EXPECT_TRUE(r.retired);
}

TEST(SharePins, RevisionExhaustionAndBadKeysLeaveThePinsAsTheyWere) {
    models::Vault v;
    ASSERT_TRUE(share::pin_recipient_key(v, 7, "bob@x.org", kKeyA).has_value());
    // Pin and decisions are both raised to the largest 64-bit value, so the next revision cannot
    // be represented whichever of them it is derived from. Wrapping to 0 would make the newest
    // decision look like the oldest.
    for (auto& pin : v.recipient_key_pins) {
        pin.trust_revision = std::numeric_limits<std::uint64_t>::max();
        for (auto& d : pin.trust_decisions) d.trust_revision = std::numeric_limits<std::uint64_t>::max();
    }
    // A full copy, so the comparisons below catch a half-done change, such as an old pin switched
    // off before the error was returned.
    const auto before = v.recipient_key_pins;
    auto exhausted = share::pin_recipient_key(v, 7, "bob@x.org", kKeyB);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error(), share::kTrustRevisionExhausted);
    EXPECT_EQ(v.recipient_key_pins, before);

    // One key decodes to the wrong length and one does not decode at all. Both are refused before
    // the pins change, and verification reports an error for them, not merely an untrusted key.
    for (const std::string& bad : {b64(std::vector<std::uint8_t>(31, 1)), std::string("not base64")}) {
        auto r = share::pin_recipient_key(v, 7, "bob@x.org", bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(v.recipient_key_pins, before);
        EXPECT_FALSE(share::verify_recipient_key(v, 7, "bob@x.org", bad).has_value());
    }
}

// ---- Own key pair ----------------------------------------------------------------------------------

TEST(ShareKeypair, DerivedOnceAndNeverReplaced) {
    models::Vault v;
    const auto key = account_key(3);
    auto first = share::ensure_keypair(v, key.span());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(v.sharing_keypair.has_value());
    EXPECT_TRUE(v.sharing_keypair->derived_from_account_key);
    EXPECT_TRUE(v.sharing_keypair->alternate_keys.empty());
    // The pair is derived from the account key alone, so the same account key gives the same
    // public key in a second, empty vault.
    EXPECT_EQ(*first, crypto::derive_share_keypair(key.span()).public_key);
    EXPECT_EQ(first->size(), 44u);
    models::Vault again;
    EXPECT_EQ(share::ensure_keypair(again, key.span()).value(), *first);

    // A pair of another key stays, also under another account key.
    const auto other = account_key(4);
    // An existing pair wins over the account key passed in. Replacing it would leave shares
    // already sealed for the old public key without a key to open them.
    EXPECT_EQ(share::ensure_keypair(v, other.span()).value(), *first);
    EXPECT_EQ(v.sharing_keypair->public_key, *first);
}

// ---- Share payload ---------------------------------------------------------------------------------

TEST(SharePayload, ByteExactWithEveryKeyInOrder) {
    const auto e = sample_entry();
    const std::string expected =
        R"({"category":"Login","deleted_at":null,"favorite":true,"id":"e-1",)"
        R"("identity":{"address":null,"document_id":"X1","email":"ana@example.com","full_name":"Ana","phone":null},)"
        R"("name":"Mail \"work\"","notes":"n","password":"pw)"
        "\u00e9"
        R"(\n","permissions":{"can_edit":false,"can_reshare":false,"can_view":true,"show_password":true},)"
        R"("secret_key":"","totp_secret":"JBSWY3DPEHPK3PXP","updated_at":"2023-11-14T22:13:20Z",)"
        R"("url":"https://mail.example.com","username":"ana","vault_id":"personal"})";
    // The first permission is can_view and the last show_password; the JSON lists them by name
    // instead.
    EXPECT_EQ(share::share_payload(e, {true, false, false, true}).view(), expected);

    auto hidden = e;
    hidden.identity.reset();
    hidden.vault_id.reset();
    // Fractions are written in 3 or 6 digits as needed: 120'000'000 ns becomes .120 and 1000 ns
    // becomes .000001, while a whole second has no fraction at all.
    hidden.deleted_at = UtcInstant{1700000000, 120'000'000};
    hidden.updated_at = UtcInstant{1700000000, 1000};
    const std::string text(share::share_payload(hidden, {true, false, false, false}).view());
    EXPECT_NE(text.find(R"("identity":null,)"), std::string::npos);
    // The entry still has its password; the null comes from show_password being false. The key
    // itself stays, so the shape of the payload does not depend on the permissions.
    EXPECT_NE(text.find(R"("password":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("show_password":false})"), std::string::npos);
    EXPECT_NE(text.find(R"("deleted_at":"2023-11-14T22:13:20.120Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("updated_at":"2023-11-14T22:13:20.000001Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("vault_id":null})"), std::string::npos);
    // show_password governs the password field alone; the one-time-code secret is written either
    // way.
    EXPECT_NE(text.find(R"("totp_secret":"JBSWY3DPEHPK3PXP")"), std::string::npos);

    auto no_password = e;
    no_password.password.reset();
    EXPECT_NE(std::string(share::share_payload(no_password, {true, false, false, true}).view())
                  .find(R"("password":null,)"),
              std::string::npos);
}

TEST(SharePayload, PreparedShareOpensWithTheRecipientKeyOnly) {
    const auto bob = crypto::derive_share_keypair(account_key(11).span());
    const auto e = sample_entry();
    const models::SharePermissions perms{true, false, false, true};
    // Sealed twice from the same input to show that nothing is reused: payload, wrapped key, nonce
    // and ephemeral key must all differ. A repeated key and nonce would break the encryption.
    auto a = share::prepare_shared_entry(e, bob.public_key, perms);
    auto b = share::prepare_shared_entry(e, bob.public_key, perms);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a->encrypted_payload, b->encrypted_payload);
    EXPECT_NE(a->wrapped_key, b->wrapped_key);
    EXPECT_NE(a->wrapped_key_nonce, b->wrapped_key_nonce);
    EXPECT_NE(a->ephemeral_pub, b->ephemeral_pub);

    // The payload is "nonce:ciphertext" in base64. A 12-byte nonce takes 16 characters, which puts
    // the colon at index 16.
    const auto colon = a->encrypted_payload.find(':');
    ASSERT_EQ(colon, 16u);
    auto key = crypto::unwrap_share_key(bob.private_key.view(), a->ephemeral_pub, a->wrapped_key,
                                        a->wrapped_key_nonce);
    ASSERT_TRUE(key.has_value()) << key.error();
    const std::string payload(share::share_payload(e, perms).view());
    // Decoded, the ciphertext is 16 bytes longer than the plaintext: the authentication tag.
    EXPECT_EQ(crypto::base64_decode(a->encrypted_payload.substr(colon + 1))->size(), payload.size() + 16);
    auto plain = crypto::decrypt_share_payload(a->encrypted_payload.substr(colon + 1),
                                               a->encrypted_payload.substr(0, colon), key->span());
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->view(), payload);

    for (const auto& [recipient, error] : std::vector<std::pair<std::string, std::string>>{
             {"***", "Invalid recipient public key: "},
             {b64(std::vector<std::uint8_t>(31, 1)), "Invalid public key length"},
             {b64(std::vector<std::uint8_t>(32, 0)), std::string(crypto::kNonContributory)}}) {
        auto r = share::prepare_shared_entry(e, recipient, perms);
        ASSERT_FALSE(r.has_value());
        // Only the start is compared, because the first message goes on with a detail from the
        // decoder.
        EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    }
}

// ---- Received shares ----------------------------------------------------------------------------

// An inbox item carrying `plaintext` for `recipient_public_key`, with the service's metadata.
models::InboxItem item_for(std::string_view plaintext, const std::string& recipient_public_key) {
    // Builds the item by hand instead of through prepare_shared_entry, which takes an entry; this
    // way a test can seal any text, including broken JSON, and still have it decrypt.
    secret::SecretBytes key(32);
    crypto::random_bytes(key.span());
    auto sealed = crypto::encrypt_share_payload(
        {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}, key.span());
    auto wrapped = crypto::wrap_share_key(recipient_public_key, key.span());
    EXPECT_TRUE(sealed && wrapped);
    models::InboxItem item;
    item.id = "item-1";
    item.sender_email = "ana@example.com";
    item.encrypted_payload = sealed->nonce + ":" + sealed->ciphertext;
    item.wrapped_key = wrapped->ciphertext;
    item.wrapped_key_nonce = wrapped->nonce;
    item.ephemeral_pub = wrapped->ephemeral_public_key;
    item.permissions = {true, true, true, true};  // the service's copy, unauthenticated
    item.created_at = 5;
    return item;
}

// Brings a derived pair into the form the vault stores. There are no alternate keys; a test that
// needs a retired one adds it.
models::UserKeyPair pair_of(const crypto::ShareKeypair& k) {
    models::UserKeyPair p;
    p.public_key = k.public_key;
    p.private_key = std::string(k.private_key.view());
    p.derived_from_account_key = true;
    return p;
}

TEST(ShareInbox, AcceptedEntryTakesPayloadFieldsAndPayloadPermissions) {
    const auto bob = crypto::derive_share_keypair(account_key(21).span());
    auto e = sample_entry();
    // Deleted state and vault belong to the sender. They are set here to show that the receiver's
    // copy takes neither: it arrives undeleted and in "personal".
    e.deleted_at = UtcInstant{1700000001, 0};
    e.vault_id = "team";
    const models::SharePermissions sent{true, false, false, false};
    auto item = item_for(share::share_payload(e, sent).view(), bob.public_key);

    // This test runs on the real clock, so the acceptance time can only be bounded from below.
    const UtcInstant before = kelvo_core::time::now();
    auto got = share::inbox_item_to_entry(item, bob.private_key.view());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->id, "shared:item-1");
    EXPECT_EQ(got->vault_id, "personal");
    EXPECT_EQ(got->name, e.name);
    EXPECT_EQ(got->username, e.username);
    // The sender sealed the share without show_password, so the payload holds null and there is no
    // password to take over.
    EXPECT_FALSE(got->password.has_value());
    EXPECT_EQ(got->totp_secret, e.totp_secret);
    EXPECT_EQ(got->identity, e.identity);
    EXPECT_EQ(got->notes, e.notes);
    EXPECT_FALSE(got->deleted_at.has_value());
    EXPECT_GE(got->updated_at, before);
    EXPECT_EQ(got->version, models::CausalStamp{});
    // Taken from the item's sender address, not from the entry, whose own shared_by was
    // "not@carried".
    EXPECT_EQ(got->shared_by, "ana@example.com");
    // item_for sets all four permissions to true on the item. Getting the sent ones back shows
    // that they come from the sealed payload.
    EXPECT_EQ(got->shared_permissions, sent);
}

TEST(ShareInbox, RetiredKeyStillOpensForeignKeyDoesNot) {
    const auto old_key = crypto::derive_share_keypair(account_key(31).span());
    const auto new_key = crypto::derive_share_keypair(account_key(32).span());
    const auto stranger = crypto::derive_share_keypair(account_key(33).span());
    models::UserKeyPair pair = pair_of(new_key);
    // The old pair moves to the alternates, as after a key change, and the current key cannot open
    // this item. Opening has to go on to the alternates.
    pair.alternate_keys.push_back({old_key.public_key, std::string(old_key.private_key.view()), true});

    const auto payload = share::share_payload(sample_entry(), {true, false, false, true});
    auto to_old = item_for(payload.view(), old_key.public_key);
    auto opened = share::inbox_item_to_entry_with_keypair(to_old, pair);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->password, "pw\u00e9\n");

    auto to_stranger = item_for(payload.view(), stranger.public_key);
    auto refused = share::inbox_item_to_entry_with_keypair(to_stranger, pair);
    ASSERT_FALSE(refused.has_value());
    // A single error stands for the failure of all keys; it does not say what went wrong with the
    // current one or the alternate.
    EXPECT_EQ(refused.error(), share::kNoKeyCanDecrypt);
}

TEST(ShareInbox, HostilePayloads) {
    const auto bob = crypto::derive_share_keypair(account_key(41).span());
    struct Case {
        std::string name;
        std::string plaintext;
        std::string error_prefix;
    };
    // All three texts decrypt properly, so the refusal comes from reading them. Broken JSON fails
    // with the parse prefix; valid JSON without a name or permissions fails with the deserialize
    // prefix, not with defaults filled in.
    const std::vector<Case> cases = {
        {"not json", "{\"id\":", std::string(share::kParseInboxItemPrefix)},
        {"no name",
         R"({"id":"x","category":"Login","updated_at":"2023-11-14T22:13:20Z",)"
         R"("permissions":{"can_edit":false,"can_reshare":false,"can_view":true,"show_password":true}})",
         std::string(share::kDeserializeInboxEntryPrefix)},
        {"no permissions", R"({"id":"x","name":"n","category":"Login","updated_at":"2023-11-14T22:13:20Z"})",
         std::string(share::kDeserializeInboxEntryPrefix)},
    };
    for (const Case& c : cases) {
        auto r = share::inbox_item_to_entry(item_for(c.plaintext, bob.public_key), bob.private_key.view());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    }

    auto good =
        item_for(share::share_payload(sample_entry(), {true, false, false, true}).view(), bob.public_key);
    auto no_colon = good;
    no_colon.encrypted_payload.erase(no_colon.encrypted_payload.find(':'), 1);
    EXPECT_EQ(share::inbox_item_to_entry(no_colon, bob.private_key.view()).error(),
              share::kInvalidPayloadFormat);
    // The text is split at the first colon, index 16. The inserted one at index 20 then lies
    // inside the ciphertext, after three of its characters, and fails there as invalid base64.
    auto two_colons = good;
    two_colons.encrypted_payload.insert(20, ":");
    auto split = share::inbox_item_to_entry(two_colons, bob.private_key.view());
    ASSERT_FALSE(split.has_value());
    EXPECT_TRUE(split.error().starts_with("Invalid ciphertext: ")) << split.error();

    models::Vault with_pair;
    with_pair.sharing_keypair = pair_of(bob);
    // With a key pair the format error is not passed through: every key fails on this item, so the
    // caller sees the same message as for a foreign key.
    EXPECT_EQ(share::accept_inbox_item(with_pair, no_colon).error(), share::kNoKeyCanDecrypt);
}

TEST(ShareInbox, AcceptAddsOnceAndNeedsAKeyPair) {
    const auto bob = crypto::derive_share_keypair(account_key(51).span());
    auto item =
        item_for(share::share_payload(sample_entry(), {true, false, false, true}).view(), bob.public_key);
    models::Vault none;
    EXPECT_EQ(share::accept_inbox_item(none, item).error(), share::kNoSharingKeypair);

    models::Vault v;
    v.sharing_keypair = pair_of(bob);
    // True means that an entry was added, false that the item was already there. Neither is an
    // error, so accepting twice is harmless.
    EXPECT_EQ(share::accept_inbox_item(v, item).value(), true);
    EXPECT_EQ(share::accept_inbox_item(v, item).value(), false);
    ASSERT_EQ(v.entries.size(), 1u);
    // A deleted entry still occupies its place in the vault, so accepting the item again does not
    // bring it back.
    v.entries[0].deleted_at = UtcInstant{1800000000, 0};
    EXPECT_EQ(share::accept_inbox_item(v, item).value(), false);
    EXPECT_EQ(v.entries.size(), 1u);
}

// ---- Share links ----------------------------------------------------------------------------------

TEST(ShareLink, ByteExactPayloadPerVisibility) {
    const auto e = sample_entry();
    // With the default visibility the four optional fields are null but keep their keys. Identity,
    // secret_key, totp_secret and permissions have no key at all in a link payload.
    EXPECT_EQ(
        share::share_link_payload(e, {}).view(),
        R"({"category":"Login","deleted_at":null,"favorite":true,"id":"e-1","name":"Mail \"work\"",)"
        R"("notes":null,"password":null,"updated_at":"2023-11-14T22:13:20Z","url":null,"username":null,)"
        R"("vault_id":"personal"})");
    // Visible does not mean filled in: an empty note stays "", while an absent URL is null even
    // though it may be shown.
    auto partial = e;
    partial.notes = "";
    partial.url.reset();
    partial.vault_id.reset();
    EXPECT_EQ(share::share_link_payload(partial, {true, true, true, true}).view(),
              R"({"category":"Login","deleted_at":null,"favorite":true,"id":"e-1","name":"Mail \"work\"",)"
              R"("notes":"","password":"pw)"
              "\u00e9"
              R"(\n","updated_at":"2023-11-14T22:13:20Z","url":null,"username":"ana","vault_id":null})");
}

TEST(ShareLink, KeyFormAndRoundTrip) {
    const auto e = sample_entry();
    const models::ShareLinkFieldVisibility vis{true, true, false, false};
    // Two links for the same entry get different keys and nonces, so one link's key is of no use
    // for the other.
    auto a = share::prepare_share_link(e, vis);
    auto b = share::prepare_share_link(e, vis);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->link_key, b->link_key);
    EXPECT_NE(a->encrypted_payload.substr(0, 16), b->encrypted_payload.substr(0, 16));
    const std::string key(a->link_key.view());
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // The link key uses the URL-safe alphabet with - and _ in place of + and /, but keeps its
    // padding: 32 bytes make 43 characters and one "=".
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    ASSERT_EQ(a->encrypted_payload.find(':'), 16u);
    auto raw_key = crypto::base64_url_decode(key);
    ASSERT_TRUE(raw_key.has_value());
    // The first 16 characters are the nonce, index 16 is the colon and the ciphertext starts at
    // 17. The decoded link key opens it directly, with no wrapping step as in a share to a
    // recipient.
    auto plain = crypto::decrypt_share_payload(a->encrypted_payload.substr(17),
                                               a->encrypted_payload.substr(0, 16), *raw_key);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->view(), share::share_link_payload(e, vis).view());
}

}  // namespace
