// The foreground sync, the bridge's save and the whole-vault save against the development cloud
// service: what reaches the service, what is installed, and the guards that drop a result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/commands/vault_cmds.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
namespace open = kelvo_desktop::vault_session::open;

using ForegroundSync = SyncCloudTest;

// Builds the arguments as the page sends them, without a password, so a command called with them
// has to run on the session that is already open. Tests that need a password or `force` add them
// to the returned object. The values are copied from the device, so its email and server URL must
// be set first.
json sync_args(const Device& d) {
    return {{"email", d.email}, {"serverUrl", d.server_url}, {"path", d.vault().string()}};
}

// The container is already at the service's revision, so the expected traffic is exactly one
// revision request and no upload.
TEST_F(ForegroundSync, AnUnlockedSessionSyncsWithoutAPasswordAndAnIdleSyncOnlyAsks) {
    Device d;
    register_on(d);
    {
        auto s = d.session();
        // Registering may leave a revision in the cache. Both fields are cleared so that the
        // checks on them further down can only pass if this sync filled them in again.
        s->remote_revision.reset();
        s->remote_revision_at.reset();
    }
    const auto gets = revision_gets();
    const auto put_count = puts();
    // A blank path counts as absent: the session's own file is synced.
    json args = sync_args(d);
    args["path"] = "  ";
    // A null `force` and an unknown key must both be tolerated. A `force` of the wrong type is a
    // different matter and is refused, see MalformedArgumentsAreRefusedBeforeAnythingRuns.
    args["force"] = nullptr;
    args["unknown"] = 42;
    auto answer = kd::answer_value(kd::sync_vault_cmd(d.ctx, args));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE((*answer)["entries"].is_array());
    EXPECT_EQ(revision_gets(), gets + 1);
    EXPECT_EQ(puts(), put_count);
    auto s = d.session();
    // The answer to the revision question is kept with its time, so that a background turn soon
    // afterwards can use it instead of asking again.
    EXPECT_EQ(s->remote_revision, s->container->server_revision);
    EXPECT_TRUE(s->remote_revision_at.has_value());
    EXPECT_FALSE(s->sync_pending);
    // The foreground sync announces nothing itself.
    EXPECT_TRUE(d.events->events().empty());
}

