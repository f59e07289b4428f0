/*
 * Runs an approved agent request as a child process and returns its output with secrets redacted.
 * execute copies the request and then the session state under their locks, picks a vault entry,
 * puts its credentials and the extra variables into the child's environment, and records those
 * values for redaction. The child is then spawned in its own process group, and two threads drain
 * its pipes while the calling thread waits for exit or the deadline. The secret list has to be
 * filled before output is formatted, because redaction can only replace what it is given. Results
 * end in the shared request table and the audit log, and a process-wide set of running ids keeps
 * one request from running twice at once.
 */
#include "kelvo_desktop/agents/run.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kelvo_core/secret_ref.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_core/totp.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::agent {

namespace models = kelvo_core::models;
namespace text = kelvo_core::text;
using kelvo_core::secret::SecretString;
using Clock = std::chrono::steady_clock;
using Unexpected = std::unexpected<std::string>;

// ---- Result and messages ------------------------------------------------------------------------

std::string not_approved_message(AgentRequestStatus status) {
    // The switch has no default, so this initial word is what a value outside the listed
    // enumerators would show.
    std::string_view word = "pending";
    switch (status) {
        case AgentRequestStatus::Pending:
            word = "pending";
            break;
        case AgentRequestStatus::Approved:
            word = "approved";
            break;
        case AgentRequestStatus::Denied:
            word = "denied";
            break;
        case AgentRequestStatus::Expired:
            word = "expired";
            break;
        case AgentRequestStatus::Finished:
            word = "finished";
            break;
    }
    return "request is " + std::string(word) + " (must be approved)";
}

namespace {

// Full Unicode lower-case mapping; text that is not UTF-8 only has its ASCII letters lowered.
std::string unicode_lower(std::string_view s) {
    // GLib needs valid UTF-8 and hands back a C string, so text with an embedded NUL would be cut
    // short there. Both cases take the ASCII path, which keeps the full length.
    if (!text::is_valid_utf8(s) || s.find('\0') != std::string_view::npos) return text::ascii_lowercase(s);
    // The length is passed because a string_view need not end in a NUL. The returned buffer
    // belongs to this function and is released after the copy.
    gchar* lowered = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

bool is_blank(std::string_view s) {
    return text::trim_unicode_whitespace(s).empty();
}

}  // namespace

// ---- Choosing the entry --------------------------------------------------------------------

std::string host_of(std::string_view address) {
    std::string_view rest = address;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    // The scheme has to be gone by now, or the first slash would be the one in "://" and only
    // "https:" would remain. When no slash or colon is found, substr receives npos and keeps the
    // whole text.
    rest = rest.substr(0, rest.find('/'));
    rest = rest.substr(0, rest.find(':'));
    if (rest.starts_with("www.")) rest.remove_prefix(4);
    return unicode_lower(rest);
}

// There are three outcomes: a pointer for a single match, nullptr when nothing matches, and an
// error when a name or domain fits more than one entry. The pointer is borrowed, not a copy, so
// the vault has to stay alive and unchanged while it is used.
std::expected<const models::VaultEntry*, std::string> resolve_entry_for_execution(
    const models::Vault& vault, const std::optional<std::string>& entry_ref,
    const std::optional<std::string>& domain) {
    std::vector<const models::VaultEntry*> candidates;
    for (const models::VaultEntry& e : vault.active_entries()) {
        // Entries with no password or a blank one are dropped before matching, so they can neither
        // be chosen nor make a reference ambiguous. execute relies on this when it dereferences
        // the password.
        if (e.password && !is_blank(*e.password)) candidates.push_back(&e);
    }
    // A given entry reference decides alone: if it matches nothing, the domain is not tried as a
    // fallback.
    if (entry_ref) {
        // Exact ids are tried over all candidates first, so an id wins even when another entry
        // carries the same text as its name.
        for (const models::VaultEntry* e : candidates) {
            if (e->id == *entry_ref) return e;
        }
        const std::string needle = unicode_lower(text::trim_unicode_whitespace(*entry_ref));
        const models::VaultEntry* found = nullptr;
        for (const models::VaultEntry* e : candidates) {
            if (unicode_lower(text::trim_unicode_whitespace(e->name)) != needle) continue;
            // A second match is an error instead of a silent choice of the first. Entries named
            // "Mail" and " mail " both reduce to "mail" and so conflict.
            if (found != nullptr) {
                return Unexpected("entry reference '" + *entry_ref +
                                  "' matches multiple entries; use the entry ID");
            }
            found = e;
        }
        return found;
    }
    if (domain) {
        const std::string wanted = host_of(*domain);
        const models::VaultEntry* found = nullptr;
        for (const models::VaultEntry* e : candidates) {
            if (!e->url || host_of(*e->url) != wanted) continue;
            if (found != nullptr) {
                return Unexpected("domain '" + *domain + "' matches multiple entries; use the entry ID");
            }
            found = e;
        }
        return found;
    }
    // With neither a reference nor a domain the answer is the same as for no match, and execute
    // then goes on only if extra variables were requested.
    return nullptr;
}

// Renders an optional value for error messages: an absent one gives None, and a"b gives
// Some("a\"b"). Escaping keeps control characters and line breaks out of the message.
std::string debug_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    std::size_t pos = 0;
    const std::string_view s = *value;
    while (pos < s.size()) {
        const std::size_t start = pos;
        // On success pos has moved past the character, so start to pos spans its bytes. On failure
        // pos is set by hand to start + 1, which guarantees progress and gives the next byte its
        // own chance to decode.
        const auto cp = text::decode_utf8(s, pos);
        if (!cp) {
            // Not UTF-8: the byte itself is shown as its escape.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
            out += buf;
            pos = start + 1;
            continue;
        }
        switch (*cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (*cp < 0x20 || (*cp >= 0x7f && *cp < 0xa0)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*cp));
                    out += buf;
                } else {
                    out.append(s.substr(start, pos - start));
                }
        }
    }
    out += "\")";
    return out;
}

