// Autofill: the registrable-domain rule as a table, and GET /entries over loopback for the
// extension (items with secrets and codes) and for agents (a listing without them).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvo_core/time.hpp"
#include "kelvo_core/totp.hpp"
#include "kelvo_desktop/bridge/autofill.hpp"
#include "support/bridge_routes_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace bridge = kelvo_desktop::bridge;

// Pins which vault entries may be offered to which web origin. Two tables check the pure functions
// that reduce an address to its registrable domain and compare an entry with an origin. The route
// tests then send GET /entries through the bridge with a prepared vault, where the same rule
// selects the entries. The caller's token decides the rest: the extension gets passwords and codes
// and counts as activity, while an agent gets a bare listing and leaves the activity time alone.
TEST(RegistrableDomain, Table) {
    // For login.example.co.uk the public suffix is co.uk, and one more label gives example.co.uk.
    // IP addresses and localhost have no suffix to split and are returned whole, without port or
    // brackets. User information, a missing scheme or a scheme other than http and https gives
    // nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://login.example.co.uk/path?x=1#top", "example.co.uk"},
        {"http://example.co.uk:8080", "example.co.uk"},
        {"https://Sub.EXAMPLE.com./", "example.com"},
        {"https://co.uk", std::nullopt},                           // a public suffix alone
        {"https://a.b.github.io/", "b.github.io"},                 // the list's private section counts
        {"https://shop.unlisted-tld-zz", "shop.unlisted-tld-zz"},  // an unknown top level is a suffix
        {"https://localhost:3000", "localhost"},
        {"https://127.0.0.1/x", "127.0.0.1"},
        {"https://[0:0::1]:8443/", "::1"},
        {"https://192.168.1.10", "192.168.1.10"},
        {"https://0x7f.1/", "127.0.0.1"},  // numeric IPv4 forms as the browser reads them
        {"https://bücher.de/", "xn--bcher-kva.de"},
        {"https://user@example.com", std::nullopt},
        {"https://user:pw@example.com", std::nullopt},
        {"example.com", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, domain] : cases) EXPECT_EQ(bridge::registrable_domain(url), domain) << url;
}

// The two addresses are not interchangeable: an entry may hold a full address with path and port,
// while the origin must be bare.
struct MatchCase {
    std::string entry;
    std::string origin;
    bool match;
};

TEST(DomainsMatch, Table) {
    const std::string shop = "https://shop.example.co.uk";
    const std::vector<MatchCase> cases = {
        {"https://login.example.co.uk/signin", shop, true},
        {"http://login.example.co.uk:8080/a?b#c", shop, true},
        {"https://example.co.uk", shop, true},
        {"https://EXAMPLE.co.uk.", shop, true},
        {"https://example.com", shop, false},
        {"https://another.co.uk", shop, false},
        {"https://user@example.co.uk", shop, false},
        {"example.co.uk", shop, false},
        {"https://example.co.uk.evil.com", shop, false},
        {"https://notexample.co.uk", shop, false},
        {"https://exa%6Dple.co.uk/", shop, true},  // escaped host letters read as the browser reads them
        {"https://exa\tmple.co.uk/", shop, true},  // the parser drops tabs
        {"https://login.example.co.u%4B", shop, true},
        {"https://login.example.co\n.uk", shop, true},
        {"https://example.co.uk", shop + "/", true},
        // The origin must be exactly an origin.
        {"https://example.co.uk", shop + "/login", false},
        {"https://example.co.uk", shop + "?q=1", false},
        {"https://example.co.uk", shop + "#x", false},
        {"https://example.co.uk", "https://user@shop.example.co.uk", false},
        {"https://example.co.uk", "http://shop.example.co.uk", false},
        {"https://example.co.uk", "shop.example.co.uk", false},
        {"https://example.co.uk", "", false},
        {"https://co.uk", "https://co.uk", false},
        // Plain http only for this machine.
        {"https://localhost:8443/x", "http://localhost:3000", true},
        {"http://localhost", "http://localhost:3000", true},
        {"http://127.0.0.1", "http://localhost:3000", false},
        {"http://127.0.0.1:9/a", "http://127.0.0.1", true},
        {"http://127.0.0.2", "http://127.0.0.1", false},
        {"http://[::1]/", "http://[::1]:8080", true},
        {"http://192.168.1.10", "http://192.168.1.10", false},
        {"http://192.168.1.10/admin", "https://192.168.1.10", true},
        {"https://bücher.de/login", "https://www.xn--bcher-kva.de", true},
        {"https://xn--bcher-kva.de/login", "https://shop.bücher.de", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge::domains_match(c.entry, c.origin), c.match) << c.entry << " for " << c.origin;
    }
}

