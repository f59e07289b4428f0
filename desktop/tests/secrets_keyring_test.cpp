// Device secrets against a real Secret Service: gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/secrets/secrets.hpp"
#include "support/secrets_private_bus.hpp"

namespace kelvo_desktop::secrets {
namespace {

// Null until the global environment's SetUp runs, and owned by that environment. Most tests reach
// the keyring through DeviceSecrets or a raw store entry; this pointer serves only the test that
// has to lock the collection and start the daemon again.
testing::PrivateBus* g_bus = nullptr;

// Registered as a global environment, so one bus and one keyring serve the whole process and
// entries outlive the test that wrote them. GoogleTest runs SetUp before the first test and
// TearDown after the last.
class KeyringEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        g_bus = &bus_;
        std::string error = bus_.start(/*with_keyring=*/true);
        // A fatal failure here makes GoogleTest skip the tests, so none of them runs without a
        // keyring.
        ASSERT_EQ(error, "");
    }
    void TearDown() override { bus_.stop(); }

   private:
    testing::PrivateBus bus_;
};

// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here may delete it.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// GoogleTest builds a new fixture for each test, so the store and the DeviceSecrets object are new
// each time while the keyring behind them keeps its contents. Only the account address keeps the
// tests apart.
class KeyringTest : public ::testing::Test {
   protected:
    // A fresh account per test, so tests in one process never see each other's entries.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        email_ = std::string(info->name()) + "@example.com";
    }

    std::string load(SecretKind kind, std::string_view email) {
        std::expected<std::optional<SecretString>, std::string> r;
        switch (kind) {
            case SecretKind::secret_key:
                r = secrets_.load_secret_key(email);
                break;
            case SecretKind::session_token:
                r = secrets_.load_session_token(email);
                break;
            case SecretKind::refresh_token:
                r = secrets_.load_refresh_token(email);
                break;
            case SecretKind::device_id:
                // The device id is read through load_or_create_device_id, which may write a new
                // one, so tests that only want to look at it use raw_entry instead.
                ADD_FAILURE() << "no plain load of the device id";
                return {};
        }
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a result that holds a value.
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r || !r->has_value()) return "<none>";
        // Copies the text out, because the view points into r, which is destroyed on return.
        return std::string((*r)->view());
    }

    // Goes round DeviceSecrets to the same service and key, so a test sees what the store itself
    // holds, including empty values and errors that the higher level turns into "nothing". Returns
    // null, with a recorded failure, if the entry cannot be opened.
    std::unique_ptr<SecretEntry> raw_entry(SecretKind kind, std::string_view email) {
        auto entry = store_->open(kService, entry_key(kind, email));
        EXPECT_TRUE(entry.has_value()) << entry.error();
        return entry ? std::move(*entry) : nullptr;
    }

    // Must stay declared before secrets_: members are initialized in declaration order and
    // secrets_ is built from this pointer.
    std::shared_ptr<LibsecretStore> store_ = std::make_shared<LibsecretStore>();
    DeviceSecrets secrets_{store_, DeviceSecretsConfig{}};
    std::string email_;
};

TEST_F(KeyringTest, StoreLoadOverwriteAndClearEachKind) {
    struct Case {
        SecretKind kind;
        // The three store methods share this signature, so one loop can drive them through a
        // member pointer; reading back goes through load(), which switches on the kind.
        std::expected<void, std::string> (DeviceSecrets::*store)(std::string_view, std::string_view) const;
    };
    const Case cases[] = {
        {SecretKind::secret_key, &DeviceSecrets::store_secret_key},
        {SecretKind::session_token, &DeviceSecrets::store_session_token},
        {SecretKind::refresh_token, &DeviceSecrets::store_refresh_token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)));
        EXPECT_EQ(load(c.kind, email_), "<none>");

        // Stored unchanged: white space and non-ASCII text survive the round trip.
        const std::string first = "  first value ção\t";
        ASSERT_TRUE((secrets_.*c.store)(email_, first));
        EXPECT_EQ(load(c.kind, email_), first);

        ASSERT_TRUE((secrets_.*c.store)(email_, "second"));
        EXPECT_EQ(load(c.kind, email_), "second");

        ASSERT_TRUE(secrets_.clear_keyring_entry(c.kind, email_));
        EXPECT_EQ(load(c.kind, email_), "<none>");
        // Clearing what is gone is still success.
        EXPECT_TRUE(secrets_.clear_keyring_entry(c.kind, email_));
    }
}

