// Start at login: the desktop entry's text, the Exec quoting (read back with GLib's own
// desktop-entry and argument parsing, as the desktop's launcher does), and the three
// operations against a configuration directory in a temporary folder.

#include "kelvo_desktop/shell/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;
using kelvo_desktop::autostart::Autostart;
using kelvo_desktop::autostart::desktop_entry;
using kelvo_desktop::autostart::exec_value;
using kelvo_desktop::autostart::quote_exec_argument;

// Checks start at login on two levels. The text tests compare the quoting and the finished entry
// with exact strings, then parse the result back through GLib to see that the original arguments
// come out. The file tests run enable, disable and is_enabled in a fixture that points
// XDG_CONFIG_HOME and HOME into a fresh temporary folder and restores the process state
// afterwards. They read the disk directly instead of relying on the facility's own report.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on a symbolic link itself, so a link in place of the entry would not pass with its
// target's mode. The mask drops the file type bits and keeps permissions plus the setuid, setgid
// and sticky bits. If lstat fails, the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The argument list a desktop launcher gets from the entry: the key file's string value,
// split and unquoted by the shell rules the Exec key follows, then "%%" made "%".
std::vector<std::string> launched_argv(const std::string& entry_text) {
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    // EXPECT and not ASSERT here, because a fatal assertion can be used only in a function
    // returning void.
    EXPECT_TRUE(g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, &err))
        << (err ? err->message : "");
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    EXPECT_NE(exec, nullptr) << (err ? err->message : "");
    gint argc = 0;
    gchar** argv = nullptr;
    // Undoes the inner layer, splitting at unquoted blanks and removing quotes and backslashes. A
    // null exec skips the parse and lands in the failure branch. GLib fills argv only on success,
    // so it is freed only inside this branch.
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, &err)) {
        for (gint i = 0; i < argc; ++i) {
            std::string arg(argv[i]);
            // The search resumes one past the erased character, so the percent sign just kept is
            // not paired again: "%%%%" becomes "%%", not "%".
            for (std::size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) {
                arg.erase(at, 1);
            }
            out.push_back(arg);
        }
        g_strfreev(argv);
    } else {
        ADD_FAILURE() << "Exec not parsed: " << (err ? err->message : "");
    }
    if (err != nullptr) g_error_free(err);
    g_free(exec);
    g_key_file_free(kf);
    return out;
}

// Folds the result into one string, so a test expecting "disabled" fails with the message when the
// lookup itself failed.
std::string state_of(const Autostart& facility) {
    auto state = facility.is_enabled();
    if (!state) return "error: " + state.error();
    return *state ? "enabled" : "disabled";
}

TEST(AutostartEntry, TextByteForByte) {
    const std::vector<std::string> argv = {"/opt/Kelvo Vault/kelvovault", "--autostart"};
    auto text = desktop_entry("KelvoVault", argv);
    ASSERT_TRUE(text.has_value()) << text.error();
    // Pins line order, the final newline and selective quoting: the path has a space and is
    // quoted, while --autostart stays bare.
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.5\n"
              "Name=KelvoVault\n"
              "Exec=\"/opt/Kelvo Vault/kelvovault\" --autostart\n"
              "Terminal=false\n");

    // A backslash is escaped once by the quoting and once more as a string value.
    auto backslash = desktop_entry("KelvoVault", std::vector<std::string>{"/opt/a\\b/kv", "--autostart"});
    ASSERT_TRUE(backslash.has_value());
    // Traced: the single backslash in a\b becomes two by the quoting and four in the file, written
    // as eight in this literal. The newlines at both ends of the pattern make it match the whole
    // Exec line.
    EXPECT_NE(backslash->find("\nExec=\"/opt/a\\\\\\\\b/kv\" --autostart\n"), std::string::npos)
        << *backslash;
}

