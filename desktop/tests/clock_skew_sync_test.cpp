// Devices whose clocks disagree, editing one account through real sessions, commits and
// foreground syncs against the development cloud service: an edit of a version written by a
// device whose clock runs ahead is never lost, and randomized runs over three devices converge
// with every edit that the causal order says must win.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "kelvo_desktop/session/lifecycle.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
namespace time_ = kelvo_core::time;

// One simulated clock for the process, read by whichever device acts: the shared time plus that
// device's skew. Every step runs on the test thread, so the active skew is the acting device's.
struct SkewedClock {
    std::int64_t base_ms = time_::now().unix_millis();
    std::int64_t elapsed_ms = 0;
    std::int64_t skew_ms = 0;

    void install() {
        time_::set_clock_for_testing(
            [this] { return time_::UtcInstant::from_unix_millis(base_ms + elapsed_ms + skew_ms); });
    }
};

class ClockSkewSync : public SyncCloudTest {
   protected:
    void SetUp() override {
        SyncCloudTest::SetUp();
        clock_.install();
    }
    void TearDown() override {
        time_::set_clock_for_testing(nullptr);
        SyncCloudTest::TearDown();
    }

    // Makes `d` the acting device, `step_ms` after the previous step.
    void act_as(std::int64_t skew_ms, std::int64_t step_ms = 5) {
        clock_.elapsed_ms += step_ms;
        clock_.skew_ms = skew_ms;
    }

