// Every session command through the dispatch, driven by one table of argument keys and types as
// the front end sends them: a required key that is missing, null or of the wrong JSON type, and an
// optional key of the wrong type, are refused with the exact "invalid args" text before anything
// runs (the session, the files, the secret store and the windows stay as they were, and the cloud
// service hears nothing); optional keys that are null or absent, and keys no command knows, are
// let through to the operation.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>

#include "kelvo_core/json.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace dispatch = kelvo_desktop::dispatch;
namespace fs = std::filesystem;

// ---- The argument tables --------------------------------------------------------------------

enum class Kind { text, optional_text, flag, optional_flag, vault };

struct Arg {
    std::string_view key;
    Kind kind;
};

struct Command {
    std::string_view name;
    std::vector<Arg> args;
};

void PrintTo(const Command& c, std::ostream* os) {
    *os << c.name;
}

constexpr Kind T = Kind::text;
constexpr Kind OT = Kind::optional_text;
constexpr Kind F = Kind::flag;
constexpr Kind OF = Kind::optional_flag;

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"accept_pairing_cmd", {{"email", T}, {"pairingId", T}, {"pairingSecret", T}, {"serverUrl", T}}},
        {"approve_pairing_cmd", {{"pairingId", T}}},
        {"change_master_password_cmd",
         {{"email", T}, {"currentPassword", T}, {"newPassword", T}, {"secretKey", OT}, {"serverUrl", T}}},
        {"create_pairing_cmd", {{"deviceName", T}}},
        {"export_backup_cmd", {{"path", T}}},
        {"export_local_encrypted_vault_cmd", {{"sourcePath", OT}, {"destinationPath", T}}},
        {"generate_secret_key_cmd", {}},
        {"get_unlocked_vault_cmd", {}},
        {"has_cloud_session_cmd", {}},
        {"has_stored_secret_key_cmd", {{"email", T}}},
        {"import_backup_cmd",
         {{"backupPath", T}, {"destinationPath", T}, {"email", T}, {"password", T}, {"secretKey", OT}}},
        {"initialize_vault_cmd", {{"path", T}, {"password", T}, {"secretKey", T}}},
        {"is_device_ready_cmd", {{"email", T}}},
        {"is_unlocked_cmd", {}},
        {"list_devices_cmd", {}},
        {"lock_vault_cmd", {}},
        {"login_and_sync_vault_cmd",
         {{"email", T}, {"password", T}, {"secretKey", OT}, {"serverUrl", T}, {"path", OT}}},
        {"login_user_cmd", {{"email", T}, {"password", T}, {"secretKey", OT}, {"serverUrl", T}}},
        {"logout_cmd", {}},
        {"pairing_status_cmd", {{"pairingId", T}, {"pairingSecret", T}, {"serverUrl", T}}},
        {"record_user_activity_cmd", {}},
        {"register_user_cmd",
         {{"email", T},
          {"password", T},
          {"secretKey", T},
          {"serverUrl", T},
          {"vaultPath", OT},
          {"saveRecoveryKit", F},
          {"includeMasterPasswordInRecovery", F}}},
        {"remove_account_from_device_cmd", {{"email", T}}},
        {"replace_local_vault_from_remote_cmd",
         {{"email", T}, {"password", T}, {"serverUrl", T}, {"path", OT}}},
        {"restore_cloud_session_cmd", {{"email", T}, {"serverUrl", T}}},
        {"revoke_device_cmd", {{"deviceId", T}}},
        {"save_vault_cmd", {{"vault", Kind::vault}}},
        {"sync_vault_cmd",
         {{"email", T}, {"password", OT}, {"secretKey", OT}, {"serverUrl", T}, {"path", OT}, {"force", OF}}},
        {"unlock_cloud_vault_cmd", {{"email", T}, {"password", T}, {"serverUrl", T}, {"path", OT}}},
        {"unlock_vault_cmd", {{"path", T}, {"email", T}, {"password", T}, {"secretKey", OT}}},
    };
    return table;
}

bool required(Kind k) {
    return k == Kind::text || k == Kind::flag || k == Kind::vault;
}