TEST_F(KeyringTest, EntriesAreSeparateByKindAndAccountAndShareNormalizedEmail) {
    // Each pair of neighbours differs in one part of the key: the first two in kind, the first and
    // third in account.
    ASSERT_TRUE(secrets_.store_session_token(email_, "token-a"));
    ASSERT_TRUE(secrets_.store_refresh_token(email_, "refresh-a"));
    ASSERT_TRUE(secrets_.store_session_token("other-" + email_, "token-b"));

    EXPECT_EQ(load(SecretKind::session_token, email_), "token-a");
    EXPECT_EQ(load(SecretKind::refresh_token, email_), "refresh-a");
    EXPECT_EQ(load(SecretKind::session_token, "other-" + email_), "token-b");
    EXPECT_EQ(load(SecretKind::secret_key, email_), "<none>");

    std::string shouted = " \t" + email_ + "\n";
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(load(SecretKind::session_token, shouted), "token-a");

    // Clearing through the upper-case, padded spelling must remove the entry written under the
    // plain one, and leave the other kind and the other account alone.
    ASSERT_TRUE(secrets_.clear_keyring_entry(SecretKind::session_token, shouted));
    EXPECT_EQ(load(SecretKind::session_token, email_), "<none>");
    EXPECT_EQ(load(SecretKind::refresh_token, email_), "refresh-a");
    EXPECT_EQ(load(SecretKind::session_token, "other-" + email_), "token-b");
}

TEST_F(KeyringTest, RawEntryTellsMissingApartFromValues) {
    auto entry = raw_entry(SecretKind::session_token, email_);
    ASSERT_TRUE(entry);
    // The result has two layers: the outer one says whether the store could be asked, the inner
    // one whether an entry exists. A missing entry is therefore a success with an empty optional.
    auto missing = entry->read();
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    auto removed = entry->remove();
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(*removed, DeleteOutcome::missing);

    ASSERT_TRUE(entry->write("v"));
    removed = entry->remove();
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(*removed, DeleteOutcome::deleted);
}

TEST_F(KeyringTest, EmptyStoredValueReadsAsNothing) {
    auto entry = raw_entry(SecretKind::session_token, email_);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write(""));
    auto raw = entry->read();
    ASSERT_TRUE(raw.has_value()) << raw.error();
    ASSERT_TRUE(raw->has_value());  // the store itself has the entry...
    EXPECT_TRUE((*raw)->empty());
    EXPECT_EQ(load(SecretKind::session_token, email_), "<none>");  // ...which counts as no value

    // An empty stored device id is replaced by a new one.
    ASSERT_TRUE(secrets_.store_device_id(email_, ""));
    auto id = secrets_.load_or_create_device_id(email_);
    ASSERT_TRUE(id.has_value()) << id.error();
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(id->size(), 36u);
    // Reads the entry directly to show that the new id was saved and not just returned.
    auto stored = raw_entry(SecretKind::device_id, email_)->read();
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->view(), *id);
}

TEST_F(KeyringTest, DeviceIdIsCreatedOnceThenStable) {
    auto first = secrets_.load_or_create_device_id(email_);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->size(), 36u);
    // The first two groups and their hyphens take 8 + 1 + 4 + 1 = 14 characters, so index 14 is
    // the first digit of the third group, which holds the version.
    EXPECT_EQ((*first)[14], '4');  // version-4 UUID

    // Another object over another store connection finds the same id.
    DeviceSecrets again(std::make_shared<LibsecretStore>(), DeviceSecretsConfig{});
    auto second = again.load_or_create_device_id("  " + email_);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);

    auto other = secrets_.load_or_create_device_id("other-" + email_);
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_NE(*other, *first);
}

