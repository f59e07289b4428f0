// Native-messaging host registration on the real file system: the files byte for byte, the
// extension identifier rules, the configuration base, planted links, and start-up and the bridge
// registering at the same time from threads and from another process.

#include "kelvo_desktop/shell/native_messaging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/files/config_dir.hpp"

namespace kelvo_desktop::native_messaging {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A distinct valid identifier per number: its digits in the 16-letter alphabet.
std::string extension_id(unsigned n) {
    std::string id(32, 'a');
    for (int k = 31; k >= 0 && n != 0; --k, n /= 16)
        id[static_cast<std::size_t>(k)] = static_cast<char>('a' + n % 16);
    return id;
}

std::string origin(std::string_view id) {
    return "chrome-extension://" + std::string(id) + "/";
}

class EnvVar {
   public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

   private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh directory as the working directory, `XDG_CONFIG_HOME` at "<root>/cfg" and `HOME` at
// "<root>/home"; everything is restored afterwards.
class NativeMessagingTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kv-nm-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        old_cwd_ = fs::current_path();
        fs::create_directories(root_ / "work");
        fs::current_path(root_ / "work");
        xdg_.set((root_ / "cfg").string());
        home_.set((root_ / "home").string());
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path cfg() const { return root_ / "cfg"; }
    fs::path dir() const { return cfg() / "kelvovault"; }
    fs::path manifest() const { return dir() / "native-host-manifest.json"; }
    std::vector<fs::path> copies() const {
        return {cfg() / "google-chrome/NativeMessagingHosts/com.kelvovault.bridge.json",
                cfg() / "chromium/NativeMessagingHosts/com.kelvovault.bridge.json",
                cfg() / "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kelvovault.bridge.json",
                cfg() / "microsoft-edge/NativeMessagingHosts/com.kelvovault.bridge.json"};
    }
    void expect_copies_equal_manifest() const {
        const std::string text = slurp(manifest());
        for (const auto& c : copies()) EXPECT_EQ(slurp(c), text) << c;
    }
    NativeManifest read_manifest() const {
        auto m = kelvo_core::json::from_text<NativeManifest>(slurp(manifest()));
        EXPECT_TRUE(m.has_value()) << m.error();
        return m.value_or(NativeManifest{});
    }
    void write_host_path(std::string_view host) {
        fs::create_directories(dir());
        spit(dir() / "native-host-exe.path", host);
    }

