// The password-health scan (weak, reuse, stale and one-time-code rules), the breached findings,
// and the audit's scores, order and reuse clusters on small vaults with a fixed clock.

#include "kelvo_core/security.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/time.hpp"

namespace {

namespace sec = kelvo_core::security;
namespace models = kelvo_core::models;
using kelvo_core::time::UtcInstant;
using models::FindingSeverity;
using models::FindingType;
using models::SecurityFinding;
using models::Vault;
using models::VaultEntry;

// Unix seconds, used both as the frozen clock and as the default updated_at of login(), so a fresh
// login has age zero and the stale tests can place an entry to the second by subtracting from it.
constexpr std::int64_t kNow = 1'800'000'000;
// 17 bytes with upper-case, lower-case and digits, so it passes the weak rule. Two logins that
// share it therefore show up for reuse alone.
constexpr std::string_view kStrong = "Str0ngEnough-pass";

// Freezes the clock and the id source for tests whose results carry timestamps or generated ids.
// Both are set through free functions, not through an object the fixture owns, so SetUp and
// TearDown have to stay paired.
class Security : public ::testing::Test {
   protected:
    void SetUp() override {
        kelvo_core::time::set_clock_for_testing([] { return UtcInstant{kNow, 0}; });
        // The counter lives in the lambda and starts at 0 for each test, so the first id ends in
        // 000000000001 and the next in 000000000002. An id is 36 characters (8+4+4+4+12 digits and
        // four dashes), which fits the 40-byte buffer with its terminator.
        kelvo_core::ids::set_uuid_source_for_testing([n = 0]() mutable {
            char buf[40];
            std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n);
            return std::string(buf);
        });
    }
    // Without this reset the fixed time and the counting ids would carry over into whatever test
    // runs next in the same process.
    void TearDown() override {
        kelvo_core::time::set_clock_for_testing(nullptr);
        kelvo_core::ids::set_uuid_source_for_testing(nullptr);
    }
};

// Marks "give this login its own password". An empty optional cannot play that part, because
// std::nullopt is a case the tests need: a login that has no password at all.
constexpr std::string_view kUnique = "<unique>";

// A live login changed just now, no URL, by default with a strong password of its own: no finding
// of any rule.
VaultEntry login(std::string id, std::string name,
                 std::optional<std::string> password = std::string(kUnique)) {
    // Must run before id is moved from below. An empty optional compares unequal to the marker and
    // so stays empty. Id "s" gives "Str0ngEnough-pass-s"; two logins built with the same id would
    // get the same password and count as reuse.
    if (password == kUnique) password = std::string(kStrong) + "-" + id;
    VaultEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.vault_id = "personal";
    // The exact spelling matters: ScanEdgeCases shows that "login" and "Login " are both left out
    // of the scan.
    e.category = "Login";
    e.password = std::move(password);
    e.updated_at = UtcInstant{kNow, 0};
    return e;
}

// Keeps the entries in the order given, which the expected finding lists rely on. Everything else
// in the vault keeps its default, so a test that needs stored findings has to add them itself.
Vault vault_of(std::vector<VaultEntry> entries) {
    Vault v;
    v.entries = std::move(entries);
    return v;
}

// (entry id, type) of each finding, in order.
std::vector<std::pair<std::string, FindingType>> keys(const std::vector<SecurityFinding>& fs) {
    // Duplicates are kept, so comparing the result with a literal list checks the number and the
    // order of the findings as well as their kinds.
    std::vector<std::pair<std::string, FindingType>> out;
    for (const auto& f : fs) out.emplace_back(f.entry_id, f.finding_type);
    return out;
}

