// Devices and device pairing through the session commands, against the real development service on
// loopback: two desktop sessions of one account pair end to end, a revoked device's token stops
// working, the take-over's refusals store nothing, and the signed-in commands hold the session lock
// for their request while the take-over does not.

#include "kelvo_desktop/session/devices.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/srp_auth.hpp"
#include "kelvo_desktop/commands/devices_cmds.hpp"
#include "kelvo_desktop/commands/session_cmds.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace api = kelvo_core::api;
namespace kd = kelvo_desktop;
using kelvo_cloud::testing::CloudProcess;
using secrets::SecretKind;
using secrets::testing::MemorySecretStore;

using Command = kd::CommandResult (*)(const kd::CommandContext&, const json&);

// Holds the credentials of one registered account. The verifier in new_account and the proof in
// sign_in_client are both computed from all three fields, so an Account must keep the values it
// was registered with for a later sign-in to work.
struct Account {
    std::string email;
    std::string password = "Tr0ub4dor&3 horse";
    std::string secret_key = std::string(kSecretKey);
};

// One desktop process: its session, its device secrets and its windows.
struct Desktop {
    // The commands get secrets.device, while the assertions look into secrets.store. A test that
    // replaces one of them has to keep both on the same memory, or stored() would look at a store
    // the commands never write to.
    MemorySecrets secrets;
    state::SharedSession session = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();

    // Builds the context from the current members at each call, so a session or device secrets
    // object that a test swaps in takes effect with the next command.
    kd::CommandContext ctx() const { return {session, events, secrets.device}; }
    // The guard holds the session lock for as long as it lives. Written as `guard()->x` it is
    // released at the end of the statement; kept in a variable it must go out of scope before the
    // same thread runs a command that needs the lock, which is why the tests put such variables in
    // blocks of their own. It can also be taken on a poisoned session.
    state::SessionGuard guard() const { return inspect(*session); }
    // Reads the memory store directly instead of going through secrets.device, so it shows what
    // was really written even when the commands use a wrapped store. Despite the member of the
    // same name, `secrets::` finds the namespace, because name lookup before `::` ignores data
    // members.
    std::optional<std::string> stored(SecretKind kind, std::string_view email) const {
        return secrets.store->get(secrets::entry_key(kind, email));
    }
};

// Names one pairing for the new device. Asking for the status and taking over need both fields;
// approving, done by the signed-in device, needs the id alone.
struct Pairing {
    std::string id;
    std::string secret;
};

// A store whose writes of refresh tokens fail, everything else as in memory.
class RefreshWritesFail final : public secrets::SecretStore {
   public:
    // Shares the inner store with the test instead of owning it alone, so the test can still look
    // at the entries that got through this wrapper.
    explicit RefreshWritesFail(std::shared_ptr<MemorySecretStore> inner) : inner_(std::move(inner)) {}

    // Decides by the entry name: an error from the inner store and an entry of another kind go
    // back as they are, and only names that begin with "refresh:" are wrapped. This depends on how
    // entry names are built; under another prefix no write would fail, and the test that expects
    // the refresh token to be absent would notice.
    std::expected<std::unique_ptr<secrets::SecretEntry>, std::string> open(std::string_view service,
                                                                           std::string_view name) override {
        auto entry = inner_->open(service, name);
        if (!entry) return entry;
        if (!name.starts_with("refresh:")) return entry;
        return std::make_unique<Failing>(std::move(*entry));
    }

   private:
    // Owns the real entry and changes writing alone. Reading and removing still reach the inner
    // store, so an entry behind this wrapper looks merely absent, not broken.
    class Failing final : public secrets::SecretEntry {
       public:
        explicit Failing(std::unique_ptr<secrets::SecretEntry> inner) : inner_(std::move(inner)) {}
        std::expected<std::optional<secrets::SecretString>, std::string> read() override {
            return inner_->read();
        }
        std::expected<void, std::string> write(std::string_view) override {
            return std::unexpected(std::string("write refused"));
        }
        std::expected<secrets::DeleteOutcome, std::string> remove() override { return inner_->remove(); }

       private:
        std::unique_ptr<secrets::SecretEntry> inner_;
    };
    std::shared_ptr<MemorySecretStore> inner_;
};

