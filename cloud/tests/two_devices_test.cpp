// Two devices on one account against the real `kelvo-cloud`: registration on
// one, sign-in on the other, edits on both sides (new, changed and deleted
// entries, environments and vaults) synced both ways through the sync engine,
// and two pushes at the same moment, one of which meets the 409 and retries.
// Both devices must end with the same vault and no edit may be lost.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "flow_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
using kelvo_core::models::EncryptedVaultContainer;
namespace vsync = kelvo_core::sync;
namespace time_ = kelvo_core::time;

namespace {

// One device: its client (as the sync engine's transport, counting requests),
// its account key and its last committed container and vault.
class Device : public vsync::VaultSyncTransport {
   public:
    // Member order matters here: members are initialised in the order they are declared, so
    // client_of reads the account before key_, container and vault move their parts out of it.
    Device(std::string replica, flow::HydratedAccount account)
        : replica_(std::move(replica)),
          client_(client_of(account)),
          key_(std::move(account.account_key)),
          container(std::move(account.container)),
          vault(std::move(account.vault)) {}

    // Counted before the call, so a download that fails is counted too.
    std::expected<EncryptedVaultContainer, std::string> download_vault() override {
        ++downloads;
        return client_.download_vault();
    }
    // The count goes up whether or not the service accepts the upload. A push that meets one
    // conflict therefore shows 2 uploads: the refused one and the retry.
    std::expected<std::uint64_t, std::string> upload_vault_with_share_key(
        const EncryptedVaultContainer& c, const std::optional<std::string>& key) override {
        ++uploads;
        return client_.upload_vault_with_share_key(c, key);
    }

    // A local change as the session commits it: the edited copy is stamped
    // against the last committed version.
    template <class F>
    void edit(F&& change) {
        // The change is made on a copy because stamping needs both states: the edited vault and
        // the untouched one it is compared with. Replacing vault before the stamp would leave
        // nothing to compare. The container is not touched, so it still names the revision the
        // edit started from.
        models::Vault next = vault;
        change(next);
        next.stamp_local_mutations(replica_, &vault);
        vault = std::move(next);
    }

    // Passing *this sends the engine's transfers through the counting overrides above. The
    // container carries the expected revision for the upload. Container and vault are replaced
    // together and only on success, so after an error the local edit is still in vault and can be
    // pushed again.
    std::expected<void, std::string> push() {
        auto pushed = vsync::sync_vault_with_cloud(*this, vault, container, key_.span());
        if (!pushed) return std::unexpected(pushed.error());
        container = std::move(pushed->container);
        vault = std::move(pushed->vault);
        return {};
    }

    // Replaces container and vault as a pair, like push, so the revision held always belongs to
    // the vault beside it. The result is true when the merged vault still holds something the
    // cloud lacks, which means a push is due.
    std::expected<bool, std::string> pull() {
        auto pulled = vsync::pull_and_merge_with_status(*this, vault, key_.span());
        if (!pulled) return std::unexpected(pulled.error());
        container = std::move(pulled->container);
        vault = std::move(pulled->vault);
        return pulled->has_local_contributions;
    }

    // The revision check goes to client_ directly and so leaves both counters alone. With nothing
    // pending, the plan is Pull when the service's revision differs from the container's and Idle
    // when they are equal.
    vsync::SyncPlan plan(bool pending) {
        return vsync::plan_sync(pending, vsync::remote_changed(client_, container.server_revision));
    }

    std::string replica_;
    ApiClient client_;
    kelvo_core::secret::SecretBytes key_;
    // Its server_revision is what the next push expects the service to hold. If the other device
    // has pushed since, that number is stale and the push meets a conflict.
    EncryptedVaultContainer container;
    models::Vault vault;
    // Plain integers are enough: a device is driven by one thread at a time, and the race test
    // reads the counts after joining.
    int uploads = 0;
    int downloads = 0;
};

class TwoDevices : public ServiceTest {};

// Gives a pointer into v.entries, or null for an unknown id. Use it before adding entries, since
// growing the container can move them. The edits below dereference it at once, so they pass ids
// known to be present.
models::VaultEntry* entry_in(models::Vault& v, std::string_view id) {
    for (auto& e : v.entries)
        if (e.id == id) return &e;
    return nullptr;
}

models::Environment environment(std::string name, std::string var, const std::string& value) {
    models::Environment env = models::Environment::new_(std::move(name));
    env.variables.push_back({std::move(var), models::EnvironmentValue::literal(value), true});
    return env;
}

// The id is returned as a copy, so it outlives the vault being edited and can be looked up later
// on either device.
std::string add_entry(models::Vault& v, std::string name, std::string password) {
    v.entries.push_back(models::VaultEntry::new_(std::move(name), "user", std::move(password),
                                                 "https://example.org", std::nullopt, "Login"));
    return v.entries.back().id;
}

}  // namespace