    fs::path root_;
    fs::path old_cwd_;
    EnvVar xdg_{"XDG_CONFIG_HOME"};
    EnvVar home_{"HOME"};
};

TEST_F(NativeMessagingTest, FirstStartWritesPathFilesManifestAndFourCopiesByteForByte) {
    ASSERT_TRUE(register_native_host("/opt/kv/kelvovault", "/opt/kv/kelvovault-native-host"));

    EXPECT_EQ(slurp(dir() / "desktop-exe.path"), "/opt/kv/kelvovault");
    EXPECT_EQ(slurp(dir() / "native-host-exe.path"), "/opt/kv/kelvovault-native-host");
    const std::string expected =
        "{\n"
        "  \"name\": \"com.kelvovault.bridge\",\n"
        "  \"description\": \"KelvoVault bridge for browser extensions\",\n"
        "  \"path\": \"/opt/kv/kelvovault-native-host\",\n"
        "  \"type\": \"stdio\",\n"
        "  \"allowed_origins\": [\n"
        "    \"chrome-extension://" +
        std::string(builtin_extension_id()) +
        "/\"\n"
        "  ]\n"
        "}";
    EXPECT_EQ(slurp(manifest()), expected);
    expect_copies_equal_manifest();

    // Owner-only files and directories; no temporary left behind.
    for (const auto& f :
         {dir() / "desktop-exe.path", dir() / "native-host-exe.path", manifest(), copies()[0]}) {
        EXPECT_EQ(mode_of(f), 0600u) << f;
    }
    EXPECT_EQ(mode_of(dir()), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(cfg())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST_F(NativeMessagingTest, BuiltInExtensionIdHasTheExtensionIdForm) {
    EXPECT_TRUE(validate_extension_id(builtin_extension_id()));
    EXPECT_EQ(builtin_extension_origin(), origin(builtin_extension_id()));
}

TEST(NativeManifestText, EmptyListEscapingAndPathsThatAreNotUtf8) {
    NativeManifest m{"n", "d \"q\" \\ \x01", "/p", "stdio", {}};
    EXPECT_EQ(manifest_text(m),
              "{\n  \"name\": \"n\",\n  \"description\": \"d \\\"q\\\" \\\\ \\u0001\",\n  \"path\": \"/p\",\n"
              "  \"type\": \"stdio\",\n  \"allowed_origins\": []\n}");
    m.allowed_origins = {"a", "b"};
    EXPECT_EQ(manifest_text(m),
              "{\n  \"name\": \"n\",\n  \"description\": \"d \\\"q\\\" \\\\ \\u0001\",\n  \"path\": \"/p\",\n"
              "  \"type\": \"stdio\",\n  \"allowed_origins\": [\n    \"a\",\n    \"b\"\n  ]\n}");

    // Each maximal ill-formed sequence becomes one U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"/opt/kv/host", "/opt/kv/host"},
        {"/opt/\xC3\xA9t\xC3\xA9", "/opt/\xC3\xA9t\xC3\xA9"},
        {"/a\xFF"
         "b",
         "/a" + fffd + "b"},
        {"/a\xE2\x82"
         "b",
         "/a" + fffd + "b"},                            // truncated three-byte sequence
        {"/a\xF0\x9F\x98", "/a" + fffd},                // truncated four-byte sequence at the end
        {"/a\xED\xA0\x80", "/a" + fffd + fffd + fffd},  // surrogate: no valid prefix
        {"/a\xC0\xAF", "/a" + fffd + fffd},             // overlong
        {"/a\x80\x80", "/a" + fffd + fffd},             // lone continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(path_to_text(fs::path(c.in)), c.out) << c.in;
}

TEST(NativeManifestRead, ObjectAndPositionalFormsAndReaderErrors) {
    auto obj = kelvo_core::json::from_text<NativeManifest>(
        R"({"extra":1,"allowed_origins":["x"],"type":"t","path":"p","description":"d","name":"n"})");
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(*obj, (NativeManifest{"n", "d", "p", "t", {"x"}}));
    auto arr = kelvo_core::json::from_text<NativeManifest>(R"(["n","d","p","t",["x"]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(*arr, *obj);

    auto missing = kelvo_core::json::from_text<NativeManifest>(
        R"({"name":"n","description":"d","path":"p","allowed_origins":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `type`"), std::string::npos) << missing.error();
    auto dup = kelvo_core::json::from_text<NativeManifest>(
        R"({"name":"n","name":"n","description":"d","path":"p","type":"t","allowed_origins":[]})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `name`"), std::string::npos) << dup.error();
    auto number = kelvo_core::json::from_text<NativeManifest>("5");
    ASSERT_FALSE(number);
    EXPECT_NE(number.error().find("expected struct NativeManifest"), std::string::npos) << number.error();
}

TEST(ExtensionId, OnlyThirtyTwoLettersAToPAfterTrimming) {
    const std::string ok = "abcdefghijklmnopabcdefghijklmnop";
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {ok, true},
        {"  " + ok + "\n", true},
        {"\xE2\x80\x83" + ok + "\t", true},  // Unicode white space (em space) is trimmed too
        {std::string(32, 'p'), true},
        {ok.substr(1), false},        // 31
        {ok + "a", false},            // 33
        {"A" + ok.substr(1), false},  // capital
        {"q" + ok.substr(1), false},  // beyond p
        {"z" + ok.substr(1), false},
        {"0" + ok.substr(1), false},                      // digit
        {ok.substr(0, 16) + " " + ok.substr(17), false},  // inner blank
        {ok.substr(0, 31) + "\xC3\xA1", false},           // non-ASCII letter
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        auto r = validate_extension_id(c.id);
        EXPECT_EQ(r.has_value(), c.valid) << "'" << c.id << "'";
        if (!r) {
            EXPECT_EQ(r.error(), "Invalid Chromium extension id");
        }
    }
}

TEST_F(NativeMessagingTest, StartUpKeepsOriginsInOrderAndRewritesEverythingElse) {
    const std::string a = origin(extension_id(1)), b = origin(extension_id(2));
    fs::create_directories(dir());
    spit(manifest(),
         manifest_text(NativeManifest{"old.name", "old description", "/old/place/host", "other", {a, b}}));
    ASSERT_TRUE(register_native_host("/new/kelvovault", "/new/kelvovault-native-host"));
    EXPECT_EQ(read_manifest(), (NativeManifest{"com.kelvovault.bridge",
                                               "KelvoVault bridge for browser extensions",
                                               "/new/kelvovault-native-host",
                                               "stdio",
                                               {a, b, builtin_extension_origin()}}));
    expect_copies_equal_manifest();
}

TEST_F(NativeMessagingTest, StartUpKeepsRepeatsAndAddsNothingWhenBuiltInIsPresent) {
    const std::string builtin = builtin_extension_origin();
    fs::create_directories(dir());
    spit(manifest(), manifest_text(NativeManifest{"n", "d", "p", "t", {builtin, builtin}}));
    ASSERT_TRUE(register_native_host("/x/kelvovault", "/x/kelvovault-native-host"));
    EXPECT_EQ(read_manifest().allowed_origins, (std::vector<std::string>{builtin, builtin}));
}

TEST_F(NativeMessagingTest, StartUpReplacesAnUnusableManifestWithTheBuiltInOriginOnly) {
    const std::string valid = manifest_text(NativeManifest{"n", "d", "p", "t", {origin(extension_id(7))}});
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const fs::path outside = root_ / "outside.json";
    spit(outside, valid);
    const Case cases[] = {
        {"not JSON", [](const fs::path& p) { spit(p, "{not json"); }},
        {"no origins",
         [](const fs::path& p) { spit(p, R"({"name":"n","description":"d","path":"p","type":"t"})"); }},
        {"empty file", [](const fs::path& p) { spit(p, ""); }},
        {"not UTF-8", [](const fs::path& p) { spit(p, "[\"\xFF\"]"); }},
        // A link is not followed even to a valid manifest, and is replaced by a file.
        {"symlink", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
        // A FIFO must not block start-up.
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cfg());
        fs::create_directories(dir());
        c.plant(manifest());
        auto r = register_native_host("/x/kelvovault", "/x/kelvovault-native-host");
        if (std::string(c.name) == "directory") {
            // Cannot be replaced by a file: the rename's error, nothing copied.
            ASSERT_FALSE(r);
            EXPECT_FALSE(fs::exists(copies()[0]));
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest())));
        EXPECT_EQ(read_manifest().allowed_origins, std::vector<std::string>{builtin_extension_origin()});
        expect_copies_equal_manifest();
    }
    EXPECT_EQ(slurp(outside), valid);
}

