// The vault view's answer text: written straight from the records exactly as the value path
// wrote it, made once per state of the vault and shared, and gone with every change of the
// vault and with the lock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
namespace kd = kelvo_desktop;
namespace vault_ui = kelvo_desktop::vault_ui;
using state::SessionState;

// What the answers were before the text was written directly: record -> value -> record -> text.
std::string value_path_text(const models::Vault& vault) {
    return kd::dispatch::write_record_answer<std::optional<vault_ui::UiVault>>(
        vault_ui::to_json(vault_ui::from_vault(vault)));
}

// Entries whose text has every kind of character and number the writer treats specially.
models::Vault with_awkward_entries(models::Vault vault) {
    auto add = [&](std::string name, std::optional<std::string> notes, std::uint64_t counter) {
        auto e = models::VaultEntry::new_(
            std::move(name), std::string("user\x01\x1f"), std::string("p\"w\\d"),
            std::string("https://example.com/a?b=c&d=</script>"), std::move(notes), "Login");
        e.version.counter = counter;
        e.version.replica_id = "replica";
        vault.entries.push_back(std::move(e));
    };
    add("G clef \xF0\x9D\x84\x9E and \xC3\xA9", std::string("line\nsep \xE2\x80\xA8 para \xE2\x80\xA9 tab\t"),
        18446744073709551615ULL);
    add("\xE6\x97\xA5\xE6\x9C\xAC / slash", std::nullopt, 9007199254740993ULL);
    add("", std::string("\x7f del"), 1);
    return vault;
}

class UiVaultText : public ::testing::Test {
   protected:
    void SetUp() override {
        secrets_.store->set("device:ana@example.com", "0d6f1c3e-6f43-4a8e-9d1b-6b1f2d3c4e5f");
        install_unlocked(s_, vault_);
        sign_in(s_);
        s_.set_vault(with_awkward_entries(*s_.vault).normalized());
    }

    TempDir dir_;
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    MemorySecrets secrets_{dir_.path() / "home"};
    SessionState s_;
};

TEST_F(UiVaultText, IsTheValuePathsTextMadeOnceAndSharedByEveryAnswerOfTheSameVault) {
    const std::string expected = value_path_text(*s_.vault);
    const models::Vault before = *s_.vault;
    auto first = vault_ui::unlocked_text(s_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), expected);
    EXPECT_EQ(*s_.vault, before) << "the records lent to the text's writer came back";
    // A second look and an operation's answer of that same vault share the one text.
    EXPECT_EQ(vault_ui::unlocked_text(s_), first);
    EXPECT_EQ(vault_ui::answer_text(s_, *s_.vault), first);

    // A vault that is not the session's gets its own text, exactly as the value path wrote it.
    models::Vault other = *s_.vault;
    other.entries.pop_back();
    auto own = vault_ui::answer_text(s_, other);
    EXPECT_NE(own, first);
    EXPECT_EQ(own->view(), value_path_text(other));
    EXPECT_EQ(vault_ui::unlocked_text(s_), first) << "the cache still stands for the session's vault";

    // A session vault that is not normalized: the view shows the normalized one, the
    // operation's answer the vault as it was returned, each as the value path wrote it.
    models::Vault raw = *s_.vault;
    raw.entries.front().vault_id.reset();
    s_.set_vault(raw);
    EXPECT_EQ(vault_ui::unlocked_text(s_)->view(), value_path_text(raw.normalized()));
    EXPECT_EQ(vault_ui::answer_text(s_, raw)->view(), value_path_text(raw));
}