// Adds a vault with known contents to the route fixture. ids_ keeps the ids that an unfiltered
// listing should return, in document order.
class EntriesRoute : public BridgeRoutesFixture {
   protected:
    // Entries of two vaults, in this order; the session gets them as an unlock would.
    void fill_vault() {
        namespace models = kelvo_core::models;
        // Appends an entry and returns its id. The entry stays last, so the caller can adjust it
        // through back() straight afterwards.
        auto add = [&](std::string name, std::optional<std::string> url, std::string category = "Login") {
            auto e = models::VaultEntry::new_(std::move(name), "user", "pw", std::move(url), std::nullopt,
                                              std::move(category));
            vault_.vault.entries.push_back(e);
            return e.id;
        };
        ids_.push_back(add("Shop", "https://login.example.co.uk/a"));
        ids_.push_back(add("Other", "https://example.com"));
        ids_.push_back(add("No url", std::nullopt));
        // The ids of this entry, the next and the deleted one are not recorded, as none may appear
        // in a listing. The lowercase "login" shows that the category is compared
        // case-sensitively.
        add("Card", "https://example.co.uk", "Card");
        add("lower", "https://example.co.uk", "login");
        const auto deleted = add("Deleted", "https://example.co.uk");
        vault_.vault.entries.back().deleted_at = kelvo_core::time::now();
        (void)deleted;
        ids_.push_back(add("Second vault", "http://example.co.uk:8080"));
        vault_.vault.entries.back().vault_id = "work";
        // Blanks and hyphens, as sites often print a secret, must be ignored when the code is
        // computed.
        vault_.vault.entries.back().totp_secret = "JBSW Y3DP-EHPK 3PXP";
        ids_.push_back(add("Bad code", "https://www.example.co.uk"));
        vault_.vault.entries.back().totp_secret = "not base32!";
        // Comes last, once the vault is complete, so that the session receives the finished
        // entries.
        unlock_session();
    }
    // Keeps the order of the reply, so comparisons check order as well as membership. at() throws
    // if an item has no id.
    std::vector<std::string> ids_in(const std::string& body) {
        std::vector<std::string> out;
        for (const auto& item : nlohmann::json::parse(body)) out.push_back(item.at("id"));
        return out;
    }
    std::vector<std::string> ids_;
};

TEST_F(EntriesRoute, LockedVault) {
    clock_.advance(1h);
    auto r = get("/entries?origin=https://example.com");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, R"({"error":"vault is locked"})");
    // A query that cannot be read is refused first, whatever the vault's state.
    r = get("/entries?origin=a&origin=b");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "Failed to deserialize query string: duplicate field `origin`");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get("/entries")->status, 403);
    // Without a valid token the answer is 401 even though the vault is locked: the caller is
    // checked before the vault's state is revealed.
    EXPECT_EQ(get("/entries", "")->status, 401);
}

TEST_F(EntriesRoute, ItemsOfTheOriginsRegistrableDomainWithTheirCodes) {
    fill_vault();
    // A code depends on the real time and may change while the request runs. The time is taken on
    // both sides, and the code for either moment is accepted below.
    const auto before = kelvo_core::time::now();
    auto r = get("/entries?origin=https%3A%2F%2Fshop.example.co.uk");
    const auto after = kelvo_core::time::now();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Indexes 0, 3 and 4 are "Shop", "Second vault" and "Bad code". "Other" has a different domain
    // and "No url" has none, so a given origin leaves both out. The vault an entry belongs to
    // makes no difference.
    EXPECT_EQ(ids_in(r->body), (std::vector<std::string>{ids_[0], ids_[3], ids_[4]}));

    const auto items = nlohmann::json::parse(r->body);
    // Keys in byte order, absent values as null.
    EXPECT_EQ(r->body.substr(0, r->body.find(',', r->body.find("\"name\""))),
              R"([{"id":")" + ids_[0] + R"(","name":"Shop")");
    EXPECT_EQ(items[0], (nlohmann::json{{"id", ids_[0]},
                                        {"name", "Shop"},
                                        {"password", "pw"},
                                        {"totp_code", nullptr},
                                        {"url", "https://login.example.co.uk/a"},
                                        {"username", "user"}}));
    std::vector<std::string> codes;
    for (const auto t : {before.secs, after.secs}) {
        // Uses the secret without its separators, so a match also proves that the route removed
        // them.
        codes.push_back(
            kelvo_core::totp::generate_totp_code("JBSWY3DPEHPK3PXP", static_cast<std::uint64_t>(t))->code);
    }
    EXPECT_TRUE(items[1].at("totp_code") == codes[0] || items[1].at("totp_code") == codes[1]) << items[1];
    EXPECT_EQ(items[2].at("totp_code"), nullptr) << "a secret that is not Base32 gives no code";
    EXPECT_EQ(inspect(*session_)->last_activity, clock_.now());
}