// A plain TEST is enough, since the check takes a string and uses neither clock nor ids. The rows
// pin two conditions for a password that is not weak: at least 12 bytes after trimming, and at
// least two of the classes lower-case, upper-case and digit.
TEST(WeakPassword, LengthAndCharacterClasses) {
    struct Case {
        std::string_view password;
        bool weak;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", true},
             {"Ab1Ab1Ab1Ab", true},           // 11 bytes, all three classes
             {"Ab1Ab1Ab1Ab1", false},         // 12 bytes, all three classes
             {"abcdefghijklmnopqrst", true},  // 20 lower-case letters only
             {"abcdefABCDEF", false},         // two classes, no digit
             {"abcdef123456", false},
             {"!!!!!!!!!!!!!!!!!!1a", false},                  // symbols count for length only
             {"!!!!!!!!!!!!!!!!!!!!a", true},                  // one class
             {"   Ab1Ab1Ab1Ab   ", true},                      // 11 bytes once trimmed
             {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a", true},  // 13 bytes, non-ASCII letters add no class
             {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9aB", false},
         }) {
        // The password is streamed into the message because all rows share this one line; without
        // it a failure would not tell which row broke.
        EXPECT_EQ(sec::is_weak_password(c.password), c.weak) << c.password;
    }
}

// Every login here breaks exactly one rule, and the vault lists them in the order weak, reuse,
// stale, one-time code. A finding from a second rule on any of them would lengthen the list and
// fail the comparison.
TEST_F(Security, ScanRulesInOrderWithTheirTexts) {
    VaultEntry weak = login("w", "Weak", "short");
    VaultEntry a = login("a", "Mail", std::string(kStrong));
    VaultEntry b = login("b", "Bank", std::string(kStrong));
    VaultEntry stale = login("s", "Old");
    // One second past the limit, the smallest age that counts as stale. The limit itself is
    // covered in ScanEdgeCases.
    stale.updated_at = UtcInstant{kNow - sec::kStaleAfterSeconds - 1, 0};
    VaultEntry site = login("t", "Site");
    // A URL is what makes the one-time-code rule apply. The other logins have none and so stay
    // clear of it.
    site.url = "https://example.com";
    const auto found = sec::scan_vault(vault_of({weak, a, b, stale, site}));

    EXPECT_EQ(keys(found),
              (std::vector<std::pair<std::string, FindingType>>{{"w", FindingType::WeakPassword},
                                                                {"a", FindingType::ReusedPassword},
                                                                {"b", FindingType::ReusedPassword},
                                                                {"s", FindingType::StalePassword},
                                                                {"t", FindingType::MissingTotp}}));
    EXPECT_EQ(found[0].reason, "Senha de 'Weak' e muito curta ou nao tem variedade suficiente");
    EXPECT_EQ(found[0].severity, FindingSeverity::Medium);
    // The number counts the other logins, not the whole group: two logins share the password, so
    // each text says 1.
    EXPECT_EQ(found[1].reason, "Senha de 'Mail' e igual a de 1 outro(s) login(s)");
    EXPECT_EQ(found[1].severity, FindingSeverity::High);
    EXPECT_EQ(found[3].reason, "Senha de 'Old' nao e atualizada ha mais de 1 ano");
    EXPECT_EQ(found[3].severity, FindingSeverity::Low);
    EXPECT_EQ(found[4].reason, "'Site' nao tem autenticacao de dois fatores (TOTP) configurada");
    EXPECT_EQ(found[4].recommended_action,
              "Configure TOTP nas configuracoes do servico e adicione a chave secreta ao KelvoVault.");
    for (const auto& f : found) {
        // Exact equality works because the fixture froze the clock; a new finding has the same
        // creation and update time.
        EXPECT_EQ(f.created_at, (UtcInstant{kNow, 0}));
        EXPECT_EQ(f.updated_at, f.created_at);
        // A scan result carries no version stamp yet and starts out open.
        EXPECT_FALSE(f.version.is_stamped());
        EXPECT_FALSE(f.dismissed);
        EXPECT_EQ(f.id.size(), 36u);
    }
    // The id source counts up on each call, so equal ids would mean that one id was used for two
    // findings.
    EXPECT_NE(found[0].id, found[1].id);
}

// Each row is a small vault and the exact list expected from it. An empty list is a real
// expectation: the scan must stay silent.
TEST_F(Security, ScanEdgeCases) {
    struct Case {
        std::string name;
        std::vector<VaultEntry> entries;
        std::vector<std::pair<std::string, FindingType>> expected;
    };
    // Takes the entry by value and returns the changed copy, so a login can be altered inside the
    // braces of the table. The parameter is auto because each lambda has a type of its own.
    auto with = [](VaultEntry e, auto change) {
        change(e);
        return e;
    };
    const std::string p = std::string(kStrong);
    // Reuse in the scan compares passwords byte for byte, so a trailing space separates two
    // logins, while password_reuse_clusters trims first. Blank passwords are weak but form no
    // reuse group. Two entries with the same id give one finding per rule, not two.
    std::vector<Case> cases = {
        {"no password: weak, never reused",
         {login("a", "A", std::nullopt), login("b", "B", std::nullopt)},
         {{"a", FindingType::WeakPassword}, {"b", FindingType::WeakPassword}}},
        {"a trailing space makes another password", {login("a", "A", p), login("b", "B", p + " ")}, {}},
        {"blank passwords are not grouped",
         {login("a", "A", "   "), login("b", "B", "   ")},
         {{"a", FindingType::WeakPassword}, {"b", FindingType::WeakPassword}}},
        {"category must be exactly Login",
         {with(login("a", "A", "x"), [](auto& e) { e.category = "login"; }),
          with(login("b", "B", "x"), [](auto& e) { e.category = "Login "; })},
         {}},
        {"deleted logins are not scanned",
         {with(login("a", "A", "x"), [](auto& e) { e.deleted_at = UtcInstant{kNow, 0}; })},
         {}},
        {"stale exactly at the cutoff is not stale",
         {with(login("a", "A"),
               [](auto& e) { e.updated_at = UtcInstant{kNow - sec::kStaleAfterSeconds, 0}; })},
         {}},
        {"stale without a password",
         {with(login("a", "A", std::nullopt),
               [](auto& e) { e.updated_at = UtcInstant{kNow - sec::kStaleAfterSeconds - 1, 0}; })},
         {{"a", FindingType::WeakPassword}, {"a", FindingType::StalePassword}}},
        {"TOTP of 10 bytes after trimming counts, 9 does not",
         {with(login("a", "A"),
               [](auto& e) {
                   // The URL is needed for the row to test anything: without one the rule is
                   // skipped whatever the secret looks like.
                   e.url = "https://a.example";
                   // 14 bytes as stored, 10 once the two spaces on either side are trimmed: the
                   // shortest length that counts as configured.
                   e.totp_secret = "  ABCDEFGHIJ  ";
               }),
          with(login("b", "B"),
               [](auto& e) {
                   e.url = "https://b.example";
                   // 9 bytes, one short of the limit, so the login is reported as if it had no
                   // secret.
                   e.totp_secret = "ABCDEFGHI";
               })},
         {{"b", FindingType::MissingTotp}}},
        {"no or blank URL never asks for TOTP",
         {login("a", "A"), with(login("b", "B"), [](auto& e) { e.url = " \t"; })},
         {}},
        {"two entries with one id are reported once per rule",
         {login("a", "A", "x"), login("a", "A2", "x")},
         {{"a", FindingType::WeakPassword}, {"a", FindingType::ReusedPassword}}},
    };
    for (const Case& c : cases) {
        // Compares ids and types only; the texts and severities are pinned in
        // ScanRulesInOrderWithTheirTexts.
        EXPECT_EQ(keys(sec::scan_vault(vault_of(c.entries))), c.expected) << c.name;
    }
}

TEST_F(Security, ThreeLoginsSharingAPasswordEachCountTwoOthers) {
    const std::string p(kStrong);
    const auto found =
        sec::scan_vault(vault_of({login("a", "A", p), login("b", "B", p), login("c", "C", p)}));
    // ASSERT rather than EXPECT: with an empty result the loop below would run zero times and pass
    // without checking anything.
    ASSERT_EQ(found.size(), 3u);
    for (const auto& f : found) {
        EXPECT_EQ(f.finding_type, FindingType::ReusedPassword);
        EXPECT_NE(f.reason.find("igual a de 2 outro(s)"), std::string::npos) << f.reason;
    }
}

// ---- Breached findings -----------------------------------------------------------------------------

TEST_F(Security, BreachedQueriesSkipWhatMustNeverBeSent) {
    // Has the Login category and a usable password, so its reserved entry id is what keeps it out
    // of the queries.
    VaultEntry kit = login(std::string(models::kRecoveryKitEntryId), "Recovery Kit", "kit-password-123");
    VaultEntry blank = login("blank", "Blank", " \t ");
    VaultEntry none = login("none", "None", std::nullopt);
    // Shares "abc" with the note below. One is dropped because its id is in the skip list, the
    // other because of its category, so a third query would show that one of the two filters
    // failed.
    VaultEntry skipped = login("skipped", "Skipped", "abc");
    VaultEntry note = login("note", "Note", "abc");
    note.category = "Secure Note";
    VaultEntry spaced = login("spaced", "Spaced", "  password  ");
    // Same password as "spaced" after trimming. Equal passwords are not merged: each entry gets
    // its own query, in vault order, so that a hit can be traced back to its entry.
    VaultEntry twin = login("twin", "Twin", "password");
    const std::vector<std::string> skip = {"skipped"};
    const auto queries =
        sec::breached_check_queries(vault_of({kit, blank, none, skipped, note, spaced, twin}), skip);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].entry_id, "spaced");
    EXPECT_EQ(queries[1].entry_id, "twin");
    // Trimmed before hashing: both ask about "password".
    EXPECT_EQ(queries[0].key, queries[1].key);
    // The digest is split into 5 and 35 upper-case hex digits, 40 in all, the length of a SHA-1
    // digest in hex.
    EXPECT_EQ(queries[0].key.prefix, "5BAA6");
    EXPECT_EQ(queries[0].key.suffix.view(), "1E4C9B93F3F0682250B6CF8331B7EE68FD8");
}

