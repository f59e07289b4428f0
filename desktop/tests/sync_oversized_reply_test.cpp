// A hostile service (or a proxy in front of the real one) answering with a reply far larger than
// any valid one: the client stops the transfer with a clear error and bounded memory, error texts
// quote only a short part of what the service sent, and the edit saved just before stays on disk.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/storage.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;

constexpr std::size_t kMiB = 1024 * 1024;

// Answers every request with `status` and a body of `total` bytes made while it is sent, either
// chunked or with its length announced up front. Counts the bytes each reply's connection took.
class HostileService {
   public:
    HostileService(int status, std::size_t total, bool chunked) : status_(status), total_(total) {
        auto answer = [this, chunked](const httplib::Request&, httplib::Response& res) {
            res.status = status_;
            auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
            {
                std::lock_guard lock(mutex_);
                accepted_.push_back(accepted);
            }
            auto provide = [this, accepted](std::size_t offset, httplib::DataSink& sink) {
                static const std::string block(64 * 1024, 'x');
                if (offset >= total_) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min(block.size(), total_ - offset);
                if (!sink.write(block.data(), n)) return false;
                *accepted += n;
                return true;
            };
            if (chunked) {
                res.set_chunked_content_provider(
                    "application/json",
                    [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
            } else {
                res.set_content_provider(total_, "application/json",
                                         [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            }
        };
        // The client may read slowly on a loaded machine (a sanitizer build): a server that gave up
        // writing would end the transfer before the client's own limit is reached.
        server_.set_write_timeout(std::chrono::minutes(5));
        server_.Get(".*", answer);
        server_.Put(".*", answer);
        server_.Post(".*", answer);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~HostileService() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Bytes the first reply's connection took.
    std::size_t accepted() {
        std::lock_guard lock(mutex_);
        return accepted_.empty() ? 0 : accepted_.front()->load();
    }

   private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    int status_;
    std::size_t total_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<std::atomic<std::size_t>>> accepted_;
};

std::size_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// The transfers here are tens of MiB: on a loaded machine under the sanitizers they can take longer
// than a request may, and the time-out would end them before the size limit this is about.
class OversizedReply : public SyncCloudTest {
   protected:
    void SetUp() override {
        SyncCloudTest::SetUp();
        api::set_request_timeout_for_testing(std::chrono::minutes(4));
    }
    void TearDown() override {
        api::set_request_timeout_for_testing(std::nullopt);
        SyncCloudTest::TearDown();
    }
};

TEST_F(OversizedReply, AHugeReplyStopsTheSyncClearlyAndKeepsTheEditSavedJustBefore) {
    // Five times the limit, made on the fly: read to the end it would take that much memory.
    HostileService hostile(200, 5 * api::kMaxReplyBodyBytes, /*chunked=*/true);
    Device d;
    register_on(d);
    const std::string id = d.add_entry("Saved just before", /*push=*/false);
    d.session()->server_url = hostile.url();

    const std::size_t rss_before = peak_rss_bytes();
    EXPECT_EQ(vsync::background_sync_tick(d.ctx), std::optional(vsync::SyncRunEnd::cloud_failed));
    const std::size_t rss_growth = peak_rss_bytes() - rss_before;
    std::optional<kelvo_core::secret::SecretBytes> key;
    {
        auto s = d.session();
        // The edit is still in the session, still pending.
        EXPECT_TRUE(s->sync_pending);
        ASSERT_NE(find_by_id(s->vault->entries, id), nullptr);
        key = *s->account_key;
        // Locked, so the retry the failure queued finds nothing to push.
        s->lock_vault_only();
    }

    EXPECT_EQ(d.sync_events(), (std::vector<std::string>{"sync-status:syncing",
                                                         "sync-error:" + std::string(api::kReplyTooLarge),
                                                         "sync-status:offline"}));
    // Stopped at the limit, give or take what the sockets buffer.
    EXPECT_LT(hostile.accepted(), api::kMaxReplyBodyBytes + 32 * kMiB);
    // The body up to the limit and its buffer's earlier sizes (an allocator may keep those; the
    // address sanitizer keeps freed blocks in quarantine too). Reading the whole reply would need
    // more than five times the limit.
#ifdef KELVO_ASAN_RUNTIME
    constexpr std::size_t kGrowthBound = 9 * api::kMaxReplyBodyBytes / 2;
#else
    constexpr std::size_t kGrowthBound = 3 * api::kMaxReplyBodyBytes;
#endif
    EXPECT_LT(rss_growth, kGrowthBound) << rss_growth / kMiB << " MiB";

    // The edit is in the file, under the same key.
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    auto on_disk = kelvo_core::storage::load_local_vault(d.vault());
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error();
    auto vault = kelvo_core::crypto::decrypt_vault(on_disk->ciphertext, on_disk->nonce, key->span());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    EXPECT_NE(find_by_id(vault->entries, id), nullptr);
}

TEST_F(OversizedReply, RepliesOverTheLimitAndLongErrorBodiesGiveShortErrors) {
    struct Case {
        const char* name;
        int status;
        std::size_t total;
        bool chunked;
        std::string expected_prefix;
        std::size_t max_accepted;
    };
    const std::vector<Case> cases = {
        // A length announced over the limit is refused before the body is read.
        {"announced length", 200, api::kMaxReplyBodyBytes + 1, false, std::string(api::kReplyTooLarge),
         32 * kMiB},
        {"chunked", 200, 2 * api::kMaxReplyBodyBytes, true, std::string(api::kReplyTooLarge),
         api::kMaxReplyBodyBytes + 32 * kMiB},
        // Under the limit, but far too long to quote in a message that reaches the windows.
        {"error body", 502, 4 * kMiB, false, "Login start failed (502 Bad Gateway): xxxx", 4 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileService hostile(c.status, c.total, c.chunked);
        auto client = api::ApiClient::new_(hostile.url());
        api::LoginStartRequest request{"someone@example.com", "AAAA", "device", "KelvoVault Desktop",
                                       std::nullopt};
        auto r = client.login_start(request);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << r.error().substr(0, 300);
        EXPECT_LE(r.error().size(), 300u);
        EXPECT_LE(hostile.accepted(), c.max_accepted);
    }
}

}  // namespace