TEST_F(NativeMessagingTest, ExtensionRegistrationAddsTrimmedOriginOnceAndRewritesCopies) {
    ASSERT_TRUE(register_native_host("/x/kelvovault", "/x/kelvovault-native-host"));
    const std::string id = extension_id(42);
    ASSERT_TRUE(register_extension_origin("  " + id + "\n"));
    const std::vector<std::string> expected{builtin_extension_origin(), origin(id)};
    EXPECT_EQ(read_manifest().allowed_origins, expected);
    expect_copies_equal_manifest();

    // Again: unchanged list, but the manifest and every copy are written anew.
    fs::remove(copies()[3]);
    spit(copies()[0], "stale");
    ASSERT_TRUE(register_extension_origin(id));
    EXPECT_EQ(read_manifest().allowed_origins, expected);
    expect_copies_equal_manifest();
}

TEST_F(NativeMessagingTest, ExtensionRegistrationUsesTheRecordedHostPathAndKeepsOtherFields) {
    write_host_path("  /moved/kelvovault-native-host\n");
    spit(manifest(), manifest_text(NativeManifest{"custom", "custom d", "/old", "custom t", {"o1"}}));
    ASSERT_TRUE(register_extension_origin(extension_id(3)));
    EXPECT_EQ(read_manifest(), (NativeManifest{"custom",
                                               "custom d",
                                               "/moved/kelvovault-native-host",
                                               "custom t",
                                               {"o1", origin(extension_id(3))}}));
}

TEST_F(NativeMessagingTest, ExtensionRegistrationWithoutManifestStartsWithOnlyTheNewOrigin) {
    write_host_path("/x/kelvovault-native-host");
    ASSERT_TRUE(register_extension_origin(extension_id(5)));
    EXPECT_EQ(read_manifest(), (NativeManifest{"com.kelvovault.bridge",
                                               "KelvoVault bridge for browser extensions",
                                               "/x/kelvovault-native-host",
                                               "stdio",
                                               {origin(extension_id(5))}}));
    expect_copies_equal_manifest();
}