// Values of the wrong JSON type for a kind, with the reader's reason for each.
std::vector<std::pair<json, std::string>> wrong_values(Kind kind) {
    switch (kind) {
        case Kind::text:
        case Kind::optional_text:
            return {{json(5), "invalid type: integer `5`, expected a string"},
                    {json(-1.5), "invalid type: floating point `-1.5`, expected a string"},
                    {json(true), "invalid type: boolean `true`, expected a string"},
                    {json::array({"a"}), "invalid type: sequence, expected a string"},
                    {json{{"text", "a"}}, "invalid type: map, expected a string"}};
        case Kind::flag:
        case Kind::optional_flag:
            // A string's content never shows in the reason.
            return {{json("true"), "invalid type: string, expected a boolean"},
                    {json(1), "invalid type: integer `1`, expected a boolean"},
                    {json::array(), "invalid type: sequence, expected a boolean"},
                    {json::object(), "invalid type: map, expected a boolean"}};
        case Kind::vault:
            return {{json("my vault"), "invalid type: string, expected struct Vault"},
                    {json(7), "invalid type: integer `7`, expected struct Vault"},
                    {json(false), "invalid type: boolean `false`, expected struct Vault"}};
    }
    return {};
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// ---- A stand-in for the cloud service ------------------------------------------------------------

// Answers every HTTP request on loopback with 401 and counts them. An operation that runs
// anyway is seen here; a refused sign-in also keeps the sync from retrying after the test.
class CountingService {
   public:
    CountingService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~CountingService() {
        thread_ = {};
        if (fd_ >= 0) ::close(fd_);
    }
    CountingService(const CountingService&) = delete;
    CountingService& operator=(const CountingService&) = delete;

    const std::string& url() const { return url_; }
    int requests() const { return requests_.load(); }

   private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            ++requests_;
            answer(conn);
            ::close(conn);
        }
    }

    // Reads the request (headers and the body they announce), then refuses it.
    static void answer(int conn) {
        std::string in;
        char buf[4096];
        std::size_t wanted = std::string::npos;
        for (;;) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (wanted == std::string::npos) {
                std::size_t length = 0;
                std::string head = in.substr(0, end);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (auto at = head.find("content-length:"); at != std::string::npos) {
                    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
                }
                wanted = end + 4 + length;
            }
            if (in.size() >= wanted) break;
        }
        static constexpr std::string_view kReply =
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\n{\"error\":\"invalid token\"}\n";
        (void)::send(conn, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::string url_;
    std::atomic<int> requests_{0};
    std::jthread thread_;
};

// ---- One desktop installation ----------------------------------------------------------------------

// Unlocked on a real vault file and signed in (to the stand-in service), with its Secret Key
// stored, as an unlock leaves it.
struct Device {
    explicit Device(const std::string& service_url) {
        auto s = inspect(*ctx.session);
        install_unlocked(*s, vault);
        s->remember_cloud_session(std::string(kEmail), service_url, "access-token-1");
        s->secret_key = kelvo_core::secret::SecretString(kSecretKey);
        s->last_cloud_auth = state::monotonic_now();
        s->sync_pending = false;
        EXPECT_TRUE(secrets.device->store_secret_key(kEmail, kSecretKey).has_value());
    }

    dispatch::AppContext app() const { return {ctx}; }

    static std::string hex(std::string_view bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
        return out;
    }

    // Everything a command could have changed, as comparable text.
    std::string session_print() const {
        auto s = inspect(*ctx.session);
        auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
        auto instant = [](const std::optional<state::Instant>& t) {
            return t ? json(t->time_since_epoch().count()) : json(nullptr);
        };
        return json{
            {"vault_path", s->vault_path ? json(s->vault_path->string()) : json(nullptr)},
            {"container", s->container ? json(kelvo_core::json::to_text(*s->container)) : json(nullptr)},
            {"account_key", s->account_key ? json(hex(s->account_key->view())) : json(nullptr)},
            {"vault", s->vault ? json(kelvo_core::json::to_text(*s->vault)) : json(nullptr)},
            {"access_token", opt(s->access_token)},
            {"email", opt(s->email)},
            {"server_url", opt(s->server_url)},
            {"secret_key", s->secret_key ? json(std::string(s->secret_key->view())) : json(nullptr)},
            {"last_activity", instant(s->last_activity)},
            {"remote_revision", opt(s->remote_revision)},
            {"remote_revision_at", instant(s->remote_revision_at)},
            {"last_cloud_auth", instant(s->last_cloud_auth)},
            {"generations", {s->local_edit_generation, s->auth_generation, s->plaintext_generation}},
            {"sync_pending", s->sync_pending},
        }
            .dump();
    }

    // Every file under the device's directory and the default data directory: name, mode, bytes.
    static std::map<std::string, std::string> files_under(const fs::path& root) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            std::string print = std::to_string(st.st_mode) + ":";
            if (S_ISREG(st.st_mode)) print += read_file(it->path());
            out[it->path().string()] = std::move(print);
        }
        return out;
    }

    TempDir dir;
    VaultOnDisk vault = make_vault_file(dir.path() / "vault.db");
    MemorySecrets secrets{dir.path() / "home"};
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    kd::CommandContext ctx{state::make_shared_session(), events, secrets.device};
};