// ---- The child command ------------------------------------------------------------------------

bool is_loader_variable(std::string_view name) {
    // The name is compared in upper case, so "ld_preload" is refused just like "LD_PRELOAD". Only
    // ASCII letters are changed, independent of the locale.
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT and the rest of the loader's own; then the C library's
    // variables that load modules or data from a path.
    if (upper.starts_with("LD_")) return true;
    static constexpr std::array<std::string_view, 5> kOthers = {"GCONV_PATH", "GLIBC_TUNABLES", "LOCPATH",
                                                                "NLSPATH", "MALLOC_TRACE"};
    return std::ranges::find(kOthers, std::string_view(upper)) != kOthers.end();
}

// Replaces the value of an existing name, so names stay unique in the list and the last call wins.
// Names are compared with their case.
void ChildCommand::set_env(std::string_view name, std::string_view value) {
    for (auto& [n, v] : env) {
        if (n == name) {
            v.assign(value);
            return;
        }
    }
    env.emplace_back(std::string(name), SecretString(value));
}

// Returns the values that were set, so that the caller can redact them from the output. On an
// error the command may already hold some of the variables, so the caller has to discard it.
std::expected<SecretList, std::string> apply_extra_env(ChildCommand& command,
                                                       const SessionExecutionSnapshot& snapshot,
                                                       const std::map<std::string, std::string>& extra_env) {
    // Names are checked before any reference is resolved: a refused request touches no secret.
    for (const auto& [name, value] : extra_env) {
        // The child receives each variable as one "NAME=value" string. A name "A=B" with value "c"
        // would arrive as "A=B=c" and be read as variable A, and a NUL would end the string early.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            return Unexpected("invalid extra env variable name '" + name + "'");
        }
        if (is_loader_variable(name)) {
            return Unexpected("extra env variable '" + name +
                              "' is not allowed: it changes how programs are loaded");
        }
    }
    SecretList values;
    for (const auto& [name, value] : extra_env) {
        SecretString resolved(value);
        // A value with this prefix is treated as a reference and is not passed on literally: if it
        // does not parse or resolve, the whole request is refused. Having no vault in the snapshot
        // counts as not resolved.
        if (value.starts_with(kelvo_core::secret_ref::kScheme)) {
            const auto ref = kelvo_core::secret_ref::SecretRef::parse(value);
            if (!ref) return Unexpected("malformed kelvo:// ref: " + value);
            auto secret = snapshot.vault ? ref->resolve(*snapshot.vault) : std::nullopt;
            if (!secret) return Unexpected("could not resolve kelvo:// ref: " + value);
            resolved = std::move(*secret);
        }
        // The command has to take the value first, because the next line moves it out of resolved.
        // Literal values enter the list as well, so they are redacted like resolved secrets.
        command.set_env(name, resolved.view());
        values.push_back(std::move(resolved));
    }
    return values;
}

