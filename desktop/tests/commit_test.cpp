// The guarded local commit on real vault files: what a commit writes and
// installs, the replica id it stamps with, the compare-and-swap against a file
// changed behind its back, failures that change nothing, and commits racing
// from several threads.

#include "kelvo_desktop/session/commit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvo_core/pin_merge.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace commit = kelvo_desktop::vault_session::commit;
using commit::CommitOptions;
using Op = secrets::testing::MemorySecretStore::Op;

// With all three options on, a successful commit raises local_edit_generation, sets sync_pending
// together with its marker file, and moves last_activity to the current monotonic time.
constexpr CommitOptions kAll{.mark_pending = true, .sync_intent = true, .touch_activity = true};
// A commit with these options still writes the file and installs the vault; only the bookkeeping
// around it is left out, as OptionsOff checks.
constexpr CommitOptions kNone{.mark_pending = false, .sync_intent = false, .touch_activity = false};

// Builds an edit callback for commit_vault_in_place. The closure owns the name, so it stays valid
// after the caller's argument is gone, and each run appends one more entry. The empty expected it
// returns tells the commit to go ahead.
auto add_entry(std::string name) {
    return [name = std::move(name)](models::Vault& v) -> std::expected<void, std::string> {
        v.entries.push_back(
            models::VaultEntry::new_(name, "user", "pw", std::nullopt, std::nullopt, "Login"));
        return {};
    };
}

// Returns the first match as a pointer into v, or null if there is none. The pointer is good only
// while v.entries stays unchanged, so the tests read through it before the next commit on that
// vault.
const models::VaultEntry* find_entry(const models::Vault& v, std::string_view name) {
    for (const auto& e : v.entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Every test starts with an unlocked, signed-in session over a vault file of its own. Tests that
// commit in an inner block let that guard go before they take the next one for checking.
class Commit : public ::testing::Test {
   protected:
    // The result of lock() wraps the guard, hence the double dereference; guard() below gives the
    // guard itself, so tests write *g.
    void SetUp() override {
        auto g = session_->lock();
        install_unlocked(**g, vault_);
        sign_in(**g);
    }
    state::SessionGuard guard() { return inspect(*session_); }

    FakeMonotonicClock clock_;
    // Must stay above vault_ and secrets_: members are initialised in declaration order, and both
    // build their paths from dir_.path().
    TempDir dir_;
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    state::SharedSession session_ = state::make_shared_session();
    MemorySecrets secrets_{dir_.path() / "home"};
};

TEST_F(Commit, WritesStampsAndInstalls) {
    // Seeded before the commit, so the stamp must carry this id. With nothing stored, the commit
    // would create an id of its own and the replica_id check below would fail.
    secrets_.store->set("device:ana@example.com", "0d6f1c3e-6f43-4a8e-9d1b-6b1f2d3c4e5f");
    // Moves the clock away from the time of SetUp, so last_activity can equal clock_.now() at the
    // end only if the commit itself set it.
    clock_.advance(10s);
    {
        auto g = guard();
        g->email = "  Ana@EXAMPLE.com ";  // the stored id is found by the normalized address
        ASSERT_TRUE(commit::commit_vault_in_place(*g, *secrets_.device, add_entry("mail"), kAll));
    }
    auto g = guard();
    const auto* e = find_entry(*g->vault, "mail");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->version.replica_id, "0d6f1c3e-6f43-4a8e-9d1b-6b1f2d3c4e5f");
    EXPECT_TRUE(e->version.is_stamped());

    // File, session container and session vault describe the same vault.
    auto on_disk = kelvo_core::storage::load_local_vault(vault_.path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, *g->container);
    EXPECT_EQ(decrypt_file(vault_.path, vault_.account_key), *g->vault);

    // Sealed with the existing parameters: only nonce and ciphertext are new.
    auto same_but_sealing = vault_.container;
    // Just these two fields are copied across, so a change to any other container field, such as a
    // key derivation parameter, breaks the equality below.
    same_but_sealing.nonce = g->container->nonce;
    same_but_sealing.ciphertext = g->container->ciphertext;
    EXPECT_EQ(*g->container, same_but_sealing);
    // The account key is the same before and after, so each sealing needs a fresh nonce; reusing
    // one under the same key would weaken the encryption.
    EXPECT_NE(g->container->nonce, vault_.container.nonce);

    EXPECT_EQ(g->local_edit_generation, 1u);
    EXPECT_TRUE(g->sync_pending);
    EXPECT_EQ(g->last_activity, clock_.now());
    EXPECT_EQ(read_file(state::sync_pending_marker_path(vault_.path)), "pending");
}

TEST_F(Commit, OptionsOff) {
    {
        auto g = guard();
        // Emptied first, so a value found after the commit could only come from the commit.
        g->last_activity.reset();
        ASSERT_TRUE(commit::commit_vault_in_place(*g, *secrets_.device, add_entry("x"), kNone));
    }
    auto g = guard();
    EXPECT_NE(find_entry(*g->vault, "x"), nullptr);
    EXPECT_EQ(g->local_edit_generation, 0u);
    EXPECT_FALSE(g->sync_pending);
    EXPECT_FALSE(g->last_activity);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(vault_.path)));
}

