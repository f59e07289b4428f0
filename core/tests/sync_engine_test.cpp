// The sync engine against a scripted in-memory transport.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/sync.hpp"

namespace kelvo_core::sync {
namespace {

using models::EncryptedVaultContainer;
using models::Vault;
using models::VaultEntry;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
time::UtcInstant at(std::string_view text) {
    return *time::parse_rfc3339(text);
}

// The counter and replica form the causal stamp. updated_at is the same for every entry built
// here, so when two versions of one id meet in a merge, the stamp has to decide and not the clock.
VaultEntry entry(std::string id, std::string name, std::uint64_t counter, std::string replica = "a") {
    VaultEntry e;
    e.id = std::move(id);
    e.vault_id = "personal";
    e.name = std::move(name);
    e.category = "Login";
    e.updated_at = at("2024-01-01T00:00:00Z");
    e.version = models::CausalStamp{counter, std::move(replica)};
    return e;
}

// The personal vault gets a fixed time and stamp, so it is identical in any two vaults built here
// and cannot cause a difference by itself.
Vault vault_with(std::vector<VaultEntry> entries) {
    Vault v;
    models::VaultInfo personal = models::VaultInfo::personal();
    personal.updated_at = at("2024-01-01T00:00:00Z");
    personal.version = models::CausalStamp{1, "base"};
    v.vaults.push_back(personal);
    v.entries = std::move(entries);
    return v;
}

// A cloud service in memory: one container and a revision counter. Before an
// upload, `interleave` can run another device's write, making the upload stale.
class ScriptedTransport : public VaultSyncTransport {
   public:
    // The scripted revision starts at 0, whatever server_revision the initial container carries.
    explicit ScriptedTransport(EncryptedVaultContainer initial) : stored_(std::move(initial)) {}

    std::expected<EncryptedVaultContainer, std::string> download_vault() override {
        ++downloads;
        if (fail_download) return std::unexpected(std::string("Network error: scripted"));
        EncryptedVaultContainer c = stored_;
        // The current revision is stamped on the copy because stored_ may lag behind: store() and
        // some interleaved writes advance the counter without touching stored_.server_revision.
        c.server_revision = revision;
        return c;
    }

    // The interleaved write runs before the revision check, so it lands between the client's last
    // look and its upload. Refused uploads are counted too.
    std::expected<std::uint64_t, std::string> upload_vault_with_share_key(
        const EncryptedVaultContainer& c, const std::optional<std::string>& key) override {
        ++uploads;
        last_share_key = key;
        if (!interleave.empty()) {
            // Taken off the queue before it runs, so one upload consumes at most one write and the
            // retry meets the next one, if there is one.
            auto write = std::move(interleave.front());
            interleave.pop_front();
            write(*this);
        }
        // The upload must carry the current revision. If the client holds 0 and an interleaved
        // store moved the counter to 1, the upload is refused with a text that is_sync_conflict
        // recognises.
        if (c.server_revision != revision) {
            return std::unexpected("Sync conflict at revision " + std::to_string(revision) +
                                   ": download, merge, and retry");
        }
        stored_ = c;
        // An accepted upload answers with the new revision: at 4 it stores the container and
        // returns 5.
        return ++revision;
    }

    // Another device stores `v` directly, moving the revision on.
    void store(const Vault& v, std::span<const std::uint8_t> key) {
        // Just the nonce and ciphertext are replaced. Account id, salt, wrapped key and costs
        // stay, so the other device appears to belong to the same account.
        auto sealed = crypto::encrypt_vault(v, key);
        stored_.nonce = sealed->nonce;
        stored_.ciphertext = sealed->ciphertext;
        ++revision;
    }

    // Needs a stored vault that was sealed with this key, as the decrypted result is dereferenced
    // unchecked.
    Vault stored_vault(std::span<const std::uint8_t> key) const {
        return *crypto::decrypt_vault(stored_.ciphertext, stored_.nonce, key);
    }

    std::uint64_t revision = 0;
    int uploads = 0;
    int downloads = 0;
    bool fail_download = false;
    std::optional<std::string> last_share_key;
    // Writes by other devices, one for each upload, taken from the front.
    std::deque<std::function<void(ScriptedTransport&)>> interleave;

