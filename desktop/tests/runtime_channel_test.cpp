// The command channel and events between the real pages and the native side,
// under a private X server: promise replies, one worker thread in arrival
// order, the access table on built-in services, events carried as data, the
// content security policy and the navigation lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "kelvo_core/account.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "kelvo_desktop/shell/windows.hpp"
#include "runtime/replies.hpp"
#include "support/memory_secret_store.hpp"
#include "support/runtime_harness.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace win = kelvo_desktop::windows;

::testing::Environment* const gui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment());

// Both windows shown once and their pages loaded; main on screen.
// Quiet pages: the real pages' own start-up commands would mix with the ones these tests count.
std::unique_ptr<Harness> both_pages(bool quiet = true) {
    auto h = Harness::make({"kelvovault"}, {}, quiet);
    if (!h) return nullptr;
    h->runtime->apply_launch_window_mode();
    if (!h->page_ready(win::kMainLabel, "index.html") ||
        !h->page_ready(win::kUnlockLabel, "unlock/index.html")) {
        ADD_FAILURE() << "pages did not load";
        return nullptr;
    }
    return h;
}

// Settles a promise into {"ok": value} or {"err": reason} so both outcomes can be compared.
std::string settle(const std::string& expr) {
    return "try { return {ok: await (" + expr + ")}; } catch (e) { return {err: e}; }";
}

TEST(Channel, CommandsAnswerThroughPromisesWithTheirJsonOrTheirErrorText) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    struct Case {
        const char* window;
        std::string call;
        json expected;
    };
    const Case cases[] = {
        // Arguments arrive as the JSON object the page passed; the answer is its JSON value.
        {"main",
         "__KELVO__.invoke('echo_cmd', {a: 1, b: [true, null, 'x\"y'], c: {d: 2.5}})",
         {{"ok", {{"a", 1}, {"b", {true, nullptr, "x\"y"}}, {"c", {{"d", 2.5}}}}}}},
        {"main", "__KELVO__.invoke('echo_cmd')", {{"ok", json::object()}}},
        // Failures reject with the operation's text, unchanged, also when it is empty.
        {"main", "__KELVO__.invoke('fail_cmd', {message: 'Sync conflict'})", {{"err", "Sync conflict"}}},
        {"main", "__KELVO__.invoke('fail_cmd', {message: ''})", {{"err", ""}}},
        // The real dispatch behind it: own commands are open to both windows.
        {"main", "__KELVO__.invoke('is_unlocked_cmd', {})", {{"ok", false}}},
        {"unlock", "__KELVO__.invoke('is_unlocked_cmd', {extra: 1})", {{"ok", false}}},
        {"main", "__KELVO__.invoke('Is_unlocked_cmd', {})", {{"err", "Command Is_unlocked_cmd not found"}}},
        {"main", "__KELVO__.invoke('is_unlocked_cmd ', {})", {{"err", "Command is_unlocked_cmd  not found"}}},
    };
    for (const auto& c : cases) {
        auto got = h->js(c.window, settle(c.call));
        ASSERT_TRUE(got) << c.call << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.window << ": " << c.call;
    }
    // Every command ran on one thread that is not the UI thread.
    const auto calls = h->log->snapshot();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) {
        EXPECT_NE(call.thread, std::this_thread::get_id());
        EXPECT_EQ(call.thread, calls.front().thread);
    }
    EXPECT_EQ(calls[5].window, "unlock");
}

// A large answer that comes again unchanged (a sync that found nothing new) gives the page the value
// it already holds instead of a new parse; anything else is parsed as it comes.
TEST(Channel, ALargeAnswerThatComesAgainUnchangedIsTheValueThePageAlreadyHolds) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto got = h->js("main", R"(
        const big = (tag) => ({ pad: 'x'.repeat(70000), tag });
        const call = (args) => __KELVO__.invoke('echo_cmd', args);
        const a = await call(big(1));
        const b = await call(big(1));
        const c = await call(big(2));
        const d = await call(big(2));
        const small = [await call({ tag: 3 }), await call({ tag: 3 })];
        const failures = [];
        for (let i = 0; i < 2; i++) {
          try { await __KELVO__.invoke('fail_cmd', { message: 'y'.repeat(70000) }); }
          catch (e) { failures.push(e.length); }
        }
        const e = await call(big(1));
        return { same: a === b, changed: b !== c, again: c === d, smallShared: small[0] === small[1],
                 tags: [a.tag, b.tag, c.tag, d.tag, e.tag], failures, backToFirst: e !== a };
    )");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (json{{"same", true},
                          {"changed", true},
                          {"again", true},
                          {"smallShared", false},
                          {"tags", {1, 1, 2, 2, 1}},
                          {"failures", {70000, 70000}},
                          {"backToFirst", true}}));
}

// Posts a call as the page's shim does and gives the answer's text exactly as the native side sent it.
constexpr const char* kPost = R"(
    const post = async (body, init) => (await fetch('kelvo-ipc://localhost/call',
        Object.assign({method: 'POST', body}, init || {}))).text();
)";

// The reply text exactly as the native side sent it, for a message the page's shim would send.
std::string raw_call(const std::string& name, const std::string& args_expr) {
    return std::string(kPost) + "return await post(JSON.stringify(['" + name + "', " + args_expr + "]));";
}