TEST_F(NativeMessagingTest, ExtensionRegistrationFailuresTouchNoFile) {
    // Bad identifier, then no recorded host path (absent, blank, not UTF-8).
    EXPECT_EQ(register_extension_origin("Abcdefghijklmnopabcdefghijklmnop").error(),
              "Invalid Chromium extension id");
    EXPECT_EQ(register_extension_origin(extension_id(1)).error(), "Native host path is not registered yet");
    EXPECT_FALSE(fs::exists(manifest()));
    for (const char* content : {" \n\t", "/x/\xFF"}) {
        write_host_path(content);
        EXPECT_EQ(register_extension_origin(extension_id(1)).error(),
                  "Native host path is not registered yet");
        EXPECT_FALSE(fs::exists(manifest()));
    }
    EXPECT_FALSE(fs::exists(cfg() / "google-chrome"));

    // A manifest without "type": the reader's text, the file left as it was, no copy.
    write_host_path("/x/kelvovault-native-host");
    const std::string broken = R"({"name":"n","description":"d","path":"p","allowed_origins":[]})";
    spit(manifest(), broken);
    auto r = register_extension_origin(extension_id(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("missing field `type`"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(manifest()), broken);
    EXPECT_FALSE(fs::exists(cfg() / "google-chrome"));
}

TEST_F(NativeMessagingTest, AbsoluteXdgConfigHomeIsTheBaseAndHomeIsNotConsulted) {
    home_.set("/nonexistent-home");
    EXPECT_EQ(dirs_config_base(), cfg());
    EXPECT_EQ(kelvovault_config_dir(), cfg() / "kelvovault");
    EXPECT_EQ(native_manifest_path(), cfg() / "kelvovault" / "native-host-manifest.json");
    const auto paths = linux_native_host_registration_paths(cfg());
    EXPECT_EQ(std::vector<fs::path>(paths.begin(), paths.end()), copies());
    EXPECT_EQ(bridge::config_dir(), cfg() / "kelvovault");
    EXPECT_EQ(mode_of(cfg() / "kelvovault"), 0700u);
}

TEST_F(NativeMessagingTest, EmptyOrRelativeXdgConfigHomeIsIgnored) {
    // Either would otherwise put the manifest and copies under the working directory.
    for (const std::string value : {"", "relative/cfg", "./cfg", "cfg"}) {
        SCOPED_TRACE("XDG_CONFIG_HOME='" + value + "'");
        xdg_.set(value);
        EXPECT_EQ(dirs_config_base(), root_ / "home" / ".config");
        EXPECT_EQ(bridge::config_dir(), root_ / "home" / ".config" / "kelvovault");
        ASSERT_TRUE(register_native_host("/x/kelvovault", "/x/kelvovault-native-host"));
        EXPECT_TRUE(fs::exists(root_ / "home/.config/kelvovault/native-host-manifest.json"));
        EXPECT_TRUE(
            fs::exists(root_ / "home/.config/google-chrome/NativeMessagingHosts/com.kelvovault.bridge.json"));
        EXPECT_TRUE(fs::is_empty(root_ / "work"));
    }
}

TEST_F(NativeMessagingTest, WithoutAnyBaseFilesGoUnderTheWorkingDirectoryAndCopyingFails) {
    xdg_.unset();
    home_.unset();
    EXPECT_EQ(dirs_config_base(), std::nullopt);
    EXPECT_EQ(kelvovault_config_dir(), fs::path(".kelvovault"));
    auto r = register_native_host("/x/kelvovault", "/x/kelvovault-native-host");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not resolve config dir");
    EXPECT_EQ(slurp(root_ / "work/.kelvovault/native-host-exe.path"), "/x/kelvovault-native-host");
    EXPECT_TRUE(fs::exists(root_ / "work/.kelvovault/native-host-manifest.json"));
    // The shared configuration directory falls back to "kelvovault" under the working directory.
    EXPECT_EQ(bridge::config_dir(), fs::path(".") / "kelvovault");
    EXPECT_TRUE(fs::is_directory(root_ / "work/kelvovault"));
}

TEST_F(NativeMessagingTest, SharedConfigDirTakesOnlyValidTextFromTheEnvironment) {
    xdg_.set("/cfg-\xFF");
    EXPECT_EQ(bridge::config_dir(), root_ / "home" / ".config" / "kelvovault");
    // The module's own base reads the raw bytes.
    EXPECT_EQ(dirs_config_base(), fs::path("/cfg-\xFF"));
    xdg_.unset();
    home_.set("/home-\xFF");
    EXPECT_EQ(bridge::config_dir(), fs::path(".") / "kelvovault");
}

TEST_F(NativeMessagingTest, AFileWhereABrowserDirectoryBelongsStopsTheCopiesThere) {
    fs::create_directories(cfg());
    spit(cfg() / "chromium", "not a directory");
    auto r = register_native_host("/x/kelvovault", "/x/kelvovault-native-host");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File exists");
    EXPECT_EQ(slurp(copies()[0]), slurp(manifest()));
    EXPECT_FALSE(fs::exists(cfg() / "BraveSoftware"));
    EXPECT_FALSE(fs::exists(cfg() / "microsoft-edge"));
}

TEST_F(NativeMessagingTest, PlantedLinksAtTargetsAreReplacedNotFollowed) {
    const fs::path victim = root_ / "victim";
    spit(victim, "precious");
    fs::create_directories(dir());
    fs::create_directories(copies()[0].parent_path());
    const std::vector<fs::path> targets{dir() / "desktop-exe.path", dir() / "native-host-exe.path",
                                        copies()[0], copies()[0].string() + ".tmp"};
    for (const auto& t : targets) fs::create_symlink(victim, t);
    // A dangling link must not create its target either.
    fs::create_directories(copies()[2].parent_path());
    fs::create_symlink(root_ / "created-through-link", copies()[2]);

    ASSERT_TRUE(register_native_host("/x/kelvovault", "/x/kelvovault-native-host"));
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::exists(root_ / "created-through-link"));
    for (const auto& t : {targets[0], targets[1], targets[2], copies()[2]}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t))) << t;
    }
    expect_copies_equal_manifest();

    // The bridge's registration does not read the host path through a link either.
    fs::remove(dir() / "native-host-exe.path");
    fs::create_symlink(victim, dir() / "native-host-exe.path");
    EXPECT_EQ(register_extension_origin(extension_id(9)).error(), "Native host path is not registered yet");
}

