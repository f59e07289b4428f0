// Merge rank, stamping of local changes and the record-by-record merge.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::models {
namespace {

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
UtcInstant at(std::string_view text) {
    return *time::parse_rfc3339(text);
}

// Fixes the clock that stamping and the built-in vault read. The ids in these tests are written by
// hand, so no UUID source is replaced. The hook captures this and therefore has to be cleared in
// TearDown.
class ClockFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        time::set_clock_for_testing([this] { return now_; });
    }
    void TearDown() override { time::set_clock_for_testing(nullptr); }
    UtcInstant now_ = at("2024-05-01T10:00:00.250Z");
};

// Gives an unstamped record with a fixed date, so two calls with the same arguments return equal
// records. A test then changes just the fields that it is about.
VaultEntry entry(std::string id, std::string name = "n") {
    VaultEntry e;
    e.id = std::move(id);
    e.vault_id = "personal";
    e.name = std::move(name);
    e.category = "Login";
    e.updated_at = at("2024-01-01T00:00:00Z");
    return e;
}

// ---- Rank -------------------------------------------------------------------------------------

TEST(MergeRankTest, StampedAlwaysOutranksUnstamped) {
    auto stamped = entry("a");
    stamped.version = CausalStamp{1, "r"};
    // The stamped record is thirty years older, and it still has to win: a stamp outranks
    // wall-clock time.
    stamped.updated_at = at("2000-01-01T00:00:00Z");
    auto later = entry("a");
    later.updated_at = at("2030-01-01T00:00:00Z");
    EXPECT_GT(merge_rank(stamped), merge_rank(later));
    // The compact text is part of the rank for unstamped records only. Two records with the same
    // stamp and deletion state therefore have equal ranks, and the merge has to break that tie
    // itself.
    EXPECT_TRUE(merge_rank(stamped).json.empty());
}

TEST(MergeRankTest, ComparisonTable) {
    struct Case {
        const char* name;
        CausalStamp a_stamp, b_stamp;
        bool a_deleted, b_deleted;
        const char* a_time;
        const char* b_time;
        int expected;  // sign of rank(a) <=> rank(b)
    };
    // Stamped records compare by counter, then replica id, then deletion; their times are ignored,
    // as "same stamp equal" shows with dates a year apart. Unstamped ones compare by whole second
    // first: 00:00:01 beats a deletion at 00:00:00.9, while .1 and .9 lie in the same second, so
    // there the deletion decides. A counter of 5 without a replica id counts as no stamp, and the
    // later second wins.
    const Case cases[] = {
        {"higher counter wins",
         {10, "a"},
         {9, "z"},
         false,
         false,
         "2024-01-01T00:00:00Z",
         "2025-01-01T00:00:00Z",
         1},
        {"greater replica id",
         {5, "b"},
         {5, "a"},
         false,
         false,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         1},
        {"prefix replica id loses",
         {5, "ab"},
         {5, "abc"},
         false,
         false,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         -1},
        {"same stamp deleted wins",
         {5, "a"},
         {5, "a"},
         true,
         false,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         1},
        {"same stamp equal",
         {5, "a"},
         {5, "a"},
         false,
         false,
         "2024-01-01T00:00:00Z",
         "2023-01-01T00:00:00Z",
         0},
        {"counter without replica is unstamped",
         {5, ""},
         {0, ""},
         false,
         false,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:01Z",
         -1},
        {"unstamped later second wins",
         {},
         {},
         false,
         true,
         "2024-01-01T00:00:01Z",
         "2024-01-01T00:00:00.9Z",
         1},
        {"unstamped same second deleted wins",
         {},
         {},
         true,
         false,
         "2024-01-01T00:00:00.1Z",
         "2024-01-01T00:00:00.9Z",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = entry("x");
        auto b = entry("x");
        a.version = c.a_stamp;
        b.version = c.b_stamp;
        a.updated_at = at(c.a_time);
        b.updated_at = at(c.b_time);
        if (c.a_deleted) a.deleted_at = a.updated_at;
        if (c.b_deleted) b.deleted_at = b.updated_at;
        auto cmp = merge_rank(a) <=> merge_rank(b);
        // An ordering value can be compared only with a literal zero, so it is turned into -1, 0
        // or 1 to match the table.
        int sign = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.expected);
    }
}