// On the wire: a large answer is handed to the page by a script call and the call is answered
// with its key and its tag; a call naming that tag gets the tag alone back instead of the same
// text again, a call naming another gets the whole answer; small answers travel in the body and
// carry no tag; a tag that is not a string makes the call invalid.
TEST(Channel, ALargeAnswerIsHandedOverAndNamedByItsTagAfterwards) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto got = h->js("main", std::string(kPost) + R"(
        const args = { pad: 'x'.repeat(70000) };
        const call = (a, tag) => post(JSON.stringify(tag === undefined ? ['echo_cmd', a] : ['echo_cmd', a, tag]));
        const held = (text) => { const a = JSON.parse(text); return /^[0-9]+$/.test(a.held) && !('ok' in a) ? a.tag : null; };
        const firstTag = held(await call(args));
        const again = await call(args, firstTag);
        const other = held(await call(args, 'f'.repeat(32)));
        const changed = held(await call({ pad: 'y'.repeat(70000) }, firstTag));
        const small = JSON.parse(await call({ t: 1 }, firstTag));
        return { hex: /^[0-9a-f]{32}$/.test(firstTag), sameText: again === JSON.stringify({ same: firstTag }),
                 otherWhole: other === firstTag, changedWhole: changed !== null && changed !== firstTag,
                 smallUntagged: !('tag' in small) && small.ok.t === 1,
                 badTag: await call({}, 5) };
    )");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (json{{"hex", true},
                          {"sameText", true},
                          {"otherWhole", true},
                          {"changedWhole", true},
                          {"smallUntagged", true},
                          {"badTag", "{\"err\":\"invalid command message\"}"}}));
}

// What the hand-over carries is the answer exactly: characters beyond the basic plane, line and
// paragraph separators, escapes, markup, numbers; several large answers in flight at once each
// reach their own call.
TEST(Channel, HandedOverAnswersArriveExactAndEachAtItsOwnCall) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto got = h->js("main", R"(
        // Keys in the order the test command writes them (sorted), so the texts compare.
        const big = (n) => ({ a: 'G clef \u{1D11E} \u00e9 \u2028 \u2029 "q" \\ \u0001 \u007f </script>',
                              b: [1, -2, 2.5, 9007199254740991, 1e300, -1.5e-7, true, null, [], {}], n,
                              pad: 'z'.repeat(70000 + n) });
        const sent = [0, 1, 2, 3].map(big);
        // A "__proto__" key is the object's own key, as JSON.parse makes it.
        const { a, b, n, pad } = sent[3];
        sent[3] = { a, b, c: JSON.parse('{"__proto__": {"polluted": 1}, "d": "\u2028"}'), n, pad };
        const answers = await Promise.all(sent.map((a) => __KELVO__.invoke('echo_cmd', a)));
        return answers.map((a, i) => JSON.stringify(a) === JSON.stringify(sent[i]));
    )");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (json{true, true, true, true}));
}

// Which answer texts may stand as the argument of a script call. A text that is not JSON but
// passes is a syntax error as a script, so nothing in it runs.
TEST(Channel, OnlyTextsThatBuildTheirValueAndNothingElseAreHandedOverAsScript) {
    const struct {
        const char* text;
        bool safe;
    } cases[] = {
        {R"({"a":[1,-2.5e+3,true,false,null],"b":{"c":"x\"y\\z\u2028"}})", true},
        {"[\"\u00e9 \xe2\x80\xa8 </script> ${x} `t` // /* */ alert(1)\"]", true},
        {" [ 1 , 2 ]\n", true},
        {R"({"a":alert(1)})", false},
        {R"({"a":1}; fetch("x"))", false},
        {R"({"a":"unterminated})", false},
        {"{\"a\":\"line\nbreak\"}", false},
        {"{\"a\":\"tab\tinside\"}", false},
        {R"({"a":1}//c)", false},
        {R"({"a":`t`})", false},
        {R"({"__proto__":{"x":1}})", false},
        {R"({"a":"\"})", false},
        {R"([x=1])", false},
        {R"([1e+5,-1E-7,0.5,-0,[],{},null,true,false])", true},
        {R"([self.status--])", false},
        {R"([u++])", false},
        {R"([1,--1])", false},
        {R"([nullx])", false},
        {R"([true.e])", false},
        {R"([.5])", false},
        {R"([5e])", true},  // not JSON, and as a script a syntax error: nothing runs
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvo_desktop::runtime::script_safe_json(c.text), c.safe) << c.text;
    }
}