   private:
    EncryptedVaultContainer stored_;
};

class SyncEngineTest : public ::testing::Test {
   protected:
    // A new account key is generated for each test. The template gets no nonce or ciphertext, and
    // a server holding it as it is stands for a cloud account without a vault.
    SyncEngineTest() : key_(crypto::generate_account_key()) {
        template_.account_id = "acc";
        template_.muk_salt = "salt";
        template_.wrapped_account_key = "wrapped";
        template_.wrap_nonce = "wn";
        template_.kdf_params = models::KdfParams{65536, 3, 4};
    }
    // A view into key_, valid as long as the fixture lives.
    std::span<const std::uint8_t> key() const { return key_.span(); }

    secret::SecretBytes key_;
    EncryptedVaultContainer template_;
};

// Pending local changes lead to a push whatever the remote check said. Without them an unchanged
// remote means idle, a changed one a pull, and a failed check again a push.
TEST(SyncPlanTest, PlanTable) {
    using R = std::expected<bool, std::string>;
    struct Case {
        bool pending;
        R changed;
        SyncPlan plan;
    };
    const Case cases[] = {
        {true, R(false), SyncPlan::Push},
        {true, R(true), SyncPlan::Push},
        {true, std::unexpected(std::string("Network error: x")), SyncPlan::Push},
        {false, R(false), SyncPlan::Idle},
        {false, R(true), SyncPlan::Pull},
        {false, std::unexpected(std::string("Network error: x")), SyncPlan::Push},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_sync(c.pending, c.changed), c.plan);
        EXPECT_EQ(should_skip_sync(c.pending, c.changed), c.plan == SyncPlan::Idle);
    }
    // The conflict text is found anywhere in the message, but its case must match.
    EXPECT_TRUE(is_sync_conflict("x Sync conflict at revision 3"));
    EXPECT_FALSE(is_sync_conflict("sync conflict"));
}

TEST_F(SyncEngineTest, PushWithoutConflictRecordsTheNewRevision) {
    ScriptedTransport server(template_);
    server.revision = 4;
    EncryptedVaultContainer tmpl = template_;
    // The template's revision equals the server's, so the first upload is accepted and no download
    // is needed.
    tmpl.server_revision = 4;
    Vault v = vault_with({entry("e1", "one", 10)});
    v.sharing_keypair = models::UserKeyPair{"PUB", "PRIV", true, {}};
    auto pushed = sync_vault_with_cloud(server, v, tmpl, key());
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->container.server_revision, 5u);
    EXPECT_EQ(pushed->container.account_id, "acc");
    EXPECT_EQ(server.uploads, 1);
    EXPECT_EQ(server.downloads, 0);
    // The public half of the vault's sharing key pair travels with the upload.
    EXPECT_EQ(server.last_share_key, "PUB");
    EXPECT_EQ(server.stored_vault(key()).entries, v.entries);
}

// The interleaved store moves the revision from 0 to 1 and the first upload is refused. The client
// downloads at 1, merges, and its second upload is accepted as 2 with both entries.
TEST_F(SyncEngineTest, ConflictThenSuccessMergesTheNewestRemote) {
    ScriptedTransport server(template_);
    Vault theirs = vault_with({entry("remote", "theirs", 50, "b")});
    server.interleave.push_back([&](ScriptedTransport& s) { s.store(theirs, key()); });
    auto pushed = sync_vault_with_cloud(server, vault_with({entry("mine", "mine", 40)}), template_, key());
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(server.uploads, 2);
    EXPECT_EQ(server.downloads, 1);
    EXPECT_EQ(pushed->container.server_revision, 2u);
    EXPECT_EQ(pushed->vault.entries.size(), 2u);
    EXPECT_EQ(server.stored_vault(key()).entries.size(), 2u);
}

