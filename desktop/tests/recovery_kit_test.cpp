// The Recovery Kit page byte for byte, its escaping, and how the file is written:
// owner-only, replacing what the name held, never through a planted link.

#include "kelvo_desktop/commands/recovery_kit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelvo_desktop/shell/recovery_kit.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_desktop::CommandContext;
using kelvo_desktop::recovery_kit::export_recovery_kit_cmd;
using kelvo_desktop::recovery_kit::html_escape;

// The golden pages hold these four values, so a change to one of them needs both golden files
// changed too. Between them they contain the five characters that get escaped, plus text that
// already looks like an entity and must be escaped a second time.
const std::string kEmail = "o'brien+<b>&amp;\"kit\"@example.com";
const std::string kServer = "https://vault.example.com:8443/api?region=sa&mode=<x>";
const std::string kSecretKey = "A3-K7Q2MX-R9T4VW-8HJ3ND-2PLXC5-6YBF7G-QW4EZ9";
// Holds UTF-8 sequences of two and four bytes, which must pass through unchanged. A hex escape
// swallows every hex digit after it, so the second one ends only because the next letter is r; a
// letter from a to f there would need a split literal.
const std::string kPassword = "pa\"ss'<w\xC3\xB6rd>&amp; \xF0\x9F\x94\x91";

// Reads in binary so comparisons are byte for byte. A file that cannot be opened gives an empty
// string, not a failure.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    // lstat describes the name itself, so a link left in place would show its own mode and not its
    // target's. The mask below keeps the setuid, setgid and sticky bits too, so comparing with
    // 0600 also rules those out.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class RecoveryKitTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-kit-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer it is given, so the string must be
        // writable and dir_ can be set only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overloads keep cleanup from throwing. Only the top folder gets its rights
        // back; an empty subfolder without write permission can still be removed, because that
        // needs rights on its parent.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    nlohmann::json args(const fs::path& path, bool include_password) const {
        // The password is passed even when the flag is off, so a page without it shows that the
        // flag decides, not a missing value.
        return {{"path", path.string()},
                {"email", kEmail},
                {"secretKey", kSecretKey},
                {"serverUrl", kServer},
                {"includePassword", include_password},
                {"password", kPassword}};
    }
    kelvo_desktop::CommandResult run(const nlohmann::json& a) const {
        return export_recovery_kit_cmd(ctx_, a);
    }
    // Only the files the test expects: no temporary file is ever left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting lets tests compare against a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    CommandContext ctx_;
};

TEST(RecoveryKitEscape, ReplacesTheFiveCharactersOnlyAndEscapesEntitiesAgain) {
    // The case mixing an angle bracket with an ampersand guards the order of replacement: handling
    // ampersands after brackets would escape the entity just written.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a<b&c", "a&lt;b&amp;c"},
        {"&amp;", "&amp;amp;"},
        {"\"'\"", "&quot;&#39;&quot;"},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
        {"  sp\tace\n ", "  sp\tace\n "},
        {"c\xC3\xA3o \xF0\x9F\x94\x91 &", "c\xC3\xA3o \xF0\x9F\x94\x91 &amp;"},
        {"&#39;", "&amp;#39;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

TEST_F(RecoveryKitTest, PagesMatchTheGoldenFilesForBothPasswordChoices) {
    for (const auto& [include, golden] : {std::pair{true, "recovery_kit_with_password.html"},
                                          std::pair{false, "recovery_kit_without_password.html"}}) {
        SCOPED_TRACE(golden);
        const fs::path path = dir_ / golden;
        // Equality holds only for a result that succeeded and carries JSON null, so this checks
        // both at once.
        ASSERT_EQ(run(args(path, include)), nlohmann::json(nullptr));
        const std::string page = read_file(path);
        EXPECT_EQ(page, read_file(fs::path(KELVO_FIXTURE_DIR) / golden));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_TRUE(page.ends_with("</html>"));
        // The page ends without a line break, so 27 breaks mean 28 lines, the count the row test
        // relies on.
        EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 27);
        // Nothing inserted reaches the page unescaped.
        EXPECT_EQ(page.find("<b>"), std::string::npos);
        EXPECT_EQ(page.find("<x>"), std::string::npos);
        EXPECT_EQ(page.find("\"kit\""), std::string::npos);
        if (!include) {
            // Searches for the escaped form, since a leaked password would appear escaped and the
            // raw text would not match. The email's apostrophe follows an o, so it cannot trigger
            // this.
            EXPECT_EQ(page.find("ss&#39;"), std::string::npos) << "the password must not appear";
        }
    }
}

TEST_F(RecoveryKitTest, PasswordRowAndEmptyValues) {
    struct Case {
        const char* name;
        nlohmann::json patch;
        // Counted from one, so it is compared with lines[23].
        std::string line24;
    };
    const Case cases[] = {
        {"flag set, password null", {{"password", nullptr}}, "<dt>Master password</dt><dd></dd>"},
        {"flag set, password absent", {{"password", "<drop>"}}, "<dt>Master password</dt><dd></dd>"},
        {"flag set, quotes", {{"password", "\"'"}}, "<dt>Master password</dt><dd>&quot;&#39;</dd>"},
        {"flag off, password given",
         {{"includePassword", false}, {"password", "hunter2"}},
         "<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se "
         "quiser.</dd>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is on and the password key is left out here; each patch then states only what
        // differs.
        nlohmann::json a = {{"path", (dir_ / "kit.html").string()},
                            {"email", ""},
                            {"secretKey", ""},
                            {"serverUrl", ""},
                            {"includePassword", true}};
        for (const auto& [k, v] : c.patch.items()) {
            // A marker for "key not present", kept apart from JSON null, which is stored as a
            // value. Both must give an empty password cell.
            if (v == "<drop>")
                a.erase(k);
            else
                a[k] = v;
        }
        ASSERT_EQ(run(a), nlohmann::json(nullptr));
        const std::string page = read_file(dir_ / "kit.html");
        std::vector<std::string> lines;
        std::istringstream in(page);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 28u);
        EXPECT_EQ(lines[20], "<dt>Email</dt><dd></dd>");
        EXPECT_EQ(lines[21], "<dt>Servidor</dt><dd></dd>");
        EXPECT_EQ(lines[22], "<dt>Secret Key</dt><dd></dd>");
        EXPECT_EQ(lines[23], c.line24);
        EXPECT_EQ(page.find("hunter2"), std::string::npos);
    }
}

TEST_F(RecoveryKitTest, PlantedSymlinkIsReplacedNotFollowed) {
    // Another user's file (here: a file outside the chosen folder) that a planted link points at.
    const fs::path victim = dir_ / "victim.txt";
    write_file(victim, "victim's data");
    // Set explicitly because the mode at creation depends on the umask, and the end of the test
    // expects exactly 0644.
    fs::permissions(victim, fs::perms(0644));
    const fs::path link = dir_ / "kit.html";
    fs::create_symlink(victim, link);
    // A dangling link must not create its target either.
    const fs::path dangling = dir_ / "dangling.html";
    fs::create_symlink(dir_ / "created-by-link", dangling);

    for (const fs::path& path : {link, dangling}) {
        ASSERT_EQ(run(args(path, true)), nlohmann::json(nullptr));
        // This check must stand beside the next one: is_regular_file follows links and would also
        // accept a link to a regular file.
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(read_file(path),
                  read_file(fs::path(KELVO_FIXTURE_DIR) / "recovery_kit_with_password.html"));
    }
    EXPECT_EQ(read_file(victim), "victim's data");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::exists(dir_ / "created-by-link"));
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling.html", "kit.html", "victim.txt"}));
}