// An answer written as its changes to the call's argument is rebuilt from what the page sent: the
// kept records are the page's own objects, the listed ones replace or extend them, whole values
// are taken as they come. Changes that do not fit the call fail the call instead of giving a
// wrong value.
TEST(Channel, AnAnswerWrittenAsChangesIsRebuiltFromWhatThePageSent) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto got = h->js("main", R"(
        const pad = 'p'.repeat(70000);
        const doc = { list: [{ id: 1 }, { id: 2 }, { id: 3 }], other: 'kept?' };
        let n = 0;
        const run = async (changes, answer) => {
          try {
            // A different text each time: the same one would come back as the value already held.
            const whole = answer || { pad, n: ++n };
            const value = await __KELVO__.invoke('changes_cmd', { answer: whole, changes, vault: doc });
            return { list: value.list.map((r) => (doc.list.includes(r) ? 'page' : r.id)), other: value.other ?? null,
                     keys: Object.keys(value) };
          } catch (e) { return { err: e }; }
        };
        const list = (keep, set) => ({ keep, set });
        return [
          await run({ from: 'vault', keys: { list: list(3, [[1, { id: 20 }]]), other: { value: 'whole' } } }),
          await run({ from: 'vault', keys: { list: list(4, [[3, { id: 4 }]]), other: { value: 0 } } }),
          await run({ from: 'vault', keys: { list: list(1, []) } }),
          await run({ from: 'vault', keys: { list: list(5, [[4, { id: 5 }]]) } }),
          await run({ from: 'vault', keys: { list: list(2, [[2, { id: 9 }]]) } }),
          await run({ from: 'nothing', keys: { list: list(0, []) } }),
          // A small answer travels whole: its changes are not used.
          await run({ from: 'nothing', keys: {} }, { list: [{ id: 7 }], other: 'small' }),
        ];
    )");
    ASSERT_TRUE(got) << got.error();
    const std::string misfit = "The program did not answer changes_cmd: its changes do not fit the call";
    EXPECT_EQ(*got, (json{
                        {{"list", {"page", 20, "page"}}, {"other", "whole"}, {"keys", {"list", "other"}}},
                        {{"list", {"page", "page", "page", 4}}, {"other", 0}, {"keys", {"list", "other"}}},
                        {{"list", {"page"}}, {"other", nullptr}, {"keys", {"list"}}},
                        {{"err", misfit}},
                        {{"err", misfit}},
                        {{"err", misfit}},
                        {{"list", {7}}, {"other", "small"}, {"keys", {"list", "other"}}},
                    }));
}

// A large argument that repeats the large answer the page holds goes as its changes to it: the
// records that are the answer's own objects are named by place, and the command gets the whole
// argument rebuilt from the answer's text. Changes the program cannot fit (a tag it does not
// hold, a lock in between) are answered with a request for the whole argument, which the page
// then sends.
TEST(Channel, AnArgumentThatRepeatsTheHeldAnswerTravelsAsItsChanges) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto got = h->js("main", R"(
        window.__sent = [];
        const fetch = window.fetch;
        window.__tamper = false;
        window.fetch = (url, init) => {
          let body = init.body;
          const call = JSON.parse(body);
          if (window.__tamper && call.length === 4) {
            call[2] = '0'.repeat(32);
            body = JSON.stringify(call);
          }
          window.__sent.push(call.length === 4 ? { parts: 4, tag: call[2], changes: call[3] } : { bytes: body.length });
          return fetch(url, Object.assign({}, init, { body }));
        };
        const list = Array.from({ length: 300 }, (_, i) => ({ id: i, pad: 'r'.repeat(300), n: [i, { d: 0.5 }] }));
        const first = await __KELVO__.invoke('vault_echo_cmd', { vault: { list, word: 'a', pins: [1, 2] } });
        const edit = (doc, word) => {
          const next = { ...doc, list: [...doc.list], word, pins: [1] };
          next.list[5] = { id: 5, pad: 'changed "]}' };
          next.list.push({ id: 300, pad: 'new' });
          return next;
        };
        const sent = () => window.__sent.splice(0);
        sent();
        const next = edit(first, 'b');
        const second = await __KELVO__.invoke('echo_cmd', { vault: next, force: true });
        const wire = sent();
        // echo_cmd's answer is the one held now: hold the first text again, then send changes
        // under a tag the program does not hold.
        const again = await __KELVO__.invoke('vault_echo_cmd', { vault: first });
        sent();
        window.__tamper = true;
        const third = await __KELVO__.invoke('echo_cmd', { vault: edit(again, 'c') });
        window.__tamper = false;
        const resent = sent();
        // A new large answer keeps the records of the one before that it repeats.
        const before = await __KELVO__.invoke('vault_echo_cmd', { vault: { list, word: 'x' } });
        const copies = list.map((r) => ({ ...r }));
        copies[7] = { id: 7, pad: 'other' };
        const after = await __KELVO__.invoke('vault_echo_cmd', { vault: { list: copies, word: 'y' } });
        const shared = { kept: after.list.filter((r, i) => r === before.list[i]).length, seventh: after.list[7].pad };
        return { second, third, wire, resent, shared };
    )");
    ASSERT_TRUE(got) << got.error();
    json expected_list = json::array();
    for (int i = 0; i < 300; ++i)
        expected_list.push_back({{"id", i}, {"pad", std::string(300, 'r')}, {"n", {i, {{"d", 0.5}}}}});
    expected_list[5] = {{"id", 5}, {"pad", "changed \"]}"}};
    expected_list.push_back({{"id", 300}, {"pad", "new"}});
    EXPECT_EQ((*got)["second"],
              (json{{"vault", {{"list", expected_list}, {"word", "b"}, {"pins", {1}}}}, {"force", true}}));
    EXPECT_EQ((*got)["third"], (json{{"vault", {{"list", expected_list}, {"word", "c"}, {"pins", {1}}}}}));
    // On the wire: one small call carrying the two changed records and the whole small values.
    const json& wire = (*got)["wire"];
    ASSERT_EQ(wire.size(), 1u) << wire.dump();
    EXPECT_EQ(wire[0]["parts"], 4);
    EXPECT_EQ(wire[0]["changes"],
              (json{{"into", "vault"},
                    {"keys",
                     {{"list", {{"keep", 301}, {"set", {{5, expected_list[5]}, {300, expected_list[300]}}}}},
                      {"word", {{"value", "b"}}},
                      {"pins", {{"keep", 1}, {"set", {{0, 1}}}}}}}}));
    // A tag the program does not hold: the changes, then the whole call.
    const json& resent = (*got)["resent"];
    ASSERT_EQ(resent.size(), 2u) << resent.dump();
    EXPECT_EQ(resent[0]["parts"], 4);
    EXPECT_GT(resent[1]["bytes"].get<int>(), 300 * 300);
    EXPECT_EQ((*got)["shared"], (json{{"kept", 299}, {"seventh", "other"}}));

    // Straight on the wire: the program answers changes it cannot fit with a request for the
    // whole call, before the command runs; after the lock it holds no answer of the page's.
    const std::string held_call = std::string(kPost) + R"(
        const list = Array.from({ length: 300 }, (_, i) => ({ id: i, pad: 'q'.repeat(300) }));
        const first = JSON.parse(await post(JSON.stringify(['vault_echo_cmd', { vault: { list } }])));
        window.__tag = first.tag;
        const changes = (keep) => ({ into: 'vault', keys: { list: { keep, set: [] } } });
        return [
          await post(JSON.stringify(['echo_cmd', {}, first.tag, changes(301)])),
          await post(JSON.stringify(['echo_cmd', {}, '1'.repeat(32), changes(1)])),
          await post(JSON.stringify(['echo_cmd', { vault: 1 }, first.tag, changes(1)])),
          await post(JSON.stringify(['echo_cmd', { n: 2 }, first.tag, changes(2)])),
        ].map((text) => JSON.parse(text));
    )";
    const auto calls = h->log->snapshot().size();
    auto raw = h->js("main", held_call);
    ASSERT_TRUE(raw) << raw.error();
    const json resend = {{"resend", true}};
    const json two = json::array(
        {{{"id", 0}, {"pad", std::string(300, 'q')}}, {{"id", 1}, {"pad", std::string(300, 'q')}}});
    EXPECT_EQ(*raw, (json{resend, resend, resend, {{"ok", {{"vault", {{"list", two}}}, {"n", 2}}}}}));
    EXPECT_EQ(h->log->snapshot().size(), calls + 2);  // the refused calls ran nothing

    const std::string again = std::string(kPost) +
                              "return JSON.parse(await post(JSON.stringify(['echo_cmd', {}, window.__tag, "
                              "{ into: 'vault', keys: { list: { keep: 0, set: [] } } }])));";
    EXPECT_EQ(*h->js("main", again), (json{{"ok", {{"vault", {{"list", json::array()}}}}}}));
    WebKitWebView* old_main = h->view("main");
    auto tag = h->js("main", "return window.__tag;");
    ASSERT_TRUE(tag);
    ASSERT_TRUE(h->js("main", "__KELVO__.invoke('lock_vault_cmd', {}); return null;"));
    ASSERT_TRUE(pump_until([&] { return h->view("main") != old_main; }));
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    ASSERT_TRUE(h->js("main", "window.__tag = " + tag->dump() + ";"));
    EXPECT_EQ(*h->js("main", again), resend);
}