namespace {

// ---- Spawning ---------------------------------------------------------------------------------

// One "NAME=value" text with its terminating NUL, wiped when released.
struct EnvEntry {
    // Kept apart from the text so that spawn_child can find an inherited variable by name and
    // replace it.
    std::string name;
    SecretString text;  // "NAME=value\0"
};

std::vector<EnvEntry> desktop_environment() {
    std::vector<EnvEntry> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view item(*e);
        const std::size_t eq = item.find('=');
        // An item without "=", or with "=" in first place, has no usable name and is not passed
        // on.
        if (eq == std::string_view::npos || eq == 0) continue;
        EnvEntry entry{std::string(item.substr(0, eq)), SecretString(item)};
        // The terminator is stored as part of the text because envp later points straight at these
        // bytes, and exec expects each string to end in a NUL.
        entry.text.append(std::string_view("\0", 1));
        out.push_back(std::move(entry));
    }
    return out;
}

bool holds_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// err is written only when the result is false. find_program uses it to choose which failure to
// report.
bool is_executable_file(const std::string& path, int& err) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    // Directories can also pass the X_OK test, so anything but a regular file is turned away
    // first.
    if (!S_ISREG(st.st_mode)) {
        err = EACCES;
        return false;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        err = errno;
        return false;
    }
    return true;
}

// The program's path: as given when it names a path, else the first executable file of that name
// in the desktop's PATH. Relative PATH entries are skipped: they would make the working
// directory, which the agent chooses, decide what runs.
std::expected<std::string, int> find_program(const std::string& program, const std::vector<EnvEntry>& env) {
    if (program.empty()) return std::unexpected(ENOENT);
    // A name with a slash skips the search and is not checked here, so a bad path shows up as the
    // error from posix_spawn.
    if (program.find('/') != std::string::npos) return program;
    // Used only when the desktop's environment has no PATH.
    std::string path_list = "/usr/local/bin:/usr/bin:/bin";
    for (const EnvEntry& e : env) {
        if (e.name == "PATH") {
            const std::string_view t = e.text.view();
            // "PATH=/bin" plus its NUL is 10 characters, so 10 - 6 = 4 characters are taken from
            // position 5, which is "/bin".
            path_list.assign(t.substr(5, t.size() - 6));  // after "PATH=", before the NUL
            break;
        }
    }
    int last = ENOENT;
    std::size_t start = 0;
    // With "/usr/bin:/bin", 13 characters long, the pieces start at 0 and 9. After the last one
    // start becomes 14, which ends the loop.
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        const std::string dir = path_list.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
        int err = 0;
        if (is_executable_file(candidate, err)) return candidate;
        // A file that is there but may not run is the better explanation than "not found".
        if (err != ENOENT && err != ENOTDIR) last = err;
    }
    return std::unexpected(last);
}