// Shares one service process among all tests of the suite, so accounts and request counts outlive
// a single test. Each test therefore registers its own account and compares counts before and
// after a step instead of expecting absolute numbers.
class Devices : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // A connection the service drops on purpose must fail that request, not the test program.
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        // If the start fails, the assertion below leaves this function with process_ still null,
        // and the check in SetUp then stops a test before url() could dereference it.
        auto proc = CloudProcess::start({"--db", ":memory:", "--test-hooks"}, &error);
        ASSERT_TRUE(proc.has_value()) << error;
        process_ = std::make_unique<CloudProcess>(std::move(*proc));
    }
    static void TearDownTestSuite() {
        // A clean exit also means no leak or sanitizer report in the service.
        if (process_) {
            // stop() is compared with an optional holding 0, so an empty result fails here just as
            // a non-zero exit code does.
            EXPECT_EQ(process_->stop(), std::optional<int>(0));
        }
        process_.reset();
    }
    void SetUp() override {
        // The null test comes first, so alive() is not called when the service failed to start. A
        // service that died during an earlier test is reported here, not as a confusing network
        // error later on.
        ASSERT_TRUE(process_ && process_->alive());
        // Faults live in the shared service. Clearing them before each test keeps one that was
        // armed but never met by a request from changing the replies of the next test.
        ASSERT_EQ(hook(api::HttpMethod::Delete, "/api/test/faults").status, 200);
    }

    static std::string url() { return process_->base_url(); }

    // Sends one request to a test route of the service with a client of its own and a five-second
    // limit. A transport failure is recorded as a test failure and a default reply is returned, so
    // callers can go on reading the result. The streamed reply.error() is evaluated only when the
    // check fails, so it is not called on a good reply.
    static api::HttpReply hook(api::HttpMethod method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        api::HttpClient http(5s);
        auto reply = http.send(method, url() + path, nullptr, body);
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? std::move(*reply) : api::HttpReply{};
    }
    // Takes a fault as JSON: the path it applies to and what to do there, such as answering with a
    // status, dropping the connection, delaying, or removing or setting keys of the reply. Arm it
    // right before the request it is meant for. A failed assertion here leaves only this helper,
    // not the calling test.
    static void arm(const json& fault) {
        auto reply = hook(api::HttpMethod::Post, "/api/test/faults", fault.dump());
        ASSERT_EQ(reply.status, 200) << reply.body.view();
    }
    // Asks the service how many requests it has counted for one method and path. Parsing is told
    // not to throw; text that is not JSON gives a discarded value, which is no object and so
    // counts as 0.
    static std::uint64_t requests(std::string_view method, std::string_view path) {
        auto reply = hook(api::HttpMethod::Get,
                          "/api/test/requests?method=" + std::string(method) + "&path=" + std::string(path));
        auto body = json::parse(reply.body.view(), nullptr, false);
        return body.is_object() ? body.value("count", std::uint64_t{0}) : 0;
    }
    // Requests that reached any device or pairing route.
    static std::uint64_t device_requests() {
        // Tests compare this sum before and after a step to show that nothing was sent. A device
        // route missing from the sum would let a request to it go unnoticed, so a new route has to
        // be added here too.
        return requests("GET", "/api/devices") + requests("POST", "/api/devices/revoke") +
               requests("POST", "/api/devices/pair/create") + requests("POST", "/api/devices/pair/approve") +
               requests("POST", "/api/devices/pair/status");
    }

    // A new account with a version-1 verifier: signing in to it runs no Argon2id, which is not
    // what these tests are about.
    static Account new_account() {
        static std::atomic<int> n{0};
        Account a;
        a.email = "devices-" + std::to_string(n++) + "-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) +
                  "@Example.com";
        std::array<std::uint8_t, 16> salt{};
        kelvo_core::crypto::random_bytes(salt);
        // The version passed here and r.srp_version below must agree. The service returns the
        // version at sign-in and sign_in_client computes its proof by it, so a mismatch would make
        // the proof wrong.
        auto verifier =
            kelvo_core::srp_auth::compute_verifier_versioned(a.email, a.password, a.secret_key, salt, 1);
        EXPECT_TRUE(verifier.has_value()) << verifier.error();
        api::RegisterRequest r;
        r.email = a.email;
        r.account_id = kelvo_core::ids::new_uuid_v4();
        r.muk_salt = "AAAAAAAAAAAAAAAAAAAAAA==";
        r.kdf_params = {65536, 3, 4};
        r.srp_salt = kelvo_core::crypto::base64_encode(salt);
        // A failed computation was already recorded by the check above; sending an empty verifier
        // then avoids reading a value that is not there.
        r.srp_verifier = verifier ? *verifier : std::string();
        r.srp_version = 1;
        r.wrapped_account_key = std::string(64, 'A');
        r.wrap_nonce = "AAAAAAAAAAAAAAAA";
        // Registration uses a device id that the tests do not sign in with. An account may
        // therefore list more devices than a test created, so the listing tests look devices up by
        // id instead of comparing the length of the list.
        r.device_id = "device-registering";
        r.device_name = "Registering device";
        auto client = api::ApiClient::new_(url());
        auto registered = client.register_(r);
        EXPECT_TRUE(registered.has_value()) << registered.error();
        return a;
    }

    // An SRP sign-in of the account as the named device; the client keeps the tokens.
    static api::ApiClient sign_in_client(const Account& a, const std::string& device_id,
                                         const std::string& device_name) {
        namespace srp = kelvo_core::srp_auth;
        auto client = api::ApiClient::new_(url());
        // The exchange has two halves: the first is sent to the service in login_start, the second
        // stays here and goes into the proof. Both must come from the same call, or the proof does
        // not fit the started login.
        auto exchange = srp::client_login_start(a.email, a.password, a.secret_key);
        EXPECT_TRUE(exchange.has_value());
        // Each failed step returns the client as it is, without tokens. The checks are EXPECT ones
        // because a fatal assertion cannot be used in a function that returns a value;
        // signed_in_desktop checks the token once more.
        if (!exchange) return client;
        auto start = client.login_start({a.email, exchange->first, device_id, device_name, std::nullopt});
        EXPECT_TRUE(start.has_value()) << start.error();
        if (!start) return client;
        // Computes the proof from the values the service has just sent (its public value, the salt
        // and the verifier version) together with the kept half of the exchange. That is why it
        // cannot be prepared before login_start has answered.
        auto proof =
            srp::client_prepare_finish_versioned(a.email, a.password, a.secret_key, exchange->second.view(),
                                                 start->server_public_b, start->srp_salt, start->srp_version);
        EXPECT_TRUE(proof.has_value());
        if (!proof) return client;
        auto finish = client.login_finish(
            {start->session_id, kelvo_core::crypto::base64_encode(proof->client_proof_m1), {}});
        EXPECT_TRUE(finish.has_value()) << finish.error();
        return client;
    }

    // A desktop whose session is signed in as the named device (what a sign-in leaves behind).
    static std::unique_ptr<Desktop> signed_in_desktop(const Account& a, const std::string& device_id,
                                                      const std::string& device_name) {
        auto desktop = std::make_unique<Desktop>();
        auto client = sign_in_client(a, device_id, device_name);
        EXPECT_TRUE(client.token().has_value());
        // Only the e-mail, the server address and the access token reach the session. The client,
        // and the refresh token with it, ends with this function, and nothing here writes to the
        // desktop's secret store.
        if (client.token())
            desktop->guard()->remember_cloud_session(a.email, url(), std::string(client.token()->view()));
        return desktop;
    }

    // A pairing that the signed-in client offered and approved, not yet taken over.
    static Pairing approved_pairing(api::ApiClient& signed_in, std::string_view device_name = "Phone") {
        // Opens the offer and approves it with the same client. If the offer fails, the result is
        // an empty pairing; if only the approval fails, that is recorded and the pairing is
        // returned all the same, so later checks in the test may fail as well.
        auto offer = signed_in.create_pairing(device_name);
        EXPECT_TRUE(offer.has_value()) << offer.error();
        if (!offer) return {};
        auto approved = signed_in.approve_pairing(offer->pairing_id);
        EXPECT_TRUE(approved.has_value()) << approved.error();
        return {offer->pairing_id, std::string(offer->pairing_secret.view())};
    }

    // Passes the e-mail exactly as registered. The take-over files its secrets under this address
    // and the tests look them up by account.email, so the two must stay the same.
    static json accept_args(const Account& a, const Pairing& p) {
        return {{"email", a.email}, {"pairingId", p.id}, {"pairingSecret", p.secret}, {"serverUrl", url()}};
    }

    // Null before the suite starts and after it ends. The static helpers reach the service through
    // it, so they may run only between those two points.
    inline static std::unique_ptr<CloudProcess> process_;
};