// A sync that finds nothing new in the cloud installs nothing: the file is not written again and
// the session keeps its vault; an edit committed while it asked stays, and its own push sends it.
TEST_F(ForegroundSync, AnIdleSyncLeavesTheFileAndTheVaultAsTheyAre) {
    // Lets the background and the foreground sync go through the same checks. A way that has no
    // vault to hand back answers nullopt, and the checks on the answer are then skipped.
    struct Way {
        const char* name;
        // Runs the sync; the foreground one answers the vault the page gets.
        std::function<std::optional<models::Vault>(Device&)> run;
    };
    const std::vector<Way> ways = {
        {"background",
         [](Device& d) -> std::optional<models::Vault> {
             {
                 auto s = d.session();
                 s->remote_revision.reset();  // asks the service, not its cached answer
             }
             EXPECT_EQ(vsync::background_sync_tick(d.ctx), std::optional(vsync::SyncRunEnd::applied));
             return std::nullopt;
         }},
        {"foreground",
         [](Device& d) -> std::optional<models::Vault> {
             // No password is given, so this runs on the open session. Nothing is forced either,
             // which leaves the sync free to find that there is nothing to do.
             auto vault =
                 lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
             EXPECT_TRUE(vault.has_value()) << vault.error();
             return vault ? std::optional(std::move(*vault)) : std::nullopt;
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Device d;
        register_on(d);
        // The inode is compared as well as the text: a save that writes a new file and renames it
        // over the old one would leave the same bytes behind but a different inode.
        struct stat before{};
        ASSERT_EQ(::stat(d.vault().c_str(), &before), 0);
        const std::string text = read_file(d.vault());
        // Compared again after the run: an unchanged generation shows that the sync did not
        // install a vault, not even an equal one.
        const auto generation = d.session()->vault_generation;
        const auto put_count = puts();
        const auto answer = way.run(d);
        struct stat after{};
        ASSERT_EQ(::stat(d.vault().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the vault file was replaced";
        EXPECT_EQ(read_file(d.vault()), text);
        EXPECT_EQ(puts(), put_count);
        {
            auto s = d.session();
            EXPECT_EQ(s->vault_generation, generation);
            EXPECT_EQ(s->remote_revision, s->container->server_revision);
            EXPECT_FALSE(s->sync_pending);
            if (answer) {
                EXPECT_EQ(*answer, *s->vault);
            }
        }

        // Second half: the next revision answer is held back for 800 ms, which gives the editor
        // thread a window to commit an edit while the sync is waiting. With a count of 1, later
        // revision requests are not delayed.
        arm({{"path", "/api/vault/revision"}, {"delay_ms", 800}, {"count", 1}});
        // Read before the run starts, since the editor takes any change from this number as the
        // sign that the question has arrived. Both ways therefore have to ask the service here; an
        // answer from the cache would never release the editor.
        const auto asked = revision_gets();
        std::string during;
        std::thread editor([&] {
            // The service counts the request as it arrives, before the delay.
            while (revision_gets() == asked) std::this_thread::sleep_for(5ms);
            // Written on the editor thread and read on the test thread, so `during` may be looked
            // at only after the join. The edit asks for its own debounced push, because an idle
            // sync uploads nothing.
            during = d.add_entry("During an idle sync");
        });
        const auto answered = way.run(d);
        editor.join();
        EXPECT_NE(find_by_id(d.session()->vault->entries, during), nullptr);
        // The foreground answer must contain the edit too. A vault copied when the sync started
        // would lack it, and the page would then show a state older than the session's.
        if (answered) {
            EXPECT_NE(find_by_id(answered->entries, during), nullptr);
        }
        // The run itself may be over before the debounced push has gone out, so the cloud is
        // checked only once the push queue is idle.
        ASSERT_TRUE(vsync::wait_for_push_idle(20s));
        EXPECT_FALSE(d.session()->sync_pending);
        EXPECT_NE(find_by_id(cloud_vault(d).entries, during), nullptr);
    }
}

TEST_F(ForegroundSync, PendingEditsArePushedAndTheMarkerCleared) {
    Device d;
    register_on(d);
    // Without a push of its own the edit is committed and marked pending on disk, but nothing is
    // queued. The single upload counted below can then only come from the foreground sync.
    const std::string id = d.add_entry("Pending", /*push=*/false);
    ASSERT_TRUE(std::filesystem::exists(state::sync_pending_marker_path(d.vault())));
    const auto put_count = puts();
    auto vault = lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
    ASSERT_TRUE(vault.has_value()) << vault.error();
    EXPECT_EQ(puts(), put_count + 1);
    EXPECT_NE(find_by_id(vault->entries, id), nullptr);
    EXPECT_NE(find_by_id(cloud_vault(d).entries, id), nullptr);
    auto s = d.session();
    EXPECT_FALSE(s->sync_pending);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(d.vault())));
    // The session and the file must agree on the whole container, server revision included. If
    // they differed, the next sync could take its own file for one changed by somebody else.
    EXPECT_EQ(s->container, *kelvo_core::storage::load_local_vault(d.vault()));
}

TEST_F(ForegroundSync, WithoutAPasswordOnlyTheOpenSessionOfThatAccountFileAndServerSyncs) {
    Device d;
    register_on(d);
    const auto gets = revision_gets();
    // Each row changes one of account, server and file and keeps the other two right, so a refusal
    // can be put down to that one difference.
    struct Case {
        const char* name;
        std::string email;
        std::string server;
        std::filesystem::path path;
    };
    for (const Case& c :
         std::vector<Case>{{"other account", "someone@example.com", d.server_url, d.vault()},
                           {"other server", d.email, "http://127.0.0.1:9", d.vault()},
                           {"other file", d.email, d.server_url, d.dir.path() / "other.db"}}) {
        SCOPED_TRACE(c.name);
        auto r = lifecycle::sync(d.ctx, c.email, std::nullopt, std::nullopt, c.server, c.path, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), open::kErrMasterPasswordRequired);
    }
    // The fourth refusal: account, server and file all match, but the session is locked. The
    // request count after it covers all four cases, so none of them got as far as asking the
    // service.
    d.session()->lock_vault_only();
    auto locked = kd::sync_vault_cmd(d.ctx, sync_args(d));
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), open::kErrMasterPasswordRequired);
    EXPECT_EQ(revision_gets(), gets);
}