TEST_F(NativeMessagingTest, StartUpRegistrationReportsOneLineAndRegistersAHostBesideTheProgram) {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    ::testing::internal::CaptureStderr();
    register_at_startup(bin / "kelvovault");
    const std::string missing = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(missing.rfind("native host not found at " + (bin / "kelvovault-native-host").string(), 0), 0u)
        << missing;
    EXPECT_EQ(std::count(missing.begin(), missing.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(dir()));

    spit(bin / "kelvovault-native-host", "");
    ::testing::internal::CaptureStderr();
    register_at_startup(bin / "kelvovault");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(dir() / "desktop-exe.path"), (bin / "kelvovault").string());
    EXPECT_EQ(read_manifest().path, (bin / "kelvovault-native-host").string());

    fs::remove_all(cfg());
    spit(cfg(), "a file where the configuration base belongs");
    ::testing::internal::CaptureStderr();
    register_at_startup(bin / "kelvovault");
    const std::string failed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.rfind("native host registration failed: ", 0), 0u) << failed;
}

// Start-up, several bridge workers and a second process register at once: every origin survives,
// and a reader never sees a torn manifest.
TEST_F(NativeMessagingTest, ConcurrentRegistrationsFromThreadsAndAProcessLoseNoOrigin) {
    ASSERT_TRUE(register_native_host("/x/kelvovault", "/x/kelvovault-native-host"));
    constexpr unsigned kThreads = 4, kPerWorker = 25;

    // The other process is forked before any thread starts, so it inherits no held lock.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        for (unsigned k = 0; k < kPerWorker; ++k) {
            if (!register_extension_origin(extension_id(1000 + k))) ++bad;
            if (k % 5 == 0 && !register_native_host("/x/kelvovault", "/x/kelvovault-native-host")) ++bad;
        }
        ::_exit(bad == 0 ? 0 : 1);
    }

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, failures{0};
    std::thread reader([&] {
        while (!done) {
            auto m = kelvo_core::json::from_text<NativeManifest>(slurp(manifest()));
            if (!m) ++torn;
        }
    });
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (unsigned k = 0; k < kPerWorker; ++k) {
                if (!register_extension_origin(extension_id(t * 100 + k + 1))) ++failures;
            }
        });
    }
    workers.emplace_back([&] {
        for (int k = 0; k < 10; ++k) {
            if (!register_native_host("/x/kelvovault", "/x/kelvovault-native-host")) ++failures;
        }
    });
    for (auto& w : workers) w.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    done = true;
    reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);

    const auto origins = read_manifest().allowed_origins;
    std::set<std::string> expected{builtin_extension_origin()};
    for (unsigned t = 0; t < kThreads; ++t)
        for (unsigned k = 0; k < kPerWorker; ++k) expected.insert(origin(extension_id(t * 100 + k + 1)));
    for (unsigned k = 0; k < kPerWorker; ++k) expected.insert(origin(extension_id(1000 + k)));
    EXPECT_EQ(std::set<std::string>(origins.begin(), origins.end()), expected);
    EXPECT_EQ(origins.size(), expected.size());  // each once
    expect_copies_equal_manifest();
}

}  // namespace
}  // namespace kelvo_desktop::native_messaging