TEST_F(EntriesRoute, WithoutOriginEveryActiveLoginInDocumentOrder) {
    fill_vault();
    auto r = get("/entries");
    ASSERT_EQ(r->status, 200);
    // Without an origin the entry lacking an address is listed too, as ids_ includes it.
    EXPECT_EQ(ids_in(r->body), ids_);
    // Origins that are no usable origin select nothing.
    for (const std::string origin :
         {"", "https%3A%2F%2Fshop.example.co.uk%2Flogin", "http%3A%2F%2Fexample.co.uk",
          "chrome-extension%3A%2F%2Fabc", "https%3A%2F%2Fco.uk"}) {
        // These are a path after the host, plain http to a remote host, a foreign scheme and a
        // bare public suffix, besides the empty value. The reply is an empty list with status 200,
        // not an error and not the full listing.
        r = get("/entries?origin=" + origin);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "[]") << origin;
    }
}

TEST_F(EntriesRoute, MetadataListingAndItsRefusals) {
    fill_vault();
    auto r = get("/entries?metadata=1&origin=https://example.com");
    ASSERT_EQ(r->status, 200);
    // The listing has the category and user name but neither password nor code.
    EXPECT_EQ(r->body, R"([{"category":"Login","id":")" + ids_[1] +
                           R"(","name":"Other","url":"https://example.com","username":"user"}])");
    for (const std::string value : {"0", "true", "01", ""}) {
        // Moves the clock before each request, since otherwise the activity time would already
        // equal now and the check below would prove nothing.
        clock_.advance(1min);
        r = get("/entries?metadata=" + value);
        EXPECT_EQ(r->status, 400) << value;
        EXPECT_EQ(r->body, R"({"error":"metadata must be exactly 1"})");
        EXPECT_EQ(inspect(*session_)->last_activity, clock_.now()) << "the request still counts as activity";
    }
}

TEST_F(EntriesRoute, AgentsGetTheListingAndDoNotKeepTheVaultOpen) {
    fill_vault();
    const auto opened = clock_.now();
    // Creates a gap between unlocking and the requests, so that a refreshed activity time would
    // differ from opened at the end.
    clock_.advance(30min);
    // For an agent the metadata parameter changes nothing: "0", which the extension is refused,
    // still gives the same listing.
    for (const std::string query : {"", "?metadata=0", "?metadata=1"}) {
        auto r = get("/entries" + query, kAgentToken);
        ASSERT_EQ(r->status, 200) << query;
        // Searches the raw text for the key names, so even a null password or code field would be
        // noticed.
        EXPECT_EQ(r->body.find("password"), std::string::npos);
        EXPECT_EQ(r->body.find("totp"), std::string::npos);
        EXPECT_EQ(ids_in(r->body), ids_);
        EXPECT_EQ(nlohmann::json::parse(r->body)[0].at("category"), "Login");
    }
    EXPECT_EQ(inspect(*session_)->last_activity, opened);
}

TEST_F(EntriesRoute, LoopbackOrigins) {
    namespace models = kelvo_core::models;
    std::vector<std::string> ids;
    for (const std::string url : {"http://localhost:3000/app", "https://localhost", "http://127.0.0.1:5000",
                                  "https://192.168.1.10/x"}) {
        auto e = models::VaultEntry::new_("n", std::nullopt, std::nullopt, url, std::nullopt, "Login");
        // The id is copied before the entry is moved into the vault.
        ids.push_back(e.id);
        vault_.vault.entries.push_back(std::move(e));
    }
    unlock_session();
    // The localhost origin selects both localhost entries, whatever their scheme or port, and
    // leaves out 127.0.0.1.
    EXPECT_EQ(ids_in(get("/entries?origin=http://localhost:3000")->body),
              (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(ids_in(get("/entries?origin=http://127.0.0.1")->body), (std::vector<std::string>{ids[2]}));
    EXPECT_EQ(get("/entries?origin=http://192.168.1.10")->body, "[]");
    // The same address was refused over http just above: a private network address is not
    // loopback, so it needs https.
    EXPECT_EQ(ids_in(get("/entries?origin=https://192.168.1.10")->body), (std::vector<std::string>{ids[3]}));
}

}  // namespace