TEST_F(KeyringTest, ConcurrentDeviceIdCreationGivesOneId) {
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes only its own slot and the vector never
    // reallocates under them.
    std::vector<std::expected<std::string, std::string>> results(kThreads);
    {
        // The inner scope joins the threads: the jthread destructors wait, so the results are
        // complete before they are read below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Separate objects: the guard must be process-wide, not per object.
            threads.emplace_back([&, i] {
                DeviceSecrets own(std::make_shared<LibsecretStore>(), DeviceSecretsConfig{});
                results[static_cast<std::size_t>(i)] = own.load_or_create_device_id(email_);
            });
        }
    }
    // Equal ids collapse to one element. If two threads both found no entry and each created an
    // id, the set would hold two.
    std::set<std::string> ids;
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error();
        ids.insert(*r);
    }
    EXPECT_EQ(ids.size(), 1u);
    auto stored = secrets_.load_or_create_device_id(email_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, *ids.begin());
}

TEST_F(KeyringTest, AccountRemovalClearsEveryKindAndLeavesOtherAccounts) {
    ASSERT_TRUE(secrets_.store_secret_key(email_, "sk"));
    ASSERT_TRUE(secrets_.store_session_token(email_, "t"));
    ASSERT_TRUE(secrets_.store_refresh_token(email_, "r"));
    auto id = secrets_.load_or_create_device_id(email_);
    ASSERT_TRUE(id.has_value());
    // A control entry: removing one account must not touch another whose address merely ends in
    // the same text.
    ASSERT_TRUE(secrets_.store_session_token("other-" + email_, "keep"));

    auto report = secrets_.clear_account_secrets(email_);
    EXPECT_TRUE(report.into_result().has_value()) << report.into_result().error();

    EXPECT_EQ(load(SecretKind::secret_key, email_), "<none>");
    EXPECT_EQ(load(SecretKind::session_token, email_), "<none>");
    EXPECT_EQ(load(SecretKind::refresh_token, email_), "<none>");
    // Read raw, since load_or_create_device_id would create a new id and hide whether the old one
    // was removed.
    auto device = raw_entry(SecretKind::device_id, email_)->read();
    ASSERT_TRUE(device.has_value());
    EXPECT_FALSE(device->has_value());
    EXPECT_EQ(load(SecretKind::session_token, "other-" + email_), "keep");
}

// A locked collection that cannot be unlocked (there is no prompter on this bus) must not pass
// for a missing entry: a delete that said "gone" would leave the secret behind.
TEST_F(KeyringTest, LockedCollectionIsUnavailableNotMissing) {
    ASSERT_TRUE(secrets_.store_session_token(email_, "before-lock"));
    auto locked = g_bus->dbus_send({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service.Lock",
                                    "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(locked.has_value());

    // Opening still succeeds on a locked collection; the failure shows only in read, write and
    // remove.
    auto entry = raw_entry(SecretKind::session_token, email_);
    auto read = entry->read();
    auto write = entry->write("after-lock");
    auto removed = entry->remove();
    // An operation that succeeded contributes a null pointer, which the assertion in the loop
    // catches; error() is taken only from results that hold one.
    for (const std::string* error : {read ? nullptr : &read.error(), write ? nullptr : &write.error(),
                                     removed ? nullptr : &removed.error()}) {
        ASSERT_NE(error, nullptr) << "an operation on the locked store succeeded";
        EXPECT_TRUE(is_keyring_platform_unavailable(*error)) << *error;
    }

    // The fallbacks: loads read nothing, a clear and the device id fail.
    EXPECT_EQ(load(SecretKind::session_token, email_), "<none>");
    // Clearing an entry that is missing succeeds, so a failure here is what tells the caller that
    // the secret may still be there.
    EXPECT_FALSE(secrets_.clear_keyring_entry(SecretKind::session_token, email_));
    // Treating the locked store as empty would give the account a new device id, so this has to
    // fail.
    EXPECT_FALSE(secrets_.load_or_create_device_id(email_));
    auto token_write = secrets_.store_session_token(email_, "x");
    ASSERT_FALSE(token_write);
    EXPECT_TRUE(token_write.error().starts_with(kKeyringUnavailablePrefix)) << token_write.error();

    // A restarted keyring daemon (a new owner of the bus name) is found again, and nothing was
    // lost or replaced while the collection was locked.
    ASSERT_EQ(g_bus->start_keyring(), "");
    // Getting the first value back also shows that neither "after-lock" nor "x" reached the store.
    EXPECT_EQ(load(SecretKind::session_token, email_), "before-lock");
}

}  // namespace
}  // namespace kelvo_desktop::secrets