// Turns a result into text that can be compared with an expected error. A success becomes text
// such as "(success: null)", which matches no expected message and shows the returned value in the
// failure output, where reading error() directly would not be allowed.
std::string error_of(const kd::CommandResult& r) {
    return r ? std::string("(success: ") + r->dump() + ")" : r.error();
}

// ---- Devices of a signed-in session ---------------------------------------------------------------

TEST_F(Devices, ListedDevicesCanBeRevokedAndTheRevokedSessionIsCutOff) {
    const Account account = new_account();
    auto laptop = signed_in_desktop(account, "device-a", "Laptop");
    auto desktop = signed_in_desktop(account, "device-b", "Desktop");

    auto listed = kd::list_devices_cmd(laptop->ctx(), json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_TRUE(listed->is_array());
    std::map<std::string, json> by_id;
    for (const json& d : *listed) {
        ASSERT_TRUE(d.is_object());
        // Collects the keys to compare them as a whole, so a field that is missing and a field
        // that was added both fail the test.
        std::set<std::string> keys;
        for (const auto& [k, v] : d.items()) keys.insert(k);
        EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "trusted_at", "revoked_at"}));
        by_id[d.at("id").get<std::string>()] = d;
    }
    // Asserted before the lookups below because operator[] on the map would insert an empty entry
    // for an unknown id and so blur the failure.
    ASSERT_TRUE(by_id.contains("device-a") && by_id.contains("device-b")) << listed->dump();
    EXPECT_EQ(by_id["device-a"]["name"], "Laptop");
    EXPECT_EQ(by_id["device-b"]["name"], "Desktop");
    EXPECT_TRUE(by_id["device-b"]["trusted_at"].is_string());
    EXPECT_TRUE(by_id["device-b"]["revoked_at"].is_null());

    auto revoked = kd::revoke_device_cmd(laptop->ctx(), {{"deviceId", "device-b"}});
    ASSERT_TRUE(revoked.has_value()) << revoked.error();
    EXPECT_TRUE(revoked->is_null());

    listed = kd::list_devices_cmd(laptop->ctx(), json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    for (const json& d : *listed) {
        if (d["id"] == "device-b") {
            EXPECT_TRUE(d["revoked_at"].is_string()) << d.dump();
        } else if (d["id"] == "device-a") {
            EXPECT_TRUE(d["revoked_at"].is_null()) << d.dump();
        }
    }

    // The revoked session's token is refused; no refresh is tried and the session keeps its token.
    const std::optional<std::string> token_before = desktop->guard()->access_token;
    // Taken before both refused commands and compared after the second, so a refresh started by
    // either of the two 401 answers would show up as a difference.
    const std::uint64_t refreshes = requests("POST", "/api/auth/refresh");
    EXPECT_EQ(error_of(kd::list_devices_cmd(desktop->ctx(), json::object())),
              "List devices failed (401 Unauthorized)");
    EXPECT_EQ(error_of(kd::create_pairing_cmd(desktop->ctx(), {{"deviceName", "Phone"}})),
              "Pairing create failed (401 Unauthorized)");
    EXPECT_EQ(requests("POST", "/api/auth/refresh"), refreshes);
    EXPECT_EQ(desktop->guard()->access_token, token_before);
    EXPECT_TRUE(desktop->guard()->has_cloud_session());

    // A device the account does not have: the service's refusal, unchanged.
    EXPECT_EQ(error_of(kd::revoke_device_cmd(laptop->ctx(), {{"deviceId", "device-z"}})),
              "Revoke device failed (404 Not Found)");
}

// Pins the order of the two preconditions and shows that a refusal leaves both the service and the
// session untouched.
TEST_F(Devices, SignedInCommandsNeedATokenThenAServerAndSendNothingWithout) {
    // The arguments are complete for each command, so an error can only come from the state of the
    // session and not from decoding the arguments.
    const std::vector<std::pair<Command, json>> commands = {
        {&kd::list_devices_cmd, json::object()},
        {&kd::revoke_device_cmd, {{"deviceId", "device-a"}}},
        {&kd::create_pairing_cmd, {{"deviceName", "Phone"}}},
        {&kd::approve_pairing_cmd, {{"pairingId", "p-1"}}},
    };
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> server;
        std::string_view expected;
    };
    // The first case proves the order: with both values missing the answer is about the token, so
    // the token is checked before the server. The error about the cloud session appears only once
    // a token is there.
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, "Not authenticated"},
        {"server only", std::nullopt, url(), "Not authenticated"},
        {"token only", "some-token", std::nullopt, "No cloud session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        {
            // The inner block ends the guard before the commands run on this same thread and take
            // the lock themselves.
            auto g = d.guard();
            g->access_token = c.token;
            g->server_url = c.server;
            // Set in all three cases, so a known e-mail is shown not to make up for a missing
            // token or server.
            g->email = "ana@example.com";
        }
        const std::uint64_t before = device_requests();
        for (const auto& [command, args] : commands) {
            EXPECT_EQ(error_of(command(d.ctx(), args)), c.expected);
        }
        EXPECT_EQ(device_requests(), before);
        auto g = d.guard();
        EXPECT_EQ(g->access_token, c.token);
        EXPECT_EQ(g->server_url, c.server);
        // A refused command must not look like a change of sign-in, so the counter stays at its
        // initial value.
        EXPECT_EQ(g->auth_generation, 0u);
    }

    // The e-mail is not needed: token and server alone reach the service.
    const Account account = new_account();
    auto signed_in = signed_in_desktop(account, "device-a", "Laptop");
    signed_in->guard()->email.reset();
    auto listed = kd::list_devices_cmd(signed_in->ctx(), json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_FALSE(listed->empty());
}