TEST(MergeRankTest, UnstampedSameSecondComparesCompactText) {
    auto a = entry("x", "alpha");
    auto b = entry("x", "beta");
    // With the same second and neither record deleted, the compact text is what remains to
    // compare. The ids and vaults are equal, so the first difference in the text is the name.
    a.updated_at = b.updated_at = at("2024-01-01T00:00:00Z");
    EXPECT_LT(merge_rank(a), merge_rank(b));  // "alpha" < "beta" inside the text
    EXPECT_EQ(merge_rank(a).json, json::to_text(a));
    SecurityFinding f;
    f.id = "f";
    EXPECT_FALSE(merge_rank(f).deleted);
}

// ---- Stamping ---------------------------------------------------------------------------------

TEST_F(ClockFixture, StampingTable) {
    struct Case {
        const char* name;
        bool has_previous;
        const char* prev_time;
        const char* cur_time;
        CausalStamp prev_stamp;
        CausalStamp cur_stamp;
        bool content_changed;
        bool deleted_now;
        bool expect_stamped;
    };
    // A record without a predecessor is stamped unless it already has a stamp, which keeps a stamp
    // received from elsewhere. With a predecessor, a later time means a change and an earlier one
    // does not, even if the content differs. For equal times the content decides for unstamped
    // records, while a stamped one needs a new deletion.
    const Case cases[] = {
        {"no previous, unstamped", false, "", "2024-01-01T00:00:00Z", {}, {}, false, false, true},
        {"no previous, stamped keeps",
         false,
         "",
         "2024-01-01T00:00:00Z",
         {},
         {7, "other"},
         false,
         false,
         false},
        {"later than previous",
         true,
         "2024-01-01T00:00:00Z",
         "2024-01-02T00:00:00Z",
         {7, "r"},
         {7, "r"},
         false,
         false,
         true},
        {"earlier than previous, changed",
         true,
         "2024-01-02T00:00:00Z",
         "2024-01-01T00:00:00Z",
         {},
         {},
         true,
         false,
         false},
        {"equal, unstamped, identical",
         true,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         {},
         {},
         false,
         false,
         false},
        {"equal, unstamped, changed",
         true,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         {},
         {},
         true,
         false,
         true},
        {"equal, stamped, changed",
         true,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         {7, "r"},
         {7, "r"},
         true,
         false,
         false},
        {"equal, stamped, deleted",
         true,
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:00:00Z",
         {7, "r"},
         {7, "r"},
         false,
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the case has no predecessor; the call below then passes a null pointer
        // instead of this list.
        std::vector<VaultEntry> prev;
        if (c.has_previous) {
            auto p = entry("e");
            p.updated_at = at(c.prev_time);
            p.version = c.prev_stamp;
            prev.push_back(p);
        }
        auto cur = entry("e", c.content_changed ? "changed" : "n");
        cur.updated_at = at(c.cur_time);
        cur.version = c.cur_stamp;
        if (c.deleted_now) cur.deleted_at = cur.updated_at;
        std::vector<VaultEntry> list{cur};
        stamp_mutated_records(list, c.has_previous ? &prev : nullptr, "me");
        if (c.expect_stamped) {
            EXPECT_EQ(list[0].updated_at, now_);
            EXPECT_EQ(list[0].version.replica_id, "me");
            // The counter is one more than the larger of the old counter and the clock in
            // milliseconds. With now_ at 1714557600250 and an old counter of 7, the result is
            // 1714557600251. Taking the larger of the two keeps the counter rising when the clock
            // lies behind an earlier stamp.
            EXPECT_EQ(
                list[0].version.counter,
                std::max<std::uint64_t>(c.cur_stamp.counter, static_cast<std::uint64_t>(now_.unix_millis())) +
                    1);
        } else {
            // The whole record is compared, so neither the time nor the stamp may have been
            // touched.
            EXPECT_EQ(list[0], cur);
        }
    }
}

TEST_F(ClockFixture, StampingUsesTheLastPreviousRecordOfAnIdAndVisitsDuplicates) {
    auto old_version = entry("e");
    old_version.updated_at = at("2024-01-01T00:00:00Z");
    auto newer_version = entry("e");
    newer_version.updated_at = at("2024-06-01T00:00:00Z");
    std::vector<VaultEntry> prev{old_version, newer_version};
    auto cur = entry("e");
    cur.updated_at = at("2024-03-01T00:00:00Z");  // later than the first, earlier than the last
    // If the first previous record were used, March would be later than January and both copies
    // would be stamped. Measured against the last one, from June, they are older and must stay as
    // they are. The record is listed twice to show that a repeated id is handled the same way in
    // both places.
    std::vector<VaultEntry> list{cur, cur};
    stamp_mutated_records(list, &prev, "me");
    EXPECT_EQ(list[0], cur);
    EXPECT_EQ(list[1], cur);
}

TEST_F(ClockFixture, StampLocalMutationsCoversEveryCollection) {
    Vault v;
    v.vaults.push_back(VaultInfo::personal());
    v.entries.push_back(entry("e"));
    v.stored_passkeys.push_back(StoredPasskey{.id = "p"});
    v.attachment_refs.push_back(AttachmentRef{.id = "a"});
    v.environments.push_back(Environment{.id = "env"});
    v.security_findings.push_back(SecurityFinding{.id = "f"});
    RecipientKeyPin pin{.user_id = 1, .email = "b@x", .public_key = "k", .fingerprint = "f"};
    v.recipient_key_pins.push_back(pin);
    // With no previous document, the unstamped records in these six lists count as new and receive
    // the replica id. Pins are left out: the pin must be equal to its original afterwards.
    v.stamp_local_mutations("me", nullptr);
    EXPECT_EQ(v.vaults[0].version.replica_id, "me");
    EXPECT_EQ(v.entries[0].version.replica_id, "me");
    EXPECT_EQ(v.stored_passkeys[0].version.replica_id, "me");
    EXPECT_EQ(v.attachment_refs[0].version.replica_id, "me");
    EXPECT_EQ(v.environments[0].version.replica_id, "me");
    EXPECT_EQ(v.security_findings[0].version.replica_id, "me");
    EXPECT_EQ(v.recipient_key_pins[0], pin);
    // A second save with nothing changed stamps nothing.
    Vault again = v;
    // Uses another replica id, so that a needless second stamp would show up as a difference.
    again.stamp_local_mutations("other", &v);
    EXPECT_EQ(again, v);
}

// A whole document edited outside the session comes back with older times and stamps on the
// records it did not change: every stamped collection keeps the committed records for them.
TEST_F(ClockFixture, RebaseOnCommittedKeepsUnchangedRecordsOfEveryCollection) {
    Vault committed;
    committed.vaults.push_back(VaultInfo::personal());
    committed.entries.push_back(entry("e"));
    committed.stored_passkeys.push_back(StoredPasskey{.id = "p", .relying_party_id = "rp"});
    // Stored as an integer here and as a float in the edited copy below, so the test can tell
    // whose value is kept.
    committed.stored_passkeys[0].extra["future"] = 1;
    committed.attachment_refs.push_back(AttachmentRef{.id = "a", .entry_id = "e"});
    committed.environments.push_back(Environment{.id = "env"});
    committed.security_findings.push_back(SecurityFinding{.id = "f"});
    committed.stamp_local_mutations("me", nullptr);

    Vault page = committed;
    // Clears the stamp and moves the time back by five milliseconds, as if the record had come
    // back from an outside copy. The content is left alone, so rebasing has to recognise the
    // record as unchanged. The lists have different element types, hence the generic parameter.
    auto stale = [](auto& list) {
        for (auto& r : list) {
            r.version = CausalStamp{};
            r.updated_at = UtcInstant::from_unix_millis(r.updated_at.unix_millis() - 5);
        }
    };
    stale(page.vaults);
    stale(page.entries);
    stale(page.stored_passkeys);
    stale(page.attachment_refs);
    stale(page.environments);
    stale(page.security_findings);
    page.stored_passkeys[0].extra["future"] = 1.0;  // the same value read back as a float
    page.entries.push_back(entry("new"));           // created since: left to the stamping
    // Must run before the stamping. The stale records are older than their committed versions, so
    // stamping alone would pass over them and leave them without a stamp; rebasing first puts the
    // committed records back. The new entry has no committed version and gets its stamp in the
    // next step.
    page.rebase_on_committed(committed);
    page.stamp_local_mutations("me", &committed);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_TRUE(page.entries[1].version.is_stamped());
    // The new entry has been checked and is removed, so the rest can be compared with the
    // committed document as a whole.
    page.entries.pop_back();
    EXPECT_EQ(page, committed);
    // The text also tells 1 from 1.0, which a numeric comparison would treat as equal. It shows
    // that the committed integer was kept.
    EXPECT_EQ(json::to_text(page), json::to_text(committed));
}

// ---- Merge ---------------------------------------------------------------------------------------

// Records keyed by id, so that list order does not matter.
template <class T>
std::map<std::string, std::string> by_id(const std::vector<T>& list) {
    std::map<std::string, std::string> out;
    // A repeated id leaves the last record in the map, so this compares content per id but does
    // not reveal duplicates within a list.
    for (const auto& r : list) out[r.id] = json::to_text(r);
    return out;
}

// Compares two documents without regard to the order of their records. A merge keeps the local
// order first, so swapping the sides changes the order even when the content agrees.
void expect_same_sets(const Vault& a, const Vault& b) {
    EXPECT_EQ(by_id(a.vaults), by_id(b.vaults));
    EXPECT_EQ(by_id(a.entries), by_id(b.entries));
    EXPECT_EQ(by_id(a.stored_passkeys), by_id(b.stored_passkeys));
    EXPECT_EQ(by_id(a.attachment_refs), by_id(b.attachment_refs));
    EXPECT_EQ(by_id(a.environments), by_id(b.environments));
    EXPECT_EQ(by_id(a.security_findings), by_id(b.security_findings));
    // Pins are compared as one text, so here the order does matter: a merge has to put them in the
    // same order from either side.
    EXPECT_EQ(json::to_text(a.recipient_key_pins), json::to_text(b.recipient_key_pins));
}

// Gives both sides the same stamped built-in vault. Normalization then has nothing to add, and the
// tests can look at the records they put in themselves.
Vault base_vault() {
    Vault v;
    VaultInfo personal = VaultInfo::personal();
    personal.updated_at = at("2024-01-01T00:00:00Z");
    personal.version = CausalStamp{100, "base"};
    v.vaults.push_back(personal);
    return v;
}

TEST_F(ClockFixture, EditedOnBothSidesGreaterStampWins) {
    Vault local = base_vault();
    Vault remote = base_vault();
    // Both edits come from the same replica and have the same date, so the counters 20 and 21
    // alone decide.
    auto l = entry("e", "local edit");
    l.version = CausalStamp{20, "a"};
    auto r = entry("e", "remote edit");
    r.version = CausalStamp{21, "a"};
    local.entries.push_back(l);
    remote.entries.push_back(r);
    // Both orders on purpose: which side is local must not change the result.
    // NOLINTNEXTLINE(readability-suspicious-call-argument)
    for (auto merged : {merge_vaults(local, remote), merge_vaults(remote, local)}) {
        ASSERT_EQ(merged.entries.size(), 1u);
        EXPECT_EQ(merged.entries[0].name, "remote edit");
    }
}

TEST_F(ClockFixture, TombstonesCompeteByStamp) {
    Vault local = base_vault();
    Vault remote = base_vault();
    auto dead = entry("e");
    // A deletion gets no special priority between different stamps. Counter 20 loses to the edit
    // with 30 and wins against the one with 10.
    dead.version = CausalStamp{20, "a"};
    dead.deleted_at = at("2024-02-01T00:00:00Z");
    auto edit = entry("e", "edited");
    edit.version = CausalStamp{30, "b"};
    local.entries.push_back(dead);
    remote.entries.push_back(edit);
    EXPECT_FALSE(merge_vaults(local, remote).entries[0].deleted_at);  // the later edit revives it
    edit.version = CausalStamp{10, "b"};
    remote.entries = {edit};
    EXPECT_TRUE(merge_vaults(local, remote).entries[0].deleted_at);  // the later deletion holds
    // A tombstone present on one side only survives.
    remote.entries.clear();
    auto merged = merge_vaults(local, remote);
    ASSERT_EQ(merged.entries.size(), 1u);
    EXPECT_TRUE(merged.entries[0].deleted_at);
}

TEST_F(ClockFixture, EqualRanksFallBackToTheGreaterCompactText) {
    Vault local = base_vault();
    Vault remote = base_vault();
    auto l = entry("e", "aaa");
    auto r = entry("e", "bbb");
    // The same stamp on two different contents gives equal ranks. The merge then takes the record
    // with the greater compact text, and as the texts first differ in the name, "bbb" wins over
    // "aaa". This is what makes the result independent of which side is local.
    l.version = r.version = CausalStamp{5, "same"};
    l.history.push_back(
        EntrySnapshot{.timestamp = at("2023-01-01T00:00:00Z"), .name = "old", .category = "c"});
    local.entries.push_back(l);
    remote.entries.push_back(r);
    // Both orders on purpose: which side is local must not change the result.
    // NOLINTNEXTLINE(readability-suspicious-call-argument)
    for (auto merged : {merge_vaults(local, remote), merge_vaults(remote, local)}) {
        EXPECT_EQ(merged.entries[0].name, "bbb");
        EXPECT_TRUE(merged.entries[0].history.empty());  // histories are never combined
    }
}

TEST_F(ClockFixture, DeterministicOrderLocalThenRemoteOnly) {
    Vault local = base_vault();
    Vault remote = base_vault();
    // The local records come first in their own order, then the ones found only on the remote
    // side, in theirs. The shared "a" keeps its local place, which gives b, a, c, d.
    local.entries = {entry("b"), entry("a")};
    remote.entries = {entry("c"), entry("a"), entry("d")};
    auto merged = merge_vaults(local, remote);
    std::vector<std::string> ids;
    for (const auto& e : merged.entries) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST_F(ClockFixture, BuiltInVaultOnOneSideOnly) {
    Vault local;  // no vault records: normalization adds an unstamped "personal" made now
    Vault remote = base_vault();
    auto merged = merge_vaults(local, remote);
    ASSERT_EQ(merged.vaults.size(), 1u);
    // The built-in vault added to the local side is newer but unstamped, so it cannot replace the
    // real, stamped record.
    EXPECT_EQ(merged.vaults[0].version, (CausalStamp{100, "base"}));
    // Without a stamp on either side the time decides, and the record just made at now_ wins over
    // the one from January.
    remote.vaults[0].version = CausalStamp{};
    merged = merge_vaults(local, remote);
    ASSERT_EQ(merged.vaults.size(), 1u);
    EXPECT_EQ(merged.vaults[0].updated_at, now_);  // the remote one lies in an earlier second
}

TEST_F(ClockFixture, SharingKeyPairs) {
    Vault local = base_vault();
    Vault remote = base_vault();
    EXPECT_FALSE(merge_vaults(local, remote).sharing_keypair);
    local.sharing_keypair = UserKeyPair{"P", "p-priv", false, {}};
    // "P" is the local primary key and also an alternate on the remote side. The merged pair must
    // list it once, so that switching the primary loses no key and duplicates none.
    remote.sharing_keypair = UserKeyPair{"Q", "q-priv", true, {RetiredShareKey{"P", "p-priv", false}}};
    auto merged = merge_vaults(local, remote);
    ASSERT_TRUE(merged.sharing_keypair);
    EXPECT_EQ(merged.sharing_keypair->public_key, "Q");  // the derived one is primary
    ASSERT_EQ(merged.sharing_keypair->alternate_keys.size(), 1u);
    EXPECT_EQ(merged.sharing_keypair->alternate_keys[0].public_key, "P");
    // With neither primary key derived, the choice goes to the smaller public key, "P" before "Q",
    // and does not depend on the side it came from.
    remote.sharing_keypair->derived_from_account_key = false;
    merged = merge_vaults(local, remote);
    EXPECT_EQ(merged.sharing_keypair->public_key, "P");  // no derived key: the smallest
}

// Leaves the time and the stamp to the caller. The name is read from v.id because the parameter
// has been moved from.
VaultInfo vault_info_for(std::string id) {
    VaultInfo v;
    v.id = std::move(id);
    v.name = v.id;
    return v;
}

// Random documents over a small id space, so that both sides share ids often.
Vault random_vault(std::mt19937_64& rng) {
    // Returns a number from 0 to n - 1, so n must be positive. The slight bias of the remainder
    // does not matter for picking test data.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The first two times share a second, so the later steps of the unstamped comparison are
    // reached as well.
    static const char* kTimes[] = {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:01Z",
                                   "2024-03-01T00:00:00Z"};
    // The small counters and two replica ids make equal stamps frequent. Two of the four branches
    // count as unstamped: the empty stamp and the one that has a counter but no replica id.
    auto stamp = [&]() -> CausalStamp {
        switch (pick(4)) {
            case 0:
                return {};
            case 1:
                return {static_cast<std::uint64_t>(1 + pick(3)), "a"};
            case 2:
                return {static_cast<std::uint64_t>(1 + pick(3)), "b"};
            default:
                return {static_cast<std::uint64_t>(1 + pick(3)), ""};
        }
    };
    Vault v;
    // The count is drawn once, in the loop header. Ids are drawn with repetition, so a list may
    // hold the same id twice, and the merge must cope with that. No vault is called "personal", so
    // normalization has to add it.
    for (int i = 0, n = pick(4); i < n; ++i) {
        VaultInfo info = vault_info_for("v" + std::to_string(pick(3)));
        info.updated_at = at(kTimes[pick(4)]);
        info.version = stamp();
        if (pick(4) == 0) info.deleted_at = info.updated_at;
        v.vaults.push_back(info);
    }
    for (int i = 0, n = pick(8); i < n; ++i) {
        auto e = entry("e" + std::to_string(pick(6)), "name" + std::to_string(pick(3)));
        e.updated_at = at(kTimes[pick(4)]);
        e.version = stamp();
        if (pick(4) == 0) e.deleted_at = e.updated_at;
        // The optional password and the few names give records with the same stamp but different
        // content, which is what the fallback to the compact text has to settle.
        if (pick(3) == 0) e.password = "pw" + std::to_string(pick(2));
        v.entries.push_back(e);
    }
    for (int i = 0, n = pick(4); i < n; ++i) {
        StoredPasskey p{.id = "p" + std::to_string(pick(3)),
                        .relying_party_id = "rp" + std::to_string(pick(2))};
        p.updated_at = at(kTimes[pick(4)]);
        p.version = stamp();
        if (pick(2) == 0) p.extra["k" + std::to_string(pick(2))] = pick(3);
        v.stored_passkeys.push_back(p);
    }
    for (int i = 0, n = pick(3); i < n; ++i) {
        Environment env{.id = "env" + std::to_string(pick(3)), .name = "n" + std::to_string(pick(2))};
        env.updated_at = at(kTimes[pick(4)]);
        env.version = stamp();
        v.environments.push_back(env);
    }
    for (int i = 0, n = pick(3); i < n; ++i) {
        SecurityFinding f{.id = "f" + std::to_string(pick(3)), .dismissed = pick(2) == 0};
        f.updated_at = at(kTimes[pick(4)]);
        f.version = stamp();
        v.security_findings.push_back(f);
    }
    return v;
}

TEST_F(ClockFixture, PropertySymmetricIdempotentAndLossless) {
    // A new seed is used on each run. It is put into the trace, so a failing run can be repeated
    // by setting this value by hand.
    std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 300; ++round) {
        Vault a = random_vault(rng);
        Vault b = random_vault(rng);
        // Both merges see the same fixed time. Merging adds a built-in vault dated by the clock,
        // so with a running clock the two results could differ in that record alone.
        Vault ab = merge_vaults(a, b);
        Vault ba = merge_vaults(b, a);
        expect_same_sets(ab, ba);
        // Merging the result with itself, or with either input again, changes nothing.
        expect_same_sets(merge_vaults(ab, ab), ab);
        // An input that is already part of the result must not win anything back, whichever side
        // it is on.
        expect_same_sets(merge_vaults(ab, a), ab);
        expect_same_sets(merge_vaults(b, ab), ab);
        // Every id of either side survives.
        auto ids_ab = by_id(ab.entries);
        // Checks that the id is there, not which version won. Deleted entries count too, because a
        // merge must keep their tombstones.
        for (const auto& e : a.entries) EXPECT_TRUE(ids_ab.count(e.id));
        for (const auto& e : b.entries) EXPECT_TRUE(ids_ab.count(e.id));
        // Stops at the first failing round, so its messages are not buried under those of later
        // rounds.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace kelvo_core::models
