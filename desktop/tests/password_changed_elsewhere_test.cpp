// Two devices of one account against the development cloud service on loopback: device A changes
// the master password while device B holds an edit that never reached the cloud. B's local file is
// still wrapped under the old password, but its account key did not change. Whatever road B takes
// afterwards (unlock, sign-in with sync, replacement from the cloud), the edit must reach the cloud
// and never end up in a file that only the old password opens.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "kelvo_desktop/commands/lifecycle_cmds.hpp"
#include "kelvo_desktop/commands/session_cmds.hpp"
#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/password.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
namespace kd = kelvo_desktop;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
namespace auth = kelvo_desktop::vault_session::auth;
namespace open = kelvo_desktop::vault_session::open;
namespace pw = kelvo_desktop::vault_session::password;
namespace storage = kelvo_core::storage;

constexpr std::string_view kNewPassword = "N3w master passphrase!";

std::vector<std::filesystem::path> backups_beside(const std::filesystem::path& vault) {
    std::vector<std::filesystem::path> out;
    const std::string prefix = vault.stem().string() + ".backup-";
    for (const auto& e : std::filesystem::directory_iterator(vault.parent_path())) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    return out;
}

bool opens_with(const std::filesystem::path& file, std::string_view email, std::string_view password) {
    auto c = storage::load_local_vault(file);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c && kelvo_core::account::unlock_account_key(email, password, kSecretKey, *c).has_value();
}

bool holds_entry(const models::Vault& v, const std::string& id) {
    return find_by_id(v.entries, id) != nullptr;
}

class PasswordChangedElsewhere : public SyncCloudTest {
   protected:
    // A and B signed in on one account; B commits an entry that is not pushed, then A changes
    // the master password and B's vault is locked. Answers the id of B's entry.
    std::string edit_on_b_then_change_on_a(Device& a, Device& b, bool b_recently_signed_in = false) {
        register_on(a);
        sign_in_on(b, a.email);
        const std::string id = b.add_entry("written on B while A changed the password", false);
        EXPECT_TRUE(b.session()->sync_pending);

        auto changed = pw::change_master_password(a.ctx, a.email, kPassword, kNewPassword, kSecretKey, url());
        EXPECT_TRUE(changed.has_value()) << changed.error();

        auto s = b.session();
        s->lock_vault_only();
        // An older sign-in: the unlock authenticates on its own thread beside the key derivation.
        if (!b_recently_signed_in) s->last_cloud_auth.reset();
        return id;
    }

    // A's view after a sync of its own that asks the service (no cached revision).
    static bool a_sees(Device& a, const std::string& id) {
        a.session()->remote_revision_at.reset();
        (void)vsync::background_sync_tick(a.ctx);
        auto s = a.session();
        return s->vault && holds_entry(*s->vault, id);
    }

    static bool b_synced(Device& b) {
        auto s = b.session();
        return s->is_unlocked() && !s->sync_pending &&
               !std::filesystem::exists(storage::sync_marker_path(b.vault()));
    }
};