TEST_F(Devices, FailuresOfTheRequestArePassedOnUnchanged) {
    const Account account = new_account();
    auto laptop = signed_in_desktop(account, "device-a", "Laptop");
    struct Case {
        Command command;
        json args;
        std::string path;
        std::string expected;
    };
    // Each case ties a command to its route and to its own message prefix. A command that called
    // another route would miss the armed 503 and give a different text.
    const std::vector<Case> cases = {
        {&kd::list_devices_cmd, json::object(), "/api/devices",
         "List devices failed (503 Service Unavailable)"},
        {&kd::revoke_device_cmd,
         {{"deviceId", "device-a"}},
         "/api/devices/revoke",
         "Revoke device failed (503 Service Unavailable)"},
        {&kd::create_pairing_cmd,
         {{"deviceName", "Phone"}},
         "/api/devices/pair/create",
         "Pairing create failed (503 Service Unavailable)"},
        {&kd::approve_pairing_cmd,
         {{"pairingId", "p"}},
         "/api/devices/pair/approve",
         "Pairing approve failed (503 Service Unavailable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The revoke case names the laptop's own device. The injected 503 has to come in place of
        // the revocation, because the same token is needed further down for a pairing request that
        // the service accepts.
        arm({{"path", c.path}, {"status", 503}});
        EXPECT_EQ(error_of(c.command(laptop->ctx(), c.args)), c.expected);
    }

    // A connection dropped before any reply byte.
    arm({{"path", "/api/devices"}, {"drop", true}});
    auto dropped = kd::list_devices_cmd(laptop->ctx(), json::object());
    ASSERT_FALSE(dropped.has_value());
    // Only the beginning of the message is compared, so the detail that follows it may differ.
    EXPECT_TRUE(dropped.error().starts_with("Network error")) << dropped.error();

    // An offer whose reply lost its secret is refused, never handed to the front end.
    arm({{"path", "/api/devices/pair/create"}, {"remove_keys", {"pairing_secret"}}});
    EXPECT_EQ(error_of(kd::create_pairing_cmd(laptop->ctx(), {{"deviceName", "Phone"}})),
              api::kPairingSecretMissing);

    // None of it changed the session.
    EXPECT_TRUE(laptop->guard()->has_cloud_session());
    EXPECT_EQ(laptop->guard()->auth_generation, 0u);
}

// ---- Pairing ----------------------------------------------------------------------------------------

TEST_F(Devices, PairingEndToEndBetweenTwoSessions) {
    const Account account = new_account();
    auto laptop = signed_in_desktop(account, "device-a", "Laptop");
    // Starts with no token, no e-mail and an empty store, so whatever it holds at the end came
    // from the take-over.
    Desktop phone;

    // The signed-in device opens the offer.
    auto offer = kd::create_pairing_cmd(laptop->ctx(), {{"deviceName", "Phone"}});
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(offer->is_object());
    // Together with the four lookups below, the size pins the offer to exactly these fields.
    EXPECT_EQ(offer->size(), 4u) << offer->dump();
    ASSERT_TRUE(offer->at("pairing_id").is_string());
    ASSERT_TRUE(offer->at("qr_payload").is_string());
    ASSERT_TRUE(offer->at("expires_at").is_number_integer());
    ASSERT_TRUE(offer->at("pairing_secret").is_string());
    // The payload the user carries names the pairing and its secret.
    const json payload = json::parse(offer->at("qr_payload").get<std::string>());
    // The payload is JSON text inside a JSON string and so had to be parsed a second time. The
    // pairing used from here on is built from it and not from the offer's own fields, which shows
    // that the payload alone is enough for the new device.
    const Pairing pairing{payload.at("pairing_id").get<std::string>(),
                          payload.at("pairing_secret").get<std::string>()};
    EXPECT_EQ(pairing.id, offer->at("pairing_id").get<std::string>());
    EXPECT_EQ(pairing.secret, offer->at("pairing_secret").get<std::string>());
    const json status_args = {
        {"pairingId", pairing.id}, {"pairingSecret", pairing.secret}, {"serverUrl", url()}};

    // The new device, signed out, sees it pending and cannot take it over yet.
    auto pending = kd::pairing_status_cmd(phone.ctx(), status_args);
    ASSERT_TRUE(pending.has_value()) << pending.error();
    // Compares the whole object: while the pairing is pending, the token fields and the device id
    // are present as null, not left out.
    EXPECT_EQ(*pending,
              json::parse(R"({"status":"pending","token":null,"refresh_token":null,"device_id":null})"));
    EXPECT_EQ(error_of(kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing))),
              "Pairing not approved yet (pending)");
    EXPECT_EQ(phone.secrets.store->size(), 0u);
    EXPECT_FALSE(phone.guard()->has_cloud_session());

    auto approved = kd::approve_pairing_cmd(laptop->ctx(), {{"pairingId", pairing.id}});
    ASSERT_TRUE(approved.has_value()) << approved.error();
    EXPECT_TRUE(approved->is_null());

    // A wrong or empty secret gets nothing, and takes nothing over.
    for (const std::string& wrong : {pairing.secret.substr(1) + "A", std::string()}) {
        SCOPED_TRACE(wrong.empty() ? "empty secret" : "wrong secret");
        const Pairing guessed{pairing.id, wrong};
        EXPECT_EQ(
            error_of(kd::pairing_status_cmd(
                phone.ctx(), {{"pairingId", pairing.id}, {"pairingSecret", wrong}, {"serverUrl", url()}})),
            "Pairing status failed (404 Not Found)");
        // The take-over asks for the status first and passes that refusal on under the status
        // question's name. These failed attempts do not use the pairing up: the take-over with the
        // right secret still succeeds below.
        EXPECT_EQ(error_of(kd::accept_pairing_cmd(phone.ctx(), accept_args(account, guessed))),
                  "Pairing status failed (404 Not Found)");
    }
    EXPECT_EQ(phone.secrets.store->size(), 0u);
    EXPECT_FALSE(phone.guard()->has_cloud_session());

    // The take-over stores the tokens and the device id and signs the session in, still locked.
    auto accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing));
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_TRUE(accepted->is_null());
    // Being signed in and being unlocked are separate states: the take-over sets the first and
    // leaves the second alone.
    EXPECT_EQ(kd::has_cloud_session_cmd(phone.ctx(), json::object()), kd::CommandResult(true));
    EXPECT_EQ(kd::is_unlocked_cmd(phone.ctx(), json::object()), kd::CommandResult(false));
    EXPECT_TRUE(phone.events->events().empty());
    {
        auto g = phone.guard();
        EXPECT_EQ(g->email, account.email);
        EXPECT_EQ(g->server_url, url());
        // Both sides are optional values and two empty ones would match. The cloud session check
        // above and the count of three entries below rule that out.
        EXPECT_EQ(g->access_token, phone.stored(SecretKind::session_token, account.email));
        EXPECT_FALSE(g->secret_key.has_value());
        EXPECT_FALSE(g->last_cloud_auth.has_value());
    }
    const std::optional<std::string> device_id = phone.stored(SecretKind::device_id, account.email);
    const std::optional<std::string> refresh = phone.stored(SecretKind::refresh_token, account.email);
    ASSERT_TRUE(device_id.has_value());
    ASSERT_TRUE(refresh.has_value());
    // The three are the access token, the refresh token and the device id; any further entry would
    // be something the take-over should not leave behind.
    EXPECT_EQ(phone.secrets.store->size(), 3u);

    // The new session works as the new device, known to the account under the offered name.
    auto listed = kd::list_devices_cmd(phone.ctx(), json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    bool found = false;
    for (const json& d : *listed) {
        // Links the id in the phone's store to a device the service knows, so an id made up
        // locally would not pass.
        if (d["id"] == *device_id) {
            found = true;
            EXPECT_EQ(d["name"], "Phone");
            EXPECT_TRUE(d["revoked_at"].is_null());
        }
    }
    EXPECT_TRUE(found) << listed->dump();
    // A new client that is given nothing but the stored refresh token. Its success shows that the
    // stored text is a token the service accepts, which comparing strings could not show.
    auto refreshing = api::ApiClient::new_(url());
    refreshing.set_refresh_token(*refresh);
    EXPECT_TRUE(refreshing.refresh_access_token().has_value());

    // Handed over once: afterwards the pairing is done and carries nothing.
    auto done = kd::pairing_status_cmd(Desktop().ctx(), status_args);
    // The question came from a new Desktop, whose session holds nothing from earlier, so this
    // answer can only be the service's.
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done,
              json::parse(R"({"status":"completed","token":null,"refresh_token":null,"device_id":null})"));
    EXPECT_EQ(error_of(kd::accept_pairing_cmd(Desktop().ctx(), accept_args(account, pairing))),
              "Pairing not approved yet (completed)");
}

