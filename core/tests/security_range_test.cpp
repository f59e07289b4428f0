// The breached-password range client against a stand-in service on loopback that records every
// request: what leaves the device (the prefix only, the two headers), how answers are read, and
// the texts of the failures (error statuses, a connection dropped before any byte, a slow answer).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_core/security.hpp"

namespace {

namespace sec = kelvo_core::security;
namespace models = kelvo_core::models;
using namespace std::chrono_literals;

// SHA-1 of "password": 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8.
constexpr std::string_view kPasswordPrefix = "5BAA6";
constexpr std::string_view kPasswordSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";

struct Seen {
    std::string path;
    std::string add_padding;
    std::string user_agent;
};

// Answers each request with what `answer` gives for it (status, body); records them all.
class StandIn {
   public:
    using Answer = std::function<std::pair<int, std::string>(std::size_t index, const std::string& prefix)>;

    explicit StandIn(Answer answer) : answer_(std::move(answer)) {
        server_.Get(R"(/range/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = seen_.size();
                seen_.push_back(
                    {req.path, req.get_header_value("Add-Padding"), req.get_header_value("User-Agent")});
            }
            auto [status, body] = answer_(index, req.matches[1]);
            res.status = status;
            res.set_content(body, "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the accept loop runs would be missed and the loop would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandIn() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

   private:
    Answer answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

sec::RangeService service(const std::string& url) {
    return sec::RangeService{url, 5s, {}};
}

std::string padding(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        std::string suffix = std::to_string(1000000 + i);
        suffix.insert(0, 35 - suffix.size(), 'A');
        out += suffix + ":0\r\n";
    }
    return out;
}

models::VaultEntry login(std::string id, std::optional<std::string> password) {
    models::VaultEntry e;
    e.id = std::move(id);
    e.name = "Name of " + e.id;
    e.category = "Login";
    e.password = std::move(password);
    return e;
}

TEST(RangeBody, LinesAreMatchedExactly) {
    const std::string s(kPasswordSuffix);
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string body;
        bool listed;
    };
    for (const Case& c : std::vector<Case>{
             {s + ":1", true},
             {s + ":0", false},
             {padding(3) + s + ":12\r\n" + padding(3), true},
             {padding(3) + s + ":0\r\n" + padding(3), false},
             {s + ":0\n" + s + ":2", true},  // the walk goes on past a count of 0
             {"  " + s + " : 7 \r\n", true},
             {s + ":+3", true},
             {lower + ":5", false},
             {s + ":5:1", false},
             {s + ":", false},
             {s + ":abc", false},
             {s + ":-1", false},
             {s + ":18446744073709551615", true},
             {s + ":18446744073709551616", false},
             {s + "0:5", false},
             {"", false},
         }) {
        EXPECT_EQ(sec::range_body_lists(c.body, s), c.listed) << c.body;
    }
}

TEST(RangeRequest, SendsOnlyThePrefixWithBothHeaders) {
    StandIn standin([](std::size_t, const std::string&) {
        return std::pair{200, padding(50) + std::string(kPasswordSuffix) + ":3861493\r\n" + padding(50)};
    });
    auto known = sec::check_password_hibp(service(standin.url() + "/"), "password");
    ASSERT_TRUE(known.has_value()) << known.error();
    EXPECT_TRUE(*known);
    auto other = sec::check_password_hibp(service(standin.url()), "Password");
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_FALSE(*other);

    const auto seen = standin.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/range/" + std::string(kPasswordPrefix));
    EXPECT_EQ(seen[0].add_padding, "true");
    EXPECT_EQ(seen[0].user_agent, "KelvoVault");
    EXPECT_EQ(seen[1].path.size(), std::string("/range/").size() + 5);
}

TEST(RangeRequest, FailuresCarryTheirTexts) {
    StandIn standin([](std::size_t index, const std::string&) {
        if (index == 0) return std::pair{500, std::string("boom")};
        if (index == 1) return std::pair{404, std::string()};
        // Not followed: no answer came, which is not "not listed".
        if (index == 2) return std::pair{302, std::string(kPasswordSuffix) + ":0"};
        return std::pair{200, std::string(kPasswordSuffix) + ":1\r\n\xff\xfe:0\r\n"};
    });
    EXPECT_EQ(sec::check_password_hibp(service(standin.url()), "password").error(),
              "HIBP retornou erro HTTP: 500 Internal Server Error");
    EXPECT_EQ(sec::check_password_hibp(service(standin.url()), "password").error(),
              "HIBP retornou erro HTTP: 404 Not Found");
    EXPECT_EQ(sec::check_password_hibp(service(standin.url()), "password").error(),
              "HIBP retornou erro HTTP: 302 Found");
    EXPECT_EQ(sec::check_password_hibp(service(standin.url()), "password").error(),
              "Falha ao ler resposta: the answer is not valid UTF-8 text");
    // Plain http leaves the device only for loopback addresses.
    EXPECT_EQ(sec::check_password_hibp(service("http://example.com"), "password").error(),
              "Falha ao criar cliente HTTP: plain http is allowed only for loopback hosts; use https");
    EXPECT_EQ(standin.seen().size(), 4u);
}

// A listener that closes every connection as soon as it is accepted, before any byte.
class Dropper {
   public:
    Dropper() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stopping_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                accepted_.fetch_add(1);
                ::close(c);
            }
        });
    }
    ~Dropper() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

   private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(RangeRequest, DroppedConnectionIsARequestFailure) {
    Dropper dropper;
    auto r = sec::check_password_hibp(service(dropper.url()), "password");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Falha ao consultar Have I Been Pwned: ")) << r.error();
    EXPECT_GE(dropper.accepted(), 1);
}

