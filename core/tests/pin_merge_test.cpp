/*
 * Checks merge_recipient_key_pins, which turns two pin lists into one canonical list. The
 * expectations describe this model: decisions are grouped by the user of the pin that carries
 * them, normalized, and ordered by their compact JSON text, and the output has one pin per
 * distinct key, each repeating the group's whole history. A head is a decision that no decision
 * observes; a recipient whose history is consistent has one active pin, and a conflicted one has
 * none. The early tests use small hand-built inputs, and a table then changes one good history in
 * one way per case. Finally Gen builds random scenarios from a seed, spreads each over pins in two
 * ways, and check_canonical verifies the shape of the result.
 */
#include "kelvo_core/pin_merge.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"

namespace kelvo_core::models {
namespace {

using Decision = RecipientTrustDecision;
using Pins = std::vector<RecipientKeyPin>;

// Lower-case hex SHA-256 of the bytes, used to compute expected legacy ids independently of the
// merge code. The checks are EXPECT rather than ASSERT because a fatal assertion can only be used
// in a function returning void.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(len, 32u);
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        static constexpr char kHex[] = "0123456789abcdef";
        // High nibble first, so the byte 0xAF becomes "af" and 32 bytes become 64 characters.
        out.push_back(kHex[md[k] >> 4]);
        out.push_back(kHex[md[k] & 0xF]);
    }
    return out;
}

// Builds a decision whose fingerprint follows from its key, so two decisions made with different
// keys also differ in fingerprint unless a test overwrites it. The e-mail is stored as given;
// normalizing it is left to the merge.
Decision dec(std::string id, std::int64_t user, std::vector<std::string> observed, std::string key,
             std::uint64_t rev, bool blocked = false, std::string email = "bob@example.com") {
    Decision d;
    d.decision_id = std::move(id);
    d.user_id = user;
    d.observed_decisions = std::move(observed);
    d.email = std::move(email);
    // Must come before the next statement, which moves the key away.
    d.fingerprint = "SHA256:" + key;
    d.public_key = std::move(key);
    d.trust_revision = rev;
    d.blocked = blocked;
    return d;
}

// A pin carrying decisions; its own header fields do not take part in the merge.
RecipientKeyPin carrying(std::int64_t user, std::vector<Decision> ds) {
    RecipientKeyPin p;
    p.user_id = user;
    p.email = "ignored@example.com";
    p.public_key = "ignored-key";
    p.fingerprint = "ignored-fingerprint";
    // These values contradict what the tests expect for consistent histories, so a header field
    // leaking into the merge shows up: an output revision of 99, for example, fails the expected
    // 2.
    p.active = false;
    p.conflicted = true;
    p.trust_revision = 99;
    p.trust_decisions = std::move(ds);
    return p;
}

// A pin with no trust_decisions. The empty list is what makes the merge derive a decision from the
// header fields, so here, unlike in carrying(), every field counts.
RecipientKeyPin legacy(std::int64_t user, std::string email, std::string key, std::string fingerprint,
                       std::uint64_t rev, bool active = true, bool conflicted = false) {
    RecipientKeyPin p;
    p.user_id = user;
    p.email = std::move(email);
    p.public_key = std::move(key);
    p.fingerprint = std::move(fingerprint);
    p.active = active;
    p.trust_revision = rev;
    p.conflicted = conflicted;
    return p;
}

// Copies one recipient's pins and keeps their order, so the result is still sorted by key when the
// input was.
Pins of_user(const Pins& pins, std::int64_t user) {
    Pins out;
    for (const auto& p : pins) {
        if (p.user_id == user) out.push_back(p);
    }
    return out;
}

// ---- Basic shapes -------------------------------------------------------------------------------

TEST(PinMergeTest, TwoEmptyListsGiveAnEmptyList) {
    EXPECT_TRUE(merge_recipient_key_pins({}, {}).empty());
}