// Where the replica id comes from when the store has none ready: a fixed fallback if there is no
// address to look up or the store fails, otherwise a new id that is saved for later commits. None
// of these cases may stop the commit.
TEST_F(Commit, ReplicaIdSources) {
    struct Row {
        const char* name;
        std::function<void(state::SessionState&, secrets::testing::MemorySecretStore&)> setup;
        std::function<bool(const std::string&, secrets::testing::MemorySecretStore&)> expect;
    };
    const std::vector<Row> table = {
        {"no e-mail", [](auto& s, auto&) { s.email.reset(); },
         [](const std::string& id, auto&) { return id == "local-replica"; }},
        {"store unreachable", [](auto&, auto& store) { store.fail_all("dbus error: no bus"); },
         [](const std::string& id, auto&) { return id == "local-replica"; }},
        {"none stored yet: created and kept", [](auto&, auto&) {},
         [](const std::string& id, auto& store) {
             // Same length as the id seeded in WritesStampsAndInstalls: 32 hex digits and 4
             // hyphens make 36. Reading it back from the store shows that the id was saved, not
             // just used for this stamp.
             return id.size() == 36 && id != "local-replica" && store.get("device:ana@example.com") == id;
         }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A fresh store for each row; otherwise the failure switched on by the second row would
        // still be active in the third.
        secrets_ = MemorySecrets(dir_.path() / "home");
        auto g = guard();
        // Puts back the e-mail that the first row removes, since the later rows depend on having
        // one.
        sign_in(*g);
        row.setup(*g, *secrets_.store);
        // The vault keeps growing from row to row, so the row's name serves as the entry name and
        // the lookup below finds the entry of this commit.
        ASSERT_TRUE(commit::commit_vault_in_place(*g, *secrets_.device, add_entry(row.name), kAll));
        const auto* e = find_entry(*g->vault, row.name);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(row.expect(e->version.replica_id, *secrets_.store)) << e->version.replica_id;
    }
}

TEST_F(Commit, PinsOfTheSessionAreMergedIn) {
    models::RecipientKeyPin pin{
        .user_id = 42, .email = "bob@example.com", .public_key = "cHVi", .fingerprint = "fp"};
    {
        auto g = guard();
        // Put straight into the session's vault without a commit, so the pin is known to the
        // session alone and not yet to the file.
        g->vault->recipient_key_pins = models::merge_recipient_key_pins({pin}, {});
    }
    // An edit made from an older copy that lacks the pin must not drop it.
    {
        auto g = guard();
        ASSERT_TRUE(commit::commit_vault_in_place(
            *g, *secrets_.device,
            [](models::Vault& v) -> std::expected<void, std::string> {
                // Stands in for the older copy: the edit hands back a vault with no pins, and the
                // commit has to bring back those the session holds.
                v.recipient_key_pins.clear();
                return {};
            },
            kAll));
    }
    auto g = guard();
    // Exactly one: the pin is neither dropped with the cleared list nor doubled by the merge.
    ASSERT_EQ(g->vault->recipient_key_pins.size(), 1u);
    EXPECT_EQ(g->vault->recipient_key_pins[0].user_id, 42);
}

// Each row removes one part that a commit needs and expects the message for that part, with the
// file, the generation and the pending state left as they were.
TEST_F(Commit, MissingSessionPartsTable) {
    struct Row {
        const char* name;
        std::function<void(state::SessionState&)> take;
        std::string error;
    };
    const std::vector<Row> table = {
        {"no path", [](auto& s) { s.vault_path.reset(); }, "Cofre bloqueado"},
        {"no container", [](auto& s) { s.container.reset(); }, "Container do cofre nao carregado"},
        {"no key", [](auto& s) { s.account_key.reset(); }, "Chave de criptografia nao carregada"},
        {"locked",
         [](auto& s) {
             // The path is cleared after the lock as well, so this row ends with the same message
             // as the row without a path, whatever else the lock has removed.
             s.lock_vault_only();
             s.vault_path.reset();
         },
         "Cofre bloqueado"},
    };
    const auto file_before = read_file(vault_.path);
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto g = guard();
        // Restores a complete session before each row, so that the row's error comes from what it
        // takes away and not from what an earlier row took.
        install_unlocked(*g, vault_);
        row.take(*g);
        // Uses commit_vault, which is given a finished document, because the in-place form would
        // need the session's own vault to start from.
        auto r = commit::commit_vault(*g, *secrets_.device, vault_.vault, kAll);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        EXPECT_EQ(g->local_edit_generation, 0u);
        EXPECT_FALSE(g->sync_pending);
    }
    EXPECT_EQ(read_file(vault_.path), file_before);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(vault_.path)));
}

