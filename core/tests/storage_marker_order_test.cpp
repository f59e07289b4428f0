// The order of the durable steps of a save. This program replaces fsync(2)
// with a recording wrapper (the executable's definition wins over libc's for
// the statically linked library), so the test sees which file each flush hit
// and what the vault file held at that moment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kelvo_core/storage.hpp"
#include "storage_test_util.hpp"

namespace fs = std::filesystem;
namespace st = kelvo_core::storage;
using storage_test::make_container;
using storage_test::read_file;
using storage_test::TempDir;

namespace {

struct FlushEvent {
    std::string target;       // path of the flushed file or directory
    std::string vault_text;   // content of the vault file at that moment
    std::string marker_text;  // content of the marker at that moment ("" when absent)
};

std::mutex g_mutex;
bool g_recording = false;
fs::path g_vault;
std::vector<FlushEvent> g_events;

}  // namespace

extern "C" int fsync(int fd) {
    {
        std::lock_guard lock(g_mutex);
        if (g_recording) {
            char buf[4096];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
            FlushEvent e;
            e.target = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
            e.vault_text = read_file(g_vault);
            e.marker_text =
                fs::exists(st::sync_marker_path(g_vault)) ? read_file(st::sync_marker_path(g_vault)) : "";
            g_events.push_back(std::move(e));
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Runs `save` with the flushes recorded: g_events holds what each flush of it saw.
template <class Save>
auto recording(const fs::path& vault, Save save) {
    {
        std::lock_guard lock(g_mutex);
        g_vault = vault;
        g_events.clear();
        g_recording = true;
    }
    auto r = save();
    {
        std::lock_guard lock(g_mutex);
        g_recording = false;
    }
    return r;
}

TEST(StorageMarkerOrder, PendingMarkerIsDurableBeforeTheVaultChanges) {
    TempDir tmp;
    const fs::path p = fs::canonical(tmp.path()) / "vault.db";
    const auto old_c = make_container(1);
    const auto new_c = make_container(2);
    ASSERT_TRUE(st::save_local_vault_if_absent(p, old_c));
    const std::string old_text = read_file(p);
    auto r = recording(p, [&] { return st::save_local_vault_with_sync_intent(p, old_c, new_c, true); });
    ASSERT_TRUE(r) << r.error();
    const std::string new_text = read_file(p);
    ASSERT_NE(old_text, new_text);

    // marker, its directory, the temporary vault file, the directory after the rename.
    ASSERT_EQ(g_events.size(), 4u);
    EXPECT_EQ(g_events[0].target, st::sync_marker_path(p).string());
    EXPECT_EQ(g_events[0].marker_text, "pending");
    EXPECT_EQ(g_events[0].vault_text, old_text) << "the vault changed before the marker was flushed";
    EXPECT_EQ(g_events[1].target, p.parent_path().string());
    EXPECT_EQ(g_events[1].vault_text, old_text);
    EXPECT_EQ(fs::path(g_events[2].target).parent_path(), p.parent_path());
    EXPECT_TRUE(g_events[2].target.ends_with(".tmp")) << g_events[2].target;
    EXPECT_EQ(g_events[2].vault_text, old_text) << "the vault was replaced before its content was flushed";
    EXPECT_EQ(g_events[3].target, p.parent_path().string());
    EXPECT_EQ(g_events[3].vault_text, new_text);
}

TEST(StorageMarkerOrder, ClearedMarkerGoesOnlyAfterTheVaultIsReplaced) {
    TempDir tmp;
    const fs::path p = fs::canonical(tmp.path()) / "vault.db";
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(1)));
    storage_test::write_file(st::sync_marker_path(p), "pending");
    auto r = recording(p, [&] {
        return st::save_local_vault_with_sync_intent(p, make_container(1), make_container(2), false);
    });
    ASSERT_TRUE(r) << r.error();
    // Every flush, the last one after the rename included, still saw the marker.
    ASSERT_EQ(g_events.size(), 2u);
    for (const auto& e : g_events) EXPECT_EQ(e.marker_text, "pending") << e.target;
    EXPECT_FALSE(fs::exists(st::sync_marker_path(p)));
}

TEST(StorageMarkerOrder, SavingWhatTheFileHoldsWritesNothingButTheMarker) {
    TempDir tmp;
    const fs::path p = fs::canonical(tmp.path()) / "vault.db";
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(1)));
    const std::string text = read_file(p);
    struct stat before{};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    for (const bool pending : {true, false}) {
        auto r = recording(p, [&] {
            return st::save_local_vault_with_sync_intent(p, make_container(1), make_container(1), pending);
        });
        ASSERT_TRUE(r) << r.error();
        // Only a pending marker is flushed (file and directory); the vault file is the same file.
        EXPECT_EQ(g_events.size(), pending ? 2u : 0u) << pending;
        for (const auto& e : g_events) EXPECT_NE(e.target, p.string());
        EXPECT_EQ(fs::exists(st::sync_marker_path(p)), pending);
        struct stat after{};
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the vault file was replaced";
        EXPECT_EQ(read_file(p), text);
    }
}
