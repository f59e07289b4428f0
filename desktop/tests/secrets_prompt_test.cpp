// The Secret Service when it has to ask the user: a real gnome-keyring on a private bus that starts
// with no keyring at all (no "login" collection), and a prompter that the tests answer. Covers the
// dismissed and accepted questions, that work not started by the user never raises one, and that
// none of the store's D-Bus work is ever handed to the process's default main context (the one the
// UI thread iterates).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/secrets/secrets.hpp"
#include "support/secrets_private_bus.hpp"
#include "support/test_prompter.hpp"

namespace kelvo_desktop::secrets {
namespace {

using testing::TestPrompter;

testing::PrivateBus* g_bus = nullptr;

class PromptingKeyringEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        g_bus = &bus_;
        ASSERT_EQ(bus_.start(/*with_keyring=*/false), "");
        const std::string prompter = TestPrompter::start();
        ASSERT_FALSE(prompter.empty());
        bus_.configure_keyring(/*with_login=*/false, prompter);
        ASSERT_EQ(bus_.start_keyring(), "");
    }
    void TearDown() override {
        TestPrompter::stop();
        bus_.stop();
    }

   private:
    testing::PrivateBus bus_;
};

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PromptingKeyringEnvironment);

constexpr const char* kKeyringPassword = "keyring-password-typed-by-the-user";

std::string prefixed(std::string_view action, std::string_view text) {
    return std::string(action) + ": " + std::string(text);
}

class PromptingKeyring : public ::testing::Test {
   protected:
    // Every test starts from a keyring daemon that has no keyring.
    void SetUp() override {
        ASSERT_EQ(g_bus->reset_keyring(), "");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        email_ = std::string(info->name()) + "@example.com";
        unexpected_before_ = TestPrompter::unexpected_questions();
    }
    void TearDown() override {
        EXPECT_FALSE(TestPrompter::answers_left()) << "a scripted answer was never asked for";
    }

    std::unique_ptr<SecretEntry> entry(SecretKind kind = SecretKind::session_token) {
        auto opened = store_->open(kService, entry_key(kind, email_));
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return opened ? std::move(*opened) : nullptr;
    }

    // Runs `step` with the user answering its question with the keyring's password.
    template <class Step>
    auto answered(Step&& step) {
        return TestPrompter::answered(*g_bus, kKeyringPassword, std::forward<Step>(step));
    }

    // The user's keyring, created through the prompt (the user typing a new password).
    void create_keyring_as_user() {
        PromptScope user;
        ASSERT_TRUE(answered([&] { return store_->ensure_writable(); }));
        ASSERT_FALSE(TestPrompter::answers_left());
    }

    // Locks the default keyring behind the store's back, as the desktop does after idle time.
    void lock_keyring() {
        auto alias = g_bus->dbus_send({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
        ASSERT_TRUE(alias.has_value());
        const auto start = alias->find("\"/org/freedesktop/secrets/collection/");
        ASSERT_NE(start, std::string::npos) << *alias;
        const auto end = alias->find('"', start + 1);
        const std::string path = alias->substr(start + 1, end - start - 1);
        ASSERT_TRUE(g_bus->dbus_send({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                      "org.freedesktop.Secret.Service.Lock", "array:objpath:" + path}));
    }

    int unexpected_questions() const { return TestPrompter::unexpected_questions() - unexpected_before_; }

    std::shared_ptr<LibsecretStore> store_ = std::make_shared<LibsecretStore>();
    DeviceSecrets secrets_{store_, DeviceSecretsConfig{}};
    std::string email_;
    int unexpected_before_ = 0;
};

TEST_F(PromptingKeyring, ADismissedNewKeyringPromptReadsPlainlyAndAnAcceptedOneStores) {
    PromptScope user;
    // Dismissed: a clear message of our own, never the service's raw D-Bus text, and nothing stored.
    TestPrompter::cancel_next();
    auto write = entry()->write("token-1");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), prefixed("Secret store write failed", kKeyringPromptCancelledText));
    EXPECT_TRUE(is_keyring_platform_unavailable(write.error()));

    TestPrompter::cancel_next();
    auto ready = secrets_.ensure_store_writable();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), prefixed("Secret store write failed", kKeyringPromptCancelledText));

    TestPrompter::cancel_next();
    auto id = secrets_.load_or_create_device_id(email_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), prefixed("Secret store write failed", kKeyringPromptCancelledText));

    // Accepted: the keyring is made with the typed password and the value lands in it; later
    // writes and reads ask nothing more.
    ASSERT_TRUE(answered([&] { return entry()->write("token-2"); }));
    ASSERT_TRUE(secrets_.store_refresh_token(email_, "refresh-2"));
    auto read = entry()->read();
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->view(), "token-2");
    EXPECT_EQ(unexpected_questions(), 0);
}

