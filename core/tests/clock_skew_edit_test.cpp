// Local edits of stored records when device clocks disagree: the edit time rule, the tombstones
// that use it, and two documents whose devices' clocks are two minutes apart, stamped and merged
// as the session and the sync engine do it.
#include <gtest/gtest.h>

#include <functional>

#include "kelvo_core/json.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::models {
namespace {

UtcInstant at(std::string_view text) {
    auto parsed = time::parse_rfc3339(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(UtcInstant{});
}

TEST(LocalEditTimeTest, IsTheLaterOfNowAndOneMillisecondAfterTheEditedVersion) {
    const UtcInstant latest{time::days_from_civil(9999, 12, 31) * 86'400 + 86'399, 999'999'999};
    struct Case {
        const char* name;
        UtcInstant previous;
        UtcInstant now;
        UtcInstant expected;
    };
    const Case cases[] = {
        {"clock ahead of the version", at("2024-05-01T10:00:00Z"), at("2024-05-01T10:02:00Z"),
         at("2024-05-01T10:02:00Z")},
        {"version from a clock two minutes ahead", at("2024-05-01T10:02:00Z"), at("2024-05-01T10:00:00Z"),
         at("2024-05-01T10:02:00.001Z")},
        {"same instant", at("2024-05-01T10:00:00.5Z"), at("2024-05-01T10:00:00.5Z"),
         at("2024-05-01T10:00:00.501Z")},
        {"within the millisecond after", at("2024-05-01T10:00:00.000000100Z"),
         at("2024-05-01T10:00:00.000999999Z"), at("2024-05-01T10:00:00.001000100Z")},
        {"just past the millisecond after", at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00.001000001Z"),
         at("2024-05-01T10:00:00.001000001Z")},
        {"carries into the next second", at("2024-05-01T10:00:59.9995Z"), at("2000-01-01T00:00:00Z"),
         at("2024-05-01T10:01:00.0005Z")},
        {"before 1970", at("1969-12-31T23:59:59.9995Z"), at("1900-01-01T00:00:00Z"),
         at("1970-01-01T00:00:00.0005Z")},
        {"inside a leap second", UtcInstant{at("2016-12-31T23:59:59Z").secs, 1'500'000'000},
         at("2016-12-31T23:59:59Z"), UtcInstant{at("2016-12-31T23:59:59Z").secs, 1'501'000'000}},
        {"out of a leap second", UtcInstant{at("2016-12-31T23:59:59Z").secs, 1'999'500'000},
         at("2016-12-31T23:59:59Z"), at("2017-01-01T00:00:00.0005Z")},
        {"stops at the last writable instant", at("9999-12-31T23:59:59.9995Z"), at("2024-01-01T00:00:00Z"),
         latest},
        {"already at the last writable instant", latest, at("2024-01-01T00:00:00Z"), latest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UtcInstant got = local_edit_time(c.previous, c.now);
        EXPECT_EQ(got, c.expected) << time::format_rfc3339(got);
        // The result can always be written and read back.
        EXPECT_EQ(time::parse_rfc3339(time::format_rfc3339(got)), got);
    }
}

TEST(LocalEditTimeTest, TombstonesOfEnvironmentsAndAttachmentsTakeTheEditTime) {
    const UtcInstant ahead = at("2024-05-01T10:02:00Z");
    const UtcInstant local = at("2024-05-01T10:00:00Z");
    const UtcInstant after_ahead = at("2024-05-01T10:02:00.001Z");
    const UtcInstant earlier = at("2024-05-01T09:00:00Z");
    for (const auto& [previous, expected] : {std::pair{ahead, after_ahead}, std::pair{earlier, local}}) {
        SCOPED_TRACE(time::format_rfc3339(previous));
        Environment env = Environment::new_("prod");
        env.variables.push_back({"TOKEN", EnvironmentValue::literal("s3cret"), true});
        env.updated_at = previous;
        env.mark_deleted_at(local);
        EXPECT_EQ(env.updated_at, expected);
        EXPECT_EQ(env.deleted_at, expected);
        EXPECT_TRUE(env.variables.empty());

        AttachmentRef att = AttachmentRef::new_("entry-1", std::nullopt, "a.txt", "text/plain", 10, "key",
                                                "nonce", "material");
        att.updated_at = previous;
        att.mark_deleted_at(local);
        EXPECT_EQ(att.updated_at, expected);
        EXPECT_EQ(att.deleted_at, expected);
        EXPECT_FALSE(att.encryption_key_material.has_value());
        EXPECT_EQ(att.version, CausalStamp{});
    }
}

// ---- Two devices, one clock two minutes ahead -----------------------------------------------------

// One device's copy of the document: edits are committed as the session commits them (stamped
// against the last committed version) and syncing installs the merge unstamped.
struct Replica {
    std::string id;
    std::int64_t skew_ms = 0;
    Vault committed = new_cloud_account_vault();

    void commit(const std::function<void(Vault&)>& edit) {
        Vault next = committed;
        edit(next);
        next.stamp_local_mutations(id, &committed);
        committed = std::move(next).normalized();
    }
    void receive(const Vault& other) { committed = merge_vaults(committed, other); }
};

class SkewedDevices : public ::testing::Test {
   protected:
    void SetUp() override {
        time::set_clock_for_testing([this] {
            return UtcInstant::from_unix_millis(base_.unix_millis() + elapsed_ms_ + active_->skew_ms);
        });
    }
    void TearDown() override { time::set_clock_for_testing(nullptr); }

    // Runs `step` with `device`'s clock, a little later than the previous step.
    void on(Replica& device, const std::function<void()>& step) {
        active_ = &device;
        elapsed_ms_ += 7;
        step();
    }

    Replica a_{"device-a", 120'000};
    Replica b_{"device-b", 0};
    const UtcInstant base_ = at("2024-05-01T10:00:00Z");
    std::int64_t elapsed_ms_ = 0;
    Replica* active_ = &b_;
};

template <class T>
const T* find(const std::vector<T>& list, std::string_view id) {
    for (const T& r : list)
        if (r.id == id) return &r;
    return nullptr;
}

// A record that device A creates and device B then edits; both edits use the local edit rule.
struct SkewCase {
    const char* name;
    std::function<std::string(Vault&)> create;
    std::function<void(Vault&, const std::string&)> edit;
    // The record of that id as JSON text, or empty when it is missing.
    std::function<std::string(const Vault&, const std::string&)> text;
};

template <class T>
std::string text_of(const std::vector<T>& list, const std::string& id) {
    const T* r = find(list, id);
    return r ? json::to_text(*r) : std::string();
}

template <class T>
T& only(std::vector<T>& list, const std::string& id) {
    for (T& r : list)
        if (r.id == id) return r;
    ADD_FAILURE() << "no record " << id;
    static T none;
    return none;
}

std::vector<SkewCase> skew_cases() {
    auto new_entry = [](Vault& v) {
        auto e =
            VaultEntry::new_("Mail", "me", "pw", std::string("https://mail.example"), std::nullopt, "Login");
        v.entries.push_back(e);
        return e.id;
    };
    auto entry_text = [](const Vault& v, const std::string& id) { return text_of(v.entries, id); };
    return {
        {"entry notes", new_entry,
         [](Vault& v, const std::string& id) {
             auto& e = only(v.entries, id);
             e.notes = "edited on B";
             mark_edited(e);
         },
         entry_text},
        {"entry favourite", new_entry,
         [](Vault& v, const std::string& id) {
             auto& e = only(v.entries, id);
             e.favorite = !e.favorite;
             mark_edited(e);
         },
         entry_text},
        {"entry deletion", new_entry,
         [](Vault& v, const std::string& id) {
             auto& e = only(v.entries, id);
             e.password.reset();
             e.notes.reset();
             e.deleted_at = mark_edited(e);
         },
         entry_text},
        {"environment deletion",
         [](Vault& v) {
             auto env = Environment::new_("prod");
             env.variables.push_back({"TOKEN", EnvironmentValue::literal("v"), true});
             v.environments.push_back(env);
             return env.id;
         },
         [](Vault& v, const std::string& id) { only(v.environments, id).mark_deleted_at(time::now()); },
         [](const Vault& v, const std::string& id) { return text_of(v.environments, id); }},
        {"attachment deletion",
         [](Vault& v) {
             auto att = AttachmentRef::new_("entry-1", std::nullopt, "scan.pdf", "application/pdf", 42,
                                            "blob-key", "nonce", "material");
             v.attachment_refs.push_back(att);
             return att.id;
         },
         [](Vault& v, const std::string& id) { only(v.attachment_refs, id).mark_deleted_at(time::now()); },
         [](const Vault& v, const std::string& id) { return text_of(v.attachment_refs, id); }},
        {"finding dismissal",
         [](Vault& v) {
             SecurityFinding f;
             f.id = "finding-1";
             f.entry_id = "entry-1";
             f.reason = "weak";
             f.recommended_action = "change it";
             f.created_at = f.updated_at = time::now();
             v.security_findings.push_back(f);
             return f.id;
         },
         [](Vault& v, const std::string& id) {
             auto& f = only(v.security_findings, id);
             f.dismissed = true;
             mark_edited(f);
         },
         [](const Vault& v, const std::string& id) { return text_of(v.security_findings, id); }},
    };
}

TEST_F(SkewedDevices, AnEditOfAVersionFromAClockAheadWinsEveryMerge) {
    for (const SkewCase& c : skew_cases()) {
        SCOPED_TRACE(c.name);
        a_.committed = b_.committed = new_cloud_account_vault();
        std::string id;
        on(a_, [&] { a_.commit([&](Vault& v) { id = c.create(v); }); });
        const std::string a_text = c.text(a_.committed, id);
        ASSERT_FALSE(a_text.empty());
        on(b_, [&] { b_.receive(a_.committed); });
        ASSERT_EQ(c.text(b_.committed, id), a_text);
        on(b_, [&] { b_.commit([&](Vault& v) { c.edit(v, id); }); });
        const std::string b_text = c.text(b_.committed, id);
        ASSERT_NE(b_text, a_text);
        // B's clock is two minutes behind the version it edited, yet the commit stamped the edit.
        EXPECT_NE(b_text.find("\"replica_id\":\"device-b\""), std::string::npos) << b_text;

        // Both orders of the merge, and both devices after exchanging their copies, keep B's edit.
        EXPECT_EQ(c.text(merge_vaults(a_.committed, b_.committed), id), b_text);
        EXPECT_EQ(c.text(merge_vaults(b_.committed, a_.committed), id), b_text);
        on(a_, [&] { a_.receive(b_.committed); });
        on(b_, [&] { b_.receive(a_.committed); });
        EXPECT_EQ(c.text(a_.committed, id), b_text);
        EXPECT_EQ(c.text(b_.committed, id), b_text);
    }
}

TEST_F(SkewedDevices, TheDeviceAheadStillWinsWithALaterEditOfItsOwn) {
    // The rule only moves an edit past the version it replaces: A, ahead, edits again after
    // receiving B's change, and that newer edit wins as it should.
    std::string id;
    on(a_, [&] {
        a_.commit([&](Vault& v) {
            auto e = VaultEntry::new_("Bank", std::nullopt, "pw", std::nullopt, std::nullopt, "Login");
            id = e.id;
            v.entries.push_back(e);
        });
    });
    on(b_, [&] { b_.receive(a_.committed); });
    on(b_, [&] {
        b_.commit([&](Vault& v) {
            auto& e = only(v.entries, id);
            e.notes = "B";
            mark_edited(e);
        });
    });
    on(a_, [&] { a_.receive(b_.committed); });
    on(a_, [&] {
        a_.commit([&](Vault& v) {
            auto& e = only(v.entries, id);
            EXPECT_EQ(e.notes, std::optional<std::string>("B"));
            e.notes = "A after B";
            mark_edited(e);
        });
    });
    const Vault merged = merge_vaults(b_.committed, a_.committed);
    const VaultEntry* e = find(merged.entries, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->notes, std::optional<std::string>("A after B"));
    EXPECT_EQ(e->version.replica_id, "device-a");
}

}  // namespace
}  // namespace kelvo_core::models