TEST_F(ForegroundSync, AFileChangedOnDiskStopsTheSyncBeforeAnyRequest) {
    Device d;
    register_on(d);
    // The replacement comes from the same helper that makes vault files for other tests, so the
    // sync is stopped because the file is not the one the session holds, not because it cannot be
    // read.
    make_vault_file(d.dir.path() / "elsewhere.db");
    std::filesystem::copy_file(d.dir.path() / "elsewhere.db", d.vault(),
                               std::filesystem::copy_options::overwrite_existing);
    const auto gets = revision_gets();
    auto r = kd::sync_vault_cmd(d.ctx, sync_args(d));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), vsync::kErrLocalVaultChangedOnDisk);
    EXPECT_EQ(revision_gets(), gets);

    // The background sync says the same to the windows.
    EXPECT_EQ(vsync::background_sync_tick(d.ctx), std::optional(vsync::SyncRunEnd::local_changed));
    EXPECT_EQ(d.sync_events(),
              (std::vector<std::string>{"sync-error:" + std::string(vsync::kErrLocalVaultChangedOnDisk),
                                        "sync-status:offline"}));
    EXPECT_EQ(revision_gets(), gets);
}

// The vault that goes up is copied once the sync knows it must push, not as it starts: an edit
// committed while the revision question was out goes up in this same push, with nothing left over.
TEST_F(ForegroundSync, AnEditCommittedWhileTheSyncAsksGoesUpInItsPush) {
    Device d;
    register_on(d);
    // This edit makes the push necessary. Neither edit asks for a debounced push, so one upload
    // with both entries in it shows that the foreground sync carried them together.
    const std::string pending = d.add_entry("Pending", /*push=*/false);
    arm({{"path", "/api/vault/revision"}, {"delay_ms", 800}, {"count", 1}});
    const auto asked = revision_gets();
    const auto put_count = puts();
    std::string during;
    // Waits for the request to be counted rather than for a fixed time, so the edit cannot land
    // before the sync has started asking. The 800 ms delay then leaves time to commit it before
    // the answer.
    std::thread editor([&] {
        while (revision_gets() == asked) std::this_thread::sleep_for(5ms);
        during = d.add_entry("While the sync asks", /*push=*/false);
    });
    auto vault = lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
    editor.join();
    ASSERT_TRUE(vault.has_value()) << vault.error();
    EXPECT_EQ(puts(), put_count + 1);
    const auto cloud = cloud_vault(d);
    EXPECT_NE(find_by_id(cloud.entries, pending), nullptr);
    EXPECT_NE(find_by_id(cloud.entries, during), nullptr);
    auto s = d.session();
    EXPECT_FALSE(s->sync_pending);
    EXPECT_EQ(s->container, *kelvo_core::storage::load_local_vault(d.vault()));
}