TEST_F(PasswordChangedElsewhere, UnlockWithTheNewPasswordKeepsMergesAndPushesTheEdit) {
    for (const bool recently_signed_in : {false, true}) {
        SCOPED_TRACE(recently_signed_in ? "signed in moments ago" : "older sign-in");
        Device a, b;
        const std::string id = edit_on_b_then_change_on_a(a, b, recently_signed_in);
        // A writes something too, so the edits on both sides must be merged.
        const std::string from_a = a.add_entry("written on A after the change", false);
        ASSERT_EQ(vsync::background_sync_tick(a.ctx), std::optional(vsync::SyncRunEnd::applied));
        ASSERT_TRUE(holds_entry(cloud_vault(a), from_a));

        auto opened = lifecycle::unlock(b.ctx, b.email, kNewPassword, url(), b.vault().string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_TRUE(holds_entry(*opened, id));

        // The file is B's own again: the new password opens it, the old one no longer does.
        EXPECT_TRUE(opens_with(b.vault(), b.email, kNewPassword));
        EXPECT_FALSE(opens_with(b.vault(), b.email, kPassword));
        EXPECT_TRUE(backups_beside(b.vault()).empty());

        // The sync after the unlock merges both sides and pushes B's edit.
        ASSERT_TRUE(eventually([&] { return b_synced(b); }));
        EXPECT_TRUE(holds_entry(*b.session()->vault, from_a));
        EXPECT_TRUE(holds_entry(cloud_vault(a), id));
        EXPECT_TRUE(eventually([&] { return a_sees(a, id); }));
        EXPECT_TRUE(opens_with(b.vault(), b.email, kNewPassword));
        EXPECT_TRUE(opens_with(a.vault(), a.email, kNewPassword));
    }
}

TEST_F(PasswordChangedElsewhere, UnlockWithTheOldPasswordSaysSoAndLeavesTheFileAlone) {
    for (const bool recently_signed_in : {false, true}) {
        SCOPED_TRACE(recently_signed_in ? "signed in moments ago" : "older sign-in");
        Device a, b;
        const std::string id = edit_on_b_then_change_on_a(a, b, recently_signed_in);
        const std::string file_before = read_file(b.vault());

        // Neither password: the usual credential text, and nothing written.
        auto wrong =
            lifecycle::unlock(b.ctx, b.email, "Neither the old nor the new 1!", url(), b.vault().string());
        ASSERT_FALSE(wrong.has_value());
        EXPECT_NE(wrong.error().find(kelvo_core::crypto::kUnwrapAccountKeyFailed), std::string::npos)
            << wrong.error();
        EXPECT_FALSE(b.session()->is_unlocked());
        EXPECT_EQ(read_file(b.vault()), file_before);

        // The old password still opens the file, so B can read its vault offline; the service refuses
        // it, and that is said plainly instead of a failed token refresh.
        auto opened = lifecycle::unlock(b.ctx, b.email, kPassword, url(), b.vault().string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_TRUE(holds_entry(*opened, id));
        const std::string said =
            std::string(vsync::kEventSyncError) + ":" + std::string(auth::kErrPasswordChangedElsewhere);
        ASSERT_TRUE(eventually([&] {
            auto events = b.sync_events();
            return std::find(events.begin(), events.end(), said) != events.end();
        }));
        EXPECT_EQ(read_file(b.vault()), file_before);
        EXPECT_TRUE(std::filesystem::exists(storage::sync_marker_path(b.vault())));
        EXPECT_TRUE(backups_beside(b.vault()).empty());
        EXPECT_FALSE(holds_entry(cloud_vault(a), id));

        // Signing in again with the old password: the same text, and nothing moves.
        auto signed_in = kd::login_and_sync_vault_cmd(b.ctx, {{"email", b.email},
                                                              {"password", std::string(kPassword)},
                                                              {"secretKey", std::string(kSecretKey)},
                                                              {"serverUrl", url()},
                                                              {"path", b.vault().string()}});
        ASSERT_FALSE(signed_in.has_value());
        EXPECT_EQ(signed_in.error(), auth::kErrPasswordChangedElsewhere);
        auto replaced = kd::vault_session::open::replace_local_vault_from_remote(
            b.ctx.session, b.ctx.secrets, b.email, kPassword, url(), b.vault());
        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error(), auth::kErrPasswordChangedElsewhere);
        EXPECT_EQ(read_file(b.vault()), file_before);
        EXPECT_TRUE(backups_beside(b.vault()).empty());

        // The new password then brings the edit home.
        b.session()->lock_vault_only();
        auto again = lifecycle::unlock(b.ctx, b.email, kNewPassword, url(), b.vault().string());
        ASSERT_TRUE(again.has_value()) << again.error();
        ASSERT_TRUE(eventually([&] { return b_synced(b); }));
        EXPECT_TRUE(eventually([&] { return a_sees(a, id); }));
    }
}

TEST_F(PasswordChangedElsewhere, SignInWithSyncMergesTheEditInsteadOfBackingItUp) {
    Device a, b;
    const std::string id = edit_on_b_then_change_on_a(a, b);

    auto answer = kd::login_and_sync_vault_cmd(b.ctx, {{"email", b.email},
                                                       {"password", std::string(kNewPassword)},
                                                       {"secretKey", std::string(kSecretKey)},
                                                       {"serverUrl", url()},
                                                       {"path", b.vault().string()}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(b.session()->vault.has_value());
    EXPECT_TRUE(holds_entry(*b.session()->vault, id));
    EXPECT_TRUE(holds_entry(cloud_vault(a), id));
    EXPECT_TRUE(eventually([&] { return a_sees(a, id); }));

    EXPECT_TRUE(backups_beside(b.vault()).empty());
    EXPECT_TRUE(opens_with(b.vault(), b.email, kNewPassword));
    EXPECT_FALSE(opens_with(b.vault(), b.email, kPassword));
    EXPECT_FALSE(std::filesystem::exists(storage::sync_marker_path(b.vault())));
    ASSERT_TRUE(eventually([&] { return b_synced(b); }));
}

TEST_F(PasswordChangedElsewhere, ReplacementFromTheCloudKeepsABackupTheNewPasswordOpens) {
    Device a, b;
    const std::string id = edit_on_b_then_change_on_a(a, b);
    const auto before = storage::load_local_vault(b.vault());
    ASSERT_TRUE(before.has_value()) << before.error();

    auto replaced = open::replace_local_vault_from_remote(b.ctx.session, b.ctx.secrets, b.email, kNewPassword,
                                                          url(), b.vault());
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    ASSERT_TRUE(replaced->has_value());
    const std::filesystem::path backup(**replaced);
    EXPECT_EQ(backups_beside(b.vault()), std::vector<std::filesystem::path>{backup});

    // The backup holds B's edit, under the wrapping of the password that is the user's now.
    EXPECT_TRUE(opens_with(backup, b.email, kNewPassword));
    EXPECT_FALSE(opens_with(backup, b.email, kPassword));
    auto kept = storage::load_local_vault(backup);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->ciphertext, before->ciphertext);
    EXPECT_EQ(kept->account_id, before->account_id);
    auto key = kelvo_core::account::unlock_account_key(b.email, kNewPassword, kSecretKey, *kept);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_TRUE(holds_entry(decrypt_file(backup, *key), id));
    struct stat st{};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(opens_with(b.vault(), b.email, kNewPassword));
}

}  // namespace