// A legacy pin's decision id is the SHA-256 of "[user_id," + the decision's compact JSON with an empty
// id + "]". The expected bytes are written out here so that a change of key order, spacing, escaping
// or e-mail normalization shows up as a different id.
TEST(PinMergeTest, LegacyPinBecomesOneDecisionWithDerivedId) {
    struct Case {
        const char* name;
        RecipientKeyPin pin;
        std::string hashed;  // the exact bytes the id is derived from
        std::string email;   // the normalized e-mail
    };
    const std::vector<Case> cases = {
        {"active pin, address trimmed and lower-cased",
         legacy(42, " Alice@Example.COM\t", "K1", "SHA256:aa", 3),
         R"([42,{"decision_id":"","user_id":42,"observed_decisions":[],"email":"alice@example.com",)"
         R"("public_key":"K1","fingerprint":"SHA256:aa","trust_revision":3,"blocked":false}])",
         "alice@example.com"},
        {"inactive pin, Unicode spaces trimmed, escapes in the key",
         legacy(-7,
                "\xE2\x80\x83"
                "Carol@Example.org\xC2\xA0",
                "k\"\\\x01\n\xC3\xA9", "SHA256:bb", 0, false),
         "[-7,{\"decision_id\":\"\",\"user_id\":-7,\"observed_decisions\":[],\"email\":\"carol@example.org\","
         "\"public_key\":\"k\\\"\\\\\\u0001\\n\xC3\xA9\",\"fingerprint\":\"SHA256:bb\",\"trust_revision\":0,"
         "\"blocked\":true}]",
         "carol@example.org"},
        {"conflicted pin, only ASCII letters folded",
         legacy(std::numeric_limits<std::int64_t>::min(), "\xC3\x89VE@X.IO", "K2", "SHA256:cc",
                std::numeric_limits<std::uint64_t>::max(), true, true),
         R"([-9223372036854775808,{"decision_id":"","user_id":-9223372036854775808,"observed_decisions":[],)"
         "\"email\":\"\xC3\x89ve@x.io\",\"public_key\":\"K2\",\"fingerprint\":\"SHA256:cc\","
         R"("trust_revision":18446744073709551615,"blocked":true}])",
         "\xC3\x89ve@x.io"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pins out = merge_recipient_key_pins({c.pin}, {});
        ASSERT_EQ(out.size(), 1u);
        const auto& p = out[0];
        // A legacy pin has two flags and a decision only one, so either reason for distrust sets
        // blocked. The third case is active but conflicted and still comes out blocked.
        const bool blocked = c.pin.conflicted || !c.pin.active;

        Decision expected;
        expected.decision_id = "legacy:" + sha256_hex(c.hashed);
        expected.user_id = c.pin.user_id;
        expected.email = c.email;
        expected.public_key = c.pin.public_key;
        expected.fingerprint = c.pin.fingerprint;
        expected.trust_revision = c.pin.trust_revision;
        expected.blocked = blocked;
        // Fatal, because the next lines index the first decision.
        ASSERT_EQ(p.trust_decisions.size(), 1u);
        EXPECT_EQ(p.trust_decisions[0], expected);
        // "legacy:" is 7 characters and the SHA-256 in hex is 64.
        EXPECT_EQ(p.trust_decisions[0].decision_id.size(), 7u + 64u);

        EXPECT_EQ(p.user_id, c.pin.user_id);
        EXPECT_EQ(p.email, c.email);
        EXPECT_EQ(p.public_key, c.pin.public_key);
        EXPECT_EQ(p.fingerprint, c.pin.fingerprint);
        EXPECT_EQ(p.trust_revision, c.pin.trust_revision);
        // A blocked head: an inactive or conflicted legacy pin stays untrusted and is flagged.
        EXPECT_EQ(p.active, !blocked);
        EXPECT_EQ(p.conflicted, blocked);
    }
}

// The derived id depends only on the normalized content, so copies of a pin produce the same
// decision wherever they appear. This covers a copy on the other side, a copy on the same side,
// and a copy whose address differs only in case and outer spaces.
TEST(PinMergeTest, RepeatedLegacyPinCollapsesToOne) {
    const auto pin = legacy(5, "Dan@example.com", "K", "SHA256:dd", 1);
    const Pins once = merge_recipient_key_pins({pin}, {});
    EXPECT_EQ(merge_recipient_key_pins({pin}, {pin}), once);
    EXPECT_EQ(merge_recipient_key_pins({pin, pin}, {}), once);
    // The address as written differs, the normalized decision does not.
    auto shouting = pin;
    shouting.email = "  DAN@EXAMPLE.COM ";
    EXPECT_EQ(merge_recipient_key_pins({pin}, {shouting}), once);
}

// The two derived decisions have different ids and observe nothing, so both are heads and they
// disagree on the key. Both pins take the recipient's highest revision, 4, even though K1 was
// pinned at revision 1.
TEST(PinMergeTest, TwoLegacyKeysOfOneUserConflict) {
    const Pins out = merge_recipient_key_pins({legacy(5, "dan@example.com", "K1", "SHA256:1", 1)},
                                              {legacy(5, "dan@example.com", "K2", "SHA256:2", 4)});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& p : out) {
        EXPECT_FALSE(p.active);
        EXPECT_TRUE(p.conflicted);
        EXPECT_EQ(p.trust_revision, 4u);
        EXPECT_EQ(p.trust_decisions.size(), 2u);
    }
    EXPECT_EQ(out[0].public_key, "K1");
    EXPECT_EQ(out[1].public_key, "K2");
}