TEST_F(Devices, PairingStatusNeverCarriesTokens) {
    const Account account = new_account();
    auto laptop = sign_in_client(account, "device-a", "Laptop");
    const Pairing pairing = approved_pairing(laptop);

    // No session is used: a poisoned one does not matter.
    Desktop d;
    // On a healthy session this command keeps the received tokens in held_pairing, as the next
    // test shows. Here the session is poisoned, and the page must get its answer all the same.
    poison(*d.session);
    const std::uint64_t before = requests("POST", "/api/devices/pair/status");
    auto status = kd::pairing_status_cmd(
        d.ctx(), {{"pairingId", pairing.id}, {"pairingSecret", pairing.secret}, {"serverUrl", url()}});
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(requests("POST", "/api/devices/pair/status"), before + 1);
    EXPECT_EQ(status->at("status"), "approved");
    // The fields stay in the answer with null values, so the page sees the same four keys whatever
    // the state of the pairing. Checking for them first gives a clear failure where at() would
    // throw.
    ASSERT_TRUE(status->contains("token") && status->contains("refresh_token"));
    EXPECT_TRUE(status->at("token").is_null());
    EXPECT_TRUE(status->at("refresh_token").is_null());
    EXPECT_TRUE(status->at("device_id").is_string());
    EXPECT_EQ(status->size(), 4u);
    // Not even an entry was opened: asking for the status leaves the secret store alone, and only
    // the take-over writes there.
    EXPECT_EQ(d.secrets.store->counts().open, 0u);
}

