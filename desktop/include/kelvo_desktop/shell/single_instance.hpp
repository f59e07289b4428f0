#pragma once
// Single-instance guard without a session bus.
//
// The first instance holds an exclusive flock on "instance.lock" and listens on the Unix socket
// "instance.sock", both in a private (0700, owned by us) directory: "kelvovault" under
// $XDG_RUNTIME_DIR, or "/tmp/kelvovault-<uid>" when that is unset or unusable. A later launch
// finds the lock taken, connects, sends its arguments and working directory, waits for the
// acknowledgement and then ends with status 0. Peers of another user are refused on both sides
// (SO_PEERCRED). A socket left behind by a crashed instance is replaced, since its lock died with
// it.
//
// Wire format, all lengths 32-bit big-endian: total payload length, then the argument count,
// then each argument and finally the working directory as (length, bytes). A payload over
// `kMaxMessageSize` is refused unread. The acknowledgement is the single byte `kAck`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo_desktop::single_instance {

inline constexpr std::size_t kMaxMessageSize = 256 * 1024;
inline constexpr std::size_t kMaxArguments = 4096;
inline constexpr unsigned char kAck = 0x06;
// The start of `acquire`'s error when another instance holds the lock but did not take the
// launch: that instance is running, so this launch must not run as a second one.
inline constexpr std::string_view kErrNotTaken = "another instance is running but did not take the launch: ";

// Called on the guard's own thread with a later launch's arguments (program path first) and
// working directory. Marshal to the UI thread and return quickly: the launch waits for it.
using ForwardCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct Options {
    // Names the directory below $XDG_RUNTIME_DIR and the fallback "<fallback_base>/<name>-<uid>".
    std::string name = "kelvovault";
    std::filesystem::path fallback_base = "/tmp";
    // How long a later launch waits for the running instance, all steps together.
    std::chrono::milliseconds timeout{5000};
    // How long the running instance waits for one peer's message before dropping it.
    std::chrono::milliseconds peer_timeout{2000};
};

// The running instance: keeps the lock and serves later launches until destroyed.
class Primary {
   public:
    struct Impl;
    explicit Primary(std::unique_ptr<Impl> impl);
    Primary(Primary&&) noexcept;
    Primary& operator=(Primary&&) noexcept;
    ~Primary();

    const std::filesystem::path& directory() const;
    std::filesystem::path socket_path() const;

   private:
    std::unique_ptr<Impl> impl_;
};

// A later launch whose arguments the running instance has acknowledged: exit with status 0.
struct Forwarded {};

using Outcome = std::variant<Primary, Forwarded>;

// The private runtime directory, created when missing. Refused (error text) when it exists but is
// not a directory owned by us with no group or other access.
std::expected<std::filesystem::path, std::string> runtime_directory(const Options& options = {});

// Becomes the running instance (serving `on_forward`) or forwards `args` with the working
// directory to the running one.
std::expected<Outcome, std::string> acquire(std::span<const std::string> args, ForwardCallback on_forward,
                                            const Options& options = {});

// The wire form of one launch (exposed for tests of hostile peers).
std::string encode_message(std::span<const std::string> args, std::string_view cwd);

}  // namespace kelvo_desktop::single_instance