TEST_F(SyncEngineTest, ThreeConflictsEndWithTheThirdConflictText) {
    ScriptedTransport server(template_);
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because these writes run after the loop has ended; theirs, key
        // and the rest may be captured by reference as they outlive the push.
        server.interleave.push_back([&, i](ScriptedTransport& s) {
            s.store(
                vault_with({entry("r" + std::to_string(i), "x", 60u + static_cast<std::uint64_t>(i), "b")}),
                key());
        });
    }
    auto pushed = sync_vault_with_cloud(server, vault_with({entry("mine", "mine", 40)}), template_, key());
    ASSERT_FALSE(pushed);
    // The stores before the three uploads move the revision to 1, 2 and 3, and the last refusal is
    // what the caller sees. There are two downloads, as none follows the third refusal.
    EXPECT_EQ(pushed.error(), "Sync conflict at revision 3: download, merge, and retry");
    EXPECT_EQ(server.uploads, 3);
    EXPECT_EQ(server.downloads, 2);
}

TEST_F(SyncEngineTest, FailedDownloadDuringRetryEndsThePush) {
    ScriptedTransport server(template_);
    server.interleave.push_back([&](ScriptedTransport& s) {
        s.store(vault_with({}), key());
        // Set from within the write, so the first upload meets a conflict and the download that
        // follows it fails. The caller gets the network error instead of the conflict.
        s.fail_download = true;
    });
    auto pushed = sync_vault_with_cloud(server, vault_with({}), template_, key());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), "Network error: scripted");
}

TEST_F(SyncEngineTest, RetryAgainstAnEmptyRemoteKeepsTemplateCostsAndRemoteKeyMaterial) {
    EncryptedVaultContainer remote_state = template_;
    // The remote differs from the template in three ways, one for each rule: an empty account id,
    // a salt of its own, and costs that would show up if they were copied.
    remote_state.account_id = "";
    remote_state.muk_salt = "remote-salt";
    remote_state.kdf_params = models::KdfParams{1, 1, 1};
    ScriptedTransport server(remote_state);
    server.interleave.push_back(
        [](ScriptedTransport& s) { ++s.revision; });  // revision moves, vault stays empty
    auto pushed = sync_vault_with_cloud(server, vault_with({entry("mine", "mine", 40)}), template_, key());
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->container.account_id, "acc");                 // remote's is empty
    EXPECT_EQ(pushed->container.muk_salt, "remote-salt");           // remote's when not empty
    EXPECT_EQ(pushed->container.kdf_params, template_.kdf_params);  // remote has no vault yet
    EXPECT_EQ(pushed->container.server_revision, 2u);
}

TEST_F(SyncEngineTest, RetryIntoAnotherAccountsCloudCopyUploadsNothing) {
    // The cloud copy belongs to another account and holds no vault yet: the
    // retry would otherwise pair its key material with this vault's ciphertext.
    EncryptedVaultContainer other = template_;
    other.account_id = "other-acc";
    other.muk_salt = "other-salt";
    other.wrapped_account_key = "other-wrapped";
    ScriptedTransport server(other);
    server.interleave.push_back([](ScriptedTransport& s) { ++s.revision; });
    auto pushed = sync_vault_with_cloud(server, vault_with({entry("mine", "mine", 40)}), template_, key());
    ASSERT_FALSE(pushed);
    // The accounts are compared after the download and before a second upload. The revision of 1
    // comes from the interleaved step alone, so nothing was written.
    EXPECT_EQ(pushed.error(), kAccountMismatch);
    EXPECT_EQ(server.uploads, 1);  // the first, refused as stale
    EXPECT_EQ(server.downloads, 1);
    EXPECT_EQ(server.revision, 1u);
}

// With no vault in the cloud, a pull returns the normalized local vault, counts it as a local
// contribution, and still hands back the remote's container with its account id and revision. It
// uploads nothing.
TEST_F(SyncEngineTest, PullFromAnEmptyRemote) {
    EncryptedVaultContainer remote = template_;
    remote.account_id = "remote-acc";
    ScriptedTransport server(remote);
    server.revision = 9;
    Vault local = vault_with({entry("e", "x", 5)});
    auto pulled = pull_and_merge_with_status(server, local, key());
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_TRUE(pulled->has_local_contributions);
    EXPECT_EQ(pulled->vault, local.normalized());
    EXPECT_EQ(pulled->container.server_revision, 9u);
    EXPECT_EQ(pulled->container.account_id, "remote-acc");
    EXPECT_EQ(server.uploads, 0);
}