// The vault answers through the real channel and dispatch are, byte for byte, what the value
// path wrote (record -> value -> record -> text): key order, numbers beyond 2^53, astral and
// escaped characters. Arguments the page cannot send as the reader wants keep their refusals.
TEST(Channel, VaultAnswersAndArgumentErrorsKeepTheirExactText) {
    namespace kd = kelvo_desktop;
    namespace models = kelvo_core::models;
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto& app = *h->app;
    app.commands.secrets = std::make_shared<kd::secrets::DeviceSecrets>(
        std::make_shared<kd::secrets::testing::MemorySecretStore>(),
        kd::secrets::DeviceSecretsConfig{.e2e_data_dir = std::nullopt,
                                         .secret_key_file_base = h->dir.path()});
    const auto value_path_text = [](const models::Vault& vault) {
        return kd::dispatch::write_record_answer<std::optional<kd::vault_ui::UiVault>>(
            kd::vault_ui::to_json(kd::vault_ui::from_vault(vault)));
    };
    const auto ok = [](const std::string& answer) { return "{\"ok\":" + answer + "}"; };

    // Locked: the view is null.
    auto locked = h->js("main", raw_call("get_unlocked_vault_cmd", "{}"));
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, ok("null"));

    // Unlocked with a vault whose text has every awkward kind of character and number.
    kelvo_core::account::set_kdf_params_for_testing(models::KdfParams{8, 1, 1});
    auto made = kelvo_core::account::create_local_container(
        "ana@example.com", "pw", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH");
    kelvo_core::account::set_kdf_params_for_testing(std::nullopt);
    ASSERT_TRUE(made) << made.error();
    const auto path = h->dir.path() / "vault.db";
    ASSERT_TRUE(kelvo_core::storage::save_local_vault_if_absent(path, made->container));
    models::Vault vault = made->vault;
    auto entry = models::VaultEntry::new_(
        "G clef \xF0\x9D\x84\x9E \xC3\xA9 \xE2\x80\xA8", std::string("u\x01"), std::string("p\"w\\d"),
        std::string("https://x/?a=</script>"), std::string("\x7f\n\t"), "Login");
    entry.version = {18446744073709551615ULL, "replica"};
    vault.entries.push_back(entry);
    entry.id = "second";
    entry.version.counter = 9007199254740993ULL;
    vault.entries.push_back(entry);
    vault = std::move(vault).normalized();
    {
        auto g = app.commands.session->lock();
        ASSERT_TRUE(g);
        (*g)->vault_path = path;
        (*g)->container = made->container;
        (*g)->account_key = made->account_key;
        (*g)->set_vault(vault);
    }
    auto unlocked = h->js("main", raw_call("get_unlocked_vault_cmd", "{}"));
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(*unlocked, ok(value_path_text(vault)));

    // A save from the page: its answer is the committed vault, and the next view shares that text.
    auto saved = h->js("main", std::string(kPost) + R"(
        const v = JSON.parse(await post(JSON.stringify(['get_unlocked_vault_cmd', {}]))).ok;
        // A counter past 2^64 - 1 cannot travel as a page number (its refusal is below).
        v.entries = v.entries.filter(e => e.id === 'second');
        v.entries[0].name = 'edited \u{1F600} \u00e9';
        return await post(JSON.stringify(['save_vault_cmd', {vault: v}]));
    )");
    ASSERT_TRUE(saved) << saved.error();
    models::Vault committed;
    {
        auto g = app.commands.session->lock();
        ASSERT_TRUE(g);
        committed = *(*g)->vault;
    }
    const auto second = std::ranges::find(committed.entries, std::string("second"), &models::VaultEntry::id);
    ASSERT_NE(second, committed.entries.end());
    EXPECT_EQ(second->name, "edited \xF0\x9F\x98\x80 \xC3\xA9");
    EXPECT_EQ(*saved, ok(value_path_text(committed)));
    auto after = h->js("main", raw_call("get_unlocked_vault_cmd", "{}"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *saved);

    // Large saves through the page's own shim: the first adds most records, so its answer crosses
    // whole; the second edits one, so its answer crosses as that record alone. Each gives the page
    // the committed view as its whole text would.
    const auto committed_text = [&] {
        auto g = app.commands.session->lock();
        return g ? value_path_text(*(*g)->vault) : std::string();
    };
    for (const char* step : {R"(
            const v = await __KELVO__.invoke('get_unlocked_vault_cmd', {});
            v.entries = v.entries.filter(e => e.id === 'second');
            for (let i = 0; i < 300; i++)
              v.entries.push({...v.entries[0], id: 'bulk-' + i, name: 'bulk \u{1F600} ' + i + ' ' + 'n'.repeat(300)});
            window.saved = await __KELVO__.invoke('save_vault_cmd', {vault: v});
            return window.saved.entries.length;)",
                             R"(
            const v = {...window.saved, entries: window.saved.entries.slice()};
            v.entries[150] = {...v.entries[150], name: 'one edit \u2028'};
            window.saved = await __KELVO__.invoke('save_vault_cmd', {vault: v});
            return window.saved.entries.length;)"}) {
        auto ran = h->js("main", step);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 301);
        const json expected = committed_text();
        auto same = h->js("main", "return JSON.stringify(window.saved) === JSON.stringify(JSON.parse(" +
                                      expected.dump() + "));");
        ASSERT_TRUE(same) << same.error();
        EXPECT_EQ(*same, true) << step;
    }

    // Refusals keep their text: a lone surrogate, nesting past the reader's limit, a number the
    // page cannot hold exactly, and nesting just inside the limit that still reads.
    const auto text_path_error = [&](const std::string& name, const nlohmann::json& args) {
        auto answered = kd::dispatch::invoke_command(
            app, "main", name,
            std::string_view(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        EXPECT_FALSE(answered);
        return nlohmann::json({{"err", answered ? std::string() : answered.error()}}).dump();
    };
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 199; ++i) deep = nlohmann::json::array({deep});
    nlohmann::json inside = nlohmann::json::array();
    for (int i = 0; i < 99; ++i) inside = nlohmann::json::array({inside});
    struct Case {
        const char* what;
        std::string call;
        std::string expected;
    };
    const Case cases[] = {
        {"lone surrogate", raw_call("is_device_ready_cmd", "{email: 'a\\ud800b'}"),
         R"({"err":"invalid command message"})"},
        {"too deep",
         "let d = []; for (let i = 0; i < 199; i++) d = [d]; " + raw_call("save_vault_cmd", "{vault: d}"),
         text_path_error("save_vault_cmd", {{"vault", deep}})},
        {"deep but readable",
         "let d = []; for (let i = 0; i < 99; i++) d = [d]; " + raw_call("save_vault_cmd", "{vault: d}"),
         text_path_error("save_vault_cmd", {{"vault", inside}})},
        {"wide number", raw_call("save_vault_cmd", "{vault: 18446744073709551615}"),
         text_path_error("save_vault_cmd", {{"vault", 18446744073709551615.0}})},
        {"unknown command", raw_call("no_such_cmd", "{}"), R"({"err":"Command no_such_cmd not found"})"},
        // What reaches the command address is read as a call or refused, never half-read.
        {"not a call", std::string(kPost) + "return await post('{\"a\": 1}');",
         R"({"err":"invalid command message"})"},
        {"not JSON", std::string(kPost) + "return await post('[\"is_unlocked_cmd\", {');",
         R"({"err":"invalid command message"})"},
        {"no body", std::string(kPost) + "return await post(undefined);",
         R"({"err":"invalid command message"})"},
        {"a read, not a post", std::string(kPost) + "return await post(undefined, {method: 'GET'});",
         R"({"err":"Command channel refused: not a page of the program"})"},
    };
    for (const auto& c : cases) {
        auto got = h->js("main", c.call);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

TEST(Channel, CommandsRunOneAtATimeInArrivalOrderWhileTheWindowsStayResponsive) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto got = h->js("main", R"(
        const order = [];
        const run = (tag, ms) => __KELVO__.invoke('sleep_cmd', {tag, ms}).then(v => order.push(v));
        const tags = ['b', 'c', 'd'];
        for (let i = 0; i < 40; i++) tags.push('q' + i);
        const all = Promise.all([run('a', 1500), ...tags.map((t, i) => run(t, i === 1 ? 50 : 0))]);
        // A built-in call is answered by the UI thread while the slow command still runs.
        const version = await __KELVO__.invoke('plugin:app|version');
        order.push('version');
        await all;
        return {order, version};
    )");
    ASSERT_TRUE(got) << got.error();
    json expected = {"version", "a", "b", "c", "d"};
    for (int i = 0; i < 40; ++i) expected.push_back("q" + std::to_string(i));
    EXPECT_EQ((*got)["order"], expected);
    EXPECT_EQ((*got)["version"], "0.1.86");
    EXPECT_EQ(h->log->most_running.load(), 1);
}

TEST(Channel, AccessTableDecidesBuiltInServicesPerWindow) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    const auto refused = [](const std::string& key) {
        return json{{"err", "Command " + key + " not allowed by ACL"}};
    };
    struct Case {
        const char* window;
        std::string key;
        json args;
        json expected;
    };
    const Case cases[] = {
        {"main", "plugin:window|title", json::object(), {{"ok", "Brennmark"}}},
        {"unlock", "plugin:window|title", json::object(), refused("plugin:window|title")},
        {"main", "plugin:window|close", json::object(), refused("plugin:window|close")},
        {"main", "plugin:window|show", json::object(), refused("plugin:window|show")},
        {"main", "plugin:event|emit", {{"event", "x"}}, {{"ok", nullptr}}},
        {"unlock", "plugin:event|emit", {{"event", "x"}}, refused("plugin:event|emit")},
        {"unlock", "plugin:event|listen", {{"event", "unlock-focus"}}, {{"ok", nullptr}}},
        {"unlock", "plugin:event|unlisten", {{"event", "unlock-focus"}, {"eventId", 1}}, {{"ok", nullptr}}},
        {"main", "plugin:autostart|enable", json::object(), refused("plugin:autostart|enable")},
        {"unlock", "plugin:autostart|enable", json::object(), refused("plugin:autostart|enable")},
        {"main", "plugin:process|exit", json::object(), refused("plugin:process|exit")},
        {"main", "plugin:nosuchservice|op", json::object(), refused("plugin:nosuchservice|op")},
        {"main", "plugin:app|name", json::object(), {{"ok", "KelvoVault"}}},
    };
    for (const auto& c : cases) {
        auto got =
            h->js(c.window, settle("__KELVO__.invoke(" + json(c.key).dump() + ", " + c.args.dump() + ")"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected) << c.window << ": " << c.key;
    }
    // Built-in calls never reach the program's dispatch.
    for (const auto& call : h->log->snapshot()) EXPECT_FALSE(call.name.starts_with("plugin:")) << call.name;
}

TEST(Channel, EventsReachEveryListeningWindowAsDataNeverAsScript) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    // An event name and payload built to break out of any script they were pasted into.
    const std::string hostile_name = "x'); window.__pwned = 1; ('";
    const json payload = {
        {"text", "'); window.__pwned = 2; ('"},
        {"html", "</script><script>window.__pwned = 3</script>"},
        {"unicode", "ação 🔑 \u2028"},
        {"n", 3},
    };
    const std::string listen =
        "window.__got = []; window.__pwned = 0;"
        "await __KELVO__.listen('test-event', e => __got.push([e.event, e.payload]));"
        "await __KELVO__.listen(" +
        json(hostile_name).dump() + ", e => __got.push([e.event, e.payload]));";
    ASSERT_TRUE(h->js("main", listen));
    ASSERT_TRUE(h->js("unlock", listen));

    // From a command on the worker thread, and from a background thread.
    ASSERT_TRUE(h->js("main", "await __KELVO__.invoke('emit_cmd', " +
                                  json({{"event", "test-event"}, {"payload", payload}}).dump() + ");"));
    auto sink = h->runtime->events();
    std::thread([&] { ASSERT_TRUE(sink->emit(hostile_name, nullptr)); }).join();

    for (const char* window : {"main", "unlock"}) {
        ASSERT_TRUE(pump_until([&] {
            auto n = h->js(window, "return __got.length;");
            return n && *n == 2;
        })) << window;
        auto got = h->js(window, "return {got: __got, pwned: window.__pwned};");
        ASSERT_TRUE(got) << got.error();
        const json expected =
            json::array({json::array({"test-event", payload}), json::array({hostile_name, nullptr})});
        EXPECT_EQ((*got)["got"], expected) << window;
        EXPECT_EQ((*got)["pwned"], 0) << window;
    }

    // After unlisten a window hears nothing more.
    ASSERT_TRUE(h->js(
        "unlock", "window.__pings = 0; window.__stop = await __KELVO__.listen('ping', () => __pings++);"));
    ASSERT_TRUE(h->js("main", "window.__pings = 0; await __KELVO__.listen('ping', () => __pings++);"));
    const std::string ping = "await __KELVO__.invoke('emit_cmd', {event: 'ping'});";
    ASSERT_TRUE(h->js("main", ping));
    ASSERT_TRUE(pump_until([&] {
        auto m = h->js("main", "return __pings;");
        auto u = h->js("unlock", "return __pings;");
        return m && u && *m == 1 && *u == 1;
    }));
    ASSERT_TRUE(h->js("unlock", "await window.__stop();"));
    ASSERT_TRUE(h->js("main", ping));
    ASSERT_TRUE(pump_until([&] {
        auto m = h->js("main", "return __pings;");
        return m && *m == 2;
    }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*h->js("unlock", "return __pings;"), 1);

    // The real lock command gives every window a fresh page in a new view (a new page process):
    // nothing the pages held survives, and the new pages reach the channel again.
    for (const char* window : {"main", "unlock"}) ASSERT_TRUE(h->js(window, "window.__held = 1;"));
    WebKitWebView* old_main = h->view("main");
    WebKitWebView* old_unlock = h->view("unlock");
    ASSERT_TRUE(h->js("main", "__KELVO__.invoke('lock_vault_cmd', {}); return null;"));
    ASSERT_TRUE(pump_until([&] { return h->view("main") != old_main && h->view("unlock") != old_unlock; }));
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
    for (const char* window : {"main", "unlock"}) {
        EXPECT_EQ(*h->js(window, "return window.__held === undefined;"), true) << window;
        EXPECT_EQ(*h->js(window, "return await __KELVO__.invoke('echo_cmd', {n: 1});"), json({{"n", 1}}))
            << window;
    }
}

TEST(Channel, EventTextKeepsItsKeyOrderAndBadEventsAreRefused) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    ASSERT_TRUE(
        h->js("main",
              "window.__keys = null;"
              "await __KELVO__.listen('agent-register-request', e => __keys = Object.keys(e.payload));"));
    auto sink = h->runtime->events();
    ASSERT_TRUE(sink->emit_text("agent-register-request",
                                R"({"register_id":"r1","agent_name":"cli","created_at":7})"));
    ASSERT_TRUE(pump_until([&] {
        auto keys = h->js("main", "return __keys;");
        return keys && !keys->is_null();
    }));
    EXPECT_EQ(*h->js("main", "return __keys;"), json({"register_id", "agent_name", "created_at"}));

    EXPECT_FALSE(sink->emit_text("x", "{not json"));
    EXPECT_FALSE(sink->emit("bad\xff name", nullptr));
    // A sink kept after the windows are gone reports it instead of crashing.
    h->runtime.reset();
    EXPECT_EQ(sink->emit("vault-locked", nullptr), std::unexpected(std::string(rt::kWindowsGone)));
}