TEST_F(Security, BreachedFindingsOncePerOpenFinding) {
    const std::vector<VaultEntry> entries = {login("a", "Mail"), login("b", "Bank")};
    std::vector<SecurityFinding> findings;
    // "missing" matches no entry and is passed over, and the second "a" finds the finding that the
    // first one has just added. Four ids therefore add two findings.
    const std::vector<std::string> ids = {"a", "missing", "b", "a"};
    // The return value is the number of findings added by this call, while the vector is extended
    // in place and keeps what it held.
    EXPECT_EQ(sec::add_breached_findings(findings, entries, ids), 2u);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].entry_id, "a");
    EXPECT_EQ(findings[0].finding_type, FindingType::BreachedPassword);
    EXPECT_EQ(findings[0].severity, FindingSeverity::Critical);
    EXPECT_EQ(findings[0].reason, "Senha de 'Mail' encontrada em vazamentos de dados conhecidos");
    EXPECT_EQ(findings[0].recommended_action,
              "Troque esta senha imediatamente. Nao reuse esta senha em outros servicos.");

    // A second run adds nothing while the findings are open; a dismissed one no longer counts.
    EXPECT_EQ(sec::add_breached_findings(findings, entries, ids), 0u);
    // Dismissing does not remove the finding. It stays in the vector but no longer blocks a new
    // one, so the next call brings the size from 2 to 3.
    findings[0].dismissed = true;
    EXPECT_EQ(sec::add_breached_findings(findings, entries, std::vector<std::string>{"a"}), 1u);
    EXPECT_EQ(findings.size(), 3u);
    // "a" is listed although it has an open finding again, because the dismissed one is still
    // stored.
    EXPECT_EQ(sec::dismissed_breached_ids(findings), std::vector<std::string>{"a"});
}