    // A local edit committed as the session commits every edit; the step reports its own failures.
    static void commit(Device& d, const std::function<void(models::Vault&)>& edit) {
        auto s = d.session();
        auto done = commit::commit_vault_in_place(
            *s, *d.device_secrets.device,
            [&](models::Vault& v) -> std::expected<void, std::string> {
                edit(v);
                return {};
            },
            commit::CommitOptions{});
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    static void sync(Device& d) {
        auto vault =
            lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
        ASSERT_TRUE(vault.has_value()) << vault.error();
    }

    static models::Vault vault_of(const Device& d) {
        auto s = d.session();
        return s->vault ? *s->vault : models::Vault{};
    }

    SkewedClock clock_;
};

template <class T>
T* find_mut(std::vector<T>& list, std::string_view id) {
    for (T& r : list)
        if (r.id == id) return &r;
    return nullptr;
}

template <class T>
std::string text_of(const std::vector<T>& list, std::string_view id) {
    const T* r = find_by_id(list, id);
    return r ? kelvo_core::json::to_text(*r) : std::string();
}

// ---- Device A two minutes ahead: A adds, B edits, both sync ----------------------------------------

struct EditCase {
    const char* name;
    std::function<std::string(models::Vault&)> create;
    std::function<void(models::Vault&, const std::string&)> edit;
    std::function<std::string(const models::Vault&, const std::string&)> text;
};

std::string add_entry(models::Vault& v) {
    auto e = models::VaultEntry::new_("Mail", "me", "pw", std::string("https://mail.example"), std::nullopt,
                                      "Login");
    v.entries.push_back(e);
    return e.id;
}

models::VaultEntry& entry_in(models::Vault& v, const std::string& id) {
    if (auto* e = find_mut(v.entries, id)) return *e;
    ADD_FAILURE() << "no entry " << id;
    static models::VaultEntry none;
    return none;
}

std::string entry_text(const models::Vault& v, const std::string& id) {
    return text_of(v.entries, id);
}

std::vector<EditCase> edit_cases() {
    return {
        {"notes", add_entry,
         [](models::Vault& v, const std::string& id) {
             auto& e = entry_in(v, id);
             e.notes = "changed on B";
             models::mark_edited(e);
         },
         entry_text},
        {"favourite",
         [](models::Vault& v) {
             const std::string id = add_entry(v);
             v.entries.back().favorite = true;
             return id;
         },
         [](models::Vault& v, const std::string& id) {
             auto& e = entry_in(v, id);
             e.favorite = !e.favorite;
             models::mark_edited(e);
         },
         entry_text},
        {"deletion", add_entry,
         [](models::Vault& v, const std::string& id) {
             auto& e = entry_in(v, id);
             e.username.reset();
             e.password.reset();
             e.url.reset();
             e.deleted_at = models::mark_edited(e);
         },
         entry_text},
        {"environment deletion",
         [](models::Vault& v) {
             auto env = models::Environment::new_("prod");
             env.variables.push_back({"API_TOKEN", models::EnvironmentValue::literal("t0ken"), true});
             v.environments.push_back(env);
             return env.id;
         },
         [](models::Vault& v, const std::string& id) {
             find_mut(v.environments, id)->mark_deleted_at(time_::now());
         },
         [](const models::Vault& v, const std::string& id) { return text_of(v.environments, id); }},
        {"attachment deletion",
         [](models::Vault& v) {
             auto att = models::AttachmentRef::new_("entry-1", std::nullopt, "scan.pdf", "application/pdf",
                                                    42, "blob-key", "nonce", "material");
             v.attachment_refs.push_back(att);
             return att.id;
         },
         [](models::Vault& v, const std::string& id) {
             find_mut(v.attachment_refs, id)->mark_deleted_at(time_::now());
         },
         [](const models::Vault& v, const std::string& id) { return text_of(v.attachment_refs, id); }},
    };
}

TEST_F(ClockSkewSync, AnEditOfAVersionFromAClockTwoMinutesAheadSurvivesEverywhere) {
    constexpr std::int64_t kAhead = 120'000;
    // One account on two devices; every case edits a record of its own.
    Device a, b;
    act_as(kAhead);
    register_on(a);
    act_as(0);
    sign_in_on(b, a.email);
    for (const EditCase& c : edit_cases()) {
        SCOPED_TRACE(c.name);
        std::string id;
        act_as(kAhead);
        commit(a, [&](models::Vault& v) { id = c.create(v); });
        sync(a);
        act_as(0);
        sync(b);
        const std::string from_a = c.text(vault_of(b), id);
        ASSERT_EQ(from_a, c.text(vault_of(a), id));
        ASSERT_FALSE(from_a.empty());

        // Well inside the two minutes: B's clock is still behind the version it edits.
        act_as(0, 20);
        commit(b, [&](models::Vault& v) { c.edit(v, id); });
        const std::string edited = c.text(vault_of(b), id);
        ASSERT_NE(edited, from_a);
        // The commit stamped the edit as B's, above the version it replaced.
        const auto before = nlohmann::json::parse(from_a).at("version");
        const auto after = nlohmann::json::parse(edited).at("version");
        EXPECT_GT(after.at("counter").get<std::uint64_t>(), before.at("counter").get<std::uint64_t>());
        EXPECT_NE(after.at("replica_id"), before.at("replica_id"));
        act_as(kAhead);
        sync(a);
        act_as(0);
        sync(b);
        act_as(kAhead);
        sync(a);

        EXPECT_EQ(c.text(vault_of(a), id), edited);
        EXPECT_EQ(c.text(vault_of(b), id), edited);
        EXPECT_EQ(c.text(cloud_vault(a), id), edited);
    }
}

// ---- Randomized: three devices, skewed clocks, edits and syncs in random order -----------------------

// A version of one entry: its causal stamp, unique per committed change.
using VersionKey = std::pair<std::uint64_t, std::string>;

VersionKey key_of(const models::VaultEntry& e) {
    return {e.version.counter, e.version.replica_id};
}

struct History {
    // Every version committed anywhere, with its JSON text.
    std::map<std::string, std::map<VersionKey, std::string>> versions;
    // Versions that some device edited further: the causal order says they must lose.
    std::map<std::string, std::set<VersionKey>> superseded;
};

struct RunSpec {
    unsigned seed;
    std::array<std::int64_t, 3> skews_ms;
    int steps;
};

TEST_F(ClockSkewSync, RandomEditsOnThreeSkewedDevicesConvergeAndKeepEveryWinningEdit) {
    const RunSpec runs[] = {
        {1, {120'000, 0, -30'000}, 60},
        {2, {25, 0, -25}, 60},
        {3, {3'000, 120'000, -120'000}, 60},
    };
    // One account on three devices for every run (signing in is the slow part); each run goes on
    // from where the previous one left the account, with new clock skews, as after a clock change.
    std::array<Device, 3> devices;
    act_as(runs[0].skews_ms[0]);
    register_on(devices[0]);
    for (std::size_t d = 1; d < devices.size(); ++d) {
        act_as(runs[0].skews_ms[d]);
        sign_in_on(devices[d], devices[0].email);
    }
    History history;
    int edits = 0;
    for (const RunSpec& run : runs) {
        SCOPED_TRACE("seed " + std::to_string(run.seed));
        std::mt19937 rng(run.seed);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        auto record = [&](const Device& d, const std::string& id, std::optional<VersionKey> parent) {
            models::Vault v = vault_of(d);
            const auto* e = find_by_id(v.entries, id);
            ASSERT_NE(e, nullptr);
            const VersionKey now = key_of(*e);
            if (parent) {
                // The commit stamped the edit above the version it replaced, whatever the clocks said.
                ASSERT_GT(now.first, parent->first) << "edit of " << id << " left unstamped";
                history.superseded[id].insert(*parent);
            }
            history.versions[id][now] = kelvo_core::json::to_text(*e);
        };

        for (int step = 0; step < run.steps; ++step) {
            const std::size_t d = pick(devices.size());
            Device& dev = devices[d];
            act_as(run.skews_ms[d], static_cast<std::int64_t>(pick(40)));
            std::vector<std::string> live;
            for (const auto& e : vault_of(dev).entries)
                if (!e.deleted_at) live.push_back(e.id);
            const std::size_t op = live.empty() ? 0 : pick(10);
            if (op == 0 || (op == 1 && live.size() < 6)) {
                std::string id;
                commit(dev, [&](models::Vault& v) { id = add_entry(v); });
                record(dev, id, std::nullopt);
            } else if (op <= 6) {
                const std::string id = live[pick(live.size())];
                const VersionKey parent = key_of(*find_by_id(vault_of(dev).entries, id));
                commit(dev, [&](models::Vault& v) {
                    auto& e = entry_in(v, id);
                    if (op <= 4) {
                        e.notes = "edit " + std::to_string(++edits) + " on device " + std::to_string(d);
                    } else if (op == 5) {
                        e.favorite = !e.favorite;
                    } else {
                        e.password.reset();
                        e.notes.reset();
                        e.deleted_at = time_::now();
                    }
                    const auto t = models::mark_edited(e);
                    if (e.deleted_at) e.deleted_at = t;
                });
                record(dev, id, parent);
            } else {
                sync(dev);
            }
            if (HasFatalFailure()) return;
        }

        // Two rounds: the first gathers every device's changes in the cloud, the second hands them out.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t d = 0; d < devices.size(); ++d) {
                act_as(run.skews_ms[d]);
                sync(devices[d]);
            }
        }
        const auto cloud = ids_of(cloud_vault(devices[0]).entries);
        for (std::size_t d = 0; d < devices.size(); ++d) {
            EXPECT_EQ(ids_of(vault_of(devices[d]).entries), cloud) << "device " << d;
        }
        ASSERT_EQ(cloud.size(), history.versions.size());
        const models::Vault final_vault = vault_of(devices[0]);
        for (const auto& e : final_vault.entries) {
            SCOPED_TRACE(e.id);
            const VersionKey k = key_of(e);
            ASSERT_TRUE(history.versions.contains(e.id));
            const auto& known = history.versions[e.id];
            ASSERT_TRUE(known.contains(k)) << "unknown version of " << e.id;
            EXPECT_EQ(known.at(k), kelvo_core::json::to_text(e));
            EXPECT_FALSE(history.superseded[e.id].contains(k))
                << "a version that was edited further survived: an edit was lost";
        }
    }
}

}  // namespace