// Owns the two spawn objects. Each flag is set only after its init call succeeded, so an early
// return destroys just what was initialised, and copying is disabled because it would destroy them
// twice.
struct SpawnAttrs {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    bool attr_ok = false;
    bool actions_ok = false;
    SpawnAttrs() = default;
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;
    ~SpawnAttrs() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// The running child and the read ends of its output pipes. Whoever receives this has to wait for
// pid, or the child stays behind as a zombie.
struct Spawned {
    pid_t pid = -1;
    files::Fd out;
    files::Fd err;
};

std::string spawn_failure(const std::string& program, const std::string& why) {
    return "failed to spawn '" + program + "': " + why;
}

// posix_spawn does the fork and exec without running our code in the child, which matters in a
// process whose other threads may hold locks. The child is its own process group leader.
std::expected<Spawned, std::string> spawn_child(const ChildCommand& command) {
    const auto fail = [&](int err) {
        return Unexpected(spawn_failure(command.program, files::os_error(err)));
    };
    // exec takes C strings, which stop at the first NUL, so an embedded one would silently shorten
    // a path, argument or value. Such a command fails with EINVAL before any pipe or process is
    // created.
    bool bad = holds_nul(command.program) || (command.cwd && holds_nul(*command.cwd));
    for (const std::string& a : command.args) bad = bad || holds_nul(a);
    for (const auto& [name, value] : command.env) {
        bad = bad || name.empty() || holds_nul(name) || name.find('=') != std::string::npos ||
              holds_nul(value.view());
    }
    if (bad) return fail(EINVAL);

    std::vector<EnvEntry> env = desktop_environment();
    // The search uses the desktop's own environment, before the command's variables are merged in.
    // A PATH set by the request therefore reaches the child but does not affect which program is
    // found.
    const auto path = find_program(command.program, env);
    if (!path) return fail(path.error());
    for (const auto& [name, value] : command.env) {
        SecretString t(name);
        t.append("=");
        t.append(value.view());
        t.append(std::string_view("\0", 1));
        // A variable of the command replaces an inherited one of the same name, and new names are
        // added at the end.
        const auto same = std::ranges::find(env, name, &EnvEntry::name);
        if (same != env.end()) {
            same->text = std::move(t);
        } else {
            env.push_back(EnvEntry{name, std::move(t)});
        }
    }
    // Pointers are taken only once env is complete, because adding to the vector could move its
    // entries and leave them dangling. env has to live until posix_spawn returns.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (EnvEntry& e : env) envp.push_back(const_cast<char*>(e.text.view().data()));
    envp.push_back(nullptr);

    std::vector<std::string> argv_store;
    argv_store.reserve(command.args.size() + 1);
    // The child sees the program name as it was requested in argv[0], not the path that
    // find_program resolved.
    argv_store.push_back(command.program);
    for (const std::string& a : command.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    // O_CLOEXEC keeps a program started at the same time by another thread from inheriting these
    // ends. A stray copy of a write end would hold back end of file from the reader. The dup2
    // steps below give the child its copies without that flag.
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail(errno);
    files::Fd out_read(out_pipe[0]);
    // The parent's write ends close when this function returns. If they stayed open, the readers
    // would not see end of file after the child exits.
    files::Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail(errno);
    files::Fd err_read(err_pipe[0]);
    files::Fd err_write(err_pipe[1]);

    SpawnAttrs s;
    if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return fail(rc);
    s.attr_ok = true;
    if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return fail(rc);
    s.actions_ok = true;

    sigset_t all;
    sigset_t none;
    // Ignored signals and the signal mask survive exec, so the dispositions are reset to default
    // and the mask is emptied. Otherwise the child would inherit the desktop's signal setup.
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
    // Group 0 means a new group whose id is the child's own pid. wait_child_with_timeout depends
    // on this when it signals -pid.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&s.attr,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    // File actions run in the child in the order they are added. Standard input is /dev/null, so a
    // program that reads it gets end of file at once and does not wait for input.
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_write.get(), 2);
    if (rc == 0 && command.cwd) rc = posix_spawn_file_actions_addchdir_np(&s.actions, command.cwd->c_str());
    // Whatever the desktop holds open (the vault file, sockets, other runs' pipes) stays out.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    // Each step runs only if the ones before it succeeded, so rc holds the first error.
    if (rc != 0) return fail(rc);

    pid_t pid = -1;
    // posix_spawn returns its error number directly, so rc and not errno is reported.
    rc = posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return fail(rc);
    return Spawned{pid, std::move(out_read), std::move(err_read)};
}

// ---- Capturing --------------------------------------------------------------------------------

std::int64_t ticks(Clock::time_point t) {
    // A plain integer lets the reader threads share the time limit through an atomic, with the
    // largest value standing for no limit.
    return t.time_since_epoch().count();
}

// Reads `fd` to its end in reads of 4096 bytes, keeping at most the capture limit and draining the
// rest. Stops early once `drain_until` (set when the child is gone) has passed. Closes the stream.
CapturedOutput read_bounded(files::Fd fd, std::size_t cap, const std::atomic<std::int64_t>& drain_until) {
    CapturedOutput out;
    // The margin above cap lets format_captured_output redact text that runs past the cap before
    // cutting it. It also makes truncation visible, since more than cap bytes can be held.
    const std::size_t keep = cap + (kCaptureLimit - kOutputCap);
    std::array<std::uint8_t, kReadSize> buf{};
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // The wait is bounded so that drain_until is looked at again even on a silent pipe. A
        // process left behind by the child can hold the write end open, and end of file might then
        // not come for a long time.
        const int ready = ::poll(&p, 1, static_cast<int>(kWaitPollInterval.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (ticks(Clock::now()) >= drain_until.load()) break;
            continue;
        }
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        if (out.bytes.size() < keep) {
            // With room for 10 more bytes and 4096 read, 10 are kept and the others dropped.
            // Reading goes on after the limit is reached, because a full pipe would block the
            // child.
            const std::size_t room = std::min(keep - out.bytes.size(), got);
            out.bytes.append(std::span<const std::uint8_t>(buf.data(), room));
        }
        // Also checked after a successful read, since a process that keeps writing would otherwise
        // never let the loop reach the timeout branch.
        if (ticks(Clock::now()) >= drain_until.load()) break;
    }
    // The buffer held raw output, which may contain secrets that have not been redacted yet.
    kelvo_core::secret::wipe(buf.data(), buf.size());
    out.truncated = out.bytes.size() > cap;
    return out;
}

// A reader of one stream on its own thread, so that a child filling one pipe never stalls the wait.
class StreamReader {
   public:
    // The thread keeps references to this object and to drain_until, so drain_until has to outlive
    // the reader and the reader cannot be copied.
    StreamReader(files::Fd fd, const std::atomic<std::int64_t>& drain_until) : fd_(std::move(fd)) {
        try {
            thread_ = std::thread([this, &drain_until] {
                // An exception leaving a thread function would terminate the whole process. A
                // failed read is reported instead as empty output marked truncated.
                try {
                    result_ = read_bounded(std::move(fd_), kOutputCap, drain_until);
                } catch (...) {
                    result_ = CapturedOutput{{}, true};
                }
            });
        } catch (...) {
            // No reader: the stream is closed so that the child's writes fail instead of blocking.
            fd_.reset();
            result_ = CapturedOutput{{}, true};
        }
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() {
        // Destroying a joinable std::thread terminates the process, so this joins when take was
        // not called.
        if (thread_.joinable()) thread_.join();
    }
    // Blocks until the stream has been read to its end or the drain limit has passed. The join
    // also makes result_ visible to this thread. The result is moved out, so call this once.
    CapturedOutput take() {
        if (thread_.joinable()) thread_.join();
        return std::move(result_);
    }

   private:
    files::Fd fd_;  // handed to the thread
    CapturedOutput result_;
    std::thread thread_;
};

// ---- Waiting ------------------------------------------------------------------------------------

struct WaitOutcome {
    // status is the raw waitpid value and has meaning only for Exited; message is filled only for
    // Failed.
    enum Kind { Exited, Deadline, Failed } kind = Failed;
    int status = 0;
    std::string message;
};

// Polls the child every 25 ms until it ends or the deadline passes; then its whole process group is
// killed (the pid is still unreaped, so the group id cannot belong to anyone else yet).
WaitOutcome wait_child_with_timeout(pid_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit independent of changes to the system time.
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG yields 0 while the child still runs. Because the exit is checked before the
        // deadline, a child found finished in the same pass counts as exited, not as timed out.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return {WaitOutcome::Exited, status, {}};
        if (r < 0) {
            if (errno == EINTR) continue;
            return {WaitOutcome::Failed, 0, "wait failed: " + files::os_error(errno)};
        }
        // A negative pid signals the child's whole group, so helpers it started there die too. The
        // second signal reaches the child itself even if it has moved to another group.
        if (Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so a blocking wait is used to reap the child. It is
            // repeated when a signal interrupts it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {WaitOutcome::Deadline, 0, {}};
        }
        std::this_thread::sleep_for(kWaitPollInterval);
    }
}

// ---- Formatting ---------------------------------------------------------------------------------

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

// UTF-8 with every maximal invalid subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // len stays 0 for bytes that cannot start a sequence. lo and hi limit the second byte
        // only: 0xE0 and 0xF0 raise lo to exclude overlong forms, 0xED lowers hi to exclude
        // surrogates, and 0xF4 lowers it to stop at U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (in_range(c, 0xC2, 0xDF)) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if (in_range(c, 0xE1, 0xEC) || in_range(c, 0xEE, 0xEF)) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (in_range(c, 0xF1, 0xF3)) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        }
        std::size_t j = i + 1;
        // Only the lead byte is consumed here, and the next byte is examined afresh. F0 80 80
        // therefore gives three replacement characters, because 80 is below the 0x90 needed after
        // F0.
        if (len == 0 || j >= s.size() || !in_range(static_cast<unsigned char>(s[j]), lo, hi)) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        ++j;
        while (j - i < len && j < s.size() && in_range(static_cast<unsigned char>(s[j]), 0x80, 0xBF)) ++j;
        // A sequence that breaks off becomes a single replacement. For E2 82 41, j stops at the 41
        // after two of three bytes, so the result is U+FFFD followed by "A".
        if (j - i == len) {
            out.append(s.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        i = j;
    }
    return out;
}

void wipe_string(std::string& s) noexcept {
    // clear alone would leave the characters in the string's memory, so they are overwritten
    // first.
    if (!s.empty()) kelvo_core::secret::wipe(s.data(), s.size());
    s.clear();
}

// Appends `notice` on a line of its own, unless the text is empty.
void append_notice(std::string& text_out, std::string_view notice) {
    if (!text_out.empty()) text_out.push_back('\n');
    text_out.append(notice);
}

// Builds the result for a run in which no child was started. The exit code is set to 1 although
// there was no process, and the message is redacted because it can quote parts of the request.
AgentRequestResult failed_before_start(std::string_view message, const SecretList& secrets) {
    AgentRequestResult r;
    r.exit_code = 1;
    r.stderr_text = redact_secrets(message, secrets);
    r.status = AgentExecutionStatus::Failed;
    return r;
}

std::int64_t system_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The requests of each table that are running now: a request runs once at a time.
class RunningRequests {
   public:
    // Returns false when the pair is already present. Only a caller that got true may call end, or
    // it would release another caller's run. The table's address is part of the key, so equal ids
    // in different tables do not collide.
    bool begin(const void* table, std::string_view id) {
        std::lock_guard lock(mutex_);
        return running_.emplace(table, std::string(id)).second;
    }
    void end(const void* table, std::string_view id) {
        std::lock_guard lock(mutex_);
        running_.erase({table, std::string(id)});
    }