// The whole output of a two-step history, byte for byte: the superseding decision's key is the active
// one, both pins carry the recipient's revision and its whole history in the group's order, and the
// decisions come out normalized.
TEST(PinMergeTest, SupersedingDecisionActivatesItsKey) {
    // The input is deliberately untidy: b comes before a, a arrives from both sides, b lists a
    // twice, and b's address has a leading space and capitals. None of this may survive in the
    // expected text.
    const Decision a = dec("a", 7, {}, "K1", 1);
    const Decision b = dec("b", 7, {"a", "a"}, "K2", 2, false, " Bob@Example.com");
    const Pins out = merge_recipient_key_pins({carrying(7, {b, a})}, {carrying(7, {a})});

    const std::string da =
        R"({"decision_id":"a","user_id":7,"observed_decisions":[],"email":"bob@example.com",)"
        R"("public_key":"K1","fingerprint":"SHA256:K1","trust_revision":1,"blocked":false})";
    const std::string db =
        R"({"decision_id":"b","user_id":7,"observed_decisions":["a"],"email":"bob@example.com",)"
        R"("public_key":"K2","fingerprint":"SHA256:K2","trust_revision":2,"blocked":false})";
    const std::string expected =
        R"([{"user_id":7,"email":"bob@example.com","public_key":"K1","fingerprint":"SHA256:K1",)"
        R"("active":false,"trust_revision":2,"conflicted":false,"trust_decisions":[)" +
        da + "," + db + R"(]},)" +
        R"({"user_id":7,"email":"bob@example.com","public_key":"K2","fingerprint":"SHA256:K2",)"
        R"("active":true,"trust_revision":2,"conflicted":false,"trust_decisions":[)" +
        da + "," + db + "]}]";
    // Comparing text rather than structs also fixes the field names, their order and the number
    // format.
    EXPECT_EQ(json::to_text(out), expected);
}

// The two copies of "b" list the same ids as c, a, c and as a, c. Once sorted and stripped of
// repeats they are equal and collapse into one decision. Decisions a and c share K1, so three
// decisions give two pins.
TEST(PinMergeTest, ObservedOrderAndRepetitionDoNotSplitDecisions) {
    const Decision a = dec("a", 7, {}, "K1", 1);
    const Decision c = dec("c", 7, {}, "K1", 1);
    const Decision b1 = dec("b", 7, {"c", "a", "c"}, "K2", 2);
    const Decision b2 = dec("b", 7, {"a", "c"}, "K2", 2);
    const Pins out = merge_recipient_key_pins({carrying(7, {a, c, b1})}, {carrying(7, {b2})});
    ASSERT_EQ(out.size(), 2u);
    // Had the two copies of "b" stayed apart, the repeated id would mark the recipient conflicted.
    EXPECT_FALSE(out[0].conflicted);
    ASSERT_EQ(out[0].trust_decisions.size(), 3u);
    EXPECT_EQ(out[0].trust_decisions[1].decision_id, "b");
    EXPECT_EQ(out[0].trust_decisions[1].observed_decisions, (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(out[1].active);
    EXPECT_EQ(out[1].public_key, "K2");
}

// User ids compare as signed numbers, so -3 comes before 0. Keys compare by byte value, which puts
// "B" (0x42) before "a" (0x61); an order that ignores case would give a, b, B or similar. User
// 12's three keys also conflict, which must not affect the order.
TEST(PinMergeTest, OutputIsOrderedByUserThenKeyBytes) {
    const Pins out = merge_recipient_key_pins(
        {legacy(12, "x@example.com", "b", "f", 1), legacy(-3, "y@example.com", "k", "f", 1)},
        {legacy(0, "z@example.com", "k", "f", 1), legacy(12, "x@example.com", "B", "f", 1),
         legacy(12, "x@example.com", "a", "f", 1)});
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& p : out) order.emplace_back(p.user_id, p.public_key);
    EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::string>>{
                         {-3, "k"}, {0, "k"}, {12, "B"}, {12, "a"}, {12, "b"}}));
}