// The default vault path of this program points into a directory of its own.
const fs::path& default_data_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-adapters-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        return fs::path(tmpl);
    }();
    return dir;
}

class SessionAdapters : public ::testing::TestWithParam<Command> {
   protected:
    static void SetUpTestSuite() {
        // Set before any thread of this program runs: nothing reads the environment meanwhile.
        ::setenv("KELVOVAULT_TEST_DATA_DIR", default_data_dir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(default_data_dir(), ec);
    }
    void SetUp() override { kelvo_core::account::set_kdf_params_for_testing(models::KdfParams{8, 1, 1}); }
    void TearDown() override {
        EXPECT_TRUE(kd::vault_session::sync::wait_for_push_idle(30s));
        kelvo_core::account::set_kdf_params_for_testing(std::nullopt);
    }

    // A value the operation can take, for `key` of `command` on `device`.
    json valid_value(std::string_view command, const Arg& arg, const Device& device) const {
        const std::string_view key = arg.key;
        const fs::path dir = device.dir.path();
        if (arg.kind == Kind::flag || arg.kind == Kind::optional_flag) return false;
        if (arg.kind == Kind::vault) return kelvo_core::json::to_value(device.vault.vault);
        if (key == "email") return std::string(kEmail);
        if (key == "password" || key == "currentPassword") return std::string(kPassword);
        if (key == "newPassword") return "N3w master passphrase!";
        if (key == "secretKey") return std::string(kSecretKey);
        if (key == "serverUrl") return service_.url();
        if (key == "sourcePath" || key == "backupPath") return device.vault.path.string();
        if (key == "destinationPath") return (dir / "copy.db").string();
        if (key == "vaultPath") return (dir / "registered.db").string();
        if (key == "path") {
            if (command == "unlock_vault_cmd") return device.vault.path.string();
            if (command == "export_backup_cmd") return (dir / "backup.db").string();
            if (command == "initialize_vault_cmd") return (dir / "new.db").string();
            return device.vault.path.string();
        }
        return "value-of-" + std::string(key);  // ids, names and pairing secrets
    }

    json valid_args(const Command& c, const Device& device) const {
        json args = json::object();
        for (const Arg& a : c.args) args[std::string(a.key)] = valid_value(c.name, a, device);
        return args;
    }

    CountingService service_;
};

// The invocation as the page's channel hands it over: the argument object as JSON text.
std::expected<std::string, std::string> invoke(const Device& d, std::string_view name, const json& args) {
    const std::string text = args.dump();
    return dispatch::invoke_command(d.app(), "main", name, std::string_view(text));
}

// A refused invocation: exactly `expected`, and nothing anywhere was touched.
void expect_refused_untouched(const Device& d, const CountingService& service, std::string_view name,
                              const json& args, const std::string& expected) {
    const std::string session_before = d.session_print();
    const auto files_before = Device::files_under(d.dir.path());
    const auto defaults_before = Device::files_under(default_data_dir());
    const auto store_before = d.secrets.store->counts();
    const int requests_before = service.requests();

    const auto answer = invoke(d, name, args);
    EXPECT_EQ(answer, std::unexpected(expected)) << args.dump();

    // Any thread the operation could have started has had time to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(d.session_print(), session_before) << args.dump();
    EXPECT_EQ(Device::files_under(d.dir.path()), files_before) << args.dump();
    EXPECT_EQ(Device::files_under(default_data_dir()), defaults_before) << args.dump();
    const auto store_after = d.secrets.store->counts();
    EXPECT_EQ(store_after.open, store_before.open) << args.dump();
    EXPECT_EQ(store_after.write, store_before.write) << args.dump();
    EXPECT_EQ(store_after.remove, store_before.remove) << args.dump();
    EXPECT_TRUE(d.events->events().empty()) << args.dump();
    EXPECT_EQ(service.requests(), requests_before) << args.dump();
}

// Threads an operation started (the first sync after an unlock, a debounced push) hold the
// session; they are waited for, so none outlives the device's files or the program.
void settle(Device& d) {
    const std::weak_ptr<state::SessionMutex> session = d.ctx.session;
    d.ctx.session.reset();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!session.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(session.expired());
    std::this_thread::sleep_for(20ms);  // the thread's own exit, after its captures went
}

// The invocation got past decoding: whatever the operation answered, it was not an argument error.
void expect_decoded(std::string_view name, const std::expected<std::string, std::string>& answer,
                    const json& args) {
    if (!answer) {
        EXPECT_FALSE(answer.error().starts_with("invalid args")) << args.dump() << " -> " << answer.error();
        EXPECT_NE(answer.error(), "Command " + std::string(name) + " not found");
    }
}

TEST_P(SessionAdapters, MissingNullAndWrongTypedArgumentsAreRefusedBeforeTheOperationRuns) {
    const Command& c = GetParam();
    Device d(service_.url());
    const json valid = valid_args(c, d);

    for (const Arg& a : c.args) {
        SCOPED_TRACE(std::string(a.key));
        const std::string key(a.key);
        if (required(a.kind)) {
            json missing = valid;
            missing.erase(key);
            const std::string reason = "missing required key " + key;
            expect_refused_untouched(d, service_, c.name, missing, invalid_args(key, c.name, reason));
            json null = valid;
            null[key] = nullptr;
            expect_refused_untouched(d, service_, c.name, null, invalid_args(key, c.name, reason));
        }
        for (const auto& [value, reason] : wrong_values(a.kind)) {
            json wrong = valid;
            wrong[key] = value;
            expect_refused_untouched(d, service_, c.name, wrong, invalid_args(key, c.name, reason));
        }
    }

    // Keys are read in the order of the table: with every key wrong, the first one is named.
    if (!c.args.empty()) {
        json all_wrong = json::object();
        for (const Arg& a : c.args) all_wrong[std::string(a.key)] = wrong_values(a.kind).front().first;
        const Arg& first = c.args.front();
        expect_refused_untouched(d, service_, c.name, all_wrong,
                                 invalid_args(first.key, c.name, wrong_values(first.kind).front().second));
        // With none given, the first required key is named.
        const auto first_required =
            std::ranges::find_if(c.args, [](const Arg& a) { return required(a.kind); });
        if (first_required != c.args.end()) {
            const std::string key(first_required->key);
            expect_refused_untouched(d, service_, c.name, json::object(),
                                     invalid_args(key, c.name, "missing required key " + key));
        }
    }
}

TEST_P(SessionAdapters, OptionalKeysMayBeNullOrAbsentAndUnknownKeysAreIgnored) {
    const Command& c = GetParam();
    const bool has_optional = std::ranges::any_of(c.args, [](const Arg& a) { return !required(a.kind); });

    // Optional keys absent; keys of no command beside them, one of them a known key in other case.
    {
        Device d(service_.url());
        json args = valid_args(c, d);
        for (const Arg& a : c.args)
            if (!required(a.kind)) args.erase(std::string(a.key));
        args["unknownKey"] = json::array({1, {{"x", nullptr}}});
        args["Email"] = 5;
        args["PATH"] = true;
        expect_decoded(c.name, invoke(d, c.name, args), args);
        settle(d);
    }
    // Optional keys null.
    if (has_optional) {
        Device d(service_.url());
        json args = valid_args(c, d);
        for (const Arg& a : c.args)
            if (!required(a.kind)) args[std::string(a.key)] = nullptr;
        expect_decoded(c.name, invoke(d, c.name, args), args);
        settle(d);
    }
}

TEST(SessionAdapterTable, CoversEverySessionCommandOfTheDispatch) {
    std::vector<std::string_view> in_dispatch;
    for (const auto& entry : dispatch::command_table())
        if (entry.owner == dispatch::Owner::Session) in_dispatch.push_back(entry.name);
    std::vector<std::string_view> in_table;
    for (const auto& c : commands()) in_table.push_back(c.name);
    EXPECT_EQ(in_table, in_dispatch);
    EXPECT_EQ(in_table.size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(AllThirty, SessionAdapters, ::testing::ValuesIn(commands()),
                         [](const ::testing::TestParamInfo<Command>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