// Every kind of change of the vault: the next answer is a new text of the new state, and the
// old text is released (its buffer wipes itself) once the answers holding it are gone.
TEST_F(UiVaultText, EveryChangeOfTheVaultReplacesTheTextAndTheLockDropsIt) {
    struct Case {
        const char* kind;
        std::function<void(SessionState&)> change;
        bool locked_after = false;
    };
    const Case cases[] = {
        {"commit",
         [&](SessionState& s) {
             auto edited = *s.vault;
             edited.entries.push_back(models::VaultEntry::new_("committed", {}, {}, {}, {}, "Login"));
             ASSERT_TRUE(kd::vault_session::commit::commit_vault(
                 s, *secrets_.device, std::move(edited),
                 {.mark_pending = true, .sync_intent = true, .touch_activity = true}));
         }},
        {"sync apply",
         [](SessionState& s) {
             auto synced = *s.vault;
             synced.entries.front().name = "renamed elsewhere";
             s.set_vault(std::move(synced));
         }},
        {"lock", [](SessionState& s) { s.lock_vault_only(); }, true},
        {"sign-out", [](SessionState& s) { (void)kd::vault_session::logout(s); }, true},
        {"account switch",
         [&](SessionState& s) {
             (void)kd::vault_session::logout(s);
             auto other = make_vault_file(dir_.path() / "other.db", "bo@example.com");
             install_unlocked(s, other);
             sign_in(s, "bo@example.com");
         }},
        {"local edit generation",
         [](SessionState& s) {
             s.local_edit_generation = state::saturating_increment(s.local_edit_generation);
         }},
        {"auth generation",
         [](SessionState& s) { s.auth_generation = state::saturating_increment(s.auth_generation); }},
        {"plaintext generation",
         [](SessionState& s) {
             s.plaintext_generation = state::saturating_increment(s.plaintext_generation);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SetUp();
        std::weak_ptr<const kelvo_core::secret::SecretString> old = vault_ui::unlocked_text(s_);
        ASSERT_FALSE(old.expired());
        c.change(s_);
        if (c.locked_after) {
            EXPECT_FALSE(s_.ui_vault_text) << "the lock drops the text";
            EXPECT_TRUE(old.expired()) << "nothing keeps the plaintext once the lock dropped it";
            EXPECT_EQ(vault_ui::unlocked_text(s_), nullptr);
            continue;
        }
        auto now = vault_ui::unlocked_text(s_);
        ASSERT_TRUE(now);
        EXPECT_TRUE(old.expired()) << "the text of the old state was released";
        EXPECT_EQ(now->view(), value_path_text(s_.vault->normalized()));
    }
}

// An answer on its way keeps its text alive after the lock; the session no longer does.
TEST_F(UiVaultText, AnAnswerInFlightOutlivesTheLockAndReleasesTheTextAfterIt) {
    auto in_flight = vault_ui::unlocked_text(s_);
    std::weak_ptr<const kelvo_core::secret::SecretString> watch = in_flight;
    s_.lock_vault_only();
    EXPECT_FALSE(s_.ui_vault_text);
    EXPECT_FALSE(watch.expired());
    in_flight.reset();
    EXPECT_TRUE(watch.expired());
}

// The page's rebuild of an answer written as changes, as the shim does it: `keep` records, the
// listed ones at their places, the sent ones elsewhere; whole values as they come.
nlohmann::json rebuilt(const nlohmann::json& sent, const nlohmann::json& changes) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, change] : changes["keys"].items()) {
        if (change.contains("value")) {
            out[key] = change["value"];
            continue;
        }
        const auto keep = change["keep"].get<std::size_t>();
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < keep; ++i) list.push_back(i < sent[key].size() ? sent[key][i] : nullptr);
        for (const auto& set : change["set"]) list[set[0].get<std::size_t>()] = set[1];
        out[key] = list;
    }
    return out;
}

TEST_F(UiVaultText, ChangesNameOnlyWhatDiffersFromTheSentVaultAndRebuildTheWholeAnswer) {
    const models::Vault now = *s_.vault;
    struct Case {
        const char* what;
        std::function<void(models::Vault&)> page;  // what the page sent, from the committed vault
        std::size_t listed;                        // records the changes carry
    };
    const Case cases[] = {
        {"nothing changed", [](models::Vault&) {}, 0},
        {"one stale copy", [](models::Vault& v) { v.entries[1].name = "old name"; }, 1},
        {"a record the save appended", [](models::Vault& v) { v.entries.pop_back(); }, 1},
        {"a record the save dropped", [](models::Vault& v) { v.entries.push_back(v.entries[0]); }, 0},
        {"stale stamps everywhere",
         [](models::Vault& v) {
             for (auto& e : v.entries) e.version.counter = 0;
         },
         3},
    };
    const nlohmann::json whole = nlohmann::json::parse(value_path_text(now));
    for (const auto& c : cases) {
        models::Vault sent = now;
        c.page(sent);
        auto changes = vault_ui::changes_text(now, sent);
        ASSERT_TRUE(changes) << c.what;
        const auto parsed = nlohmann::json::parse(changes->view());
        EXPECT_EQ(parsed["keys"]["entries"]["set"].size(), c.listed) << c.what;
        EXPECT_EQ(rebuilt(nlohmann::json::parse(value_path_text(sent)), parsed), whole) << c.what;
    }

    // Most of a long list changed: the whole text is the cheaper answer.
    models::Vault many = now;
    for (int i = 0; i < 40; ++i)
        many.entries.push_back(models::VaultEntry::new_("e" + std::to_string(i), {}, {}, {}, {}, "Login"));
    models::Vault page = many;
    for (auto& e : page.entries) e.name += " (before)";
    EXPECT_FALSE(vault_ui::changes_text(many, page));
}

}  // namespace
