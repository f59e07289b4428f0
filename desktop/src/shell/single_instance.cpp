/*
 * Keeps one running instance per user and hands later launches over to it. acquire tries a file
 * lock in a private directory: the winner binds a Unix socket beside it and starts a thread that
 * runs serve, while a loser sends its arguments and working directory through try_forward and
 * waits for a one-byte answer. The lock alone decides who is first; the socket only carries
 * messages, which encode_message writes and decode_payload reads. The socket file is created and
 * removed only while the lock is held.
 */
#include "kelvo_desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::single_instance {

namespace {

using files::Fd;
using files::os_error;
using Clock = std::chrono::steady_clock;
using Path = std::filesystem::path;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

std::unexpected<std::string> fail(std::string_view what, int err) {
    return std::unexpected(os_error(what, err));
}

// Owned by us and closed to everyone else: nobody else can swap the socket or the lock inside.
bool is_private_dir(const struct stat& st) {
    // The mask 077 covers the group and other bits, so mode 0700 passes and 0750 does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates only the last path component, so the parent must exist. A directory that is already
// there is accepted by mkdir's EEXIST, which is why owner and mode are checked afterwards in both
// cases.
std::expected<Path, std::string> ensure_private_dir(const Path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create " + dir.string(), errno);
    // O_NOFOLLOW refuses a symbolic link in the last component, and fstat reads this descriptor,
    // so the check covers the directory that was opened even if the name changes meanwhile.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fail("cannot open " + dir.string(), errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail("cannot inspect " + dir.string(), errno);
    if (!is_private_dir(st)) {
        return std::unexpected(dir.string() + " is not a private directory of this user (owner or mode)");
    }
    return dir;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The lower bound keeps a past deadline from turning negative, which poll would take as no
    // time limit; the upper bound keeps the cast within int. Fractions are cut, so 0.9 ms left
    // gives 0.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads exactly `n` bytes before the deadline. A peer that drips bytes cannot hold the guard longer.
bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < n) {
        if (!files::wait_ready(fd, POLLIN, deadline)) return false;
        const ssize_t r = ::recv(fd, out + done, n - done, MSG_DONTWAIT);
        // Zero means the peer closed before all the bytes came.
        if (r == 0) return false;
        if (r < 0) {
            // Readiness can be gone by the time recv runs, so these cases go back to wait_ready,
            // which is given the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Most significant byte first: 300 is stored as 0, 0, 1, 44. get_u32 must use the same order.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

std::uint32_t get_u32(const char* p) {
    // Bytes are read as unsigned because a plain char of 0x80 or more may be negative, and its
    // sign would spill into the higher bits. The caller must have checked that four bytes are
    // there.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

struct Message {
    std::vector<std::string> args;
    std::string cwd;
};

// Reads the payload of encode_message without its length header: a count, that many
// length-prefixed arguments, then the working directory. A field that runs past the end rejects
// the whole payload, so no partial Message gets out.
std::optional<Message> decode_payload(std::string_view payload) {
    std::size_t at = 0;
    auto take_u32 = [&]() -> std::optional<std::uint32_t> {
        // `at` never passes payload.size(), so the subtraction cannot wrap. Comparing with what is
        // left also avoids adding an untested length to `at`.
        if (payload.size() - at < 4) return std::nullopt;
        const std::uint32_t v = get_u32(payload.data() + at);
        at += 4;
        return v;
    };
    auto take_text = [&]() -> std::optional<std::string> {
        auto len = take_u32();
        if (!len || payload.size() - at < *len) return std::nullopt;
        std::string s(payload.substr(at, *len));
        at += *len;
        return s;
    };
    auto count = take_u32();
    // Checked before the reserve below, so a large count in a tiny message cannot ask for a huge
    // allocation.
    if (!count || *count > kMaxArguments) return std::nullopt;
    Message m;
    m.args.reserve(*count);
    for (std::uint32_t k = 0; k < *count; ++k) {
        auto s = take_text();
        if (!s) return std::nullopt;
        m.args.push_back(std::move(*s));
    }
    auto cwd = take_text();
    // Bytes left over after the working directory make the payload malformed.
    if (!cwd || at != payload.size()) return std::nullopt;
    m.cwd = std::move(*cwd);
    return m;
}

bool peer_is_us(int fd) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel fills in these credentials, so the peer's user id does not depend on anything the
    // peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();
}

std::optional<sockaddr_un> socket_address(const Path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // Equal length is refused too, because the copy below includes the terminating NUL: with
    // Linux's 108-byte sun_path the longest path is 107 bytes.
    if (p.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

std::string current_directory() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        // Only a too small buffer is worth another try. It doubles from 4096 bytes to at most 1
        // MiB; any other failure gives an empty string, which is forwarded as the working
        // directory.
        if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

// The kind steers the loop in acquire: NotListening allows another round until the deadline,
// NoAnswer ends it at once.
enum class ForwardResult { Delivered, NotListening, NoAnswer };

struct ForwardError {
    ForwardResult kind;
    std::string text;
};

// One attempt to hand the launch to the running instance.
std::expected<void, ForwardError> try_forward(const sockaddr_un& addr, std::string_view message,
                                              Clock::time_point deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return std::unexpected(ForwardError{ForwardResult::NoAnswer, os_error(errno)});
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        // Between the first instance's lock and its listen, or after it died: try again.
        if (err == ECONNREFUSED || err == ENOENT || err == EAGAIN) {
            return std::unexpected(ForwardError{ForwardResult::NotListening, os_error(err)});
        }
        return std::unexpected(ForwardError{ForwardResult::NoAnswer, os_error(err)});
    }
    // Checked before sending, so the arguments never reach a process of another user.
    if (!peer_is_us(fd.get())) {
        return std::unexpected(
            ForwardError{ForwardResult::NoAnswer, "the running instance belongs to another user"});
    }
    if (!files::send_all(fd.get(), message, deadline)) {
        return std::unexpected(
            ForwardError{ForwardResult::NotListening, "the running instance closed the connection"});
    }
    char ack = 0;
    if (!read_exact(fd.get(), &ack, 1, deadline) || static_cast<unsigned char>(ack) != kAck) {
        // Closed without an answer: the instance may be ending; its lock tells on the next round.
        return std::unexpected(
            ForwardError{ForwardResult::NotListening, "the running instance did not answer"});
    }
    return {};
}

}  // namespace

struct Primary::Impl {
    Path dir;
    Path socket_path;
    Fd lock;
    Fd listener;
    Fd stop_read;
    Fd stop_write;
    ForwardCallback on_forward;
    std::chrono::milliseconds peer_timeout{};
    std::thread thread;

    // The thread must stop before anything else goes, since serve uses the listener, the pipe and
    // the callback. The byte wakes its poll, and join waits for a callback in progress, so
    // on_forward must neither destroy the Primary nor wait for the thread that is doing so.
    ~Impl() {
        if (thread.joinable()) {
            const char byte = 1;
            while (::write(stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        // acquire fills this member only after a successful bind, so an Impl dropped earlier
        // leaves the socket name alone.
        if (listener.ok()) {
            listener.reset();
            // Still ours: the lock is held until `lock` closes below.
            (void)::unlink(socket_path.c_str());
        }
    }

    // A connection being read: its bytes so far and how many make the whole message.
    struct Peer {
        Fd fd;
        Clock::time_point deadline;
        std::string data;
        std::size_t need = 4;  // the length header, then header and payload
    };

    // Peers are served side by side: one that connects and stays silent (or drips bytes) waits
    // out its own deadline without holding up a launch behind it. Past `kMaxPeers` the oldest
    // is dropped.
    static constexpr std::size_t kMaxPeers = 32;

    // Thread body: waits on the listener, the stop pipe and the open peers together, and rebuilds
    // the poll list each round because peers come and go. It ends on a stop byte or a poll failure
    // other than EINTR.
    void serve() {
        std::vector<Peer> peers;
        std::vector<struct pollfd> fds;
        for (;;) {
            // Slot 0 is the listener and slot 1 the stop pipe, so peers[k] sits at fds[k + 2]. The
            // loop below relies on this layout.
            fds.assign({{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}});
            int timeout = -1;
            for (const Peer& p : peers) {
                fds.push_back({p.fd.get(), POLLIN, 0});
                const int left = remaining_ms(p.deadline);
                // Keeps the nearest deadline: peers with 1200 and 300 ms left give 300. With no
                // peers it stays -1 and poll waits without limit.
                if (timeout < 0 || left < timeout) timeout = left;
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the peers, so no further message is delivered once a stop has been
            // seen.
            if (fds[1].revents != 0) return;
            const auto now = Clock::now();
            std::vector<Peer> kept;
            for (std::size_t k = 0; k < peers.size(); ++k) {
                // A peer past its deadline is dropped even if it is still sending.
                const bool ready = fds[k + 2].revents != 0;
                if (now < peers[k].deadline && (!ready || advance(peers[k])))
                    kept.push_back(std::move(peers[k]));
            }
            peers = std::move(kept);
            if ((fds[0].revents & POLLIN) == 0) continue;
            // Takes one connection per round; poll reports the listener again while others are
            // queued.
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!peer.ok()) {
                // Out of descriptors: do not spin on a listener that stays readable.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            if (!peer_is_us(peer.get())) continue;
            // Peers are appended on arrival and keep their order in `kept`, so the front one is
            // the oldest.
            if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
            peers.push_back(Peer{std::move(peer), Clock::now() + peer_timeout, {}, 4});
        }
    }

    // Reads what the peer has sent; false once it is done with (answered or dropped). Anything
    // malformed, oversized or closed early is dropped without an answer.
    bool advance(Peer& p) {
        char buf[16384];
        for (;;) {
            // Never reads beyond the message. For a 14-byte payload the first pass asks for 4
            // bytes, then need becomes 18 and the next asks for 14.
            const std::size_t want = std::min(sizeof buf, p.need - p.data.size());
            const ssize_t r = ::recv(p.fd.get(), buf, want, MSG_DONTWAIT);
            if (r == 0) return false;
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            p.data.append(buf, static_cast<std::size_t>(r));
            if (p.data.size() < p.need) continue;
            if (p.need == 4) {
                const std::uint32_t size = get_u32(p.data.data());
                // Refused on the header alone, before any payload is stored. acquire applies the
                // same limit before sending.
                if (size > kMaxMessageSize) return false;
                p.need = 4 + std::size_t{size};
                // An empty payload has nothing more to read; it goes on to deliver, where
                // decode_payload rejects it for lacking a count.
                if (size > 0) continue;
            }
            deliver(p);
            return false;
        }
    }

    // The callback runs on the service thread, so other peers wait until it returns.
    void deliver(Peer& p) {
        auto message = decode_payload(std::string_view(p.data).substr(4));
        if (!message) return;
        try {
            on_forward(std::move(message->args), std::move(message->cwd));
        } catch (...) {
            return;  // not delivered: no acknowledgement
        }
        // Sent only after the callback has returned, so the sender treats the launch as taken only
        // when it was handed over.
        const char ack = static_cast<char>(kAck);
        (void)files::send_all(p.fd.get(), std::string_view(&ack, 1), p.deadline);
    }
};

Primary::Primary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Primary::Primary(Primary&&) noexcept = default;
Primary& Primary::operator=(Primary&&) noexcept = default;
Primary::~Primary() = default;

// Needs a Primary that still owns its Impl; one that has been moved from holds a null pointer.
const std::filesystem::path& Primary::directory() const {
    return impl_->dir;
}

std::filesystem::path Primary::socket_path() const {
    return impl_->socket_path;
}

// Writes the payload first because its size goes in front. One argument "a" with directory "/"
// gives 4 + 4 + 1 + 4 + 1 = 14 payload bytes, 18 with the header.
std::string encode_message(std::span<const std::string> args, std::string_view cwd) {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(args.size()));
    for (const auto& a : args) {
        put_u32(payload, static_cast<std::uint32_t>(a.size()));
        payload += a;
    }
    put_u32(payload, static_cast<std::uint32_t>(cwd.size()));
    payload += cwd;
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

// Both launches must arrive at the same directory, or each would lock a file of its own. The
// fallback name carries the user id, for example name-1000, to keep users apart in a shared base.
std::expected<std::filesystem::path, std::string> runtime_directory(const Options& options) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        struct stat st{};
        // The XDG rules make this directory the user's own; one that is not is ignored.
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 022) == 0) {
            // Once the XDG directory qualifies, a failure here is returned and the fallback is not
            // tried, which would split the instances over two places.
            return ensure_private_dir(Path(xdg) / options.name);
        }
    }
    return ensure_private_dir(options.fallback_base / (options.name + "-" + std::to_string(::geteuid())));
}

// Yields a Primary when this process gets the lock, Forwarded when a running instance acknowledged
// the launch, or an error text. The one deadline covers all forwarding rounds.
std::expected<Outcome, std::string> acquire(std::span<const std::string> args, ForwardCallback on_forward,
                                            const Options& options) {
    const auto deadline = Clock::now() + options.timeout;
    auto dir = runtime_directory(options);
    if (!dir) return std::unexpected(dir.error());
    const Path lock_path = *dir / kLockName;
    const Path socket_path = *dir / kSocketName;
    const auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected("the socket path " + socket_path.string() + " is too long");

    // The file only carries the flock and stays in place afterwards. The kernel frees the lock
    // when the descriptor closes, also after a crash, and O_CLOEXEC keeps programs started later
    // from holding it on.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!lock.ok()) return fail("cannot open " + lock_path.string(), errno);

    std::optional<std::string> message;
    std::string last_error = "no running instance answered";
    for (;;) {
        // Tried anew each round, so a launch that was waiting on an instance that ended can become
        // the first one itself.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return fail("cannot lock " + lock_path.string(), errno);
        if (!message) {
            message = encode_message(args, current_directory());
            // The 4 header bytes are left out because the receiver compares only the payload size.
            // Both limits match its own, so a message it would drop is refused here with a clear
            // error.
            if (message->size() - 4 > kMaxMessageSize || args.size() > kMaxArguments) {
                return std::unexpected(std::string("the launch arguments are too long to forward"));
            }
        }
        auto sent = try_forward(*addr, *message, deadline);
        if (sent) return Outcome(std::in_place_type<Forwarded>);
        last_error = sent.error().text;
        if (sent.error().kind == ForwardResult::NoAnswer || remaining_ms(deadline) == 0) {
            return std::unexpected(std::string(kErrNotTaken) + last_error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms(deadline))));
    }

    // The lock is ours: whatever socket is there belongs to an instance that has ended.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return fail("cannot remove the stale socket " + socket_path.string(), errno);
    }
    // Declared after `lock`, so on an early return it is destroyed first and removes the socket
    // file while the lock is still held.
    auto impl = std::make_unique<Primary::Impl>();
    impl->dir = *dir;
    impl->socket_path = socket_path;
    impl->on_forward = std::move(on_forward);
    impl->peer_timeout = options.peer_timeout;
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.ok()) return fail("cannot create the instance socket", errno);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return fail("cannot bind " + socket_path.string(), errno);
    }
    impl->listener = std::move(listener);  // from here on the destructor removes the socket file
    // Done before listen: until then a connect is refused, which try_forward reports as
    // NotListening, so no connection arrives before the mode is set.
    if (::chmod(socket_path.c_str(), 0600) != 0)
        return fail("cannot restrict " + socket_path.string(), errno);
    if (::listen(impl->listener.get(), 16) != 0)
        return fail("cannot listen on " + socket_path.string(), errno);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("cannot create a pipe", errno);
    impl->stop_read = Fd(pipe_fds[0]);
    impl->stop_write = Fd(pipe_fds[1]);
    impl->lock = std::move(lock);
    try {
        // Started last because serve uses the listener, pipe, callback and timeout set above. The
        // raw pointer stays valid when a Primary moves, since only the owning pointer changes
        // hands.
        impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the instance thread: ") + e.what());
    }
    return Outcome(std::in_place_type<Primary>, std::move(impl));
}

}  // namespace kelvo_desktop::single_instance