TEST(RangeRequest, SlowAnswerTimesOut) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    StandIn standin([&](std::size_t, const std::string&) {
        std::unique_lock lock(m);
        // Held until the client has given up; bounded so that a broken client cannot hang the run.
        cv.wait_for(lock, 30s, [&] { return released; });
        return std::pair{200, std::string(kPasswordSuffix) + ":1"};
    });
    auto r = sec::check_password_hibp(sec::RangeService{standin.url(), 300ms, {}}, "password");
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Falha ao consultar Have I Been Pwned: ")) << r.error();
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(RangeRequest, VaultCheckAsksOncePerLoginAndNeverForTheRecoveryKit) {
    StandIn standin([](std::size_t, const std::string& prefix) {
        if (prefix == kPasswordPrefix)
            return std::pair{200, padding(5) + std::string(kPasswordSuffix) + ":9\r\n"};
        return std::pair{200, padding(5)};
    });
    models::Vault v;
    v.entries = {login(std::string(models::kRecoveryKitEntryId), "password"),
                 login("blank", "   "),
                 login("none", std::nullopt),
                 login("first", " password "),
                 login("safe", "a-password-nobody-has-used-9"),
                 login("dismissed", "password"),
                 login("second", "password")};
    const std::vector<std::string> skip = {"dismissed"};
    auto r = sec::check_passwords_hibp(service(standin.url()), v, skip);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->breached_ids, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(r->failure.has_value());
    const auto seen = standin.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) EXPECT_EQ(s.path.find(kPasswordSuffix), std::string::npos);
}

TEST(RangeRequest, AFailurePartWayKeepsTheHitsAndSaysSo) {
    // The first login is breached; the service fails on the second.
    StandIn failing_second([](std::size_t index, const std::string&) {
        if (index == 0) return std::pair{200, std::string(kPasswordSuffix) + ":1\r\n"};
        return std::pair{500, std::string()};
    });
    models::Vault v;
    v.entries = {login("a", "password"), login("b", "password"), login("c", "password")};
    auto r = sec::check_passwords_hibp(service(failing_second.url()), v, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->breached_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(r->failure, "HIBP retornou erro HTTP: 500 Internal Server Error");
    EXPECT_EQ(failing_second.seen().size(), 2u);  // the third login is not asked about

    // A failure before any hit is the check's error.
    StandIn failing_first([](std::size_t, const std::string&) { return std::pair{503, std::string()}; });
    auto f = sec::check_passwords_hibp(service(failing_first.url()), v, {});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), "HIBP retornou erro HTTP: 503 Service Unavailable");
    EXPECT_EQ(failing_first.seen().size(), 1u);
}

TEST(RangeRequest, CancelStopsARequestInFlight) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> cancel{false};
    StandIn standin([&](std::size_t, const std::string&) {
        cancel = true;  // the request has arrived: ask the client to stop
        std::unique_lock lock(m);
        cv.wait_for(lock, 30s, [&] { return released; });
        return std::pair{200, std::string()};
    });
    auto r = sec::check_password_hibp(sec::RangeService{standin.url(), 60s, [&] { return cancel.load(); }},
                                      "password");
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Falha ao consultar Have I Been Pwned: Request cancelled");
}

}  // namespace