TEST(Channel, InlineScriptWithoutAHashIsBlockedWhileTheHashedThemeScriptRuns) {
    auto h = both_pages(/*quiet=*/false);
    ASSERT_TRUE(h);
    // Waits for the report itself (a loaded machine may deliver it late), not for a guessed time.
    auto got = h->js("main", R"(
        const violation = new Promise(resolve =>
            document.addEventListener('securitypolicyviolation', resolve, {once: true}));
        const s = document.createElement('script');
        s.textContent = 'window.__inline = 1;';
        document.head.appendChild(s);
        const e = await Promise.race([violation, new Promise(r => setTimeout(() => r(null), 60000))]);
        return {ran: window.__inline === 1, violations: e ? [e.violatedDirective] : [],
                policy: e ? e.originalPolicy : null};
    )");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["ran"], false);
    ASSERT_FALSE((*got)["violations"].empty());
    EXPECT_TRUE((*got)["violations"][0].get<std::string>().starts_with("script-src"));
    const std::string policy = (*got)["policy"].is_string() ? (*got)["policy"].get<std::string>() : "";
    EXPECT_NE(policy.find("script-src 'self' "), std::string::npos) << policy;
    EXPECT_NE(policy.find("'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;

    // The page's own inline theme script is allowed by its hash: the stored theme paints dark.
    ASSERT_TRUE(
        h->js("main", "window.__old = 1; localStorage.setItem('kelvo_theme', 'dark'); location.reload();"));
    ASSERT_TRUE(pump_until([&] {
        auto fresh = h->js("main", "return window.__old === undefined;");
        return fresh && *fresh == true;
    }));
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    EXPECT_EQ(*h->js("main", "return document.documentElement.classList.contains('dark');"), true);
}

TEST(Channel, NavigationAwayFromTheAppIsRefusedAndNewWindowsGoToTheOpener) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    const std::string main_page = h->origin() + "index.html";
    for (const std::string target :
         {"https://example.org/", "http://127.0.0.1:9/", "kelvovault://elsewhere/index.html",
          "kelvovault://localhost.evil.example/index.html", "kelvovault://localhost@evil/index.html",
          "kelvovault://localhost:8080/index.html", "about:blank", "data:text/html,<p>hi</p>",
          "file:///etc/passwd"}) {
        ASSERT_TRUE(
            h->js("main", "window.__marker = 'same document'; location.href = " + json(target).dump() + ";"));
        pump_for(std::chrono::milliseconds(300));
        EXPECT_STREQ(webkit_web_view_get_uri(h->view("main")), main_page.c_str()) << target;
        auto marker = h->js("main", "return window.__marker;");
        ASSERT_TRUE(marker) << marker.error();
        EXPECT_EQ(*marker, "same document") << target;
    }

    // New windows never open inside the program: allowed addresses go to the opener.
    GList* before = gtk_window_list_toplevels();
    const guint toplevels_before = g_list_length(before);
    g_list_free(before);
    ASSERT_TRUE(h->js("main",
                      "window.open('https://example.org/help'); window.open('file:///etc/passwd');"
                      "window.open('javascript:alert(1)');"));
    ASSERT_TRUE(h->js("unlock", "window.open('https://example.org/from-unlock');"));
    pump_for(std::chrono::milliseconds(400));
    EXPECT_EQ(*h->opened, std::vector<std::string>{"https://example.org/help"});
    GList* toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(toplevels), toplevels_before);
    g_list_free(toplevels);
}