// ---- Audit -------------------------------------------------------------------------------------------

std::string audit_json(const Vault& v) {
    // Comparing the whole text pins the key names, their order and the number formats at once, so
    // renaming or reordering a field breaks these tests.
    return kelvo_core::json::to_text(sec::advanced_security_audit(v));
}

TEST_F(Security, AuditOfAVaultWithoutActiveLogins) {
    VaultEntry deleted = login("d", "D", "x");
    deleted.deleted_at = UtcInstant{kNow, 0};
    VaultEntry lower = login("l", "L", "x");
    lower.category = "login";
    // Three ways to have no active login: an empty vault, a deleted login, and a category in the
    // wrong case. All of them give the full score of 100, even though the password "x" would be
    // weak in an active login.
    for (const Vault& v : {Vault{}, vault_of({deleted}), vault_of({lower})}) {
        EXPECT_EQ(audit_json(v),
                  R"({"score":100,"total_active_logins":0,"priorities":[],"groups":[],"reuse_clusters":[],)"
                  R"("passkey_opportunities_available":false})");
    }
}

// One weak password costs 14 points, so the score is 100 - 14 = 86. The risk_score of 75 ranks the
// finding and is not what gets subtracted.
TEST_F(Security, AuditOfOneWeakLogin) {
    EXPECT_EQ(
        audit_json(vault_of({login("e1", "Mail", "short")})),
        R"({"score":86,"total_active_logins":1,"priorities":[{"priority_rank":1,"entry_id":"e1",)"
        R"("finding_type":"WeakPassword","severity":"Medium","risk_score":75,"group_key":"password-strength",)"
        R"("reason":"Senha de 'Mail' e muito curta ou nao tem variedade suficiente","recommended_action":)"
        R"("Use uma senha mais longa (minimo 12 caracteres) com letras maiusculas, minusculas, numeros e simbolos."}],)"
        R"("groups":[{"key":"password-strength","label":"Forca das senhas","finding_count":1,)"
        R"("highest_severity":"Medium","risk_score":75}],"reuse_clusters":[],)"
        R"("passkey_opportunities_available":false})");
}

