// The program's own writes of the vault file between a sync's snapshot and its file check (the
// debounced push installing its result, a commit, the foreground sync installing its result) are
// not changes on disk: the sync goes on, and nothing is lost. Each interleaving is run in order:
// snapshot, the other write to completion, then the sync from that snapshot.

#include <gtest/gtest.h>

#include <functional>

#include "kelvo_desktop/session/lifecycle.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;

using OwnWrites = SyncCloudTest;

// What the foreground sync notes of the session before it checks the file.
vsync::ForegroundSnapshot foreground_snapshot(const Device& d) {
    auto s = d.session();
    vsync::ForegroundSnapshot snap;
    snap.server_revision = s->container->server_revision;
    snap.pending = state::effective_sync_pending(s->sync_pending, d.vault());
    snap.auth_generation = s->auth_generation;
    snap.plaintext_generation = s->plaintext_generation;
    return snap;
}

void expect_file_is_session(const Device& d) {
    auto file = kelvo_core::storage::load_local_vault(d.vault());
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(*d.session()->container, *file);
}

struct Between {
    const char* name;
    std::function<std::string(Device&)> write;  // the id of an entry the write brought in
};

TEST_F(OwnWrites, AForegroundSyncAfterTheDebouncedPushOrACommitWroteTheFileGoesOn) {
    const std::vector<Between> cases = {
        {"debounced push installed",
         [](Device& d) {
             const std::string id = d.add_entry("Pushed meanwhile");  // asks for the debounced push
             EXPECT_TRUE(vsync::wait_for_push_idle(30s));
             EXPECT_FALSE(d.session()->sync_pending);
             return id;
         }},
        {"commit", [](Device& d) { return d.add_entry("Committed meanwhile", /*push=*/false); }},
    };
    for (const Between& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        register_on(d);
        const std::string before = d.add_entry("Pending at the snapshot", /*push=*/false);
        const vsync::ForegroundSnapshot snap = foreground_snapshot(d);
        const std::string during = c.write(d);

        auto synced = vsync::run_cloud_sync(d.ctx, d.email, d.server_url, d.vault(), snap);
        ASSERT_TRUE(synced.has_value()) << synced.error();
        EXPECT_NE(find_by_id(d.session()->vault->entries, before), nullptr);
        EXPECT_NE(find_by_id(d.session()->vault->entries, during), nullptr);
        ASSERT_TRUE(vsync::wait_for_push_idle(30s));
        expect_file_is_session(d);
        auto cloud = cloud_vault(d);
        EXPECT_NE(find_by_id(cloud.entries, before), nullptr);
        EXPECT_NE(find_by_id(cloud.entries, during), nullptr);
    }
}

TEST_F(OwnWrites, ABackgroundSyncAfterTheForegroundSyncOrACommitWroteTheFileGoesOn) {
    const std::vector<Between> cases = {
        {"foreground sync installed",
         [](Device& d) {
             const std::string id = d.add_entry("Synced meanwhile", /*push=*/false);
             auto synced =
                 lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
             EXPECT_TRUE(synced.has_value()) << synced.error();
             return id;
         }},
        {"commit", [](Device& d) { return d.add_entry("Committed meanwhile", /*push=*/false); }},
    };
    for (const Between& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        register_on(d);
        const std::string before = d.add_entry("Pending at the snapshot", /*push=*/false);
        auto snapshot = vsync::take_sync_snapshot(d.ctx.session);
        ASSERT_TRUE(snapshot.has_value());
        const std::string during = c.write(d);

        EXPECT_EQ(vsync::run_sync_from_snapshot(d.ctx, std::move(*snapshot)), vsync::SyncRunEnd::applied);
        for (const std::string& line : d.sync_events()) EXPECT_FALSE(line.starts_with("sync-error")) << line;
        ASSERT_TRUE(vsync::wait_for_push_idle(30s));
        EXPECT_NE(find_by_id(d.session()->vault->entries, during), nullptr);
        EXPECT_FALSE(d.session()->sync_pending);
        expect_file_is_session(d);
        auto cloud = cloud_vault(d);
        EXPECT_NE(find_by_id(cloud.entries, before), nullptr);
        EXPECT_NE(find_by_id(cloud.entries, during), nullptr);
    }
}

}  // namespace