TEST_F(Commit, InPlaceWithoutVaultDoesNotRunTheEdit) {
    auto g = guard();
    // Path, container and key remain, so the missing vault alone has to stop the commit. The
    // callback takes a reference to a vault, and here there is none to pass.
    g->vault.reset();
    bool ran = false;
    auto r = commit::commit_vault_in_place(
        *g, *secrets_.device,
        [&](models::Vault&) -> std::expected<void, std::string> {
            ran = true;
            return {};
        },
        kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cofre bloqueado");
    EXPECT_FALSE(ran);
}

TEST_F(Commit, FailingEditChangesNothing) {
    const auto file_before = read_file(vault_.path);
    auto g = guard();
    const auto vault_before = *g->vault;
    auto r = commit::commit_vault_in_place(
        *g, *secrets_.device,
        [](models::Vault& v) -> std::expected<void, std::string> {
            // Damages the document before reporting the error. If the edit ran directly on the
            // session's vault, the entries would be gone even though the commit failed.
            v.entries.clear();
            v.vaults.clear();
            return std::unexpected(std::string("Finding not found"));
        },
        kAll);
    ASSERT_FALSE(r);
    // The callback's own message reaches the caller unchanged.
    EXPECT_EQ(r.error(), "Finding not found");
    EXPECT_EQ(*g->vault, vault_before);
    EXPECT_EQ(*g->container, vault_.container);
    EXPECT_EQ(g->local_edit_generation, 0u);
    EXPECT_EQ(read_file(vault_.path), file_before);
}

TEST_F(Commit, FileChangedOnDiskFailsAndChangesNothing) {
    // A second session (another process) on the same file commits first.
    auto other = state::make_shared_session();
    {
        auto g = inspect(*other);
        // Both sessions start from the same container. Once the other one commits, the file no
        // longer matches the container this session holds, and that is what the next commit must
        // notice.
        install_unlocked(*g, vault_);
        ASSERT_TRUE(
            commit::commit_vault_in_place(*g, *secrets_.device, add_entry("from the other side"), kAll));
    }
    // Read after the other side's commit, since this is the content that has to survive the
    // attempts below.
    const auto file_after_other = read_file(vault_.path);
    ::unlink(state::sync_pending_marker_path(vault_.path).c_str());

    // Without this step a last_activity wrongly refreshed by a failed commit could equal the old
    // value and go unnoticed.
    clock_.advance(1min);
    auto g = guard();
    const auto vault_before = *g->vault;
    const auto activity_before = g->last_activity;
    // Tried with both sets of options, because the check against the file must hold even when a
    // commit records no pending change and no activity.
    for (CommitOptions options : {kAll, kNone}) {
        auto r = commit::commit_vault_in_place(*g, *secrets_.device, add_entry("lost?"), options);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            "Local vault changed on disk. Lock and unlock the vault to reload changes before saving again.");
        // The storage layer's own text stays inside the longer message, so the failure can still
        // be recognised by it.
        EXPECT_THAT(r.error(), ::testing::HasSubstr(kelvo_core::storage::kChangedOnDisk));
    }
    EXPECT_EQ(*g->vault, vault_before);
    EXPECT_EQ(*g->container, vault_.container);
    EXPECT_EQ(g->local_edit_generation, 0u);
    EXPECT_FALSE(g->sync_pending);
    EXPECT_EQ(g->last_activity, activity_before);
    EXPECT_EQ(read_file(vault_.path), file_after_other) << "the other side's commit is not overwritten";
    // The comparison comes before the marker: no pending change is claimed either.
    EXPECT_FALSE(state::effective_sync_pending(false, vault_.path));
}