// Both halves hold the upload back for 1000 ms and act from another thread after 400 ms, which
// leaves roughly 600 ms before the answer arrives. An edit in that window must be merged into the
// result; a lock must discard the result.
TEST_F(ForegroundSync, AnEditDuringTheSyncIsMergedAndALockDropsTheResult) {
    {
        Device d;
        register_on(d);
        d.add_entry("Pending", /*push=*/false);
        arm({{"path", "/api/vault"}, {"delay_ms", 1000}, {"count", 1}});
        std::string during;
        std::thread editor([&] {
            std::this_thread::sleep_for(400ms);
            during = d.add_entry("During sync", /*push=*/false);
        });
        auto vault =
            lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
        editor.join();
        ASSERT_TRUE(vault.has_value()) << vault.error();
        EXPECT_NE(find_by_id(vault->entries, during), nullptr);
        EXPECT_TRUE(d.session()->sync_pending);  // merged: a push follows
        // The edit was added without a push, so the push awaited here is the one the sync queued
        // after merging. It is needed because the upload had left before the edit was made.
        ASSERT_TRUE(vsync::wait_for_push_idle(20s));
        EXPECT_FALSE(d.session()->sync_pending);
        EXPECT_NE(find_by_id(cloud_vault(d).entries, during), nullptr);
    }
    {
        Device d;
        register_on(d);
        d.add_entry("Pending", /*push=*/false);
        arm({{"path", "/api/vault"}, {"delay_ms", 1000}, {"count", 1}});
        // Taken after the pending entry was committed. An equal text at the end means the dropped
        // result was not written to the file, while the entry made before the lock is still in it.
        const std::string before = read_file(d.vault());
        std::thread locker([&] {
            std::this_thread::sleep_for(400ms);
            d.session()->lock_vault_only();
        });
        auto r = lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
        locker.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), vsync::kErrLockedDuringCloudSync);
        EXPECT_EQ(read_file(d.vault()), before);
    }
}

// The stored refresh token gives the sync something to try after the 401. What it gets back
// belongs to a sign-in that has been replaced in the meantime, so it must reach neither the
// session nor the secret store.
TEST_F(ForegroundSync, ARefreshThatFindsTheSessionSignedOutWritesNothing) {
    Device d;
    register_on(d, /*store_refresh_token=*/true);
    ASSERT_EQ(hook(api::HttpMethod::Post, "/api/test/expire-access-tokens", "{}").status, 200);
    const auto token_before =
        d.device_secrets.store->get(secrets::entry_key(secrets::SecretKind::session_token, d.email));
    // The revision question is held back; meanwhile the session is signed out and back in elsewhere.
    arm({{"path", "/api/vault/revision"}, {"delay_ms", 800}, {"count", 1}, {"status", 401}});
    // At 300 ms the 401 is still some 500 ms away, so the sync comes back to a session whose
    // generation and token are no longer those it started with. It has to report the change and
    // leave the newer token alone.
    std::thread signer([&] {
        std::this_thread::sleep_for(300ms);
        auto s = d.session();
        s->auth_generation += 1;
        s->access_token = "someone-elses-token";
    });
    auto r = lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
    signer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), vsync::kErrChangedDuringCloudSync);
    EXPECT_EQ(*d.session()->access_token, "someone-elses-token");
    EXPECT_EQ(d.device_secrets.store->get(secrets::entry_key(secrets::SecretKind::session_token, d.email)),
              token_before);
}

TEST_F(ForegroundSync, ForcedSyncOnADeviceWithoutAFilePullsTheVaultAndStops) {
    Device first;
    register_on(first);
    const std::string id = first.add_entry("From the first device");
    ASSERT_TRUE(vsync::wait_for_push_idle(20s));

    Device second;
    // The second device gets only the account and the server. It has no vault file and no open
    // session, which is why the password and the secret key must come with the arguments.
    second.email = first.email;
    second.server_url = first.server_url;
    const auto put_count = puts();
    json args = sync_args(second);
    args["password"] = std::string(kPassword);
    args["secretKey"] = std::string(kSecretKey);
    args["force"] = true;
    auto answer = kd::answer_value(kd::sync_vault_cmd(second.ctx, args));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The answer is the page's JSON and not a vault record, so the entry is looked up by its `id`
    // field.
    bool found = false;
    for (const auto& e : (*answer)["entries"]) found = found || e["id"] == id;
    EXPECT_TRUE(found);
    EXPECT_EQ(puts(), put_count);
    // The one command must both create the file and leave the session unlocked. The unchanged
    // upload count above shows that it stopped after the pull.
    EXPECT_TRUE(std::filesystem::exists(second.vault()));
    EXPECT_TRUE(second.session()->is_unlocked());
}