// Each retired key shows its latest decision: highest revision, then the larger id, then the later
// decision in the group's order.
TEST(PinMergeTest, RetiredKeyShowsItsLatestDecision) {
    {
        // K1 is confirmed at revision 1 and again at revision 2, so its retired pin shows the
        // address from revision 2. K2 belongs to the only head and is therefore the active key.
        SCOPED_TRACE("consistent history: the retired key shows its newer confirmation");
        const Pins out = merge_recipient_key_pins(
            {carrying(7, {dec("a", 7, {}, "K1", 1, false, "old@example.com"),
                          dec("m", 7, {"a"}, "K1", 2, false, "mid@example.com")})},
            {carrying(7, {dec("z", 7, {"a", "m"}, "K2", 3, false, "new@example.com")})});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].public_key, "K1");
        EXPECT_EQ(out[0].email, "mid@example.com");
        EXPECT_FALSE(out[0].active);
        EXPECT_EQ(out[1].email, "new@example.com");
        EXPECT_TRUE(out[1].active);
    }
    {
        // Among the K1 decisions, "z" has the largest id but only revision 4, so it loses to the
        // two at revision 5 before ids are compared. The two "w" decisions share an id but differ
        // in fingerprint, so they stay separate and only their place in the group can decide.
        SCOPED_TRACE("conflicted: revision, then id, then the group's order");
        Decision w1 = dec("w", 7, {}, "K2", 5);
        w1.fingerprint = "fp-b";
        Decision w2 = dec("w", 7, {}, "K2", 5);
        w2.fingerprint = "fp-a";
        const Pins out = merge_recipient_key_pins(
            {carrying(7, {dec("x", 7, {}, "K1", 5, false, "plain@example.com"), w1})},
            {carrying(7, {dec("x!", 7, {}, "K1", 5, false, "bang@example.com"),
                          dec("z", 7, {}, "K1", 4, false, "z@example.com"), w2})});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(out[0].conflicted);
        // "x!" is the larger id but comes first in the group ('!' sorts before the closing quote of "x"),
        // so only the id rule picks it over "x".
        EXPECT_EQ(out[0].email, "bang@example.com");
        // Both "w" decisions tie on revision and id; "fp-b" sorts later in the group.
        EXPECT_EQ(out[1].fingerprint, "fp-b");
    }
}

// Bytes that are not UTF-8 are written as U+FFFD, so two such decisions share one compact text; which
// one is kept must not depend on the order they arrive in.
TEST(PinMergeTest, DecisionsWrittenAlikeKeepTheSameOneWhateverTheOrder) {
    const RecipientKeyPin p1 = carrying(7, {dec("a", 7, {}, "K\xFF", 1)});
    const RecipientKeyPin p2 = carrying(7, {dec("a", 7, {}, "K\xFE", 1)});
    // Precondition of the test: if the two were written differently they would simply be two
    // decisions, and the checks below would say nothing about the tie.
    ASSERT_EQ(json::to_text(p1.trust_decisions), json::to_text(p2.trust_decisions));
    const Pins out = merge_recipient_key_pins({p1}, {p2});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].trust_decisions.size(), 1u);
    // The pins are compared directly, because their text would be the same whichever of the two
    // decisions had been kept.
    EXPECT_EQ(merge_recipient_key_pins({p2}, {p1}), out);
    EXPECT_EQ(merge_recipient_key_pins({p2, p1}, {}), out);
}

// ---- Consistency rules ------------------------------------------------------------------------------