TEST_F(Commit, ThePagesViewWrittenBesideTheFlushIsTheAnswersText) {
    namespace vault_ui = kelvo_desktop::vault_ui;
    // Builds the expected text from scratch, from the normalized vault, so the cached text is
    // compared with an independent rendering.
    const auto view_of = [](const models::Vault& v) {
        return std::string(vault_ui::write_text(vault_ui::from_vault(v.normalized()))->view());
    };
    CommitOptions with_view = kAll;
    with_view.prepare_view_text = true;
    auto g = guard();
    auto page = *g->vault;
    for (int k = 0; k < 600; ++k) {  // enough records for the writer's threads
        page.entries.push_back(models::VaultEntry::new_("item " + std::to_string(k), "user", "pw",
                                                        std::nullopt, std::nullopt, "Login"));
    }
    ASSERT_TRUE(commit::commit_vault(*g, *secrets_.device, page, with_view));
    ASSERT_NE(g->ui_vault_text, std::nullopt);
    const auto cached = g->ui_vault_text->text;
    // Compared with the session's vault rather than with page, because the commit stamps the new
    // entries and the view has to show the document as committed.
    EXPECT_EQ(std::string(cached->view()), view_of(*g->vault));
    // The answer that follows takes it as it is, and so do the pages' later reads.
    const auto committed = *g->vault;
    EXPECT_EQ(vault_ui::answer_text(*g, committed), cached);
    EXPECT_EQ(vault_ui::unlocked_text(*g), cached);

    // A commit that fails leaves the text of the vault that stays.
    ::unlink(state::sync_pending_marker_path(vault_.path).c_str());
    {
        auto other = state::make_shared_session();
        auto o = inspect(*other);
        // Starts the other session from this session's present container, which matches the file,
        // so its commit succeeds and leaves this session behind the file.
        install_unlocked(*o, VaultOnDisk{vault_.path, *g->container, vault_.account_key, *g->vault});
        // Committed without the pending options, so the marker removed above does not come back.
        ASSERT_TRUE(commit::commit_vault_in_place(*o, *secrets_.device, add_entry("elsewhere"), kNone));
    }
    page = *g->vault;
    page.entries.push_back(models::VaultEntry::new_("lost?", "u", "p", std::nullopt, std::nullopt, "Login"));
    ASSERT_FALSE(commit::commit_vault(*g, *secrets_.device, page, with_view));
    // The text must still describe the vault before the failed commit, with neither "lost?" from
    // the page nor "elsewhere" from the other session in it.
    EXPECT_EQ(std::string(vault_ui::unlocked_text(*g)->view()), view_of(committed));
}

TEST_F(Commit, GenerationsGrowAndSaturate) {
    auto g = guard();
    ASSERT_TRUE(commit::commit_vault_in_place(*g, *secrets_.device, add_entry("1"), kAll));
    ASSERT_TRUE(commit::commit_vault_in_place(*g, *secrets_.device, add_entry("2"), kAll));
    EXPECT_EQ(g->local_edit_generation, 2u);
    // An unsigned counter would wrap from its maximum to 0 on the next step, and a newer edit
    // would then look older than all before it. The commit has to leave it at the maximum.
    g->local_edit_generation = UINT64_MAX;
    ASSERT_TRUE(commit::commit_vault_in_place(*g, *secrets_.device, add_entry("3"), kAll));
    EXPECT_EQ(g->local_edit_generation, UINT64_MAX);
    // The plaintext and authentication generations are separate counters that a local commit must
    // not move.
    EXPECT_EQ(g->plaintext_generation, 0u);
    EXPECT_EQ(g->auth_generation, 0u);
}