TEST_F(Security, AuditOfTwoLoginsSharingAPassword) {
    const std::string p(kStrong);
    const auto audit = sec::advanced_security_audit(vault_of({login("b", "Bank", p), login("a", "Mail", p)}));
    // Each of the two reuse findings costs 18 points: 100 - 2 x 18 = 64.
    EXPECT_EQ(audit.score, 64);
    ASSERT_EQ(audit.priorities.size(), 2u);
    EXPECT_EQ(audit.priorities[0].entry_id, "a");  // equal risk and severity: by entry id
    EXPECT_EQ(audit.priorities[0].risk_score, 85);
    // Ranks start at 1, so index 1 holds rank 2.
    EXPECT_EQ(audit.priorities[1].priority_rank, 2u);
    ASSERT_EQ(audit.groups.size(), 1u);
    EXPECT_EQ(audit.groups[0].key, "password-reuse");
    EXPECT_EQ(audit.groups[0].finding_count, 2u);
    EXPECT_EQ(audit.groups[0].highest_severity, FindingSeverity::High);
    ASSERT_EQ(audit.reuse_clusters.size(), 1u);
    const auto& c = audit.reuse_clusters[0];
    EXPECT_EQ(c.cluster_label, "2 logins reutilizam a mesma senha");
    EXPECT_EQ(c.exposure_count, 2u);
    // The cluster has a scale of its own: 70 + 5 x 2 logins = 80, while each reuse finding above
    // carries 85.
    EXPECT_EQ(c.risk_score, 80);
    // Clusters list their logins by name, unlike the priorities, which break ties by entry id. The
    // two vectors run in parallel: "b" belongs to "Bank" and "a" to "Mail".
    EXPECT_EQ(c.entry_names, (std::vector<std::string>{"Bank", "Mail"}));
    EXPECT_EQ(c.entry_ids, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Security, ClusterIdAndOrder) {
    const std::string p(kStrong);
    // Entries "a" and "b" in that cluster order: the published example.
    auto clusters = sec::password_reuse_clusters(vault_of({login("b", "Same", p), login("a", "Same", p)}));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].cluster_id, "reuse-5b4085401e259f39");
    // Both logins have the same name, so the entry id decides and the vault order b, a becomes a,
    // b.
    EXPECT_EQ(clusters[0].entry_ids, (std::vector<std::string>{"a", "b"}));

    // Byte-wise and case-sensitive: "B..." before "a...".
    clusters = sec::password_reuse_clusters(vault_of({login("1", "apple", p), login("2", "Banana", p)}));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].entry_names, (std::vector<std::string>{"Banana", "apple"}));
}

// Unlike the scan, clustering trims before it compares, so " p" and "p\t" fall together. Left out
// are the deleted login, the one with the wrong category, the two blank passwords and the two that
// differ from the shared password only in letter case.
TEST_F(Security, ClusterMembershipFollowsTrimmedPasswords) {
    const std::string p(kStrong);
    VaultEntry deleted = login("d", "D", p);
    deleted.deleted_at = UtcInstant{kNow, 0};
    VaultEntry other = login("o", "O", p);
    other.category = "login";
    const auto clusters = sec::password_reuse_clusters(
        vault_of({login("a", "A", " " + p), login("b", "B", p + "\t"), deleted, other,
                  login("w1", "W1", "  "), login("w2", "W2", "  "), login("u", "U", "Str0ngenough-pass"),
                  login("v", "V", "STR0NGENOUGH-PASS")}));
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].entry_ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Security, ClusterRiskGrowsToNinetyFive) {
    // 2, 3, 4 and 5 logins give 80, 85, 90 and 95. For 9 the sum would be 115, which shows that
    // the cap holds.
    for (std::size_t n : {2u, 3u, 4u, 5u, 9u}) {
        std::vector<VaultEntry> entries;
        for (std::size_t i = 0; i < n; ++i)
            entries.push_back(login("e" + std::to_string(i), "E", std::string(kStrong)));
        const auto clusters = sec::password_reuse_clusters(vault_of(entries));
        ASSERT_EQ(clusters.size(), 1u);
        // The template argument is needed: 95 is an int and the sum is a std::size_t, so std::min
        // could not deduce one type from both.
        EXPECT_EQ(clusters[0].risk_score, std::min<std::size_t>(95, 70 + 5 * n)) << n;
        EXPECT_EQ(clusters[0].cluster_label, std::to_string(n) + " logins reutilizam a mesma senha");
    }
}