// Background work (sync, helper threads) has no user in front of it: it must fail at once with
// the keyring's state instead of raising a prompt.
TEST_F(PromptingKeyring, WorkNotStartedByTheUserNeverAsks) {
    EXPECT_FALSE(prompts_allowed());
    // No keyring at all.
    auto write = entry()->write("x");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), prefixed("Secret store write failed", kKeyringMissingText));
    auto token_write = secrets_.store_session_token(email_, "x");
    ASSERT_FALSE(token_write);
    EXPECT_TRUE(token_write.error().starts_with(kKeyringUnavailablePrefix)) << token_write.error();
    EXPECT_FALSE(secrets_.ensure_store_writable());
    EXPECT_FALSE(secrets_.load_or_create_device_id(email_));
    auto missing = entry()->read();
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(unexpected_questions(), 0);

    // A keyring the user made, then locked: reads, writes and deletes fail as "locked"; the loads
    // read nothing, as on a device without stored secrets.
    create_keyring_as_user();
    ASSERT_TRUE(entry()->write("kept"));
    lock_keyring();
    for (int round = 0; round < 2; ++round) {
        auto read = entry()->read();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), prefixed("Secret store read failed", kKeyringLockedText));
        auto rewrite = entry()->write("replaced");
        ASSERT_FALSE(rewrite);
        EXPECT_EQ(rewrite.error(), prefixed("Secret store write failed", kKeyringLockedText));
        auto removed = entry()->remove();
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), prefixed("Secret store delete failed", kKeyringLockedText));
        auto loaded = secrets_.load_session_token(email_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_FALSE(loaded->has_value());
    }
    EXPECT_EQ(unexpected_questions(), 0);

    // The user is asked once a command of theirs needs the value: accepted, and (locked again)
    // dismissed.
    {
        PromptScope user;
        auto read = answered([&] { return entry()->read(); });
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->view(), "kept");

        lock_keyring();
        TestPrompter::cancel_next();
        read = entry()->read();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), prefixed("Secret store read failed", kKeyringPromptCancelledText));
        ASSERT_TRUE(TestPrompter::wait_until_idle());
        ASSERT_TRUE(answered([&] { return store_->ensure_writable(); }));
    }
    // Unlocked now: background work goes through, and nothing was replaced while locked.
    auto loaded = secrets_.load_session_token(email_);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->view(), "kept");
    EXPECT_EQ(unexpected_questions(), 0);
}

// The UI thread iterates the process's default main context. libsecret objects made on a thread
// without a context of its own deliver their D-Bus signals there, and then libsecret's handlers run
// on the UI thread while another thread is inside a call on the same objects; with a keyring that
// prompts, that corrupted the web engine's heap. Here a stand-in UI thread iterates the default
// context while a background reader and a user's command go through prompts that create, lock and
// unlock the keyring; nothing of the store's may be dispatched there.
TEST_F(PromptingKeyring, KeyringPromptsNeverRunStoreWorkOnTheUiContext) {
    std::atomic<bool> stop{false};
    std::atomic<int> ui_dispatches{0};
    GMainContext* ui_context = g_main_context_default();
    std::thread ui([&] {
        ASSERT_TRUE(g_main_context_acquire(ui_context));
        while (true) {
            const bool dispatched = g_main_context_iteration(ui_context, TRUE);
            if (stop.load()) break;
            if (dispatched) ++ui_dispatches;
        }
        g_main_context_release(ui_context);
    });

    std::atomic<bool> reading{true};
    std::atomic<int> reads{0};
    std::vector<std::string> odd_failures;
    std::thread background([&] {
        DeviceSecrets own(std::make_shared<LibsecretStore>(), DeviceSecretsConfig{});
        while (reading.load()) {
            auto token = own.load_refresh_token(email_);
            if (!token) odd_failures.push_back(token.error());
            ++reads;
        }
    });

    // The user's work runs in a function of its own so that a failed step still stops and joins
    // the threads below instead of leaving them running.
    [&] {
        {
            PromptScope user;
            auto stored = answered([&] { return secrets_.store_refresh_token(email_, "r1"); });
            ASSERT_TRUE(stored.has_value()) << stored.error();
            auto id = secrets_.load_or_create_device_id(email_);
            ASSERT_TRUE(id.has_value()) << id.error();
            lock_keyring();
            auto again = answered([&] { return secrets_.load_or_create_device_id(email_); });
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(*again, *id);
            stored = secrets_.store_refresh_token(email_, "r2");
            ASSERT_TRUE(stored.has_value()) << stored.error();
            auto cleared = secrets_.clear_keyring_entry(SecretKind::refresh_token, email_);
            ASSERT_TRUE(cleared.has_value()) << cleared.error();
        }
        // One more round trip after the last prompt: signals the service sent before its answer
        // have been handed to their contexts by now.
        auto loaded = secrets_.load_session_token(email_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        while (reads.load() < 3) std::this_thread::yield();
    }();
    reading = false;
    background.join();

    stop = true;
    g_main_context_wakeup(ui_context);
    ui.join();

    EXPECT_EQ(ui_dispatches.load(), 0) << "store work was dispatched on the UI thread's main context";
    EXPECT_TRUE(odd_failures.empty()) << odd_failures.front();
    EXPECT_EQ(unexpected_questions(), 0);
}

}  // namespace
}  // namespace kelvo_desktop::secrets