TEST_F(Commit, ConcurrentCommitsNeverLoseOne) {
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    {
        // The jthreads join when this block ends, so all the commits are finished before the
        // checks below take the session.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // The lock is held across the whole commit, so each one starts from the
                    // container and file the previous one left. If two began from the same
                    // container, the later would be refused as changed on disk.
                    auto g = session_->lock();
                    ASSERT_TRUE(g);
                    auto r = commit::commit_vault_in_place(
                        **g, *secrets_.device, add_entry(std::to_string(t) + "/" + std::to_string(i)), kAll);
                    ASSERT_TRUE(r) << r.error();
                }
            });
        }
    }
    auto g = guard();
    // 6 threads with 8 commits each must give 48; a smaller number would mean that a commit was
    // not counted.
    EXPECT_EQ(g->local_edit_generation, static_cast<std::uint64_t>(kThreads * kEach));
    const auto on_disk = decrypt_file(vault_.path, vault_.account_key);
    EXPECT_EQ(on_disk, *g->vault);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_NE(find_entry(on_disk, std::to_string(t) + "/" + std::to_string(i)), nullptr);
        }
    }
    // One device id, created once, stamps them all.
    const auto id = secrets_.store->get("device:ana@example.com");
    // The threads compete for the first commit, when no id is stored yet. A second id created in
    // that moment would show up in some entry's stamp.
    ASSERT_TRUE(id);
    for (const auto& e : on_disk.entries) {
        EXPECT_EQ(e.version.replica_id, *id);
    }
}

TEST_F(Commit, AnEditThatThrowsPoisonsTheSessionAndCommitsNothing) {
    const auto file_before = read_file(vault_.path);
    try {
        // Declared inside the try block so that the guard is destroyed while the exception
        // unwinds; the session has to be poisoned by the time the handler has run.
        auto g = session_->lock();
        ASSERT_TRUE(g);
        (void)commit::commit_vault_in_place(
            **g, *secrets_.device,
            [](models::Vault&) -> std::expected<void, std::string> { throw std::bad_alloc(); }, kAll);
        FAIL() << "the edit's exception should have propagated";
    } catch (const std::bad_alloc&) {
    }
    EXPECT_TRUE(session_->is_poisoned());
    auto r = session_->lock();
    // A poisoned session gives out an error instead of a guard, so no later caller works on state
    // that an interrupted edit may have left half done.
    ASSERT_FALSE(r);
    EXPECT_EQ(state::poisoned_session_error(std::move(r.error())), "Session lock poisoned");
    EXPECT_EQ(read_file(vault_.path), file_before);
}

}  // namespace

// ---- The page's whole copy against what is committed ----
//
// The page sends its whole copy of the document back on every save: times to the millisecond and
// the stamps it last saw, which are older than what the previous save committed.

namespace kc = kelvo_core;

std::int64_t now_ms() {
    return kc::time::now().unix_millis();
}

// Replaces the id, time and stamp that new_ gave the entry, so a test can make a record look as if
// a chosen device had written it at a chosen moment.
models::VaultEntry stamped_entry(std::string id, std::string name, kc::time::UtcInstant at,
                                 models::CausalStamp version) {
    auto e = models::VaultEntry::new_(std::move(name), "user", "pw", std::nullopt, std::nullopt, "Login");
    e.id = std::move(id);
    e.updated_at = at;
    e.version = std::move(version);
    return e;
}