// One test decides for the navigation lock, the asset server, the command channel and event
// delivery whether an address is one of the app's own pages: look-alike hosts are not.
TEST(Channel, OnlyTheAppsOwnOriginCountsAsItsPage) {
    for (const char* own : {"kelvovault://localhost/", "kelvovault://localhost/index.html",
                            "kelvovault://localhost/unlock/index.html?x=1#y"}) {
        EXPECT_TRUE(rt::is_own_page(own)) << own;
    }
    for (const char* other : std::initializer_list<const char*>{
             "kelvovault://localhost.evil.example/", "kelvovault://localhost@evil/",
             "kelvovault://localhost:1/", "kelvovault://localhost", "kelvovault://evil/localhost/",
             "kelvovault:localhost/", "KELVOVAULT://evil/", "https://localhost/", "kelvo-asset://localhost/",
             "", nullptr}) {
        EXPECT_FALSE(rt::is_own_page(other)) << (other ? other : "(null)");
    }
}

// A page of another origin in a view that is not one of the program's windows (the same web
// engine, so the same IPC scheme) can post to the call address, but nothing it sends runs and
// it reads no answer.
TEST(Channel, CallsFromAnythingButTheProgramsOwnPagesRunNothing) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    auto* foreign =
        WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_view_get_context(h->view("main"))));
    g_object_ref_sink(foreign);
    webkit_web_view_load_html(foreign, "<html><body>elsewhere</body></html>", "https://elsewhere.example/");
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(foreign);
        return !webkit_web_view_is_loading(foreign) && uri != nullptr &&
               std::string_view(uri).starts_with("https://elsewhere.example/");
    }));
    auto got = run_js(foreign, R"(
        const send = async (mode) => {
            try {
                const r = await fetch('kelvo-ipc://localhost/call', {method: 'POST', mode,
                    body: JSON.stringify(['echo_cmd', {from: mode}])});
                return r.type + ':' + (r.type === 'opaque' ? '' : await r.text());
            } catch (e) {
                return 'failed';
            }
        };
        return [await send('no-cors'), await send('cors')];
    )");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, json({"opaque:", "failed"}));
    // The program's own page still calls as before, and only its call ran.
    auto own = h->js("main", settle("__KELVO__.invoke('echo_cmd', {from: 'own'})"));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, json({{"ok", {{"from", "own"}}}}));
    const auto calls = h->log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "echo_cmd");
    EXPECT_EQ(calls[0].window, "main");
    gtk_widget_destroy(GTK_WIDGET(foreign));
    g_object_unref(foreign);
}

TEST(Channel, ShutdownLetsTheRunningCommandFinishAndRefusesTheRest) {
    auto h = both_pages();
    ASSERT_TRUE(h);
    JsCall call(h->view("main"), R"(
        const settle = p => p.then(ok => ({ok}), err => ({err}));
        return await Promise.all([
            settle(__KELVO__.invoke('sleep_cmd', {tag: 'first', ms: 400})),
            settle(__KELVO__.invoke('echo_cmd', {})),
            settle(__KELVO__.invoke('echo_cmd', {})),
        ]);
    )");
    ASSERT_TRUE(pump_until([&] { return h->log->count() >= 1; }));
    h->runtime->shutdown();
    auto got = call.wait();
    ASSERT_TRUE(got) << got.error();
    const std::string gone(rt::kShuttingDown);
    EXPECT_EQ(*got, json({json{{"ok", "first"}}, json{{"err", gone}}, json{{"err", gone}}}));
    // Later invocations are refused at once.
    EXPECT_EQ(*h->js("main", settle("__KELVO__.invoke('echo_cmd', {})")), json({{"err", gone}}));
    EXPECT_EQ(h->log->count(), 1u);
}

}  // namespace