// A consistent two-step history of recipient 7 (a, then b observing a), changed in one way per case.
// Recipient 9 sits beside it and must never be affected.
TEST(PinMergeTest, EachConsistencyRuleDecidesConflictOnItsOwn) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Decision>&)> change;
        bool conflicted;
        // The highest revision left in the history after the change. The default 2 is b's
        // revision; cases that move the highest value give their own.
        std::uint64_t trust_revision = 2;
    };
    // Each change aims to break a single rule and leave the rest of the history intact, so that a
    // rule dropped from the merge fails under its own name. The unchanged history and the case of
    // equal addresses in different spelling guard the opposite direction: they must not be
    // reported as conflicts.
    const std::vector<Case> cases = {
        {"unchanged history", [](auto&) {}, false},
        {"two different decisions share an id",
         [](auto& ds) { ds.push_back(dec("a", 7, {}, "K1", 1, false, "other@example.com")); }, true},
        {"a decision names another user than its pin", [](auto& ds) { ds[1].user_id = 8; }, true},
        {"an observed id that no decision has", [](auto& ds) { ds[1].observed_decisions = {"a", "ghost"}; },
         true},
        {"an empty decision id",
         [](auto& ds) {
             // Both sides of the reference become empty, so b still observes an existing decision
             // and only the empty id is at fault.
             ds[0].decision_id = "";
             ds[1].observed_decisions = {""};
         },
         true},
        // Observing itself cannot come alone: the decision is then neither later than itself nor a head.
        {"a decision observes itself", [](auto& ds) { ds[1].observed_decisions = {"a", "b"}; }, true},
        {"an observed decision with an equal revision", [](auto& ds) { ds[1].trust_revision = 1; }, true, 1},
        {"an observed decision with a later revision", [](auto& ds) { ds[0].trust_revision = 3; }, true, 3},
        {"the head is blocked", [](auto& ds) { ds[1].blocked = true; }, true},
        {"heads disagree on the key", [](auto& ds) { ds.push_back(dec("c", 7, {"a"}, "K3", 2)); }, true},
        {"heads disagree on the fingerprint",
         [](auto& ds) {
             // dec() derives the fingerprint from the key, so c first matches b completely; the
             // next line then makes the fingerprint the only difference between the two heads.
             ds.push_back(dec("c", 7, {"a"}, "K2", 2));
             ds.back().fingerprint = "SHA256:other";
         },
         true},
        {"heads disagree on the address",
         [](auto& ds) { ds.push_back(dec("c", 7, {"a"}, "K2", 2, false, "carol@example.com")); }, true},
        {"heads differ only in address case and spaces",
         [](auto& ds) { ds.push_back(dec("c", 7, {"a"}, "K2", 2, false, "\tBOB@example.COM ")); }, false},
        // Without a head some decision is observed by one that is not later than it.
        {"every decision is observed",
         [](auto& ds) {
             // Now a (revision 3) observes b (revision 2), which is in order, but b still observes
             // a, which is later than b. With each observed by the other, no head remains.
             ds[0].observed_decisions = {"b"};
             ds[0].trust_revision = 3;
         },
         true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Decision> ds = {dec("a", 7, {}, "K1", 1), dec("b", 7, {"a"}, "K2", 2)};
        c.change(ds);
        const RecipientKeyPin other = carrying(9, {dec("q", 9, {}, "Q", 4, false, "q@example.com")});
        const Pins out = merge_recipient_key_pins({carrying(7, ds)}, {other});

        const Pins mine = of_user(out, 7);
        ASSERT_FALSE(mine.empty());
        int active = 0;
        for (const auto& p : mine) {
            EXPECT_EQ(p.conflicted, c.conflicted) << p.public_key;
            EXPECT_EQ(p.trust_revision, c.trust_revision);
            // Every pin of a recipient must carry the same full history, not only the decisions
            // about its own key.
            EXPECT_EQ(p.trust_decisions, mine[0].trust_decisions);
            if (p.active) {
                ++active;
                // In the consistent cases the head is b, or b together with an agreeing c, so the
                // active key can only be K2.
                EXPECT_EQ(p.public_key, "K2");
            }
        }
        // Counted over all pins of the recipient, so two active pins in a consistent history fail
        // as well as none.
        EXPECT_EQ(active, c.conflicted ? 0 : 1);

        const Pins theirs = of_user(out, 9);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_TRUE(theirs[0].active);
        EXPECT_FALSE(theirs[0].conflicted);
    }
}

TEST(PinMergeTest, DecisionIsFiledUnderItsPinsRecipient) {
    // A decision about user 8 carried by a pin of user 7 belongs to 7's history and makes it conflicted;
    // user 8 gets no pin from it.
    const Pins out = merge_recipient_key_pins({carrying(7, {dec("a", 8, {}, "K1", 1)})}, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user_id, 7);
    EXPECT_TRUE(out[0].conflicted);
    EXPECT_FALSE(out[0].active);
    // The decision keeps the user it names. Rewriting it to 7 would hide the mismatch from the
    // next merge.
    EXPECT_EQ(out[0].trust_decisions[0].user_id, 8);
}

// ---- Properties over random decision sets --------------------------------------------------------------

struct Scenario {
    // What the merge should see, before it is spread over pins. The key is the user of the
    // carrying pin, which can differ from the user_id inside a decision.
    std::map<std::int64_t, std::vector<Decision>> decisions;  // per recipient
    std::vector<RecipientKeyPin> legacy_pins;
};