TEST_F(Devices, TokensAStatusAnswerReceivedWaitForTheTakeOverOfThatPairing) {
    const Account account = new_account();
    auto laptop = sign_in_client(account, "device-a", "Laptop");
    auto status_args = [&](const Pairing& p) {
        return json{{"pairingId", p.id}, {"pairingSecret", p.secret}, {"serverUrl", url()}};
    };

    // The status question after approval is the one the service hands the tokens to: the page
    // sees none, and the take-over uses them without asking again.
    {
        const Pairing pairing = approved_pairing(laptop);
        Desktop phone;
        const std::uint64_t before = requests("POST", "/api/devices/pair/status");
        auto status = kd::pairing_status_cmd(phone.ctx(), status_args(pairing));
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(status->at("status"), "approved");
        EXPECT_TRUE(status->at("token").is_null());
        EXPECT_TRUE(status->at("refresh_token").is_null());
        auto accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing));
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        // One request for two commands: the status command asked and the take-over used the answer
        // kept in held_pairing. Had it asked again, the service would have said "completed"
        // without tokens and the take-over would have been refused.
        EXPECT_EQ(requests("POST", "/api/devices/pair/status"), before + 1);
        // The held answer is used up by the take-over, so the tokens do not stay in the session a
        // second time.
        EXPECT_FALSE(phone.guard()->held_pairing.has_value());
        EXPECT_TRUE(phone.guard()->has_cloud_session());
        EXPECT_EQ(phone.guard()->access_token, phone.stored(SecretKind::session_token, account.email));
        ASSERT_TRUE(phone.stored(SecretKind::device_id, account.email).has_value());
        const auto refresh = phone.stored(SecretKind::refresh_token, account.email);
        ASSERT_TRUE(refresh.has_value());
        auto refreshing = api::ApiClient::new_(url());
        refreshing.set_refresh_token(*refresh);
        EXPECT_TRUE(refreshing.refresh_access_token().has_value());
        auto listed = kd::list_devices_cmd(phone.ctx(), json::object());
        EXPECT_TRUE(listed.has_value()) << error_of(listed);
    }

    // Held for that pairing only, and never past a lock or a take-over attempt with another
    // secret: the pairing is then used up and nothing is stored.
    struct Case {
        const char* name;
        // Runs after the status command has put the tokens into held_pairing and before the
        // take-over with the right secret.
        std::function<void(Desktop&, const Pairing&)> between;
    };
    const std::vector<Case> cases = {
        {"lock",
         [](Desktop& d, const Pairing&) { ASSERT_TRUE(kd::lock_vault_cmd(d.ctx(), json::object())); }},
        {"another secret",
         [&](Desktop& d, const Pairing& p) {
             // The held answer belongs to one id and one secret. Here the id fits and the secret
             // does not, so the command must ask the service, which refuses the longer secret; the
             // held tokens are dropped along the way.
             EXPECT_EQ(
                 error_of(kd::accept_pairing_cmd(d.ctx(), accept_args(account, {p.id, p.secret + "A"}))),
                 "Pairing status failed (404 Not Found)");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pairing pairing = approved_pairing(laptop);
        Desktop phone;
        ASSERT_TRUE(kd::pairing_status_cmd(phone.ctx(), status_args(pairing)).has_value());
        ASSERT_TRUE(phone.guard()->held_pairing.has_value());
        c.between(phone, pairing);
        EXPECT_FALSE(phone.guard()->held_pairing.has_value());
        // The service had already handed the tokens over to the status command, so with the held
        // copy gone it can only answer "completed". The pairing cannot be taken over any more, and
        // the device needs a new one.
        EXPECT_EQ(error_of(kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing))),
                  "Pairing not approved yet (completed)");
        EXPECT_EQ(phone.secrets.store->size(), 0u);
        EXPECT_FALSE(phone.guard()->has_cloud_session());
    }
}

TEST_F(Devices, RefusedTakeOversStoreNothing) {
    const Account account = new_account();
    auto laptop = sign_in_client(account, "device-a", "Laptop");
    struct Case {
        const char* name;
        // The fault without its path, which the loop adds, since all cases change the reply of the
        // same route.
        json rewrite;
        std::string expected;
    };
    // The first two cases show that the status is compared exactly, with letter case and spaces,
    // and is quoted back unchanged. The third removes both the token and the device id and expects
    // the message about the token, so the token is checked first.
    const std::vector<Case> cases = {
        {"status in other case",
         {{"set_keys", {{"status", "Approved"}}}},
         "Pairing not approved yet (Approved)"},
        {"status with space",
         {{"set_keys", {{"status", "approved "}}}},
         "Pairing not approved yet (approved )"},
        {"no token, no device id", {{"remove_keys", {"token", "device_id"}}}, "Missing pairing token"},
        {"no device id", {{"remove_keys", {"device_id"}}}, "Missing device id"},
        {"status refused", {{"status", 500}}, "Pairing status failed (500 Internal Server Error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a pairing of its own because the service hands the tokens of a pairing
        // over only once.
        const Pairing pairing = approved_pairing(laptop);
        json fault = c.rewrite;
        fault["path"] = "/api/devices/pair/status";
        arm(fault);
        Desktop phone;
        EXPECT_EQ(error_of(kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing))), c.expected);
        // Counting writes says more than the empty store checked next: storing the tokens and then
        // removing them again would also leave the store empty.
        EXPECT_EQ(phone.secrets.store->counts().write, 0u);
        EXPECT_EQ(phone.secrets.store->size(), 0u);
        EXPECT_FALSE(phone.guard()->access_token.has_value());
        EXPECT_FALSE(phone.guard()->email.has_value());
    }
}

TEST_F(Devices, TakeOverWithoutARefreshTokenOrWithItsStoreFailing) {
    const Account account = new_account();
    auto laptop = sign_in_client(account, "device-a", "Laptop");

    // Approved without a refresh token: the access token and the device id only.
    {
        const Pairing pairing = approved_pairing(laptop);
        arm({{"path", "/api/devices/pair/status"}, {"remove_keys", {"refresh_token"}}});
        Desktop phone;
        auto accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing));
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        // Two entries where a complete take-over leaves three: a missing refresh token is
        // accepted, while RefusedTakeOversStoreNothing shows that a missing device id is not.
        EXPECT_EQ(phone.secrets.store->size(), 2u);
        EXPECT_FALSE(phone.stored(SecretKind::refresh_token, account.email).has_value());
        EXPECT_TRUE(phone.stored(SecretKind::device_id, account.email).has_value());
        EXPECT_EQ(phone.guard()->access_token, phone.stored(SecretKind::session_token, account.email));
    }
    // The refresh token's store refuses: the take-over goes on.
    {
        const Pairing pairing = approved_pairing(laptop);
        Desktop phone;
        auto memory = std::make_shared<MemorySecretStore>();
        // The same memory sits under both members: the commands write through the wrapper that
        // refuses refresh tokens, and stored() reads the memory behind it.
        phone.secrets.store = memory;
        phone.secrets.device = std::make_shared<secrets::DeviceSecrets>(
            std::make_shared<RefreshWritesFail>(memory), secrets::DeviceSecretsConfig{});
        auto accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing));
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        EXPECT_FALSE(phone.stored(SecretKind::refresh_token, account.email).has_value());
        EXPECT_TRUE(phone.stored(SecretKind::session_token, account.email).has_value());
        EXPECT_TRUE(phone.stored(SecretKind::device_id, account.email).has_value());
        EXPECT_TRUE(phone.guard()->has_cloud_session());
    }
    // The access token's store refuses: that failure ends it, the session stays signed out.
    {
        const Pairing pairing = approved_pairing(laptop);
        Desktop phone;
        // Here writes fail for any entry, not just for refresh tokens. The message given here
        // comes back below behind "keyring unavailable: ".
        phone.secrets.store->fail(MemorySecretStore::Op::write, "dbus error: gone");
        EXPECT_EQ(error_of(kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing))),
                  "keyring unavailable: dbus error: gone");
        // No device id is left behind either, so the failure leaves the phone as it was before the
        // attempt.
        EXPECT_EQ(phone.secrets.store->size(), 0u);
        EXPECT_FALSE(phone.guard()->has_cloud_session());
    }
}