TEST_F(RecoveryKitTest, ExistingFileIsReplacedEntirelyAndHardLinksKeepTheirContent) {
    const fs::path path = dir_ / "kit.html";
    // Long filler: any of it left behind after the page would break the golden comparison.
    write_file(path, std::string(100000, 'x'));
    // The loose mode must not carry over to the new page.
    fs::permissions(path, fs::perms(0666));
    const fs::path other = dir_ / "other-link";
    fs::create_hard_link(path, other);

    ASSERT_EQ(run(args(path, false)), nlohmann::json(nullptr));
    EXPECT_EQ(read_file(path), read_file(fs::path(KELVO_FIXTURE_DIR) / "recovery_kit_without_password.html"));
    EXPECT_EQ(mode_of(path), 0600u);
    // Both names shared one inode. The old content surviving here shows that the page went into a
    // new file that took over the name, not into the existing inode.
    EXPECT_EQ(read_file(other), std::string(100000, 'x'));
    EXPECT_EQ(names(), (std::vector<std::string>{"kit.html", "other-link"}));
}

TEST_F(RecoveryKitTest, FailuresAreTheSystemsDescriptionAndLeaveNothingBehind) {
    // Missing parent: not created.
    auto missing = run(args(dir_ / "no-such-dir" / "kit.html", true));
    ASSERT_FALSE(missing);
    // The expected texts are the C library's English descriptions of ENOENT, EISDIR and EACCES, so
    // they depend on platform and locale.
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));

    // A directory at the path stays a directory.
    fs::create_directory(dir_ / "folder");
    auto folder = run(args(dir_ / "folder", true));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    // With a trailing slash the path has an empty last component, yet the answer must be the same
    // as without it.
    auto trailing = run(args((dir_ / "folder").string() + "/", true));
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), "Is a directory");
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));

    if (::geteuid() != 0) {  // root writes anywhere
        fs::create_directory(dir_ / "locked");
        // Mode 0500 allows listing and entering the folder but not creating a file in it.
        fs::permissions(dir_ / "locked", fs::perms(0500));
        auto denied = run(args(dir_ / "locked" / "kit.html", true));
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), "Permission denied");
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
    // names() lists the top folder only, which is why the subfolder is checked separately above.
    for (const std::string& name : names()) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(RecoveryKitTest, ArgumentErrorsWriteNothing) {
    const fs::path path = dir_ / "kit.html";
    // The password is not in this list because leaving it out is accepted, as the row test shows.
    for (const char* key : {"path", "email", "secretKey", "serverUrl", "includePassword"}) {
        nlohmann::json a = args(path, true);
        a.erase(key);
        auto r = run(a);
        ASSERT_FALSE(r) << key;
        EXPECT_TRUE(r.error().starts_with(std::string("invalid args `") + key +
                                          "` for command `export_recovery_kit_cmd`: "))
            << r.error();
    }
    nlohmann::json wrong = args(path, true);
    wrong["includePassword"] = "yes";
    ASSERT_FALSE(run(wrong));
    wrong = args(path, true);
    // Null and absent passwords are accepted, but a value of another type is refused.
    wrong["password"] = 5;
    ASSERT_FALSE(run(wrong));
    // Covers all the refused calls above at once: none may have created a file before its
    // arguments were checked.
    EXPECT_TRUE(names().empty());
}

TEST_F(RecoveryKitTest, RelativePathIsTakenFromTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    auto r = run(args("relative-kit.html", true));
    // The working directory belongs to the whole process, so it is restored before any assertion
    // can return early and leave later tests in a folder that TearDown deletes.
    fs::current_path(before);
    ASSERT_EQ(r, nlohmann::json(nullptr));
    EXPECT_EQ(mode_of(dir_ / "relative-kit.html"), 0600u);
}

}  // namespace