TEST_F(Security, AuditOrdersPrioritiesGroupsAndClusters) {
    VaultEntry z = login("z", "Z", "weak");  // weak (75), stale (35), no TOTP (55)
    z.updated_at = UtcInstant{kNow - sec::kStaleAfterSeconds - 10, 0};
    z.url = "https://z.example";
    VaultEntry y = login("y", "Y", "weak2");  // weak (75)
    // The added "!" makes q a different password, so the four logins form two clusters and not
    // one.
    const std::string p(kStrong), q = std::string(kStrong) + "!";
    const auto audit = sec::advanced_security_audit(vault_of(
        {z, y, login("c1", "C1", p), login("c2", "C2", p), login("d1", "D1", q), login("d2", "D2", q)}));

    // Priorities go by falling risk: four reuse findings at 85, two weak ones at 75, then 55 and
    // 35. Equal risks are ordered by entry id, which puts y before z although z comes first in the
    // vault.
    std::vector<std::pair<std::string, FindingType>> order;
    for (const auto& pr : audit.priorities) order.emplace_back(pr.entry_id, pr.finding_type);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, FindingType>>{{"c1", FindingType::ReusedPassword},
                                                                       {"c2", FindingType::ReusedPassword},
                                                                       {"d1", FindingType::ReusedPassword},
                                                                       {"d2", FindingType::ReusedPassword},
                                                                       {"y", FindingType::WeakPassword},
                                                                       {"z", FindingType::WeakPassword},
                                                                       {"z", FindingType::MissingTotp},
                                                                       {"z", FindingType::StalePassword}}));
    // The groups come in the order of their riskiest finding: 85, 75, 55, 35.
    std::vector<std::string> groups;
    for (const auto& g : audit.groups) groups.push_back(g.key);
    EXPECT_EQ(groups, (std::vector<std::string>{"password-reuse", "password-strength", "account-hardening",
                                                "maintenance"}));
    // 4 x 18 + 2 x 14 + 8 + 6 = 114: the score bottoms out at 0.
    EXPECT_EQ(audit.score, 0);
    ASSERT_EQ(audit.reuse_clusters.size(), 2u);
    // Both clusters hold two logins and so have the same risk of 80; the cluster id settles the
    // order.
    EXPECT_LT(audit.reuse_clusters[0].cluster_id, audit.reuse_clusters[1].cluster_id);
}

// The audit works from the entries as they are now. A stored dismissed finding does not hide the
// weak password, and a stored open breach adds neither a priority nor a deduction, so the score is
// the 86 of AuditOfOneWeakLogin.
TEST_F(Security, AuditIgnoresStoredFindings) {
    Vault v = vault_of({login("e1", "Mail", "short")});
    SecurityFinding dismissed;
    dismissed.id = "f1";
    dismissed.entry_id = "e1";
    dismissed.finding_type = FindingType::WeakPassword;
    dismissed.dismissed = true;
    SecurityFinding breached = dismissed;
    breached.id = "f2";
    breached.finding_type = FindingType::BreachedPassword;
    breached.dismissed = false;
    v.security_findings = {dismissed, breached};
    const auto audit = sec::advanced_security_audit(v);
    ASSERT_EQ(audit.priorities.size(), 1u);
    EXPECT_EQ(audit.priorities[0].finding_type, FindingType::WeakPassword);
    EXPECT_EQ(audit.score, 86);
}

}  // namespace