// Source of random histories. Everything draws from one engine, so the order of calls matters: an
// added or removed draw changes all that follows for the same seed. The pools are small on
// purpose, so that equal keys, addresses and fingerprints turn up often.
class Gen {
   public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Uniform over 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest
    // size_t.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // below(100) gives 0 to 99, so 0 percent never succeeds and 100 percent always does.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // Needs a non-empty vector, and returns a reference into it, so the vector must outlive the
    // use of the result.
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }
    std::mt19937_64& rng() { return rng_; }

    // Mixes three kinds of history: about 39 percent well formed (60 percent, of which 65 percent
    // stay undisturbed), 21 percent well formed and then disturbed, and 40 percent arbitrary.
    // Legacy pins draw from the same users, so they can join a recipient that already has
    // decisions.
    Scenario scenario() {
        static const std::vector<std::int64_t> users = {std::numeric_limits<std::int64_t>::min(), -5, 0, 3,
                                                        1LL << 40};
        Scenario s;
        const std::size_t recipients = 1 + below(3);
        for (std::size_t r = 0; r < recipients; ++r) {
            const std::int64_t user = pick(users);
            // The same user can be picked twice. The second round then appends to the first one's
            // history, and two well-formed rounds reuse the same ids, which is one more source of
            // conflicts.
            auto& ds = s.decisions[user];
            if (chance(60)) {
                well_formed(user, ds);
                if (chance(35)) disturb(user, ds);
            } else {
                arbitrary(user, ds);
            }
        }
        const std::size_t legacies = chance(40) ? 1 + below(3) : 0;
        for (std::size_t k = 0; k < legacies; ++k) {
            s.legacy_pins.push_back(legacy(pick(users), pick(emails_), pick(keys_), pick(fingerprints_),
                                           below(4), chance(80), chance(15)));
        }
        return s;
    }

    // The same decisions, spread over pins differently: split across pins and sides, repeated,
    // shuffled.
    std::pair<Pins, Pins> arrange(const Scenario& s) {
        Pins all;
        for (const auto& [user, ds] : s.decisions) {
            if (ds.empty()) continue;
            const std::size_t npins = 1 + below(3);
            std::vector<std::vector<Decision>> parts(npins);
            for (const auto& d : ds) {
                parts[below(npins)].push_back(d);
                // The extra copy may land in another pin or in the same one; the merge has to
                // collapse both kinds.
                if (chance(25)) parts[below(npins)].push_back(d);
            }
            for (auto& part : parts) {
                // A pin without decisions would be taken for a legacy pin, and the merge would
                // derive a decision that is not part of the scenario.
                if (part.empty()) continue;
                std::shuffle(part.begin(), part.end(), rng_);
                RecipientKeyPin p = carrying(user, std::move(part));
                // Header fields are randomized because they must have no influence when a pin
                // carries decisions. Two arrangements of one scenario thus differ in their headers
                // too.
                p.email = pick(emails_);
                p.public_key = pick(keys_);
                p.active = chance(50);
                all.push_back(std::move(p));
            }
        }
        // Legacy pins are passed on unchanged, since their header fields are the data to be
        // merged. They may only be repeated and moved around.
        for (const auto& p : s.legacy_pins) {
            all.push_back(p);
            if (chance(25)) all.push_back(p);
        }
        std::shuffle(all.begin(), all.end(), rng_);
        std::pair<Pins, Pins> sides;
        // Each pin goes to one side by a coin toss, so one side can end up empty.
        for (auto& p : all) (chance(50) ? sides.first : sides.second).push_back(std::move(p));
        return sides;
    }

   private:
    // The fingerprint is picked independently of the key, replacing the one from dec(), so one key
    // can appear with different fingerprints.
    Decision random_decision(std::int64_t user, std::string id, std::vector<std::string> observed,
                             std::uint64_t rev) {
        Decision d = dec(std::move(id), user, std::move(observed), pick(keys_), rev, false, pick(emails_));
        d.fingerprint = pick(fingerprints_);
        return d;
    }

    // A history a real device could have written: unique ids, each decision later than what it observes,
    // heads usually agreeing.
    void well_formed(std::int64_t user, std::vector<Decision>& ds) {
        const std::string key = pick(keys_), email = pick(emails_), fingerprint = pick(fingerprints_);
        const std::size_t n = 1 + below(4);
        for (std::size_t k = 0; k < n; ++k) {
            std::vector<std::string> observed;
            std::uint64_t rev = 1;
            // The revision becomes one more than the highest observed one, or 1 if nothing is
            // observed. Observing revisions 1 and 3 gives 4, and the optional extra step below
            // makes it 4 or 5, so the decision stays strictly later than all it observes.
            for (const auto& earlier : ds) {
                if (chance(60)) {
                    observed.push_back(earlier.decision_id);
                    rev = std::max(rev, earlier.trust_revision + 1);
                }
            }
            Decision d = random_decision(user, "u" + std::to_string(user) + "-" + std::to_string(k),
                                         std::move(observed), rev + below(2));
            // Most decisions take the shared key, address and fingerprint, so that several heads
            // can agree and the history stays consistent. The added leading space differs as
            // written but disappears in normalization.
            if (chance(70)) {
                d.public_key = key;
                d.email = chance(50) ? email : " " + email;
                d.fingerprint = fingerprint;
            }
            ds.push_back(std::move(d));
        }
    }

    // Applies one random change to one decision. It does not always cause a conflict; what the
    // change does depends on which decision is hit, so callers must not assume an outcome.
    void disturb(std::int64_t user, std::vector<Decision>& ds) {
        Decision& d = ds[below(ds.size())];
        switch (below(6)) {
            case 0:
                d.blocked = true;
                break;
            case 1:
                d.user_id = user + 1;
                break;
            case 2:
                d.observed_decisions.push_back("ghost");
                break;
            case 3:
                d.observed_decisions.push_back(d.decision_id);
                break;
            case 4:
                // No revision is lower than 0, so if this decision observes another one, it can no
                // longer be later than it.
                d.trust_revision = 0;
                break;
            default:
                // A second decision under an existing id, usually with different content. The
                // append can reallocate the vector and leave d dangling, so d must not be used
                // after it.
                ds.push_back(random_decision(user, d.decision_id, {}, below(5)));
                break;
        }
    }

    // Anything at all from small pools, so that ids, revisions and contents collide often.
    void arbitrary(std::int64_t user, std::vector<Decision>& ds) {
        static const std::vector<std::string> ids = {"a", "b", "c", "d", ""};
        const std::size_t n = 1 + below(5);
        for (std::size_t k = 0; k < n; ++k) {
            std::vector<std::string> observed;
            const std::size_t m = below(4);
            for (std::size_t j = 0; j < m; ++j) observed.push_back(pick(ids));
            // Flipping the lowest bit always gives a different user and cannot overflow, even for
            // the smallest int64: 3 becomes 2 and 0 becomes 1.
            Decision d =
                random_decision(chance(90) ? user : user ^ 1, pick(ids), std::move(observed), below(4));
            d.blocked = chance(15);
            ds.push_back(std::move(d));
        }
    }

    std::mt19937_64 rng_;
    const std::vector<std::string> keys_ = {"K1", "K2", "K3"};
    // The first three normalize to the same address, so decisions that differ only in this choice
    // must be treated as equal; only the last is a different address.
    const std::vector<std::string> emails_ = {"bob@example.com", "Bob@Example.COM", "\tbob@example.com\n",
                                              "eve@example.com"};
    const std::vector<std::string> fingerprints_ = {"SHA256:1", "SHA256:2"};
};