   private:
    std::mutex mutex_;
    std::set<std::pair<const void*, std::string>> running_;
};

RunningRequests& running_requests() {
    // Created on first use, which the language makes thread-safe, and shared by all runs in the
    // process.
    static RunningRequests r;
    return r;
}

}  // namespace

std::string format_captured_output(const CapturedOutput& output, const SecretList& secrets) {
    std::string decoded = decode_lossy(output.bytes.view());
    // Redaction comes before the cut below. The other way round, a secret crossing the cap would
    // leave a first part that no longer matches and would be shown.
    std::string out = redact_secrets(decoded, secrets);
    wipe_string(decoded);
    // The size is checked again because decoding can turn one invalid byte into three, and
    // redaction can change the length too.
    if (out.size() > kOutputCap) {
        // out[cut] is the first byte dropped. If it continues a character, cut moves back to that
        // character's lead byte: a three-byte character starting at kOutputCap - 1 is removed
        // whole.
        std::size_t cut = kOutputCap;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    if (output.truncated) {
        out.push_back('\n');
        out.append(kOutputTruncatedNotice);
    }
    return out;
}

AgentRequestResult execute_approved_request_with_timeout(const ChildCommand& command,
                                                         const SecretList& secrets, const RunLimits& limits) {
    auto spawned = spawn_child(command);
    if (!spawned) return failed_before_start(spawned.error(), secrets);

    // Starts without a limit, so the readers do not stop on time while the child runs. It is
    // declared before the readers and so destroyed after them, which their threads need.
    std::atomic<std::int64_t> drain_until{std::numeric_limits<std::int64_t>::max()};
    StreamReader out_reader(std::move(spawned->out), drain_until);
    StreamReader err_reader(std::move(spawned->err), drain_until);
    const WaitOutcome outcome = wait_child_with_timeout(spawned->pid, limits.deadline);
    // Has to be set before take, which waits for the threads: a process that outlives the child
    // may keep a pipe open. Both readers share this one moment, so the second does not add another
    // full drain period.
    drain_until.store(ticks(Clock::now() + limits.drain_after_exit));
    const CapturedOutput out = out_reader.take();
    const CapturedOutput err = err_reader.take();

    AgentRequestResult r;
    r.stdout_text = format_captured_output(out, secrets);
    r.stderr_text = format_captured_output(err, secrets);
    switch (outcome.kind) {
        case WaitOutcome::Exited:
            // A child ended by a signal has no exit code, so exit_code stays empty and the status
            // is Failed.
            if (WIFEXITED(outcome.status)) {
                r.exit_code = WEXITSTATUS(outcome.status);
                // A nonzero exit code takes precedence over truncated output; the truncation
                // notice in the text still shows it.
                if (*r.exit_code != 0) {
                    r.status = AgentExecutionStatus::Failed;
                } else if (out.truncated || err.truncated) {
                    r.status = AgentExecutionStatus::OutputTruncated;
                } else {
                    r.status = AgentExecutionStatus::Success;
                }
            } else {
                r.status = AgentExecutionStatus::Failed;
            }
            break;
        case WaitOutcome::Deadline:
            r.status = AgentExecutionStatus::TimedOut;
            // Output captured before the deadline is kept, and the notice follows it.
            append_notice(r.stderr_text, kTimedOutNotice);
            break;
        case WaitOutcome::Failed:
            r.status = AgentExecutionStatus::Failed;
            append_notice(r.stderr_text, redact_secrets(outcome.message, secrets));
            break;
    }
    return r;
}

void store_finished_request(const RunContext& context, std::string_view request_id,
                            const AgentRequest& request, const AgentRequestResult& result) {
    bool stored = false;
    if (context.agent_requests) {
        auto locked = context.agent_requests->lock();
        if (locked) {
            auto& table = **locked;
            const auto it = table.find(std::string(request_id));
            // The table was unlocked during the run, so the request may have been removed or
            // changed since. Only one that is still Approved becomes Finished.
            if (it != table.end() && it->second.status == AgentRequestStatus::Approved) {
                it->second.status = AgentRequestStatus::Finished;
                // This callback runs while the table is locked, so it should be short and must not
                // lock the table again.
                if (context.keep_result) context.keep_result(it->second, result);
                stored = true;
            }
        }
    }
    // The record is written after the table's lock is released, and also when nothing was stored;
    // result_stored tells the two cases apart. It names the command but leaves out arguments,
    // variables and output.
    if (!context.append_audit) return;
    const std::int64_t now = context.unix_now ? context.unix_now() : system_unix_now();
    nlohmann::json record = {
        {"action", "agent_request_finished"},
        {"agent_id", request.agent_id},
        {"agent_name", request.agent_name},
        {"command", request.command},
        {"cwd", request.cwd ? nlohmann::json(*request.cwd) : nlohmann::json(nullptr)},
        {"decision", "executed"},
        {"execution_status", execution_status_text(result.status)},
        {"exit_code", result.exit_code ? nlohmann::json(*result.exit_code) : nlohmann::json(nullptr)},
        {"request_id", request_id},
        {"result_stored", stored},
        {"ts", std::max<std::int64_t>(now, 0)},
    };
    context.append_audit(record);  // the audit log never fails the run it records
}

// An unknown, unapproved or already running request and a failed lock come back as errors, and the
// request's status is left alone. Failures from the vault check onward become a Failed result that
// goes through finish, so they use up the approval and are audited.
std::expected<AgentRequestResult, std::string> execute(const RunContext& context,
                                                       std::string_view request_id) {
    AgentRequest request;
    {
        auto locked = context.agent_requests->lock();
        if (!locked) return Unexpected(std::string(kRunLockPoisoned));
        const auto& table = **locked;
        const auto it = table.find(std::string(request_id));
        if (it == table.end()) return Unexpected(std::string(kErrRequestNotFound));
        if (it->second.status != AgentRequestStatus::Approved)
            return Unexpected(not_approved_message(it->second.status));
        // Copied so that the table is not locked for the length of the run.
        request = it->second;
        // Marked under the table's lock: a run that stores its result first makes every later
        // look see Finished, so one request never runs twice.
        if (!running_requests().begin(context.agent_requests.get(), request_id)) {
            return Unexpected(std::string(kErrRequestRunning));
        }
    }
    // Releases the mark on each way out, exceptions included. It is destroyed at the end of
    // execute, after finish has set the request to Finished, so there is no gap in which a second
    // call sees Approved and no mark.
    struct EndRun {
        const void* table;
        std::string_view id;
        ~EndRun() { running_requests().end(table, id); }
    } end_run{context.agent_requests.get(), request_id};

    // Works on copies so that the session lock is held only briefly. Locking the vault later does
    // not affect a run that has its snapshot.
    SessionExecutionSnapshot snapshot;
    {
        auto session = context.session->lock();
        if (!session) return Unexpected(std::string(kRunLockPoisoned));
        const auto& state = **session;
        if (state.is_unlocked()) snapshot.vault = state.vault;
        if (state.access_token) snapshot.access_token = SecretString(*state.access_token);
        if (state.secret_key) snapshot.secret_key = *state.secret_key;
    }

    // No entry is chosen yet, so this first list covers what is known without one. It lets the
    // early failures below be redacted too.
    SecretList secrets = collect_redaction_secrets_from_snapshot(snapshot, request, nullptr);
    const auto finish = [&](const AgentRequestResult& result) {
        store_finished_request(context, request_id, request, result);
        return result;
    };
    if (!snapshot.vault) return finish(failed_before_start(kErrVaultLocked, secrets));

    const auto entry = resolve_entry_for_execution(*snapshot.vault, request.entry_ref, request.domain);
    if (!entry) return finish(failed_before_start(entry.error(), secrets));
    // Finding no entry is acceptable when extra variables were given: the child then starts
    // without entry credentials.
    if (*entry == nullptr && request.extra_env.empty()) {
        return finish(failed_before_start("no entry matched ref '" + debug_text(request.entry_ref) +
                                              "' / domain '" + debug_text(request.domain) +
                                              "' and no extra env provided",
                                          secrets));
    }

    ChildCommand command;
    command.program = request.command;
    command.args = request.args;
    command.cwd = request.cwd;
    // Collected again now that the entry is known, and added to the first list.
    for (SecretString& s : collect_redaction_secrets_from_snapshot(snapshot, request, *entry)) {
        secrets.push_back(std::move(s));
    }
    if (const models::VaultEntry* e = *entry) {
        const std::string_view username = e->username ? std::string_view(*e->username) : std::string_view();
        // An entry without a username still sets this to empty, so a value inherited from the
        // desktop does not reach the child.
        command.set_env("KELVO_USERNAME", username);
        command.set_env("KELVO_PASSWORD", *e->password);
        secrets.emplace_back(username);
        secrets.emplace_back(*e->password);
        if (e->url) {
            command.set_env("KELVO_URL", *e->url);
            secrets.emplace_back(*e->url);
        }
        if (e->totp_secret) {
            const std::int64_t now = context.unix_now ? context.unix_now() : system_unix_now();
            // A negative time is raised to 0 because the cast to unsigned would turn it into a
            // huge number. If no code can be generated, the run continues without setting
            // KELVO_TOTP.
            if (auto code = kelvo_core::totp::generate_totp_code(
                    *e->totp_secret, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)))) {
                command.set_env("KELVO_TOTP", code->code);
                secrets.emplace_back(code->code);
            }
        }
    }
    // Applied last, so an extra variable named like one set above replaces it. The replaced value
    // stays in secrets and is still redacted.
    auto extra = apply_extra_env(command, snapshot, request.extra_env);
    if (!extra) return finish(failed_before_start(extra.error(), secrets));
    // Has to happen before the run, since its output is redacted with this list.
    for (SecretString& s : *extra) secrets.push_back(std::move(s));

    return finish(execute_approved_request_with_timeout(command, secrets, context.limits));
}

}  // namespace kelvo_desktop::agent