// One remote entry with counter 20 is pulled against three local versions. An equal one and an
// older one (10) contribute nothing; a newer one (30) survives the merge and is reported.
TEST_F(SyncEngineTest, PullReportsWhetherTheLocalSideContributed) {
    ScriptedTransport server(template_);
    server.store(vault_with({entry("e", "remote", 20)}), key());
    auto same = pull_and_merge_with_status(server, vault_with({entry("e", "remote", 20)}), key());
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->has_local_contributions);
    auto older = pull_and_merge_with_status(server, vault_with({entry("e", "local", 10)}), key());
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->has_local_contributions);  // the merge took the newer remote version
    EXPECT_EQ(older->vault.entries[0].name, "remote");
    auto newer = pull_and_merge_with_status(server, vault_with({entry("e", "local", 30)}), key());
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->has_local_contributions);
    EXPECT_EQ(newer->container.server_revision, server.revision);
}

// Local, remote and merged vaults are built by hand, so the function is tested without running a
// merge. In these rows a local item counts when it survives into the merged vault and the remote
// lacks it.
TEST(LocalContributionsTest, Table) {
    auto base = [] { return vault_with({}); };
    models::SecurityFinding finding{.id = "f", .entry_id = "e"};
    models::RecipientKeyPin pin{.user_id = 1, .email = "b@x", .public_key = "K", .fingerprint = "F"};
    struct Case {
        const char* name;
        std::function<void(Vault&, Vault&, Vault&)> setup;  // local, remote, merged
        bool expected;
    };
    const Case cases[] = {
        {"nothing", [](Vault&, Vault&, Vault&) {}, false},
        {"entry only local, kept",
         [](Vault& l, Vault&, Vault& m) {
             l.entries.push_back(entry("e", "x", 1));
             m.entries.push_back(entry("e", "x", 1));
         },
         true},
        {"entry identical on remote",
         [](Vault& l, Vault& r, Vault& m) {
             for (Vault* v : {&l, &r, &m}) v->entries.push_back(entry("e", "x", 1));
         },
         false},
        {"entry replaced by remote",
         [](Vault& l, Vault& r, Vault& m) {
             // The local version with counter 1 lost to the remote's 2 and is not in the merged
             // vault, so there is nothing of it left to upload.
             l.entries.push_back(entry("e", "old", 1));
             r.entries.push_back(entry("e", "new", 2));
             m.entries.push_back(entry("e", "new", 2));
         },
         false},
        {"personal vault only local",
         [](Vault& l, Vault& r, Vault&) {
             // Local and merged keep the personal vault from base() and the remote has none, yet
             // this does not count as a contribution.
             r.vaults.clear();
             (void)l;
         },
         false},
        {"finding only local and kept",
         [&](Vault& l, Vault&, Vault& m) {
             l.security_findings.push_back(finding);
             m.security_findings.push_back(finding);
         },
         true},
        {"pin dropped by the merge", [&](Vault& l, Vault&, Vault&) { l.recipient_key_pins.push_back(pin); },
         false},
        {"local key pair kept as an alternate",
         [](Vault& l, Vault& r, Vault& m) {
             l.sharing_keypair = models::UserKeyPair{"P", "p", false, {}};
             r.sharing_keypair = models::UserKeyPair{"Q", "q", true, {}};
             // The remote's pair Q stays the main one, but the local pair P survives in the merged
             // list, and the remote does not have it.
             m.sharing_keypair = models::UserKeyPair{"Q", "q", true, {{"P", "p", false}}};
         },
         true},
        {"environment change alone",
         [](Vault& l, Vault&, Vault& m) {
             // An environment that exists locally and in the merged vault does not count, unlike
             // an entry or a finding in the same position.
             models::Environment env{.id = "env", .name = "n"};
             l.environments.push_back(env);
             m.environments.push_back(env);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so what one setup changes cannot reach the next. The three
        // start out equal, which is the row "nothing".
        Vault l = base(), r = base(), m = base();
        c.setup(l, r, m);
        EXPECT_EQ(has_local_contributions(l, r, m), c.expected);
    }
}

}  // namespace
}  // namespace kelvo_core::sync