TEST_F(Devices, TakeOverSignsAnotherAccountsSessionOutButKeepsItsOwn) {
    const Account account = new_account();
    auto laptop = sign_in_client(account, "device-a", "Laptop");
    TempDir dir;

    // Unlocked for another account: that vault and its Secret Key must not stay under this sign-in.
    {
        Desktop phone;
        const VaultOnDisk vault = make_vault_file(dir.path() / "other.kelvo");
        {
            auto g = phone.guard();
            install_unlocked(*g, vault);
            desktop_test::sign_in(*g, "someone-else@example.com");
        }
        auto accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, approved_pairing(laptop)));
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        auto g = phone.guard();
        // Replacing another account's session closes its vault, forgets its Secret Key and remote
        // revision and raises auth_generation from 0 to 1. The path of the vault file is kept, as
        // the last check of this block shows.
        EXPECT_FALSE(g->is_unlocked());
        EXPECT_FALSE(g->secret_key.has_value());
        EXPECT_FALSE(g->remote_revision.has_value());
        EXPECT_EQ(g->auth_generation, 1u);
        EXPECT_EQ(g->email, account.email);
        EXPECT_TRUE(g->has_cloud_session());
        EXPECT_EQ(g->vault_path, vault.path);
    }
    // The same account (spelled differently): its unlocked vault stays, the new token replaces the old.
    {
        Desktop phone;
        const VaultOnDisk vault = make_vault_file(dir.path() / "own.kelvo");
        std::string spelled = account.email;
        for (char& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        {
            auto g = phone.guard();
            install_unlocked(*g, vault);
            // The leading space is a second difference beside the letter case. The accounts must
            // count as the same in spite of both, or the take-over would lock the vault.
            desktop_test::sign_in(*g, " " + spelled);
        }
        auto accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, approved_pairing(laptop)));
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        auto g = phone.guard();
        EXPECT_TRUE(g->is_unlocked());
        EXPECT_TRUE(g->secret_key.has_value());
        // Still 0, in contrast to the block above: a new token for the same account is not a
        // change of account.
        EXPECT_EQ(g->auth_generation, 0u);
        // The session takes over the spelling given with the pairing and drops the one it had
        // before.
        EXPECT_EQ(g->email, account.email);
        EXPECT_EQ(g->server_url, url());
        EXPECT_NE(g->access_token, "access-token-1");
        EXPECT_EQ(g->access_token, phone.stored(SecretKind::session_token, account.email));
    }
}

// ---- Poisoned session, malformed invocations, locking ---------------------------------------------

TEST_F(Devices, PoisonedSessionFailsEveryCommandThatTakesIt) {
    const Account account = new_account();
    auto laptop = signed_in_desktop(account, "device-a", "Laptop");
    // The laptop is fully signed in, so the poisoned lock is the only reason left for a refusal.
    // The unchanged count then shows that the lock is taken before a request goes out.
    const std::uint64_t before = device_requests();
    poison(*laptop->session);
    const std::vector<std::pair<Command, json>> commands = {
        {&kd::list_devices_cmd, json::object()},
        {&kd::revoke_device_cmd, {{"deviceId", "device-a"}}},
        {&kd::create_pairing_cmd, {{"deviceName", "Phone"}}},
        {&kd::approve_pairing_cmd, {{"pairingId", "p-1"}}},
    };
    for (const auto& [command, args] : commands) {
        EXPECT_EQ(error_of(command(laptop->ctx(), args)), "Session lock poisoned");
    }
    EXPECT_EQ(device_requests(), before);

    // The take-over meets the lock only after storing: the session stays as it was.
    auto signed_in = sign_in_client(account, "device-b", "Desktop");
    const Pairing pairing = approved_pairing(signed_in);
    Desktop phone;
    poison(*phone.session);
    // The poisoned lock does not stop the earlier steps: the status is asked and the secrets are
    // written, and the error appears when the session is to be signed in. The store then holds an
    // access token that the session does not know of.
    EXPECT_EQ(error_of(kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing))),
              "Session lock poisoned");
    // Reading through guard() does not clear the poison, which the next line confirms.
    EXPECT_FALSE(phone.guard()->access_token.has_value());
    EXPECT_TRUE(phone.session->is_poisoned());
    EXPECT_TRUE(phone.stored(SecretKind::session_token, account.email).has_value());
}