TEST(AutostartEntry, ExecQuotingTable) {
    // Keeps the two layers apart, so a failure shows whether the quoting or the key file escaping
    // went wrong.
    struct Case {
        std::string arg;
        std::string quoted;  // after the Exec quoting
        std::string value;   // as written in the file
    };
    // Example: $HOME is quoted as "\$HOME", and the file holds "\\$HOME". A percent sign is
    // doubled but does not force quotes by itself, whereas an apostrophe, tilde or hash forces
    // quotes without a backslash. An empty argument becomes a pair of quotes, since otherwise it
    // would vanish from the command line. A carriage return is escaped in the file without being
    // quoted.
    const std::vector<Case> cases = {
        {"/usr/bin/kelvovault", "/usr/bin/kelvovault", "/usr/bin/kelvovault"},
        {"a=b,c:d", "a=b,c:d", "a=b,c:d"},
        {"/opt/ünï cödé/kv", "\"/opt/ünï cödé/kv\"", "\"/opt/ünï cödé/kv\""},
        {"/opt/my app/kv", "\"/opt/my app/kv\"", "\"/opt/my app/kv\""},
        {"", "\"\"", "\"\""},
        {"a\"b", "\"a\\\"b\"", "\"a\\\\\"b\""},
        {"a\\b", "\"a\\\\b\"", "\"a\\\\\\\\b\""},
        {"$HOME", "\"\\$HOME\"", "\"\\\\$HOME\""},
        {"a`id`", "\"a\\`id\\`\"", "\"a\\\\`id\\\\`\""},
        {"50%", "50%%", "50%%"},
        {"%f", "%%f", "%%f"},
        {"50% off", "\"50%% off\"", "\"50%% off\""},
        {"it's", "\"it's\"", "\"it's\""},
        {"~/kv", "\"~/kv\"", "\"~/kv\""},
        {"#kv", "\"#kv\"", "\"#kv\""},
        {"a;b&c|d", "\"a;b&c|d\"", "\"a;b&c|d\""},
        {"<in>out", "\"<in>out\"", "\"<in>out\""},
        {"(x)*?", "\"(x)*?\"", "\"(x)*?\""},
        {"a\tb", "\"a\tb\"", "\"a\\tb\""},
        {"a\nb", "\"a\nb\"", "\"a\\nb\""},
        {"a\rb", "a\rb", "a\\rb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        auto quoted = quote_exec_argument(c.arg);
        ASSERT_TRUE(quoted.has_value()) << quoted.error();
        EXPECT_EQ(*quoted, c.quoted);
        auto value = exec_value(std::vector<std::string>{c.arg});
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.value);
        // What a launcher makes of it is the argument itself.
        auto text = desktop_entry("KelvoVault", std::vector<std::string>{c.arg, "--autostart"});
        ASSERT_TRUE(text.has_value());
        // The second argument shows that the first neither splits nor swallows its neighbour, even
        // when it is empty or holds blanks.
        EXPECT_EQ(launched_argv(*text), (std::vector<std::string>{c.arg, "--autostart"}));
    }
    // In order: a byte that is not UTF-8, a control character, DEL and an embedded NUL. The second
    // literal is split because \x would otherwise take the b as another hex digit, and the last
    // one passes its length because the constructor would stop at the NUL.
    for (std::string bad : {std::string("/opt/\xff/kv"),
                            std::string("a\x01"
                                        "b"),
                            std::string("a\x7f"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(quote_exec_argument(bad).has_value());
        EXPECT_FALSE(desktop_entry("KelvoVault", std::vector<std::string>{bad}).has_value());
    }
    EXPECT_FALSE(exec_value(std::vector<std::string>{}).has_value());
}

// Gives each test its own configuration root. Environment and umask belong to the whole process,
// so both are saved in SetUp and put back in TearDown.
class AutostartFiles : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            // An absent variable is kept as nullopt, distinct from an empty one, so that TearDown
            // can unset it instead of setting it to "".
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kelvo-autostart-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        old_umask_ = ::umask(077);
    }
    void TearDown() override {
        ::umask(old_umask_);
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(root_);
    }

    fs::path entry() const { return root_ / "config" / "autostart" / "KelvoVault.desktop"; }
    // A set makes the comparison independent of directory order. Comparing whole listings also
    // reveals stray files beside the entry.
    std::set<std::string> listing(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    // Constructed before SetUp changes the environment, so the tests depend on the facility
    // looking up its directory when an operation is called.
    const Autostart facility_{"KelvoVault", {"/opt/kelvo/kelvovault", "--autostart"}};
    fs::path root_;
    mode_t old_umask_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutostartFiles, EnableDisableIsEnabled) {
    auto state = facility_.is_enabled();
    ASSERT_TRUE(state.has_value()) << state.error();
    // The configuration directory does not exist yet, and that counts as disabled, not as an
    // error.
    EXPECT_FALSE(*state);

    // The second pass enables over an entry that is already there, so it covers replacement as
    // well as the other umask.
    for (mode_t mask : {mode_t{077}, mode_t{0}}) {
        ::umask(mask);
        ASSERT_TRUE(facility_.enable().has_value());
        EXPECT_EQ(state_of(facility_), "enabled");
        EXPECT_EQ(
            read_text(entry()),
            *desktop_entry("KelvoVault", std::vector<std::string>{"/opt/kelvo/kelvovault", "--autostart"}));
        EXPECT_EQ(mode_of(entry()), 0644u);  // whatever the umask
        EXPECT_EQ(listing(entry().parent_path()), std::set<std::string>{"KelvoVault.desktop"});
    }
    // Missing levels were made owner-only.
    EXPECT_EQ(mode_of(root_ / "config"), 0700u);
    EXPECT_EQ(mode_of(root_ / "config" / "autostart"), 0700u);

    ASSERT_TRUE(facility_.disable().has_value());
    EXPECT_EQ(state_of(facility_), "disabled");
    EXPECT_FALSE(fs::exists(entry()));
    // Disabling is idempotent: a missing entry is success.
    EXPECT_TRUE(facility_.disable().has_value());  // already off
}

TEST_F(AutostartFiles, EmptyOrRelativeConfigHomeIsIgnored) {
    for (const char* value : {"", "relative/config", "./config", "config"}) {
        SCOPED_TRACE(value);
        ::setenv("XDG_CONFIG_HOME", value, 1);
        auto path = facility_.entry_path();
        ASSERT_TRUE(path.has_value()) << path.error();
        EXPECT_EQ(*path, root_ / "home" / ".config" / "autostart" / "KelvoVault.desktop");
        ASSERT_TRUE(facility_.enable().has_value());
        EXPECT_TRUE(fs::is_regular_file(*path));
        // Removes the entry so that the next value starts without one and its enable has to write
        // the file again.
        ASSERT_TRUE(facility_.disable().has_value());
    }
    // A relative value must not be resolved against the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));

    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "relative-home", 1);
    auto no_home = facility_.is_enabled();
    // With no absolute base left the answer is an error, not "disabled", because the entry's place
    // cannot be determined.
    ASSERT_FALSE(no_home.has_value());
    EXPECT_NE(no_home.error().find("configuration directory"), std::string::npos) << no_home.error();
    EXPECT_FALSE(facility_.enable().has_value());
    ::unsetenv("HOME");
    EXPECT_FALSE(facility_.disable().has_value());
}