TEST_F(TwoDevices, EditsOnBothSidesConverge) {
    const Account account = new_account("two");
    auto registered = flow::register_cloud_account(registration(account, url(), std::nullopt, "device-a"));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    auto signed_in = flow::login_and_hydrate(sign_in(account, url(), "device-b"));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    Device a("replica-a", std::move(*registered));
    Device b("replica-b", std::move(*signed_in));
    // Both devices must start from the same vault and revision; otherwise the upload and download
    // counts of round 1 would not follow from the edits alone.
    expect_same_vault(a.vault, b.vault);
    EXPECT_EQ(a.container.server_revision, b.container.server_revision);

    // ---- Round 1: both add records from the same revision; B's push meets the conflict.
    std::string a1, a2, b1, env_a, env_b, work;
    a.edit([&](models::Vault& v) {
        a1 = add_entry(v, "a1", "pa1");
        a2 = add_entry(v, "a2", "pa2");
        models::VaultInfo info = models::VaultInfo::personal();
        // A new id makes this a vault of its own beside the one the account already has.
        info.id = kelvo_core::ids::new_uuid_v4();
        info.name = "Work";
        info.kind = models::PersonalEnvironmentKind::Work;
        work = info.id;
        v.vaults.push_back(info);
        v.environments.push_back(environment("api", "TOKEN", "t0k3n"));
        env_a = v.environments.back().id;
    });
    b.edit([&](models::Vault& v) {
        b1 = add_entry(v, "b1", "pb1");
        v.environments.push_back(environment("db", "DB_URL", "postgres://x"));
        env_b = v.environments.back().id;
    });
    // A has to push first: that moves the service past the revision B still holds and sets up B's
    // conflict.
    ASSERT_TRUE(a.push().has_value());
    // The flag is false although B has an unpushed edit, so the outcome rests on the remote
    // revision alone.
    EXPECT_EQ(b.plan(false), vsync::SyncPlan::Pull);
    ASSERT_TRUE(b.push().has_value());
    // The first upload is refused, one download fetches A's version for the merge, and the second
    // upload stores the result.
    EXPECT_EQ(b.uploads, 2);
    EXPECT_EQ(b.downloads, 1);

    auto a_flag = a.pull();
    ASSERT_TRUE(a_flag.has_value()) << a_flag.error();
    EXPECT_FALSE(*a_flag);  // A holds nothing the cloud lacks
    EXPECT_EQ(a.plan(false), vsync::SyncPlan::Idle);
    expect_same_vault(a.vault, b.vault);
    for (const std::string& id : {a1, a2, b1}) EXPECT_NE(find_by_id(a.vault.entries, id), nullptr) << id;
    EXPECT_NE(find_by_id(a.vault.environments, env_a), nullptr);
    EXPECT_NE(find_by_id(a.vault.environments, env_b), nullptr);
    EXPECT_NE(find_by_id(a.vault.vaults, work), nullptr);

    // ---- Round 2: changes and deletions of records the other side made.
    std::string b2;
    a.edit([&](models::Vault& v) {
        const auto now = time_::now();
        entry_in(v, a1)->name = "a1 renamed";
        entry_in(v, a1)->updated_at = now;
        // A deletion only marks the entry, which stays in the list so that the merge can carry the
        // deletion to B. The final checks look the entry up and read its mark.
        entry_in(v, a2)->deleted_at = now;
        entry_in(v, a2)->updated_at = now;
        for (auto& env : v.environments)
            if (env.id == env_b) env.mark_deleted_at(now);
    });
    // B touches b1, the work vault and env_a, while A touches a1, a2 and env_b. No record is
    // edited on both sides, so the expected result does not depend on whose clock is later.
    b.edit([&](models::Vault& v) {
        const auto now = time_::now();
        entry_in(v, b1)->password = "pb1 changed";
        entry_in(v, b1)->updated_at = now;
        for (auto& info : v.vaults) {
            if (info.id == work) {
                info.name = "Work projects";
                info.updated_at = now;
            }
        }
        for (auto& env : v.environments) {
            if (env.id == env_a) {
                env.variables.push_back({"REGION", models::EnvironmentValue::literal("eu"), false});
                env.updated_at = now;
            }
        }
        b2 = add_entry(v, "b2", "pb2");
    });
    // Same order as in round 1: A stores, B conflicts and merges, then A pulls the merged vault.
    // Without that last pull A would lack B's changes.
    ASSERT_TRUE(a.push().has_value());
    ASSERT_TRUE(b.push().has_value());
    ASSERT_TRUE(a.pull().has_value());
    expect_same_vault(a.vault, b.vault);
    EXPECT_EQ(a.container.server_revision, b.container.server_revision);

    const models::Vault& end = a.vault;
    EXPECT_EQ(find_by_id(end.entries, a1)->name, "a1 renamed");
    EXPECT_TRUE(find_by_id(end.entries, a2)->deleted_at.has_value());
    EXPECT_EQ(find_by_id(end.entries, b1)->password, "pb1 changed");
    EXPECT_NE(find_by_id(end.entries, b2), nullptr);
    EXPECT_EQ(find_by_id(end.vaults, work)->name, "Work projects");
    EXPECT_TRUE(find_by_id(end.environments, env_b)->deleted_at.has_value());
    // One variable from environment() plus the REGION added by B.
    EXPECT_EQ(find_by_id(end.environments, env_a)->variables.size(), 2u);

    // What the cloud holds is what both devices hold.
    expect_same_vault(open_vault(*a.client_.download_vault(), a.key_.span()), end);
}