// Looks only for the spaces and capitals that Gen's addresses can contain, so it is no full test
// of normalization; a new kind of space in the pool needs a check here. The empty case returns
// first because front() and back() need a character.
bool is_normalized_email(const std::string& e) {
    if (e.empty()) return true;
    if (e.front() == ' ' || e.front() == '\t' || e.back() == ' ' || e.back() == '\n') return false;
    return std::none_of(e.begin(), e.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// What every canonical pin list must satisfy, whatever went in.
void check_canonical(const Pins& out) {
    // Strictly less, so this also proves that no user and key pair occurs twice.
    for (std::size_t k = 1; k < out.size(); ++k) {
        EXPECT_LT(std::tie(out[k - 1].user_id, out[k - 1].public_key),
                  std::tie(out[k].user_id, out[k].public_key))
            << "order at " << k;
    }
    // The pointers refer into out, which stays unchanged while they are used.
    std::map<std::int64_t, std::vector<const RecipientKeyPin*>> by_user;
    for (const auto& p : out) by_user[p.user_id].push_back(&p);
    for (const auto& [user, pins] : by_user) {
        SCOPED_TRACE("user " + std::to_string(user));
        const auto& first = *pins.front();
        // A fatal failure leaves only this function; the caller goes on and stops at its own
        // HasFailure check.
        ASSERT_FALSE(first.trust_decisions.empty());
        std::uint64_t max_rev = 0;
        std::set<std::string> keys;
        for (std::size_t k = 0; k < first.trust_decisions.size(); ++k) {
            const auto& d = first.trust_decisions[k];
            max_rev = std::max(max_rev, d.trust_revision);
            keys.insert(d.public_key);
            EXPECT_TRUE(is_normalized_email(d.email));
            EXPECT_TRUE(std::is_sorted(d.observed_decisions.begin(), d.observed_decisions.end()));
            EXPECT_EQ(std::adjacent_find(d.observed_decisions.begin(), d.observed_decisions.end()),
                      d.observed_decisions.end());
            // Strict order of the compact text also shows that no two decisions written alike were
            // kept.
            if (k > 0) {
                EXPECT_LT(json::to_text(first.trust_decisions[k - 1]), json::to_text(d));
            }
        }
        // Together with the check that each pin's key occurs in the history, this means one pin
        // for each distinct key and no others.
        EXPECT_EQ(keys.size(), pins.size());
        int active = 0;
        for (const auto* p : pins) {
            EXPECT_TRUE(keys.contains(p->public_key));
            EXPECT_EQ(p->trust_revision, max_rev);
            EXPECT_EQ(p->conflicted, first.conflicted);
            EXPECT_EQ(p->trust_decisions, first.trust_decisions);
            if (p->active) ++active;
        }
        EXPECT_EQ(active, first.conflicted ? 0 : 1);
    }
}

TEST(PinMergeTest, RandomDecisionSetsMergeIndependentlyOfArrangementAndIdempotently) {
    constexpr std::uint64_t kBaseSeed = 0x6b656c766f70696eULL;
    constexpr int kCases = 400;
    // Both count output pins, not cases. A consistent recipient adds one, for its active pin,
    // while a conflicted recipient adds one for each of its keys.
    int consistent = 0, conflicted = 0;
    for (int i = 0; i < kCases; ++i) {
        const std::uint64_t seed = kBaseSeed + static_cast<std::uint64_t>(i);
        // Names the seed in each failure message, so a failing case can be replayed alone by
        // giving that value to Gen.
        SCOPED_TRACE("std::mt19937_64 seed " + std::to_string(seed));
        Gen gen(seed);
        const Scenario s = gen.scenario();
        auto [first, second] = gen.arrange(s);
        // The engine has moved on since the first call, so this is a different arrangement of the
        // same decisions.
        auto [other_first, other_second] = gen.arrange(s);

        const Pins out = merge_recipient_key_pins(first, second);
        const std::string text = json::to_text(out);
        check_canonical(out);

        // Only the set of decisions counts: not the side, the pin or the order that carried them.
        EXPECT_EQ(json::to_text(merge_recipient_key_pins(second, first)), text);
        EXPECT_EQ(json::to_text(merge_recipient_key_pins(other_first, other_second)), text);
        // Canonical forms carry the same decisions, so merging them gives the same result.
        EXPECT_EQ(json::to_text(merge_recipient_key_pins(merge_recipient_key_pins(first, {}),
                                                         merge_recipient_key_pins({}, second))),
                  text);
        // Idempotent, on either side.
        EXPECT_EQ(merge_recipient_key_pins(out, {}), out);
        EXPECT_EQ(merge_recipient_key_pins({}, out), out);
        EXPECT_EQ(merge_recipient_key_pins(out, out), out);

        // No decision is lost.
        std::set<std::pair<std::int64_t, std::string>> kept;
        for (const auto& p : out) {
            for (const auto& d : p.trust_decisions) kept.emplace(p.user_id, d.decision_id);
        }
        for (const auto& [user, ds] : s.decisions) {
            for (const auto& d : ds) EXPECT_TRUE(kept.contains({user, d.decision_id})) << d.decision_id;
        }

        for (const auto& p : out) {
            consistent += p.active ? 1 : 0;
            conflicted += p.conflicted ? 1 : 0;
        }
        // One failing seed is enough to study. After an early stop the totals below can fall short
        // as well, so the first reported failure is the one to look at.
        if (HasFailure()) break;
    }
    // The generator must reach both outcomes often, or the properties above prove little.
    EXPECT_GT(consistent, kCases / 4);
    EXPECT_GT(conflicted, kCases / 4);
}

}  // namespace
}  // namespace kelvo_core::models