// Looks up by id because several cases rename the entry. Like find_entry, it returns a pointer
// into v, or null.
const models::VaultEntry* find_id(const models::Vault& v, std::string_view id) {
    for (const auto& e : v.entries) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// What a merge with another device ranks a record by: an edit must rank above what it replaced.
bool outranks(const models::VaultEntry& a, const models::VaultEntry& b) {
    return models::merge_rank(a) > models::merge_rank(b);
}

// In each case the page sends one altered copy of the same committed record. Equal content must
// leave the record exactly as committed, whatever its stamp and time; changed content gets a new
// stamp, unless the copy is simply an older version.
TEST_F(Commit, ThePagesCopyKeepsWhatItDidNotChangeAndStampsWhatItChanged) {
    secrets_.store->set("device:ana@example.com", "device-1");
    // The committed record: stamped by this device with a counter from a clock an hour ahead, at a
    // time with nanoseconds; the page may still hold the version it replaced.
    const auto committed_at = kc::time::UtcInstant{kc::time::now().secs - 60, 123'456'789};
    // The counter is 3'600'000 ms, one hour, above the present clock. A stamp taken from the clock
    // alone would rank below it, so the commit has to count on from the committed counter.
    const models::CausalStamp committed_stamp{static_cast<std::uint64_t>(now_ms()) + 3'600'000, "device-1"};
    const models::CausalStamp replaced_stamp{static_cast<std::uint64_t>(now_ms()) - 86'400'000, "device-2"};
    const auto committed = stamped_entry("x", "X-by-device1", committed_at, committed_stamp);
    // Going through milliseconds drops the rest of the time: from 123'456'789 ns only 123 ms
    // remain, so even a shift of 0 gives a time 456'789 ns before the committed one.
    const auto ms = [](kc::time::UtcInstant t, std::int64_t shift) {
        return kc::time::UtcInstant::from_unix_millis(t.unix_millis() + shift);
    };
    enum class Expect { kept, stamped };
    struct Case {
        const char* name;
        std::function<void(models::VaultEntry&)> page;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"unchanged, the replaced stamp, the page's earlier time",
         [&](auto& e) {
             e.version = replaced_stamp;
             e.updated_at = ms(committed_at, -2);
         },
         Expect::kept},
        {"unchanged, created on the page: no stamp, the page's earlier time",
         [&](auto& e) {
             e.version = {};
             e.updated_at = ms(committed_at, 0);
         },
         Expect::kept},
        {"unchanged, the replaced stamp, a later time",
         [&](auto& e) {
             // A later time by itself is no edit: with the content unchanged, the committed time
             // and stamp both stay.
             e.version = replaced_stamp;
             e.updated_at = ms(committed_at, 5'000);
         },
         Expect::kept},
        {"unchanged, the committed stamp and time", [](auto&) {}, Expect::kept},
        {"changed from the committed version, later",
         [&](auto& e) {
             e.password = "new";
             e.updated_at = ms(committed_at, 1);
         },
         Expect::stamped},
        {"changed from the committed version, same time", [](auto& e) { e.password = "new"; },
         Expect::stamped},
        {"changed from the committed version, dated before it",
         [&](auto& e) {
             // The copy still carries the committed stamp, so the change was made on top of that
             // very version. It counts although its time is 1 ms too early.
             e.password = "new";
             e.updated_at = ms(committed_at, -1);
         },
         Expect::stamped},
        {"changed, the replaced stamp, later",
         [&](auto& e) {
             e.favorite = true;
             e.version = replaced_stamp;
             e.updated_at = ms(committed_at, 1'000);
         },
         Expect::stamped},
        {"changed, the replaced stamp, the committed time",
         [&](auto& e) {
             e.notes = "note";
             e.version = replaced_stamp;
         },
         Expect::stamped},
        {"changed, no stamp, later",
         [&](auto& e) {
             e.name = "renamed";
             e.version = {};
             e.updated_at = ms(committed_at, 1'000);
         },
         Expect::stamped},
        {"deleted, the replaced stamp, later",
         [&](auto& e) {
             e.password.reset();
             e.deleted_at = ms(committed_at, 1'000);
             e.updated_at = *e.deleted_at;
             e.version = replaced_stamp;
         },
         Expect::stamped},
        {"a copy older than the committed one: the replaced stamp, earlier",
         [&](auto& e) {
             // The content differs, but the stamp is the replaced one and the time lies 30 seconds
             // before the commit. This is the old version coming back, not an edit, and taking it
             // would undo the committed record.
             e.name = "X-by-device2";
             e.version = replaced_stamp;
             e.updated_at = ms(committed_at, -30'000);
         },
         Expect::kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = guard();
        // Only the session's vault is set back for each case. The container still matches the file
        // from the previous case, so the commit is not refused as changed on disk.
        g->vault->entries = {committed};
        models::Vault page = *g->vault;
        c.page(page.entries[0]);
        const models::VaultEntry sent = page.entries[0];
        ASSERT_TRUE(commit::commit_vault(*g, *secrets_.device, page, kAll));
        const auto* got = find_id(*g->vault, "x");
        ASSERT_NE(got, nullptr);
        if (c.expect == Expect::kept) {
            EXPECT_EQ(kc::json::to_text(*got), kc::json::to_text(committed));
        } else {
            // The commit may set its own time and stamp, so both are put back to the values sent;
            // everything else must equal what the page sent.
            auto content = *got;
            content.updated_at = sent.updated_at;
            content.version = sent.version;
            EXPECT_EQ(kc::json::to_text(content), kc::json::to_text(sent))
                << "the page's change is committed";
            EXPECT_EQ(got->version.replica_id, "device-1");
            // Higher than a counter that is itself an hour ahead of the clock, so the edit wins
            // over the version it replaced when devices merge.
            EXPECT_GT(got->version.counter, committed_stamp.counter);
            EXPECT_TRUE(outranks(*got, committed));
        }
        EXPECT_EQ(decrypt_file(vault_.path, vault_.account_key), *g->vault);
    }
}

TEST_F(Commit, ASaveOfAnotherItemKeepsWhatTheSaveBeforeItStamped) {
    secrets_.store->set("device:ana@example.com", "device-1");
    // Device 2's versions, as the page received them.
    const auto from_device2 = kc::time::UtcInstant::from_unix_millis(now_ms() - 3'600'000);
    const models::CausalStamp device2{static_cast<std::uint64_t>(from_device2.unix_millis()) + 1, "device-2"};
    models::Vault device2_doc;
    {
        auto g = guard();
        // Both records start with the same stamp from device 2, so a stamp from device 1 found
        // later can only come from one of the two saves.
        g->vault->entries = {stamped_entry("x", "X-by-device2", from_device2, device2),
                             stamped_entry("y", "Y", from_device2, device2)};
        device2_doc = *g->vault;
    }
    models::Vault page = device2_doc;
    // First save: X edited and Z created on the page, at the page's millisecond clock.
    page.entries[0].name = "X-by-device1";
    page.entries[0].updated_at = kc::time::UtcInstant::from_unix_millis(now_ms() - 1);
    auto created =
        models::VaultEntry::new_("Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Note");
    created.updated_at = kc::time::UtcInstant::from_unix_millis(now_ms() - 1);
    page.entries.push_back(created);
    models::Vault after_first;
    {
        auto g = guard();
        ASSERT_TRUE(commit::commit_vault(*g, *secrets_.device, page, kAll));
        after_first = *g->vault;
    }
    // Copied by value, because the second commit replaces the session's vault and these are the
    // versions it must leave alone.
    const auto x1 = *find_id(after_first, "x");
    const auto z1 = *find_id(after_first, created.id);
    ASSERT_EQ(x1.version.replica_id, "device-1");
    ASSERT_EQ(z1.version.replica_id, "device-1");

    // Second save: Y favourited on the page's own copy, which still carries the times and
    // stamps the page gave X and Z.
    page.entries[1].favorite = true;
    page.entries[1].updated_at = kc::time::UtcInstant::from_unix_millis(now_ms());
    {
        auto g = guard();
        ASSERT_TRUE(commit::commit_vault(*g, *secrets_.device, page, kAll));
    }
    auto g = guard();
    // The page still sends X with device 2's stamp and Z with none, but with the content the first
    // save committed. A new stamp or a return to the old one would change the text.
    EXPECT_EQ(kc::json::to_text(*find_id(*g->vault, "x")), kc::json::to_text(x1));
    EXPECT_EQ(kc::json::to_text(*find_id(*g->vault, created.id)), kc::json::to_text(z1));
    EXPECT_EQ(find_id(*g->vault, "y")->version.replica_id, "device-1");

    // Meeting device 2 again, in either order, device 1's edit stays.
    for (bool local_first : {true, false}) {
        // Merged in both directions, since the result must not depend on which device's document
        // comes first.
        auto merged = local_first ? models::merge_vaults(*g->vault, device2_doc)
                                  : models::merge_vaults(device2_doc, *g->vault);
        const auto* x = find_id(merged, "x");
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->name, "X-by-device1");
        EXPECT_TRUE(find_id(merged, "y")->favorite);
        // Device 2 has never seen Z, so the merge has to carry it over from one side with its
        // stamp intact.
        EXPECT_TRUE(find_id(merged, created.id)->version.is_stamped());
    }
}