TEST_F(Devices, MalformedInvocationsAreRejectedBeforeTheOperation) {
    Desktop d;
    poison(*d.session);  // an operation that ran would answer this instead
    // Builds the expected text; for deviceId and revoke_device_cmd it reads "invalid args
    // `deviceId` for command `revoke_device_cmd`: missing required key deviceId".
    const auto missing = [](std::string_view key, std::string_view command) {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: missing required key " + std::string(key);
    };
    // The last parameter describes the JSON value that was found: numbers and booleans with their
    // value, such as integer `5`, arrays as "sequence" and objects as "map".
    const auto not_text = [](std::string_view key, std::string_view command, std::string_view found) {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: invalid type: " + std::string(found) + ", expected a string";
    };
    // Complete, well-formed arguments. Most cases for these two commands change a single key, so
    // the key named in the error is the one that was changed.
    const json accept_full = {
        {"email", "a@b.c"}, {"pairingId", "p"}, {"pairingSecret", "s"}, {"serverUrl", url()}};
    const json status_full = {{"pairingId", "p"}, {"pairingSecret", "s"}, {"serverUrl", url()}};
    // Takes the arguments by value, like `with` below, so the complete sets stay intact for the
    // next case.
    const auto without = [](json args, const char* key) {
        args.erase(key);
        return args;
    };
    const auto with = [](json args, const char* key, json value) {
        args[key] = std::move(value);
        return args;
    };
    struct Case {
        Command command;
        json args;
        std::string expected;
    };
    // A null value counts as missing, not as a wrong type, and a key in another spelling such as
    // device_id is not recognised. Numbers and booleans are refused instead of being turned into
    // text.
    const std::vector<Case> cases = {
        {&kd::revoke_device_cmd, json::object(), missing("deviceId", "revoke_device_cmd")},
        {&kd::revoke_device_cmd, {{"deviceId", nullptr}}, missing("deviceId", "revoke_device_cmd")},
        {&kd::revoke_device_cmd, {{"deviceId", 5}}, not_text("deviceId", "revoke_device_cmd", "integer `5`")},
        {&kd::revoke_device_cmd, {{"device_id", "d"}}, missing("deviceId", "revoke_device_cmd")},
        {&kd::create_pairing_cmd,
         {{"deviceName", true}},
         not_text("deviceName", "create_pairing_cmd", "boolean `true`")},
        {&kd::approve_pairing_cmd,
         {{"pairingId", json::array()}},
         not_text("pairingId", "approve_pairing_cmd", "sequence")},
        {&kd::pairing_status_cmd, without(status_full, "serverUrl"),
         missing("serverUrl", "pairing_status_cmd")},
        {&kd::pairing_status_cmd, with(status_full, "pairingSecret", nullptr),
         missing("pairingSecret", "pairing_status_cmd")},
        // Decoded in order: the first bad key is the one named.
        {&kd::accept_pairing_cmd, json::object(), missing("email", "accept_pairing_cmd")},
        {&kd::accept_pairing_cmd, with(without(accept_full, "pairingId"), "serverUrl", 1),
         missing("pairingId", "accept_pairing_cmd")},
        {&kd::accept_pairing_cmd, with(accept_full, "pairingSecret", json::object()),
         not_text("pairingSecret", "accept_pairing_cmd", "map")},
    };
    const std::uint64_t before = device_requests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(error_of(c.command(d.ctx(), c.args)), c.expected);
    }
    EXPECT_EQ(device_requests(), before);

    // Extra keys are ignored; an empty secret is sent as empty text (and refused by the service).
    const std::uint64_t status_before = requests("POST", "/api/devices/pair/status");
    EXPECT_EQ(error_of(kd::pairing_status_cmd(d.ctx(), with(with(status_full, "pairingSecret", ""), "x", 1))),
              "Pairing status failed (404 Not Found)");
    // The count rises by one, so this call passed the decoding and the 404 is the service's own
    // answer. The poisoned session did not stop it, as the status command answers without a usable
    // session.
    EXPECT_EQ(requests("POST", "/api/devices/pair/status"), status_before + 1);
}

TEST_F(Devices, DeviceRequestsHoldTheSessionLockAndTheTakeOverDoesNot) {
    const Account account = new_account();
    auto laptop = signed_in_desktop(account, "device-a", "Laptop");

    // Whether the laptop's session lock could be taken while the service held the request back
    // (it counts a request before holding it).
    const auto lock_free_during = [&](std::string_view method, const std::string& path,
                                      const std::function<void()>& run) {
        // Read before the worker starts, so the first change in the count means that the worker's
        // request has arrived and is being held.
        const std::uint64_t before = requests(method, path);
        // The timing leaves a wide margin: the request is noticed within a few milliseconds, the
        // lock is tried about 100 ms later, and the reply does not come before 800 ms. The counter
        // is read over another path, so this delay does not hold up the polling.
        arm({{"path", path}, {"delay_ms", 800}});
        std::thread worker(run);
        // Ends the wait if the request never arrives, so the test fails instead of hanging. The
        // callers also check the command's own result for that reason.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (requests(method, path) == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(100ms);
        // The guard from a successful try_lock is a temporary and is released at the end of this
        // statement, so the worker can still take the lock when its reply comes in.
        const bool free = laptop->session->try_lock().has_value();
        // Must come before the return: the worker writes to variables of the caller by reference,
        // and those may be read only once it has finished.
        worker.join();
        return free;
    };

    kd::CommandResult listed;
    EXPECT_FALSE(lock_free_during("GET", "/api/devices",
                                  [&] { listed = kd::list_devices_cmd(laptop->ctx(), json::object()); }));
    EXPECT_TRUE(listed.has_value()) << error_of(listed);

    // The take-over runs on a session of its own here; the laptop's lock stands in for it.
    auto signed_in = sign_in_client(account, "device-b", "Desktop");
    const Pairing pairing = approved_pairing(signed_in);
    Desktop phone;
    // Shares the laptop's session, so the probe above tries the very lock this take-over uses,
    // while the phone keeps its own secret store. The pairing is for the same account.
    phone.session = laptop->session;
    kd::CommandResult accepted;
    // The lock is free while the status request is under way; the take-over needs it only for
    // short moments, such as signing the session in at the end.
    EXPECT_TRUE(lock_free_during("POST", "/api/devices/pair/status", [&] {
        accepted = kd::accept_pairing_cmd(phone.ctx(), accept_args(account, pairing));
    }));
    EXPECT_TRUE(accepted.has_value()) << error_of(accepted);
}

}  // namespace