TEST_F(TwoDevices, SimultaneousPushesBothLand) {
    const Account account = new_account("race");
    auto registered = flow::register_cloud_account(registration(account, url(), std::nullopt, "device-a"));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    auto signed_in = flow::login_and_hydrate(sign_in(account, url(), "device-b"));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    Device a("replica-a", std::move(*registered));
    Device b("replica-b", std::move(*signed_in));
    // Common base of both pushes. Two stored uploads must bring the service to exactly start + 2.
    const std::uint64_t start = a.container.server_revision;

    std::string from_a, from_b;
    // Neither edit contacts the service, so both containers still name the start revision when the
    // threads begin.
    a.edit([&](models::Vault& v) { from_a = add_entry(v, "from a", "x"); });
    b.edit([&](models::Vault& v) { from_b = add_entry(v, "from b", "y"); });

    // Both uploads are held at the service for a moment, so both are in flight
    // with the same expected revision: one is stored, the other refused.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/vault"}, {"delay_ms", 300}, {"count", 2}}).has_value());
    // Neither thread passes the latch until both have reached it, so thread start-up time does not
    // eat into the 300 ms in which the uploads must overlap.
    std::latch go(2);
    std::expected<void, std::string> a_result, b_result;
    std::thread ta([&] {
        go.arrive_and_wait();
        a_result = a.push();
    });
    std::thread tb([&] {
        go.arrive_and_wait();
        b_result = b.push();
    });
    // Joining first makes the results, counters and containers written by the threads readable
    // here.
    ta.join();
    tb.join();
    ASSERT_TRUE(a_result.has_value()) << a_result.error();
    ASSERT_TRUE(b_result.has_value()) << b_result.error();
    // Which device loses is not fixed, so only the sums are checked: the winner has 1 upload and
    // no download, the loser 2 uploads and 1 download.
    EXPECT_EQ(a.uploads + b.uploads, 3);
    EXPECT_EQ(a.downloads + b.downloads, 1);
    // The winner stops at start + 1 and the loser's retry lands on start + 2, hence the maximum of
    // the two.
    EXPECT_EQ(std::max(a.container.server_revision, b.container.server_revision), start + 2);

    ASSERT_TRUE(a.pull().has_value());
    ASSERT_TRUE(b.pull().has_value());
    expect_same_vault(a.vault, b.vault);
    EXPECT_NE(find_by_id(a.vault.entries, from_a), nullptr);
    EXPECT_NE(find_by_id(a.vault.entries, from_b), nullptr);
    EXPECT_EQ(a.container.server_revision, start + 2);
    EXPECT_EQ(b.container.server_revision, start + 2);
}