// ---- The bridge's save ----

TEST_F(ForegroundSync, TheBridgeSaveCommitsOfflineAndPushesOnceOnline) {
    // Shared by the four cases below. With an unlocked vault the save returns an id whether or not
    // the service can be reached, and `sync_pending` tells whether the change still has to go up.
    // Only the locked vault makes it fail.
    kd::bridge::SaveEntryRequest request{"Captured", "me@site.example", "hunter2",
                                         "https://site.example/login"};
    {
        SCOPED_TRACE("signed out");
        Device d;
        auto v = make_vault_file(d.vault());
        {
            auto s = d.session();
            // Installs an unlocked vault without registering an account, so there is nobody to
            // sync as and the save has to stay local.
            install_unlocked(*s, v);
        }
        const auto put_count = puts();
        auto id = lifecycle::save_entry(d.ctx, request);
        ASSERT_TRUE(id.has_value()) << id.error();
        EXPECT_EQ(puts(), put_count);
        auto s = d.session();
        EXPECT_TRUE(s->sync_pending);
        const auto* entry = find_by_id(s->vault->entries, *id);
        ASSERT_NE(entry, nullptr);
        // The request has no category and no vault, so the save must fill both in: a login in the
        // personal vault.
        EXPECT_EQ(entry->category, "Login");
        EXPECT_EQ(entry->vault_id, std::optional<std::string>(models::kPersonalVaultId));
        EXPECT_EQ(entry->password, std::optional<std::string>("hunter2"));
        // Decrypts the file itself, to show that the entry was written to disk and is not just
        // held by the session.
        EXPECT_NE(find_by_id(decrypt_file(d.vault(), *s->account_key).entries, *id), nullptr);
    }
    {
        SCOPED_TRACE("service unreachable");
        Device d;
        register_on(d);
        // Points the signed-in session at a loopback port where no service is expected to answer.
        // The failed upload must not turn the save into an error, since the entry is already
        // committed.
        d.session()->server_url = "http://127.0.0.1:9";
        auto id = lifecycle::save_entry(d.ctx, request);
        ASSERT_TRUE(id.has_value()) << id.error();
        EXPECT_TRUE(d.session()->sync_pending);
        EXPECT_EQ(d.entries_by_id().count(*id), 1u);
    }
    {
        SCOPED_TRACE("online");
        Device d;
        register_on(d);
        const auto put_count = puts();
        auto id = lifecycle::save_entry(d.ctx, request);
        ASSERT_TRUE(id.has_value()) << id.error();
        // Checked as soon as the call returns: the save pushes by itself and does not wait for the
        // debounce.
        EXPECT_EQ(puts(), put_count + 1);
        EXPECT_FALSE(d.session()->sync_pending);
        EXPECT_NE(find_by_id(cloud_vault(d).entries, *id), nullptr);
        // Counting again once the queue is idle catches a second, debounced push of the same
        // change.
        ASSERT_TRUE(vsync::wait_for_push_idle(5s));
        EXPECT_EQ(puts(), put_count + 1);
        EXPECT_TRUE(d.events->events().empty());
    }
    {
        SCOPED_TRACE("locked");
        // A new device has no vault installed, which the save treats as locked.
        Device d;
        auto r = lifecycle::save_entry(d.ctx, request);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), vsync::kErrBridgeVaultLocked);
    }
}

// ---- The whole-vault save ----