TEST_F(AutostartFiles, PlantedSymlinkIsNotFollowed) {
    fs::create_directories(entry().parent_path());
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, entry());

    // A link is not our entry: not enabled, and enabling replaces the link, not its target.
    EXPECT_EQ(state_of(facility_), "disabled");
    ASSERT_TRUE(facility_.enable().has_value());
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(entry()));
    EXPECT_TRUE(fs::is_regular_file(entry()));

    // Disabling removes a link itself and leaves its target alone.
    fs::remove(entry());
    fs::create_symlink(victim, entry());
    ASSERT_TRUE(facility_.disable().has_value());
    // symlink_status looks at the link itself. Plain exists on the path would follow it and so
    // describe the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    EXPECT_EQ(read_text(victim), "keep me");
}

TEST_F(AutostartFiles, FailuresAreReportedNotShownAsDone) {
    // A directory where the entry belongs: enabling and disabling fail with a message and the
    // state stays "not enabled".
    fs::create_directories(entry());
    auto enabled = facility_.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().find("start at login"), std::string::npos) << enabled.error();
    EXPECT_FALSE(facility_.disable().has_value());
    EXPECT_EQ(state_of(facility_), "disabled");
    // The failed enable left nothing behind next to the directory.
    EXPECT_EQ(listing(entry().parent_path()), std::set<std::string>{"KelvoVault.desktop"});

    // The autostart folder is a file: nothing can be written.
    fs::remove_all(root_ / "config");
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "autostart") << "x";
    EXPECT_FALSE(facility_.enable().has_value());
    EXPECT_EQ(state_of(facility_), "disabled");

    // A program path that cannot be written into an entry.
    fs::remove(root_ / "config" / "autostart");
    // Construction accepts the invalid path; the refusal comes from enable, before an entry file
    // appears.
    const Autostart unreadable("KelvoVault", {"/opt/\xff/kv", "--autostart"});
    EXPECT_FALSE(unreadable.enable().has_value());
    EXPECT_FALSE(fs::exists(root_ / "config" / "autostart" / "KelvoVault.desktop"));
}

// Runs outside the fixture, under the real environment, so it stops at computing the path and
// calls neither enable nor disable.
TEST(AutostartProgram, ThisProgramStartsWithTheLoginArgument) {
    auto facility = Autostart::for_this_program();
    ASSERT_TRUE(facility.has_value()) << facility.error();
    auto path = facility->entry_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "KelvoVault.desktop");
}

}  // namespace