TEST_F(ForegroundSync, SaveVaultCommitsKeepsTheSessionsEnvironmentsAndPushesOnce) {
    Device d;
    register_on(d);
    auto env = models::Environment::new_("Production");
    {
        auto s = d.session();
        // Put straight into the session's vault without a commit. It can reach the cloud only if
        // the save takes the environments from the session.
        s->vault->environments.push_back(env);
    }
    json page = kelvo_core::json::to_value(*d.session()->vault);
    // An empty list from the page must not be read as a deletion. Taking it literally would wipe
    // the environments here and, after the push, in the cloud as well.
    page["environments"] = json::array();  // the page never holds environment variables
    auto entry = models::VaultEntry::new_("From the page", std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, "Note");
    page["entries"].push_back(kelvo_core::json::to_value(entry));
    const auto put_count = puts();
    // The unknown `extra` key is ignored, as the sync command does with keys it does not know.
    auto answer = kd::answer_value(kd::save_vault_cmd(d.ctx, {{"vault", page}, {"extra", true}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    {
        auto s = d.session();
        // The answer is the committed document as the page sees it, stamps included.
        EXPECT_EQ(*answer, kd::vault_ui::to_json(kd::vault_ui::from_vault(*s->vault)));
        ASSERT_NE(find_by_id(s->vault->entries, entry.id), nullptr);
        EXPECT_TRUE(find_by_id(s->vault->entries, entry.id)->version.is_stamped());
        ASSERT_EQ(s->vault->environments.size(), 1u);
        EXPECT_EQ(s->vault->environments[0].id, env.id);
        EXPECT_NE(find_by_id(s->vault->entries, entry.id), nullptr);
        // The command returns before its debounced push has gone out, so the change is still
        // pending here and the upload is counted only after the wait.
        EXPECT_TRUE(s->sync_pending);
    }
    ASSERT_TRUE(vsync::wait_for_push_idle(20s));
    EXPECT_EQ(puts(), put_count + 1);
    auto cloud = cloud_vault(d);
    EXPECT_NE(find_by_id(cloud.entries, entry.id), nullptr);
    ASSERT_EQ(cloud.environments.size(), 1u);
    EXPECT_EQ(cloud.environments[0].id, env.id);
}

TEST_F(ForegroundSync, MalformedArgumentsAreRefusedBeforeAnythingRuns) {
    Device d;
    register_on(d);
    const std::string file_before = read_file(d.vault());
    // `save` picks the command to call. Only the start of the message is compared, so a row can
    // leave out the detail after the colon, or spell it out where the wording matters, as for a
    // missing key. A null `email` counts as missing because the key is required.
    struct Case {
        const char* name;
        json args;
        bool save;
        std::string expected_prefix;
    };
    const std::string sync_prefix = "invalid args `";
    std::vector<Case> cases = {
        {"sync without email",
         {{"serverUrl", d.server_url}},
         false,
         "invalid args `email` for command `sync_vault_cmd`: "},
        {"sync with null email",
         {{"email", nullptr}, {"serverUrl", d.server_url}},
         false,
         "invalid args `email` for command `sync_vault_cmd`: missing required key email"},
        {"sync with numeric password",
         {{"email", d.email}, {"password", 7}, {"serverUrl", d.server_url}},
         false,
         "invalid args `password` for command `sync_vault_cmd`: "},
        {"sync with text force",
         {{"email", d.email}, {"serverUrl", d.server_url}, {"force", "yes"}},
         false,
         "invalid args `force` for command `sync_vault_cmd`: "},
        {"sync with array path",
         {{"email", d.email}, {"serverUrl", d.server_url}, {"path", json::array()}},
         false,
         "invalid args `path` for command `sync_vault_cmd`: "},
        {"save without vault", json::object(), true,
         "invalid args `vault` for command `save_vault_cmd`: missing required key vault"},
        {"save with a vault that is not one",
         {{"vault", {{"entries", "nope"}}}},
         true,
         "invalid args `vault` for command `save_vault_cmd`: "},
    };
    const auto gets = revision_gets();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.save ? kd::save_vault_cmd(d.ctx, c.args) : kd::sync_vault_cmd(d.ctx, c.args);
        ASSERT_FALSE(r.has_value());
        // A search from the end limited to position 0 can match only at the very start, so a
        // result of 0 means that the message begins with the prefix.
        EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
    }
    // Checked once after the loop, so it holds for all rows together: no revision was asked for,
    // the file kept its text and nothing was marked pending.
    EXPECT_EQ(revision_gets(), gets);
    EXPECT_EQ(read_file(d.vault()), file_before);
    EXPECT_FALSE(d.session()->sync_pending);
}

}  // namespace

namespace {

// Each command that answers the vault, called as the page calls it: its text is the value path's
// (record -> value -> record -> text) of the vault the session then holds, and answers of the
// same vault share one text (a focus sync with nothing to sync writes nothing).
TEST_F(ForegroundSync, VaultAnswersAreTheValuePathsTextAndOneVaultStateIsWrittenOnce) {
    Device d;
    register_on(d);
    // The title mixes multi-byte UTF-8, quotes, a backslash and a control byte, so the two ways of
    // writing the text must escape and encode alike to come out equal.
    const std::string id = d.add_entry("G clef \xF0\x9D\x84\x9E \xC3\xA9 \"q\" \\ \x01 \xE2\x80\xA8");
    kd::dispatch::AppContext app{d.ctx};
    // Reads the session at the moment it is called, so it has to run after the command it is
    // compared with: a save or an unlock may change the vault.
    const auto value_path_text = [&] {
        auto s = d.session();
        return kd::dispatch::write_record_answer<std::optional<kd::vault_ui::UiVault>>(
            kd::vault_ui::to_json(kd::vault_ui::from_vault(*s->vault)));
    };
    // Gives a null pointer when the command fails, after recording the failure. The loop asserts
    // on the result before it reads the text.
    const auto call = [&](const std::string& name, const json& args) {
        auto answered = kd::dispatch::answer_command(app, "main", name, args);
        EXPECT_TRUE(answered) << name << ": " << (answered ? std::string() : answered.error());
        return answered ? *answered : nullptr;
    };
    const json cloud = {{"email", d.email},
                        {"password", std::string(kPassword)},
                        {"serverUrl", d.server_url},
                        {"path", d.vault().string()}};
    json with_key = cloud;
    with_key["secretKey"] = std::string(kSecretKey);
    // Fetched before the cases run, so that the save sends back a document just as the page would
    // have received it.
    const json save_page = json::parse(call("get_unlocked_vault_cmd", json::object())->view());

    struct Case {
        const char* name;
        json args;
    };
    const Case cases[] = {
        {"sync_vault_cmd", sync_args(d)},           {"get_unlocked_vault_cmd", json::object()},
        {"save_vault_cmd", {{"vault", save_page}}}, {"unlock_cloud_vault_cmd", cloud},
        {"login_and_sync_vault_cmd", with_key},
    };
    // The cases run in order on one device, and each must leave the vault unlocked for the next.
    for (const auto& c : cases) {
        // Of the five names only `unlock_cloud_vault_cmd` starts with "unlock". It needs a locked
        // vault to work on, while the others start from the open session.
        if (std::string_view(c.name).starts_with("unlock")) {
            ASSERT_TRUE(call("lock_vault_cmd", json::object()));
        }
        auto text = call(c.name, c.args);
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(text->view(), value_path_text()) << c.name;
        // Guards against both paths agreeing on a text that lacks the entry with the difficult
        // title.
        EXPECT_NE(text->view().find(id), std::string_view::npos) << c.name;
        // The next answer of the same vault is that very text, not a new one.
        EXPECT_EQ(call("get_unlocked_vault_cmd", json::object()), text) << c.name;
        EXPECT_EQ(call("sync_vault_cmd", sync_args(d)), text) << c.name;
    }
}

}  // namespace
