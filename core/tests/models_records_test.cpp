// The vault record families and the sharing records: their exact JSON forms
// through both sources, their constructors and operations, and the wiping of
// environment values.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "json_test_support.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/time.hpp"

// ---- Allocation watch ------------------------------------------------------------------
//
// Global operator new/delete are replaced in this test program so that a block can be
// inspected just before it goes back to the allocator: a released secret must already
// be zero there. The replacement uses malloc/free, so sanitizers still see every block.

namespace alloc_watch {

// Long enough that no string keeps it in an inline buffer.
constexpr std::string_view kMarker = "Q7x-secret-marker-value-9f2c41d";

// Atomic because operator delete can run on whichever thread frees a block, and each release reads
// this flag. It limits the marker search to the span of an Armed object, so that fixture strings
// freed outside that span are not counted.
std::atomic<bool> armed{false};
std::atomic<int> marked_frees{0};  // freed blocks that still held the marker
// Address of the one block under watch, compared but not owned. These four are plain variables,
// unlike the two atomics above, so a watch belongs in a test where no other thread frees memory at
// the same time.
const void* watched = nullptr;
std::size_t watched_len = 0;
bool watched_freed = false;
bool watched_zero = false;

// Runs inside operator delete, before free, while the bytes of the block can still be read. It
// must not use new or delete itself, or it would call itself again; comparing bytes and searching
// a string_view need no allocation. The exact watch and the marker search are independent, and one
// block can trigger both.
void inspect(void* p, std::size_t n) {
    if (p == nullptr) return;
    if (p == watched) {
        watched_freed = true;
        const auto* b = static_cast<const unsigned char*>(p);
        watched_zero = true;
        // The scan stops at the shorter of the watched length and the block size, so it stays
        // inside the block. One nonzero byte turns the result false for good. A watched length of
        // 0 would leave it true without looking at a single byte.
        for (std::size_t k = 0; k < watched_len && k < n; ++k) watched_zero = watched_zero && b[k] == 0;
        // The watch fires once. The allocator may hand out the same address again, and without
        // this reset the release of that later block would overwrite the result of the first.
        watched = nullptr;
    }
    if (armed.load(std::memory_order_relaxed)) {
        // The whole block is searched, including bytes past the logical size of the container that
        // owned it. A buffer that was shrunk without wiping its tail is therefore still found.
        std::string_view block(static_cast<const char*>(p), n);
        // Counts blocks and not occurrences: a buffer holding the marker several times in a row
        // adds one.
        if (block.find(kMarker) != std::string_view::npos) ++marked_frees;
    }
}

// Call this while the block is still allocated and before the step that should release it. Both
// results are cleared here, so a test reads what happened after its own call and not what an
// earlier test left behind.
void watch(const void* p, std::size_t len) {
    watched = p;
    watched_len = len;
    watched_freed = false;
    watched_zero = false;
}

// Counts the marked blocks freed while it lives.
struct Armed {
    // The count is cleared before the flag is raised, so each block found from then on belongs to
    // this object. The state is global: a second Armed created while one is alive would reset the
    // count of the first, and its destructor would disarm both.
    Armed() {
        marked_frees = 0;
        armed = true;
    }
    ~Armed() { armed = false; }
    // Read this after the objects under test have gone out of scope but while the Armed object is
    // still alive. A secret that has not been released yet is not counted.
    int leaks() const { return marked_frees.load(); }
};

}  // namespace alloc_watch

// These replacements hand out malloc blocks on purpose; g++ sees free() on a
// pointer from operator new once they are inlined and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    // A request for 0 bytes becomes 1, because malloc(0) may return null while operator new has to
    // return a usable pointer or throw. The default array and nothrow forms forward to this one,
    // so their blocks are seen too.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// This form gets no size, so the allocator is asked for it. The usable size can be larger than
// what was requested, which makes the search cover the padding at the end of the block as well.
void operator delete(void* p) noexcept {
    if (p != nullptr) alloc_watch::inspect(p, malloc_usable_size(p));
    std::free(p);
}
// Here n is the size that was requested. A null pointer needs no test at this point, since inspect
// returns at once for it and free ignores it.
void operator delete(void* p, std::size_t n) noexcept {
    alloc_watch::inspect(p, n);
    std::free(p);
}

namespace kelvo_core::models {
namespace {

using json::from_text;
using json::from_value;
using json::to_text;
using json::to_value;
using time::UtcInstant;

// ---- Helpers ---------------------------------------------------------------------------

using namespace json_test;

// Reads from text and from the parsed value; both must succeed and agree.
template <class T>
T read_both(const std::string& text) {
    // Adds the input to each failure reported inside this function, which matters because most
    // callers go through tables and the line number alone would not tell which row failed.
    SCOPED_TRACE(text);
    auto a = from_text<T>(text);
    // The part after << is evaluated just when the check fails, so error() is read when there is
    // an error to read and not on success.
    EXPECT_TRUE(a.has_value()) << a.error();
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << v.error();
    auto b = from_value<T>(*v);
    EXPECT_TRUE(b.has_value()) << b.error();
    // A function that returns a value cannot use the ASSERT macros, because they return without
    // one. A failed read therefore yields a default record, and the caller goes on with its own
    // checks. T has to be default constructible and comparable with ==.
    if (!a || !b) return T{};
    EXPECT_TRUE(*a == *b);
    // Moves the record out of its wrapper; returning *a by itself would make a copy.
    return std::move(*a);
}

// Written compact, the record read from `text` gives `written` (the text itself by default).
template <class T>
void expect_written(const std::string& text, const std::string& written = "") {
    // Reading goes through both sources before anything is written, so this checks the readers and
    // the writer together. An empty `written` means that the text must come back byte for byte,
    // which needs input in the writer's own key order and number format.
    T r = read_both<T>(text);
    EXPECT_EQ(to_text(r), written.empty() ? text : written) << "from " << text;
}

// `base` with more members before its closing brace.
std::string with(std::string base, std::string_view members) {
    // Inserts before the last character, so base must end with its closing brace and must already
    // have a member, or the comma would be misplaced. For example {"a":1} with "b":2 gives
    // {"a":1,"b":2}. A key that base already has ends up in the text twice, which is how the
    // duplicate field cases are built.
    base.insert(base.size() - 1, "," + std::string(members));
    return base;
}

// `base` without the given keys (written back in byte order of keys).
std::string without(const std::string& base, std::initializer_list<const char*> keys) {
    // Works on the parsed value and not on the text, so the key order of base is lost. The error
    // tests profit from that: the missing field they expect follows the order of the record,
    // whatever the order of the text.
    json::Value v = json::parse(base).value();
    for (const char* k : keys) v.erase(k);
    return json::dump(v);
}

UtcInstant t(const char* text) {
    return time::parse_rfc3339(text).value();
}

// Injects the clock and the UUID source, and restores both.
class Injected {
   public:
    // Both hooks are global and affect each record created while this object lives. The list of
    // ids must not be empty, since its size is used as a divisor.
    Injected(UtcInstant now, std::vector<std::string> ids) {
        time::set_clock_for_testing([now] { return now; });
        // The lambda owns the ids and its position k, so it has to be mutable. Ids are handed out
        // in turn and start again at the end: with two ids, the calls use index 0, 1, 0, 1 and so
        // on.
        ids::set_uuid_source_for_testing(
            [ids = std::move(ids), k = std::size_t{0}]() mutable { return ids.at(k++ % ids.size()); });
    }
    // Null puts the real clock and id source back instead of whatever was set before. Two
    // overlapping objects would therefore not nest: the end of the inner one would also remove the
    // hooks of the outer one.
    ~Injected() {
        time::set_clock_for_testing(nullptr);
        ids::set_uuid_source_for_testing(nullptr);
    }
    // A copy would clear the global hooks in its own destructor while the first object still
    // relies on them.
    Injected(const Injected&) = delete;
    Injected& operator=(const Injected&) = delete;
};

// Accepts lower case hex only, with 4 as the first digit of the third group and 8, 9, a or b as
// the first digit of the fourth, which are the version and variant marks of a random UUID. The
// pattern is static, so it is compiled once.
bool is_uuid_v4(const std::string& s) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, re);
}

// The text a stamp without a history must give. It is spelled out by hand, so a change in key
// order or in the defaults shows up here.
const std::string kDefaultStamp = R"({"counter":0,"replica_id":""})";

// ---- CausalStamp ------------------------------------------------------------------------

TEST(CausalStampJson, ReadsObjectAndPositionalFormsWithDefaults) {
    // Each row gives an input and the two fields it must produce. Both fields have defaults, which
    // is why an empty array, or an array with just the counter, is accepted and the rest filled
    // in.
    struct Case {
        const char* text;
        std::uint64_t counter;
        const char* replica;
    };
    // The rows also cover keys in reverse order, a nested unknown member that has to be skipped
    // whole, and the largest 64-bit counter, which would lose digits if a reader took it through a
    // double.
    const Case cases[] = {
        {"{}", 0, ""},
        {"[]", 0, ""},
        {"[5]", 5, ""},
        {R"([5,"dev"])", 5, "dev"},
        {R"({"counter":7,"note":[1,{"x":null}]})", 7, ""},
        {R"({"replica_id":"r"})", 0, "r"},
        {R"({"replica_id":"r","counter":18446744073709551615})", 18446744073709551615u, "r"},
    };
    for (const Case& c : cases) {
        CausalStamp s = read_both<CausalStamp>(c.text);
        EXPECT_EQ(s.counter, c.counter) << c.text;
        EXPECT_EQ(s.replica_id, c.replica) << c.text;
    }
    EXPECT_EQ(to_text(CausalStamp{}), kDefaultStamp);
    expect_written<CausalStamp>(R"({"counter":1704067200501,"replica_id":"dev-1"})");
    // The input has the character as an escape, and the output must hold its two UTF-8 bytes
    // instead. The expected text is an ordinary literal because \x escapes do not work inside a
    // raw string.
    expect_written<CausalStamp>(R"([3,"\u00e9"])", "{\"counter\":3,\"replica_id\":\"\xC3\xA9\"}");
}

TEST(CausalStampJson, Errors) {
    // 18446744073709551616 is 2^64, one more than the field can hold. The text reader still sees
    // an integer and calls its value invalid, while the parsed value already holds a double, so
    // that reader reports a wrong type. The duplicate key row applies to text alone, because a
    // parsed object has one entry per key.
    expect_bad<CausalStamp>({
        {R"({"counter":null})", "invalid type: null, expected u64", "null"},
        {R"({"replica_id":null})", "invalid type: null, expected a string", "null"},
        {R"({"counter":-1})", "invalid value: integer `-1`, expected u64", "-1"},
        {R"({"counter":1.5})", "invalid type: floating point `1.5`, expected u64", "1.5"},
        {R"({"counter":"7"})", "invalid type: string, expected u64", R"("7")"},
        {R"({"counter":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64",
         "616", From::Both, "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"({"replica_id":5})", "invalid type: integer `5`, expected a string", "5"},
        {R"({"counter":1,"counter":2})", "duplicate field `counter`", R"("counter")", From::Text},
        {R"([1,"a",2])", "trailing characters", "2", From::Both,
         "invalid length 3, expected fewer elements in array"},
        {R"([null])", "invalid type: null, expected u64", "null"},
        {R"("x")", "invalid type: string, expected struct CausalStamp"},
        {"5", "invalid type: integer `5`, expected struct CausalStamp"},
        {"null", "invalid type: null, expected struct CausalStamp"},
        {"true", "invalid type: boolean `true`, expected struct CausalStamp"},
    });
}

TEST(CausalStampBump, AdvancesPastTheClockAndTheOldCounter) {
    // The largest 64-bit value, 2^64 - 1. One more would wrap to 0 and make the newest stamp look
    // like the oldest.
    constexpr std::uint64_t kMax = 18446744073709551615u;
    struct Case {
        const char* what;
        std::uint64_t before;
        const char* replica;
        UtcInstant now;
        std::uint64_t after;
    };
    // The rule behind the rows: take the larger of the old counter and the clock in milliseconds,
    // then add 1. 2024-01-01T00:00:00.500Z is 1704067200500, so a new stamp gets 1704067200501. An
    // old counter of 9999999999999 is ahead of that clock and becomes 10000000000000. Instants
    // before 1970 count as 0, so an old counter of 5 gives 6. The leap second 23:59:60.250 counts
    // as a quarter of a second past the following midnight.
    const Case cases[] = {
        {"default stamp", 0, "dev", t("2024-01-01T00:00:00.500Z"), 1704067200501},
        {"milliseconds round down", 0, "dev", t("2024-01-01T00:00:00.500999999Z"), 1704067200501},
        {"counter ahead of the clock", 9999999999999, "dev", t("2024-01-01T00:00:00Z"), 10000000000000},
        {"counter equal to the clock", 1704067200000, "dev", t("2024-01-01T00:00:00Z"), 1704067200001},
        {"clock just ahead of the counter", 1704067199999, "dev", t("2024-01-01T00:00:00Z"), 1704067200001},
        {"saturates at the maximum", kMax, "dev", t("2024-01-01T00:00:00Z"), kMax},
        {"one below the maximum", kMax - 1, "dev", t("2024-01-01T00:00:00Z"), kMax},
        {"before 1970", 0, "dev", t("1969-12-31T23:59:59.999Z"), 1},
        {"year zero", 5, "dev", t("0000-01-01T00:00:00Z"), 6},
        {"leap second", 0, "dev", t("2016-12-31T23:59:60.250Z"), 1483228800251},
        {"empty replica id", 0, "", t("2024-01-01T00:00:00Z"), 1704067200001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a replica id that no row uses, so the check below proves that the id is
        // replaced in each case, even when the new one is empty.
        CausalStamp s{c.before, "old"};
        s.bump(c.replica, c.now);
        EXPECT_EQ(s.counter, c.after);
        EXPECT_EQ(s.replica_id, c.replica);
        // The counter is at least 1 after each of these bumps, so the result depends on the
        // replica id alone. The row with an empty id must stay unstamped although its counter
        // moved.
        EXPECT_EQ(s.is_stamped(), std::string_view(c.replica) != "");
    }
}

TEST(CausalStampBump, TwoBumpsAtTheSameInstantDiffer) {
    CausalStamp s;
    const UtcInstant now = t("2024-01-01T00:00:00Z");
    // The first bump takes the clock plus 1, which is 1704067200001. That is now ahead of the
    // unchanged clock, so the second bump counts on from it and gives 1704067200002.
    s.bump("a", now);
    const std::uint64_t first = s.counter;
    s.bump("b", now);
    EXPECT_EQ(s.counter, first + 1);
    EXPECT_EQ(s.replica_id, "b");
    EXPECT_EQ(to_text(s), R"({"counter":1704067200002,"replica_id":"b"})");
}

TEST(CausalStampBump, StampedNeedsBothCounterAndReplica) {
    // All four combinations of a zero or nonzero counter with an empty or filled id; just the last
    // one counts as stamped.
    EXPECT_FALSE((CausalStamp{}).is_stamped());
    EXPECT_FALSE((CausalStamp{5, ""}).is_stamped());
    EXPECT_FALSE((CausalStamp{0, "r"}).is_stamped());
    EXPECT_TRUE((CausalStamp{5, "r"}).is_stamped());
}

// ---- StoredPasskey ------------------------------------------------------------------------

const std::string kPasskeyMin =
    R"({"id":"p1","relying_party_id":"example.com","credential_id":"cred","user_handle":"uh",)"
    R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00.5Z"})";
// What the minimal record becomes when written: keys in the order of the record, defaults filled
// in and absent optional fields as null. The fraction .5 comes back as .500, so a reader that
// accepts short fractions does not imply that the text is unchanged.
const std::string kPasskeyMinWritten =
    R"({"id":"p1","vault_id":"personal","relying_party_id":"example.com","credential_id":"cred",)"
    R"("user_handle":"uh","user_name":null,"display_name":null,"private_key_material":null,"sign_count":0,)"
    R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00.500Z",)"
    R"("version":{"counter":0,"replica_id":""},"deleted_at":null})";
// Written so that it must come back unchanged: each field is set, sign_count is at the 32-bit
// maximum, one instant has nine fraction digits, and the unknown keys stand after deleted_at in
// sorted order, in the nested object too.
const std::string kPasskeyFull =
    R"({"id":"p1","vault_id":"work","relying_party_id":"example.com","credential_id":"cred",)"
    R"("user_handle":"uh","user_name":"ana","display_name":"Ana","private_key_material":"pk",)"
    R"("sign_count":4294967295,"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00.123456789Z",)"
    R"("version":{"counter":1704067200501,"replica_id":"dev-1"},"deleted_at":"2024-01-03T00:00:00Z",)"
    R"("alpha":{"a":2,"b":1},"zeta":1})";

TEST(StoredPasskeyJson, MinimalObjectTakesTheDefaults) {
    StoredPasskey p = read_both<StoredPasskey>(kPasskeyMin);
    EXPECT_EQ(p.vault_id, default_entry_vault_id());
    EXPECT_EQ(default_entry_vault_id(), "personal");
    EXPECT_EQ(p.sign_count, 0u);
    // A single check for all four optional fields: if one of them were set, the expression would
    // be true.
    EXPECT_FALSE(p.user_name || p.display_name || p.private_key_material || p.deleted_at);
    EXPECT_EQ(p.version, CausalStamp{});
    EXPECT_TRUE(p.extra.empty());
    EXPECT_EQ(to_text(p), kPasskeyMinWritten);
    // A tombstone keeps its key material; only the document normalization drops it.
    expect_written<StoredPasskey>(kPasskeyFull);
    EXPECT_EQ(read_both<StoredPasskey>(kPasskeyFull).private_key_material, "pk");
}

TEST(StoredPasskeyJson, NullVaultIdStaysNone) {
    // An absent vault_id and a null one are different inputs. Absent gives the default "personal",
    // while null is kept as no vault at all.
    StoredPasskey p = read_both<StoredPasskey>(with(kPasskeyMin, R"("vault_id":null)"));
    EXPECT_FALSE(p.vault_id.has_value());
    // The null has to be written out as well. If the key were dropped, the next read would take
    // the default and silently move the record into "personal".
    EXPECT_NE(to_text(p).find(R"("id":"p1","vault_id":null,)"), std::string::npos);
}

TEST(StoredPasskeyJson, UnrecognisedKeysAreKeptSortedAfterDeletedAt) {
    struct Case {
        const char* members;
        const char* tail;  // what follows "deleted_at":null
    };
    // For a repeated unknown key the last value wins, whereas a repeated known key is an error.
    // Names are case sensitive, so "Id" is unknown and does not touch id. Numbers keep their kind:
    // 1.0 stays a float, 1e2 becomes 100.0, and 2^64 turns into a double because no integer type
    // holds it. Byte order puts capitals first, then the underscore, then small letters.
    const Case cases[] = {
        {R"("zeta":1,"alpha":{"b":1,"a":2})", R"(,"alpha":{"a":2,"b":1},"zeta":1})"},
        {R"("x":1,"x":[2],"x":"last")", R"(,"x":"last"})"},
        {R"("gone":null)", R"(,"gone":null})"},
        {R"("Id":"other","Version":5)", R"(,"Id":"other","Version":5})"},
        {R"("f":1.0,"i":1,"neg":-1,"e":1e2,"big":18446744073709551615,"huge":18446744073709551616)",
         R"(,"big":18446744073709551615,"e":100.0,"f":1.0,"huge":1.8446744073709552e19,"i":1,"neg":-1})"},
        {R"("s":"a\"\u0001/\u00e9","l":[true,false,null,{"b":[],"a":{}}])",
         ","
         R"("l":[true,false,null,{"a":{},"b":[]}],"s":"a\"\u0001/)"
         "\xC3\xA9\"}"},
        {R"("aa":1,"a":2,"B":3,"_":4)", R"(,"B":3,"_":4,"a":2,"aa":1})"},
    };
    // The expected text without its closing brace. Each tail then starts with a comma and brings
    // its own brace.
    const std::string head = kPasskeyMinWritten.substr(0, kPasskeyMinWritten.size() - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        StoredPasskey p = read_both<StoredPasskey>(with(kPasskeyMin, c.members));
        EXPECT_EQ(to_text(p), head + c.tail);
    }
    // The value form puts every key, kept ones included, in byte order.
    StoredPasskey p = read_both<StoredPasskey>(with(kPasskeyMin, R"("zeta":1,"alpha":1.0)"));
    // The length 27 covers the brace, the alpha member and the start of created_at up to its
    // opening quote. It shows that a kept key is sorted among the known ones here, while the text
    // form puts such keys at the end.
    const std::string sorted = json::dump(to_value(p));
    EXPECT_EQ(sorted.substr(0, 27), R"({"alpha":1.0,"created_at":")");
    EXPECT_NE(sorted.find(R"("version":{"counter":0,"replica_id":""},"zeta":1})"), std::string::npos);
    // The two forms differ in key order but must describe the same value, so the comparison is
    // made on parsed values and not on text.
    EXPECT_EQ(to_value(p), json::parse(to_text(p)).value());
}

TEST(StoredPasskeyJson, Errors) {
    // When several fields are missing, the first one in the order of the record is reported:
    // without credential_id and user_handle the message names credential_id. sign_count and
    // version can be added with `with` because the minimal text does not have them; adding id
    // again is the duplicate case. 4294967296 is 2^32, one past the limit, and 1e3 is refused as a
    // float although its value is whole.
    expect_bad<StoredPasskey>({
        {"{}", "missing field `id`"},
        {without(kPasskeyMin, {"credential_id", "user_handle"}), "missing field `credential_id`"},
        {without(kPasskeyMin, {"relying_party_id", "created_at"}), "missing field `relying_party_id`"},
        {without(kPasskeyMin, {"updated_at"}), "missing field `updated_at`"},
        {with(kPasskeyMin, R"("id":"p2")"), "duplicate field `id`", R"("id")", From::Text},
        {with(kPasskeyMin, R"("sign_count":4294967296)"), "invalid value: integer `4294967296`, expected u32",
         "296"},
        {with(kPasskeyMin, R"("sign_count":-1)"), "invalid value: integer `-1`, expected u32", "-1"},
        {with(kPasskeyMin, R"("sign_count":1.5)"), "invalid type: floating point `1.5`, expected u32", "1.5"},
        {with(kPasskeyMin, R"("sign_count":1e3)"), "invalid type: floating point `1000.0`, expected u32",
         "1e3"},
        {with(kPasskeyMin, R"("sign_count":null)"), "invalid type: null, expected u32", "null"},
        {with(kPasskeyMin, R"("sign_count":"1")"), "invalid type: string, expected u32", R"("1")"},
        {with(kPasskeyMin, R"("version":null)"), "invalid type: null, expected struct CausalStamp", "null"},
        {with(kPasskeyMin, R"("version":"1")"), "invalid type: string, expected struct CausalStamp",
         R"("1")"},
        {with(kPasskeyMin, R"("user_name":5)"), "invalid type: integer `5`, expected a string", "5"},
        {with(kPasskeyMin, R"("deleted_at":"never")"), "input contains invalid characters", R"("never")"},
    });
    // The other side of the limit tested above: the largest 32-bit value is accepted and not
    // clipped.
    EXPECT_EQ(read_both<StoredPasskey>(with(kPasskeyMin, R"("sign_count":4294967295)")).sign_count,
              4294967295u);
    // No positional form: an array is the wrong type in both readers.
    expect_bad<StoredPasskey>({
        {R"(["p1"])", "invalid type: sequence, expected struct StoredPasskey", "^"},
        {"5", "invalid type: integer `5`, expected struct StoredPasskey"},
    });
}

// ---- AttachmentRef -------------------------------------------------------------------------

const std::string kAttachmentMin =
    R"({"id":"a1","entry_id":"e1","display_name":"doc.pdf","ciphertext_size_bytes":10,"storage_key":"sk",)"
    R"("encryption_nonce":"nonce","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})";
// The expected output for the minimal attachment. The missing vault becomes "personal", while
// content_type and encryption_key_material have no default and are written as null.
const std::string kAttachmentMinWritten =
    R"({"id":"a1","entry_id":"e1","vault_id":"personal","display_name":"doc.pdf","content_type":null,)"
    R"("ciphertext_size_bytes":10,"storage_key":"sk","encryption_nonce":"nonce","encryption_key_material":null,)"
    R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z",)"
    R"("version":{"counter":0,"replica_id":""},"deleted_at":null})";

TEST(AttachmentRefJson, ReadsWithDefaultsAndKeepsUnrecognisedKeys) {
    AttachmentRef a = read_both<AttachmentRef>(kAttachmentMin);
    EXPECT_EQ(a.vault_id, "personal");
    EXPECT_FALSE(a.content_type || a.encryption_key_material || a.deleted_at);
    EXPECT_EQ(to_text(a), kAttachmentMinWritten);

    // An unknown key is kept and not dropped, so a record can pass through this code without
    // losing a member it does not know.
    AttachmentRef v2 = read_both<AttachmentRef>(with(kAttachmentMin, R"("cipher_format":"v2-chunked")"));
    EXPECT_EQ(v2.extra.at("cipher_format"), "v2-chunked");
    // Kept keys follow deleted_at, the last known key, so the same helper that extended the input
    // can also build the expected output.
    EXPECT_EQ(to_text(v2), with(kAttachmentMinWritten, R"("cipher_format":"v2-chunked")"));

    // A tombstone read with its key material keeps it.
    const std::string tomb =
        R"({"id":"a1","entry_id":"e1","vault_id":null,"display_name":"d","content_type":"text/plain",)"
        R"("ciphertext_size_bytes":18446744073709551615,"storage_key":"sk","encryption_nonce":"n",)"
        R"("encryption_key_material":"key","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z",)"
        R"("version":{"counter":9,"replica_id":"r"},"deleted_at":"2024-01-02T00:00:00Z","z":[1.0]})";
    // A single exact round trip covers the null vault, the largest 64-bit size, the key material
    // next to a set deleted_at, and an unknown list whose 1.0 must not turn into 1.
    expect_written<AttachmentRef>(tomb);
    EXPECT_EQ(read_both<AttachmentRef>(tomb).ciphertext_size_bytes, 18446744073709551615u);
}

TEST(AttachmentRefJson, Errors) {
    // The minimal text already has ciphertext_size_bytes, so the rows with a bad size remove the
    // key first and then add it back. Adding it directly would give the duplicate field error in
    // the text reader and hide the type error that the row is about.
    expect_bad<AttachmentRef>({
        {"{}", "missing field `id`"},
        {without(kAttachmentMin, {"entry_id"}), "missing field `entry_id`"},
        {without(kAttachmentMin, {"display_name", "ciphertext_size_bytes"}), "missing field `display_name`"},
        {without(kAttachmentMin, {"ciphertext_size_bytes"}), "missing field `ciphertext_size_bytes`"},
        {without(kAttachmentMin, {"storage_key", "encryption_nonce"}), "missing field `storage_key`"},
        {without(kAttachmentMin, {"encryption_nonce", "created_at"}), "missing field `encryption_nonce`"},
        {without(kAttachmentMin, {"created_at"}), "missing field `created_at`"},
        {without(kAttachmentMin, {"updated_at"}), "missing field `updated_at`"},
        {with(without(kAttachmentMin, {"ciphertext_size_bytes"}), R"("ciphertext_size_bytes":-1)"),
         "invalid value: integer `-1`, expected u64", "-1"},
        {with(without(kAttachmentMin, {"ciphertext_size_bytes"}), R"("ciphertext_size_bytes":1.5)"),
         "invalid type: floating point `1.5`, expected u64", "1.5"},
        {with(without(kAttachmentMin, {"ciphertext_size_bytes"}), R"("ciphertext_size_bytes":"10")"),
         "invalid type: string, expected u64", R"("10")"},
        {with(without(kAttachmentMin, {"ciphertext_size_bytes"}), R"("ciphertext_size_bytes":null)"),
         "invalid type: null, expected u64", "null"},
        {with(kAttachmentMin, R"("storage_key":"again")"), "duplicate field `storage_key`",
         R"("storage_key")", From::Text},
        {with(kAttachmentMin, R"("version":null)"), "invalid type: null, expected struct CausalStamp",
         "null"},
        {R"([])", "invalid type: sequence, expected struct AttachmentRef", "^"},
        {R"("a1")", "invalid type: string, expected struct AttachmentRef"},
    });
}

TEST(AttachmentRefOps, NewMakesALiveUnstampedRecord) {
    const UtcInstant now = t("2024-06-01T10:20:30.123456789Z");
    // Two ids, so the first two records can be told apart. The third record created below gets the
    // first id again, which does no harm because that test looks at its vault alone.
    Injected inj(now, {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"});

    // The arguments are entry id, vault id, display name, content type, size, storage key, nonce
    // and key material. Several neighbours are plain strings, so a swapped pair would still
    // compile; the full text compared below is what catches it.
    AttachmentRef a =
        AttachmentRef::new_("e1", std::nullopt, "doc.pdf", std::nullopt, 42, "blob/1", "bm9uY2U=", "a2V5");
    EXPECT_EQ(a.id, "11111111-1111-4111-8111-111111111111");
    // No vault given to the constructor means the default vault. This differs from reading JSON,
    // where an explicit null stays empty.
    EXPECT_EQ(a.vault_id, "personal");
    // Both instants must equal the injected clock down to the nanosecond, so a new record starts
    // with created_at and updated_at the same.
    EXPECT_EQ(a.created_at, now);
    EXPECT_EQ(a.updated_at, now);
    // The constructor leaves the stamp at zero, so a new record counts as unstamped until bump is
    // called on its version.
    EXPECT_EQ(a.version, CausalStamp{});
    EXPECT_FALSE(a.deleted_at.has_value());
    EXPECT_TRUE(a.extra.empty());
    EXPECT_EQ(a.encryption_key_material, "a2V5");
    EXPECT_EQ(
        to_text(a),
        R"({"id":"11111111-1111-4111-8111-111111111111","entry_id":"e1","vault_id":"personal",)"
        R"("display_name":"doc.pdf","content_type":null,"ciphertext_size_bytes":42,"storage_key":"blob/1",)"
        R"("encryption_nonce":"bm9uY2U=","encryption_key_material":"a2V5",)"
        R"("created_at":"2024-06-01T10:20:30.123456789Z","updated_at":"2024-06-01T10:20:30.123456789Z",)"
        R"("version":{"counter":0,"replica_id":""},"deleted_at":null})");

    // An empty string is a given value and not a missing one, so the default vault must not
    // replace it. The size of 0 is accepted in the same way.
    AttachmentRef b =
        AttachmentRef::new_("e2", std::string(), "x", std::string("text/plain"), 0, "k", "n", "m");
    EXPECT_EQ(b.id, "22222222-2222-4222-8222-222222222222");
    EXPECT_EQ(b.vault_id, "");  // an empty vault id stays empty
    EXPECT_EQ(b.content_type, "text/plain");
    AttachmentRef c = AttachmentRef::new_("e3", std::string("work"), "x", std::nullopt, 0, "k", "n", "m");
    EXPECT_EQ(c.vault_id, "work");
}

TEST(AttachmentRefOps, NewDrawsFreshRandomIds) {
    // No hooks are set here, so the ids come from the real source. All arguments are the same,
    // which leaves the id as the field that must differ.
    AttachmentRef a = AttachmentRef::new_("e", std::nullopt, "d", std::nullopt, 1, "s", "n", "k");
    AttachmentRef b = AttachmentRef::new_("e", std::nullopt, "d", std::nullopt, 1, "s", "n", "k");
    EXPECT_TRUE(is_uuid_v4(a.id)) << a.id;
    EXPECT_TRUE(is_uuid_v4(b.id)) << b.id;
    EXPECT_NE(a.id, b.id);
}

TEST(AttachmentRefOps, MarkDeletedAtDropsTheKeyAndChangesNothingElse) {
    // The record starts with key material, a nonzero stamp in positional form and an unknown key,
    // so that each of them could be lost or changed by the deletion and be noticed.
    AttachmentRef a = read_both<AttachmentRef>(with(
        R"({"id":"a1","entry_id":"e1","display_name":"d","content_type":"image/png","ciphertext_size_bytes":7,)"
        R"("storage_key":"sk","encryption_nonce":"n","encryption_key_material":"key",)"
        R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","version":[5,"r"]})",
        R"("cipher_format":"v2-chunked")"));
    // The copy is taken before the change and edited by hand to the expected state. Comparing
    // whole records then also covers the fields that must stay as they were, such as the stamp,
    // the nonce and the unknown keys.
    AttachmentRef expected = a;
    const UtcInstant at = t("2024-02-02T02:02:02.002Z");
    a.mark_deleted_at(at);
    expected.deleted_at = at;
    expected.updated_at = at;
    expected.encryption_key_material.reset();
    EXPECT_EQ(a, expected);

    // Again on a tombstone: only the instants move.
    const UtcInstant later = t("2024-03-03T00:00:00Z");
    // Deleting again is allowed. The key is already gone, and both instants take the new time
    // instead of keeping the first one.
    a.mark_deleted_at(later);
    expected.deleted_at = later;
    expected.updated_at = later;
    EXPECT_EQ(a, expected);
}

// ---- Environments -------------------------------------------------------------------------------

const std::string kEnvFull =
    R"({"id":"env1","name":" My env ","variables":[)"
    R"({"name":"API_KEY","value":{"kind":"literal","value":"s3cr3t"},"masked":false},)"
    R"({"name":"EMPTY","value":{"kind":"literal","value":""},"masked":true}],)"
    R"("updated_at":"2024-01-01T00:00:00Z","version":{"counter":5,"replica_id":"r"},"deleted_at":null})";
// Just the three required keys; variables, version and deleted_at are left to their defaults.
// Because those are absent, the error tests can add them without creating duplicates.
const std::string kEnvMin = R"({"id":"env1","name":"n","updated_at":"2024-01-01T00:00:00Z"})";
const std::string kEnvMinWritten =
    R"({"id":"env1","name":"n","variables":[],"updated_at":"2024-01-01T00:00:00Z",)"
    R"("version":{"counter":0,"replica_id":""},"deleted_at":null})";

TEST(EnvironmentJson, ReadsAndWritesEveryKeyInOrder) {
    expect_written<Environment>(kEnvFull);
    Environment e = read_both<Environment>(kEnvFull);
    ASSERT_EQ(e.variables.size(), 2u);
    EXPECT_EQ(e.name, " My env ");
    // Three steps lead to the text: the variable holds an EnvironmentValue, that holds a secret
    // string, and view() shows its contents without making an unwiped std::string.
    EXPECT_EQ(e.variables[0].value.value.view(), "s3cr3t");
    EXPECT_FALSE(e.variables[0].masked);

    Environment m = read_both<Environment>(kEnvMin);
    EXPECT_TRUE(m.variables.empty());
    EXPECT_EQ(m.version, CausalStamp{});
    EXPECT_FALSE(m.deleted_at.has_value());
    EXPECT_EQ(to_text(m), kEnvMinWritten);
    // Environments drop unknown keys, unlike passkeys and attachments, so the member "other"
    // disappears when the record is written.
    EXPECT_EQ(to_text(read_both<Environment>(with(kEnvMin, R"("deleted_at":null,"other":{"x":1})"))),
              kEnvMinWritten);
    expect_written<Environment>(
        R"({"id":"e","name":"n","variables":[],"updated_at":"2024-01-01T00:00:00Z",)"
        R"("version":{"counter":1,"replica_id":"r"},"deleted_at":"2024-01-01T00:00:00Z"})");
}

TEST(EnvironmentJson, PositionalForm) {
    // Four elements are enough, since the stamp and deleted_at may be left off the end. The nested
    // forms are short too: the variable has no third element, so masked takes its default of true,
    // and the value is a pair of tag and text.
    Environment four = read_both<Environment>(R"(["e","n",[["V",["literal","x"]]],"2024-01-01T00:00:00Z"])");
    EXPECT_EQ(four.version, CausalStamp{});
    EXPECT_FALSE(four.deleted_at.has_value());
    ASSERT_EQ(four.variables.size(), 1u);
    EXPECT_TRUE(four.variables[0].masked);
    EXPECT_EQ(
        to_text(four),
        R"({"id":"e","name":"n","variables":[{"name":"V","value":{"kind":"literal","value":"x"},"masked":true}],)"
        R"("updated_at":"2024-01-01T00:00:00Z","version":{"counter":0,"replica_id":""},"deleted_at":null})");
    // With all six elements present, the nested stamp is itself positional and the last element
    // sets deleted_at.
    Environment six =
        read_both<Environment>(R"(["e","n",[],"2024-01-01T00:00:00Z",[2,"r"],"2024-01-02T00:00:00Z"])");
    EXPECT_EQ(six.version, (CausalStamp{2, "r"}));
    EXPECT_TRUE(six.deleted_at.has_value());

    // The reported length is the position of the first required element that is not there, which
    // need not be the number of elements given. For ["e","n"] the variables at index 2 take their
    // default, then updated_at at index 3 is missing, so the message says 3. With ["e"] the name
    // at index 1 is missing, so it says 1.
    const std::string with6 = "struct Environment with 6 elements";
    expect_bad<Environment>({
        {"[]", "invalid length 0, expected " + with6},
        {R"(["e"])", "invalid length 1, expected " + with6},
        {R"(["e","n"])", "invalid length 3, expected " + with6},
        {R"(["e","n",[]])", "invalid length 3, expected " + with6},
        {R"(["e","n",[],"2024-01-01T00:00:00Z",[],null,7])", "trailing characters", "7", From::Both,
         "invalid length 7, expected fewer elements in array"},
        {R"(["e","n",null,"2024-01-01T00:00:00Z"])", "invalid type: null, expected a sequence", "null"},
    });
}

TEST(EnvironmentJson, Errors) {
    // A second updated_at is reported as a duplicate before its value is looked at, so the 5 in
    // that row causes no type error. The row after it has updated_at once, and there the wrong
    // type is reported.
    expect_bad<Environment>({
        {"{}", "missing field `id`"},
        {R"({"id":"e","updated_at":"2024-01-01T00:00:00Z"})", "missing field `name`"},
        {R"({"id":"e","name":"n"})", "missing field `updated_at`"},
        {with(kEnvMin, R"("variables":null)"), "invalid type: null, expected a sequence", "null"},
        {with(kEnvMin, R"("variables":{})"), "invalid type: map, expected a sequence", R"("variables":)"},
        {with(kEnvMin, R"("version":null)"), "invalid type: null, expected struct CausalStamp", "null"},
        {with(kEnvMin, R"("updated_at":5)"), "duplicate field `updated_at`", R"("updated_at")", From::Text},
        {R"({"id":"e","name":"n","updated_at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", "5"},
        {R"({"id":"e","name":"n","updated_at":"2024-01-01"})", "premature end of input", R"(01")"},
        {with(kEnvMin, R"("deleted_at":"x")"), "input contains invalid characters", R"("x")"},
        {with(kEnvMin, R"("variables":[1])"),
         "invalid type: integer `1`, expected struct EnvironmentVariable", "1"},
        {R"(["e","n",[],"2024-01-01T00:00:00Z",null])", "invalid type: null, expected struct CausalStamp",
         "null"},
        {"\"env\"", "invalid type: string, expected struct Environment"},
    });
    // One bad element fails the whole list, and the message is the one of that element, whether it
    // has the wrong type or lacks a field.
    expect_bad<std::vector<Environment>>({
        {"[" + kEnvMin + ",1]", "invalid type: integer `1`, expected struct Environment", "1"},
        {"[" + kEnvMin + R"(,{"id":"x"}])", "missing field `name`", "}"},
    });
}

TEST(EnvironmentVariableJson, FormsAndErrors) {
    // A variable that does not mention masked reads as masked, and an explicit false is needed to
    // turn that off. The writer puts the flag out in either case, so the default is not left
    // implicit in stored text.
    EnvironmentVariable v =
        read_both<EnvironmentVariable>(R"({"name":"N","value":{"kind":"literal","value":"x"}})");
    EXPECT_TRUE(v.masked);
    EXPECT_EQ(to_text(v), R"({"name":"N","value":{"kind":"literal","value":"x"},"masked":true})");
    EXPECT_TRUE(read_both<EnvironmentVariable>(R"(["N",["literal","x"]])").masked);
    EXPECT_FALSE(read_both<EnvironmentVariable>(R"(["N",{"kind":"literal","value":"x"},false])").masked);

    const std::string with3 = "struct EnvironmentVariable with 3 elements";
    // The flag may be left out but not set to null, and a string such as "yes" is not taken as a
    // boolean. In the positional form ["N"] stops at index 1, because the value has no default.
    expect_bad<EnvironmentVariable>({
        {R"({"value":{"kind":"literal","value":"x"}})", "missing field `name`"},
        {R"({"name":"N"})", "missing field `value`"},
        {R"({"name":"N","value":{"kind":"literal","value":"x"},"masked":null})",
         "invalid type: null, expected a boolean", "null"},
        {R"({"name":"N","value":{"kind":"literal","value":"x"},"masked":"yes"})",
         "invalid type: string, expected a boolean", R"("yes")"},
        {R"({"name":"N","name":"M","value":["literal","x"]})", "duplicate field `name`", R"("name")",
         From::Text},
        {"[]", "invalid length 0, expected " + with3},
        {R"(["N"])", "invalid length 1, expected " + with3},
        {R"(["N",["literal","x"],true,1])", "trailing characters", "1", From::Both,
         "invalid length 4, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct EnvironmentVariable"},
    });
}

TEST(EnvironmentValueJson, TaggedForms) {
    struct Good {
        const char* text;
        const char* value;
    };
    // The tag need not come first, and unknown members may stand before, between or after the two
    // known ones. The array form has no such freedom: the tag is its first element and the text
    // its second.
    const Good good[] = {
        {R"({"kind":"literal","value":"x"})", "x"},
        {R"({"value":"x","kind":"literal"})", "x"},
        {R"({"extra":[1,"s"],"value":"x","kind":"literal","more":null})", "x"},
        {R"(["literal","x"])", "x"},
        {R"({"kind":"literal","value":"a\"\\\u00e9"})", "a\"\\\xC3\xA9"},
    };
    for (const Good& g : good) {
        EnvironmentValue v = read_both<EnvironmentValue>(g.text);
        EXPECT_EQ(v.value.view(), g.value) << g.text;
    }
    // Whatever order and extra members came in, the output has the tag first and nothing unknown,
    // so these values have a single written form.
    EXPECT_EQ(to_text(read_both<EnvironmentValue>(R"({"more":1,"value":"x","kind":"literal"})")),
              R"({"kind":"literal","value":"x"})");
}

TEST(EnvironmentValueJson, Errors) {
    const std::string tagged = "internally tagged enum EnvironmentValue";
    // Two rules decide which error wins. A bad tag is reported as soon as it is met, while a bad
    // value has to wait: {"value":5} complains about the missing kind and not about the number. In
    // the positional form the length counts what follows the tag, so ["literal"] has length 0 and
    // ["literal","x","y"] has length 2.
    expect_bad<EnvironmentValue>({
        // The tag is checked as it is met.
        {R"({"kind":"Literal","value":"x"})", "unknown variant `Literal`, expected `literal`",
         R"("Literal")"},
        {R"({"kind":1,"value":"x"})", "invalid type: integer `1`, expected variant identifier",
         R"("kind":1)"},
        {R"({"kind":null,"value":"x"})", "invalid type: null, expected variant identifier", "null"},
        {R"({"kind":"literal","kind":"literal","value":"x"})", "duplicate field `kind`", R"("kind")",
         From::Text},
        // The fields are read at the end of the object, after the tag is known.
        {R"({"value":"x"})", "missing field `kind`"},
        {R"({"value":5})", "missing field `kind`"},
        {R"({"kind":"literal"})", "missing field `value`"},
        {R"({"kind":"literal","value":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"literal","value":null})", "invalid type: null, expected a string"},
        // A number is named as written, as for every other field; a parsed value holds its double.
        {R"({"kind":"literal","value":18446744073709551616})",
         "invalid type: integer `18446744073709551616`, expected a string", "", From::Both,
         "invalid type: floating point `18446744073709551616.0`, expected a string"},
        {R"({"kind":"literal","value":-5})", "invalid type: integer `-5`, expected a string"},
        {R"({"kind":"literal","value":true})", "invalid type: boolean `true`, expected a string"},
        {R"(["literal",18446744073709551616])",
         "invalid type: integer `18446744073709551616`, expected a string", "18446744073709551616",
         From::Both, "invalid type: floating point `18446744073709551616.0`, expected a string"},
        {R"({"kind":"literal","value":["x"]})", "invalid type: sequence, expected a string"},
        {R"({"kind":"literal","value":"x","value":"y"})", "duplicate field `value`", "", From::Text},
        {R"({"kind":"literal","value":5,"value":"y"})", "invalid type: integer `5`, expected a string", "",
         From::Text},
        // Positional: the tag, then the one field.
        {"[]", "missing field `kind`"},
        {R"(["literal"])",
         "invalid length 0, expected struct variant EnvironmentValue::Literal with 1 element"},
        {R"(["literal","x","y"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["literal","x","y",null])", "invalid length 3, expected 1 element in sequence"},
        {R"(["Literal","x"])", "unknown variant `Literal`, expected `literal`", R"("Literal")"},
        {R"([1,"x"])", "invalid type: integer `1`, expected variant identifier", "1"},
        {R"(["literal",5])", "invalid type: integer `5`, expected a string", "5"},
        {R"("x")", "invalid type: string, expected " + tagged},
        {"null", "invalid type: null, expected " + tagged},
        {"true", "invalid type: boolean `true`, expected " + tagged},
        {"1.5", "invalid type: floating point `1.5`, expected " + tagged},
    });
}

TEST(EnvironmentOps, NewMakesALiveEmptyUnstampedEnvironment) {
    const UtcInstant now = t("2024-06-01T10:20:30.5Z");
    {
        // The inner block ends the injected clock and id before the records below are created, so
        // those use the real sources.
        Injected inj(now, {"33333333-3333-4333-8333-333333333333"});
        Environment e = Environment::new_("  padded name ");
        EXPECT_EQ(e.id, "33333333-3333-4333-8333-333333333333");
        // The name is stored as given; the spaces around it are not trimmed and no check is made.
        EXPECT_EQ(e.name, "  padded name ");
        EXPECT_TRUE(e.variables.empty());
        EXPECT_EQ(e.updated_at, now);
        EXPECT_EQ(e.version, CausalStamp{});
        EXPECT_FALSE(e.deleted_at.has_value());
        EXPECT_EQ(to_text(e),
                  R"({"id":"33333333-3333-4333-8333-333333333333","name":"  padded name ","variables":[],)"
                  R"("updated_at":"2024-06-01T10:20:30.500Z","version":{"counter":0,"replica_id":""},)"
                  R"("deleted_at":null})");
    }
    Environment a = Environment::new_("a");
    // Two environments may share a name. Identity lies in the id, which is drawn anew for each of
    // them.
    Environment b = Environment::new_("a");
    EXPECT_TRUE(is_uuid_v4(a.id)) << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.updated_at, now);  // the system clock is back
}

TEST(EnvironmentOps, MarkDeletedAtEmptiesTheVariablesAndKeepsTheStamp) {
    Environment e = read_both<Environment>(kEnvFull);
    // Kept aside to show that mark_deleted_at moves the instants but does not bump the stamp. A
    // caller that needs a newer stamp has to call bump itself.
    const CausalStamp stamp = e.version;
    const UtcInstant at = t("2024-02-01T00:00:00Z");
    e.mark_deleted_at(at);
    // The list is emptied and not just hidden behind deleted_at, so the values are gone from the
    // tombstone and from its written text, while id and name remain to identify it.
    EXPECT_TRUE(e.variables.empty());
    EXPECT_EQ(e.deleted_at, at);
    EXPECT_EQ(e.updated_at, at);
    EXPECT_EQ(e.version, stamp);
    EXPECT_EQ(e.id, "env1");
    EXPECT_EQ(e.name, " My env ");
    EXPECT_EQ(to_text(e),
              R"({"id":"env1","name":" My env ","variables":[],"updated_at":"2024-02-01T00:00:00Z",)"
              R"("version":{"counter":5,"replica_id":"r"},"deleted_at":"2024-02-01T00:00:00Z"})");
    const UtcInstant later = t("2024-03-01T00:00:00Z");
    // As with attachments, a second deletion replaces both instants with the later time.
    e.mark_deleted_at(later);
    EXPECT_EQ(e.deleted_at, later);
    EXPECT_EQ(e.updated_at, later);
}

// ---- Wiping of environment values ----------------------------------------------------------

std::string env_with_secret(const std::string& secret_json) {
    return R"({"id":"e","name":"n","variables":[{"name":"K","value":{"kind":"literal","value":)" +
           secret_json + R"(}}],"updated_at":"2024-01-01T00:00:00Z"})";
}

TEST(EnvironmentWipe, TheDetectorSeesAnUnwipedCopy) {
    // Proves that the detector works at all. Without this test, a count of 0 in the tests below
    // could also mean that frees are not being observed.
    alloc_watch::Armed armed;
    {
        // The copy is what the detector must see.
        // NOLINTNEXTLINE(bugprone-unused-local-non-trivial-variable)
        std::string leaked(alloc_watch::kMarker);
    }
    // The inner block has ended, so the string has already given its buffer back with the marker
    // in it. Exactly one block is expected, which also shows that nothing else holding the marker
    // was freed meanwhile.
    EXPECT_EQ(armed.leaks(), 1);
}

TEST(EnvironmentWipe, MarkDeletedAtZeroesEachValueBeforeFreeingIt) {
    // The record is read before the detector is armed. The input text and the temporaries of
    // read_both hold the marker in ordinary memory, and their release would otherwise be counted.
    Environment e = read_both<Environment>(env_with_secret("\"" + std::string(alloc_watch::kMarker) + "\""));
    ASSERT_EQ(e.variables.size(), 1u);
    // This reference points into the variable list and dangles once the list is emptied. From then
    // on the test uses nothing but the address and length saved by watch.
    const secret::SecretBytes& bytes = e.variables[0].value.value.bytes();
    alloc_watch::watch(bytes.data(), bytes.size());
    {
        // Armed and the watch answer different questions. Armed notices the marker in whichever
        // block is freed, such as a temporary copy, while the watch follows this one buffer and
        // checks each of its bytes.
        alloc_watch::Armed armed;
        e.mark_deleted_at(t("2024-02-01T00:00:00Z"));
        EXPECT_EQ(armed.leaks(), 0);
    }
    // The buffer must really have been released during the deletion. Otherwise the zero check
    // would say nothing, because its flag is set to true nowhere but in inspect.
    EXPECT_TRUE(alloc_watch::watched_freed);
    EXPECT_TRUE(alloc_watch::watched_zero);
}

TEST(EnvironmentWipe, EveryCopyIsWipedWhenReleased) {
    const std::string marker(alloc_watch::kMarker);
    // Inputs live outside the watched window: they belong to the caller.
    const std::string plain = env_with_secret("\"" + marker + "\"");
    // The doubled backslash leaves a JSON escape in the text, so the value has to be decoded and
    // cannot be taken over as it stands. The decoded text still contains the marker, which means a
    // scratch buffer used on the way would be caught as well.
    const std::string escaped = env_with_secret("\"" + marker + "\\u0041\"");
    const json::Value parsed = json::parse(plain).value();
    // The first variable is complete and holds the marker; the second has a number for its name.
    // The read therefore fails after a secret has already been taken in, and that partial list
    // must be wiped as well.
    const std::string failing =
        R"({"id":"e","name":"n","variables":[{"name":"K","value":{"kind":"literal","value":")" + marker +
        R"("}},{"name":5}],"updated_at":"2024-01-01T00:00:00Z"})";
    const json::Value failing_parsed = json::parse(failing).value();
    const std::string failing_late = env_with_secret("\"" + marker + "\"").insert(1, R"("updated_at":1,)");
    // Each of the two fields holds the marker, so it does not matter which one a reader keeps when
    // it runs into the duplicate.
    const std::string repeated =
        R"({"kind":"literal","value":")" + marker + R"(","value":")" + marker + R"("})";
    const std::string in_list = R"({"kind":"literal","value":[")" + marker + R"("]})";
    // The position of this line matters. The inputs above contain the marker in plain strings and
    // are destroyed in reverse order of declaration, so after this object has disarmed the
    // detector. An input declared below this line would be counted as a leak.
    alloc_watch::Armed armed;
    {
        Environment a = from_text<Environment>(plain).value();
        Environment b = from_text<Environment>(escaped).value();
        Environment c = from_value<Environment>(parsed).value();
        // The copy has buffers of its own, and so does `assigned` below. Each of them has to be
        // wiped separately when it is replaced or destroyed.
        Environment copy = a;
        Environment assigned = c;
        assigned = b;                                              // the old values are released
        copy.variables[0].value = EnvironmentValue::literal("x");  // replaced
        b.variables.erase(b.variables.begin());                    // removed from the list
        for (int k = 0; k < 40; ++k) {                             // the list grows and moves its values
            a.variables.push_back(a.variables.front());
        }
        // Takes over the grown list with its 41 values, so they are released through the new owner
        // at the end of the block.
        Environment moved = std::move(a);
        c.mark_deleted_at(t("2024-02-01T00:00:00Z"));
        // Failed reads discard what they had read.
        EXPECT_FALSE(from_text<Environment>(failing).has_value());
        EXPECT_FALSE(from_text<Environment>(failing_late).has_value());
        EXPECT_FALSE(from_value<Environment>(failing_parsed).has_value());
        // Values in the wrong shape are only described, never copied.
        EXPECT_FALSE(from_text<EnvironmentValue>(repeated).has_value());
        EXPECT_FALSE(from_text<EnvironmentValue>(in_list).has_value());
    }
    // Checked after the block, when all the records have been destroyed, so ordinary destruction
    // is covered along with replacing, erasing, growing and failing.
    EXPECT_EQ(armed.leaks(), 0);
}

TEST(SecretBuffers, ReleasedBuffersAreZeroedBeforeTheyAreFreed) {
    const std::string marker(alloc_watch::kMarker);
    alloc_watch::Armed armed;
    {
        // Filled by one append and then ten more, it holds 11 markers of 31 bytes, 341 in all. The
        // resize to four times that, 1364 bytes, calls for yet more room, so older buffers full of
        // markers are given back along the way.
        secret::SecretBytes grow;
        grow.append(marker);
        for (int k = 0; k < 10; ++k) grow.append(marker);  // reallocations free the old buffers
        grow.resize(grow.size() * 4);
        // Shrinking to 3 leaves the old contents beyond the new size unless they are wiped. The
        // detector searches the whole block, so those bytes count when the buffer is finally
        // freed.
        grow.resize(3);

        secret::SecretString s(marker);
        secret::SecretString copy = s;
        secret::SecretString other("short");
        // The target holds a shorter text, so the assignment has to make room for the marker and
        // then owns a separate copy of it.
        other = copy;
        secret::SecretString moved = std::move(copy);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
        s.assign("replacement that is longer than the marker text, forcing a new buffer");
        // Clearing makes the string empty, but the buffer may stay allocated. What counts is that
        // no marker is left in it when it is freed at the end of the block.
        moved.clear();
        secret::SecretBytes b(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
        secret::SecretBytes c;
        // The move hands the contents of b to c, then d gets a copy of its own. Replacing d with
        // four other bytes on the last line must wipe that copy, while c keeps its contents until
        // the block ends.
        c = std::move(b);
        secret::SecretBytes d = c;
        d = secret::SecretBytes(4);
    }
    EXPECT_EQ(armed.leaks(), 0);

    // The single wipe primitive and the allocator.
    std::vector<char, secret::WipingAllocator<char>> v(marker.begin(), marker.end());
    // Address and size are saved while the vector still has its contents, since both are lost once
    // it is emptied.
    alloc_watch::watch(v.data(), v.size());
    // Assigning an empty list may keep the capacity, so the buffer could still be allocated after
    // this line. The shrink that follows is what gets it released, and the two checks below depend
    // on that release.
    v = {};
    v.shrink_to_fit();
    EXPECT_TRUE(alloc_watch::watched_freed);
    EXPECT_TRUE(alloc_watch::watched_zero);
}

// ---- SecurityFinding -------------------------------------------------------------------------------

const std::string kFinding =
    R"({"id":"f1","entry_id":"e1","finding_type":"WeakPassword","severity":"High","reason":"r",)"
    R"("recommended_action":"a","created_at":"2024-05-01T12:00:00Z","updated_at":"2024-05-01T12:00:00.000000001Z",)"
    R"("version":{"counter":0,"replica_id":""},"dismissed":false})";

TEST(SecurityFindingJson, FormsAndRoundTrips) {
    expect_written<SecurityFinding>(kFinding);
    // Leaving out the stamp gives the same record as writing a zero stamp, so the output equals
    // the full text again. The helper also reorders the keys, which the reader has to accept.
    SecurityFinding f = read_both<SecurityFinding>(without(kFinding, {"version"}));
    EXPECT_EQ(f.version, CausalStamp{});
    EXPECT_EQ(to_text(f), kFinding);
    // Unrecognised keys, "deleted_at" among them, are not kept.
    EXPECT_EQ(
        to_text(read_both<SecurityFinding>(with(kFinding, R"("deleted_at":"2024-01-01T00:00:00Z","x":1)"))),
        kFinding);
    // Covers the other accepted spellings. A name may be given as an object with that single key
    // and null, and an instant may carry an offset: 14:00 at +02:00 is 12:00 UTC, which is how it
    // is written back.
    SecurityFinding offset = read_both<SecurityFinding>(
        R"({"id":"f1","entry_id":"e1","finding_type":{"MissingTotp":null},"severity":{"Low":null},"reason":"r",)"
        R"("recommended_action":"a","created_at":"2024-05-01T14:00:00+02:00","updated_at":"2024-05-01T12:00:00Z",)"
        R"("dismissed":true})");
    EXPECT_EQ(offset.finding_type, FindingType::MissingTotp);
    EXPECT_EQ(offset.severity, FindingSeverity::Low);
    EXPECT_EQ(
        to_text(offset),
        R"({"id":"f1","entry_id":"e1","finding_type":"MissingTotp","severity":"Low","reason":"r",)"
        R"("recommended_action":"a","created_at":"2024-05-01T12:00:00Z","updated_at":"2024-05-01T12:00:00Z",)"
        R"("version":{"counter":0,"replica_id":""},"dismissed":true})");
    // The empty object in ninth place is the stamp. An element in the middle cannot be skipped, so
    // the default stamp has to be spelled out to reach the flag after it.
    SecurityFinding positional = read_both<SecurityFinding>(
        R"(["f1","e1","WeakPassword","High","r","a","2024-05-01T12:00:00Z","2024-05-01T12:00:00.000000001Z",{},false])");
    EXPECT_EQ(to_text(positional), kFinding);
}

TEST(SecurityFindingJson, EveryNameOfBothEnumerations) {
    // The two arrays are matched by index, so a new value has to be added at the same place in
    // both, and the loop bound of 5 raised with them. The names are literals because they are part
    // of the stored format.
    const FindingType types[] = {FindingType::WeakPassword, FindingType::ReusedPassword,
                                 FindingType::BreachedPassword, FindingType::StalePassword,
                                 FindingType::MissingTotp};
    const char* type_names[] = {"WeakPassword", "ReusedPassword", "BreachedPassword", "StalePassword",
                                "MissingTotp"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(to_string(types[k]), type_names[k]);
        EXPECT_EQ(to_text(types[k]), "\"" + std::string(type_names[k]) + "\"");
        EXPECT_EQ(read_both<FindingType>("\"" + std::string(type_names[k]) + "\""), types[k]);
    }
    const FindingSeverity sev[] = {FindingSeverity::Critical, FindingSeverity::High, FindingSeverity::Medium,
                                   FindingSeverity::Low};
    const char* sev_names[] = {"Critical", "High", "Medium", "Low"};
    // Severities are read here in the object form and the finding types above in the string form,
    // so between them the two loops use both accepted shapes.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(to_string(sev[k]), sev_names[k]);
        EXPECT_EQ(to_value(sev[k]), json::Value(sev_names[k]));
        EXPECT_EQ(read_both<FindingSeverity>("{\"" + std::string(sev_names[k]) + "\":null}"), sev[k]);
    }
}

TEST(SecurityFindingJson, Errors) {
    const std::string with10 = "struct SecurityFinding with 10 elements";
    // The first eight elements without the closing bracket, so each row can continue the array as
    // it needs. After eight elements the stamp at index 8 takes its default and the flag at index
    // 9 is missing, which is why pos8 plus a bracket reports length 9 and not 8.
    const std::string pos8 =
        R"(["f1","e1","WeakPassword","High","r","a","2024-05-01T12:00:00Z","2024-05-01T12:00:00Z")";
    // The stamp is the one field with a default, so leaving out version and dismissed together
    // names dismissed. As elsewhere, a default covers an absent key and not a null. Names are
    // matched exactly: "high" and "weakpassword" are unknown, and the message lists the accepted
    // ones.
    expect_bad<SecurityFinding>({
        {without(kFinding, {"dismissed"}), "missing field `dismissed`"},
        {without(kFinding, {"reason", "created_at"}), "missing field `reason`"},
        {without(kFinding, {"version", "dismissed"}), "missing field `dismissed`"},
        {"{}", "missing field `id`"},
        {with(without(kFinding, {"version"}), R"("version":null)"),
         "invalid type: null, expected struct CausalStamp", "null"},
        {with(without(kFinding, {"dismissed"}), R"("dismissed":null)"),
         "invalid type: null, expected a boolean", "null"},
        {with(without(kFinding, {"reason"}), R"("reason":null)"), "invalid type: null, expected a string",
         "null"},
        {with(kFinding, R"("reason":"again")"), "duplicate field `reason`", R"("reason")", From::Text},
        {with(without(kFinding, {"severity"}), R"("severity":"high")"),
         "unknown variant `high`, expected one of `Critical`, `High`, `Medium`, `Low`", R"("high")"},
        {with(without(kFinding, {"severity"}), R"("severity":{"Low":1})"),
         "invalid type: integer `1`, expected unit", "1"},
        {with(without(kFinding, {"finding_type"}), R"("finding_type":"weakpassword")"),
         "unknown variant `weakpassword`, expected one of `WeakPassword`, `ReusedPassword`, "
         "`BreachedPassword`, "
         "`StalePassword`, `MissingTotp`",
         R"("weakpassword")"},
        {with(without(kFinding, {"created_at"}), R"("created_at":"2024-05-01T12:00:00")"),
         "premature end of input", R"(00")"},
        {pos8 + "]", "invalid length 9, expected " + with10},
        {pos8 + ",{}]", "invalid length 9, expected " + with10},
        {R"(["f1","e1","WeakPassword","High","r"])", "invalid length 5, expected " + with10},
        {pos8 + R"(,{},false,1])", "trailing characters", "1", From::Both,
         "invalid length 11, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct SecurityFinding"},
        {"\"f\"", "invalid type: string, expected struct SecurityFinding"},
    });
}

TEST(SecurityFindingJson, ValueFormComparesEveryField) {
    const SecurityFinding base = read_both<SecurityFinding>(kFinding);
    // The copy is what is compared.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const SecurityFinding copy = base;
    EXPECT_EQ(to_value(base), to_value(copy));
    // Ties the number of written fields to the list of changes below. A new field makes this check
    // fail, which is the reminder to add a change for it.
    EXPECT_EQ(to_value(base).size(), 10u);
    // One copy per field, each changed in a single place, in the order in which the fields are
    // written. The index printed on failure therefore tells which field the value form has missed.
    std::vector<SecurityFinding> changed(10, base);
    changed[0].id = "f2";
    changed[1].entry_id = "e2";
    changed[2].finding_type = FindingType::StalePassword;
    changed[3].severity = FindingSeverity::Low;
    changed[4].reason = "r2";
    changed[5].recommended_action = "a2";
    // One nanosecond is the smallest possible change. It would vanish if instants were written in
    // whole seconds or milliseconds.
    changed[6].created_at.nanos += 1;
    changed[7].updated_at.secs += 1;
    changed[8].version.counter = 1;
    changed[9].dismissed = true;
    for (std::size_t k = 0; k < changed.size(); ++k) EXPECT_NE(to_value(changed[k]), to_value(base)) << k;
}

// ---- Recipient key pins --------------------------------------------------------------------------

const std::string kDecision =
    R"({"decision_id":"d1","user_id":-5,"observed_decisions":["a","b"],"email":"x@y","public_key":"pk",)"
    R"("fingerprint":"SHA256:00","trust_revision":18446744073709551615,"blocked":false})";
// The four fields without a default. The other four are absent, so the error tests can add each of
// them once with a bad value.
const std::string kPinMin = R"({"user_id":42,"email":"x@y","public_key":"pk","fingerprint":"fp"})";

TEST(RecipientKeyPinJson, DefaultsAndRoundTrips) {
    // A pin that says nothing else is active, not conflicted, at revision 0 and without decisions.
    // Note that active is the flag whose default is true.
    RecipientKeyPin p = read_both<RecipientKeyPin>(kPinMin);
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.trust_revision, 0u);
    EXPECT_FALSE(p.conflicted);
    EXPECT_TRUE(p.trust_decisions.empty());
    EXPECT_EQ(to_text(p), R"({"user_id":42,"email":"x@y","public_key":"pk","fingerprint":"fp","active":true,)"
                          R"("trust_revision":0,"conflicted":false,"trust_decisions":[]})");
    EXPECT_EQ(read_both<RecipientKeyPin>(R"([42,"x@y","pk","fp"])"), p);
    EXPECT_FALSE(read_both<RecipientKeyPin>(with(kPinMin, R"("active":false)")).active);
    // The key differs from user_id in its first letter alone, yet it is unknown: it must neither
    // change the id nor count as a duplicate, and it is not written back.
    EXPECT_EQ(to_text(read_both<RecipientKeyPin>(with(kPinMin, R"("User_id":1,"other":[])"))), to_text(p));

    // user_id holds the smallest signed 64-bit value. A reader that took the digits first and
    // negated them afterwards would overflow here, because the positive number does not fit.
    const std::string full =
        R"({"user_id":-9223372036854775808,"email":"x@y","public_key":"pk","fingerprint":"fp",)"
        R"("active":false,"trust_revision":3,"conflicted":true,"trust_decisions":[)" +
        kDecision + R"(]})";
    expect_written<RecipientKeyPin>(full);
    // Keys in any order, decisions in either form.
    RecipientKeyPin mixed = read_both<RecipientKeyPin>(
        R"({"trust_decisions":[["d1",-5,["a","b"],"x@y","pk","SHA256:00",18446744073709551615,false]],)"
        R"("conflicted":true,"trust_revision":3,"active":false,"fingerprint":"fp","public_key":"pk","email":"x@y",)"
        R"("user_id":-9223372036854775808})");
    EXPECT_EQ(to_text(mixed), full);

    // Sorting by key applies inside the nested decisions too, while the elements of a list stay in
    // their order. The text form above keeps the order of the record instead.
    EXPECT_EQ(
        json::dump(to_value(mixed)),
        R"({"active":false,"conflicted":true,"email":"x@y","fingerprint":"fp","public_key":"pk",)"
        R"("trust_decisions":[{"blocked":false,"decision_id":"d1","email":"x@y","fingerprint":"SHA256:00",)"
        R"("observed_decisions":["a","b"],"public_key":"pk","trust_revision":18446744073709551615,)"
        R"("user_id":-5}],"trust_revision":3,"user_id":-9223372036854775808})");
    RecipientKeyPin other = mixed;
    EXPECT_EQ(to_value(other), to_value(mixed));
    // Changes a list two levels down in the copy. The value form has to reflect it, and the first
    // record must stay as it was, so the copy may not share its lists.
    other.trust_decisions[0].observed_decisions.pop_back();
    EXPECT_NE(to_value(other), to_value(mixed));
}

TEST(RecipientTrustDecisionJson, CompactFormIsExact) {
    expect_written<RecipientTrustDecision>(kDecision);
    // A default-constructed decision still writes all eight keys with empty or zero values.
    // Reading is stricter: the error test below shows that a decision has to bring its fields and
    // does not get these defaults.
    RecipientTrustDecision d;
    EXPECT_EQ(to_text(d),
              R"({"decision_id":"","user_id":0,"observed_decisions":[],"email":"","public_key":"",)"
              R"("fingerprint":"","trust_revision":0,"blocked":false})");
    RecipientTrustDecision r = read_both<RecipientTrustDecision>(kDecision);
    EXPECT_EQ(r.user_id, -5);
    EXPECT_EQ(r.observed_decisions, (std::vector<std::string>{"a", "b"}));
}

TEST(RecipientKeyPinJson, Errors) {
    const std::string with8 = "struct RecipientKeyPin with 8 elements";
    // 9223372036854775808 is 2^63, one past the largest signed value, and is an invalid value; 1.0
    // is whole but written as a float, so it is an invalid type. In the positional form three
    // elements report length 3, since the fingerprint at index 3 is required and the four after it
    // are not.
    expect_bad<RecipientKeyPin>({
        {"{}", "missing field `user_id`"},
        {R"({"User_id":1,"email":"x@y","public_key":"pk","fingerprint":"fp"})", "missing field `user_id`"},
        {without(kPinMin, {"public_key", "fingerprint"}), "missing field `public_key`"},
        {with(kPinMin, R"("active":null)"), "invalid type: null, expected a boolean", "null"},
        {with(kPinMin, R"("trust_revision":null)"), "invalid type: null, expected u64", "null"},
        {with(kPinMin, R"("conflicted":null)"), "invalid type: null, expected a boolean", "null"},
        {with(kPinMin, R"("trust_decisions":null)"), "invalid type: null, expected a sequence", "null"},
        {with(kPinMin, R"("trust_decisions":["d"])"),
         "invalid type: string, expected struct RecipientTrustDecision", R"("d")"},
        {with(kPinMin, R"("trust_revision":-1)"), "invalid value: integer `-1`, expected u64", "-1"},
        {with(kPinMin, R"("email":"again")"), "duplicate field `email`", R"("email")", From::Text},
        {R"({"user_id":9223372036854775808,"email":"x@y","public_key":"pk","fingerprint":"fp"})",
         "invalid value: integer `9223372036854775808`, expected i64", "808"},
        {R"({"user_id":1.0,"email":"x@y","public_key":"pk","fingerprint":"fp"})",
         "invalid type: floating point `1.0`, expected i64", "1.0"},
        {R"({"user_id":"1","email":"x@y","public_key":"pk","fingerprint":"fp"})",
         "invalid type: string, expected i64", R"("1")"},
        {R"([42,"x@y","pk"])", "invalid length 3, expected " + with8},
        {R"([42,"x@y","pk","fp",true,0,false,[],9])", "trailing characters", "9", From::Both,
         "invalid length 9, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct RecipientKeyPin"},
    });
    const std::string dwith8 = "struct RecipientTrustDecision with 8 elements";
    // Seven elements lack just the last flag, and the message gives 7. None of the eight has a
    // default, so here the reported length is the number of elements that were given.
    expect_bad<RecipientTrustDecision>({
        {without(kDecision, {"observed_decisions"}), "missing field `observed_decisions`"},
        {without(kDecision, {"blocked"}), "missing field `blocked`"},
        {without(kDecision, {"email", "blocked"}), "missing field `email`"},
        {R"(["d1",-5,[],"x@y","pk","fp",1])", "invalid length 7, expected " + dwith8},
        {R"(["d1",-5,[],"x@y","pk","fp",1,false,1])", "trailing characters", "1", From::Both,
         "invalid length 9, expected fewer elements in array"},
        {R"(["d1",-5,[1],"x@y","pk","fp",1,false])", "invalid type: integer `1`, expected a string", "[1"},
        {R"(["d1",-5,null,"x@y","pk","fp",1,false])", "invalid type: null, expected a sequence", "null"},
        {"null", "invalid type: null, expected struct RecipientTrustDecision"},
    });
}

// ---- Sharing key pair ---------------------------------------------------------------------------

TEST(UserKeyPairJson, DefaultsFormsAndRoundTrips) {
    // The two keys are required; the flag defaults to false and the list of older keys to empty.
    // Both are written out even then.
    UserKeyPair p = read_both<UserKeyPair>(R"({"public_key":"P","private_key":"S"})");
    EXPECT_FALSE(p.derived_from_account_key);
    EXPECT_TRUE(p.alternate_keys.empty());
    EXPECT_EQ(to_text(p),
              R"({"public_key":"P","private_key":"S","derived_from_account_key":false,"alternate_keys":[]})");
    EXPECT_EQ(read_both<UserKeyPair>(R"(["P","S"])"), p);
    EXPECT_EQ(read_both<UserKeyPair>(R"({"public_key":"P","private_key":"S","other":1})"), p);

    // The older keys stand as P2 and then P1, which is not sorted order. The exact round trip
    // shows that the list keeps the order it was given.
    const std::string full =
        R"({"public_key":"P","private_key":"S","derived_from_account_key":true,"alternate_keys":[)"
        R"({"public_key":"P2","private_key":"S2","derived_from_account_key":false},)"
        R"({"public_key":"P1","private_key":"S1","derived_from_account_key":true}]})";
    expect_written<UserKeyPair>(full);
    // Mixes the array and object forms at both levels. The inner "alternate_keys":[1] must be
    // ignored, because a retired key has no such field: the 1 would be an error if the reader took
    // it for a key.
    UserKeyPair mixed = read_both<UserKeyPair>(
        R"(["P","S",true,[["P2","S2"],{"public_key":"P1","private_key":"S1","derived_from_account_key":true,)"
        R"("alternate_keys":[1]}]])");
    EXPECT_EQ(to_text(mixed), full);

    RetiredShareKey r = read_both<RetiredShareKey>(R"({"public_key":"P","private_key":"S"})");
    EXPECT_FALSE(r.derived_from_account_key);
    EXPECT_EQ(read_both<RetiredShareKey>(R"(["P","S"])"), r);
    EXPECT_EQ(to_text(r), R"({"public_key":"P","private_key":"S","derived_from_account_key":false})");

    // For an optional pair null means none, and none is written as null again. Any other input
    // goes to the reader of the pair itself, so both of its forms work here too.
    std::optional<UserKeyPair> none = read_both<std::optional<UserKeyPair>>("null");
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(to_text(none), "null");
    EXPECT_TRUE(read_both<std::optional<UserKeyPair>>(R"(["P","S"])").has_value());
}

TEST(UserKeyPairJson, Errors) {
    // An error inside alternate_keys is reported for the inner record, so the 5 is refused as a
    // RetiredShareKey and not as a UserKeyPair. The outer array needs two elements and takes at
    // most four.
    expect_bad<UserKeyPair>({
        {"{}", "missing field `public_key`"},
        {R"({"private_key":"S"})", "missing field `public_key`"},
        {R"({"public_key":"P"})", "missing field `private_key`"},
        {R"({"public_key":"P","private_key":"S","derived_from_account_key":null})",
         "invalid type: null, expected a boolean", "null"},
        {R"({"public_key":"P","private_key":"S","alternate_keys":null})",
         "invalid type: null, expected a sequence", "null"},
        {R"({"public_key":"P","private_key":"S","alternate_keys":[5]})",
         "invalid type: integer `5`, expected struct RetiredShareKey", "5"},
        {R"({"public_key":"P","private_key":"S","alternate_keys":[{"public_key":"P"}]})",
         "missing field `private_key`", R"("P"})"},
        {R"({"public_key":"P","public_key":"Q","private_key":"S"})", "duplicate field `public_key`",
         R"("public_key")", From::Text},
        {R"(["P"])", "invalid length 1, expected struct UserKeyPair with 4 elements"},
        {R"(["P","S",false,[],1])", "trailing characters", "1", From::Both,
         "invalid length 5, expected fewer elements in array"},
        {"1", "invalid type: integer `1`, expected struct UserKeyPair"},
    });
    expect_bad<RetiredShareKey>({
        {R"({"public_key":"P"})", "missing field `private_key`"},
        {R"({"public_key":"P","private_key":null})", "invalid type: null, expected a string", "null"},
        {R"(["P"])", "invalid length 1, expected struct RetiredShareKey with 3 elements"},
        {R"(["P","S",true,[]])", "trailing characters", "[", From::Both,
         "invalid length 4, expected fewer elements in array"},
        {R"("P")", "invalid type: string, expected struct RetiredShareKey"},
    });
    // The message names the pair and does not mention that null would also be accepted.
    expect_bad<std::optional<UserKeyPair>>({{"5", "invalid type: integer `5`, expected struct UserKeyPair"}});
}

// ---- Share exchange --------------------------------------------------------------------------------

const std::string kPermissions =
    R"({"can_view":true,"can_edit":false,"can_reshare":false,"show_password":true})";
// Built from kPermissions when the program starts, so it must stay below that constant: globals of
// one source file are initialized from top to bottom. The expiry of -1 shows that negative times
// are accepted.
const std::string kInbox =
    R"({"id":"i1","sender_email":"a@b","encrypted_payload":"bm9uY2U=:Y3Q=","wrapped_key":"wk",)"
    R"("wrapped_key_nonce":"wn","ephemeral_pub":"ep","permissions":)" +
    kPermissions + R"(,"item_type":"Entry","created_at":1700000000,"expires_at":-1})";

TEST(SharePermissionsJson, FormsAndErrors) {
    SharePermissions p = read_both<SharePermissions>(kPermissions);
    // The four flags are told apart by position alone here. The first and the last are true, so
    // reversing their order would go unnoticed by this line, but the named text on the next one
    // still fixes which is which.
    EXPECT_EQ(p, (SharePermissions{true, false, false, true}));
    EXPECT_EQ(to_text(p), kPermissions);
    EXPECT_EQ(json::dump(to_value(p)),
              R"({"can_edit":false,"can_reshare":false,"can_view":true,"show_password":true})");
    EXPECT_EQ(read_both<SharePermissions>("[true,false,false,true]"), p);
    EXPECT_EQ(to_text(read_both<SharePermissions>(with(kPermissions, R"("extra":{"a":1})"))), kPermissions);

    std::optional<SharePermissions> none = read_both<std::optional<SharePermissions>>("null");
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(to_text(none), "null");

    // No flag has a default, so an incomplete set is refused instead of being filled with false.
    // Numbers and strings are not converted: 0 and "false" are both errors.
    expect_bad<SharePermissions>({
        {R"({"show_password":true})", "missing field `can_view`"},
        {without(kPermissions, {"can_reshare"}), "missing field `can_reshare`"},
        {R"({"can_view":true,"can_edit":null,"can_reshare":false,"show_password":true})",
         "invalid type: null, expected a boolean", "null"},
        {R"({"can_view":true,"can_edit":0,"can_reshare":false,"show_password":true})",
         "invalid type: integer `0`, expected a boolean", "0"},
        {R"({"can_view":true,"can_edit":"false","can_reshare":false,"show_password":true})",
         "invalid type: string, expected a boolean", R"("false")"},
        {with(kPermissions, R"("can_view":true)"), "duplicate field `can_view`", R"("can_view")", From::Text},
        {"[true,false,false]", "invalid length 3, expected struct SharePermissions with 4 elements"},
        {"[true,false,false,true,true]", "trailing characters", ",t", From::Both,
         "invalid length 5, expected fewer elements in array"},
        {"\"all\"", "invalid type: string, expected struct SharePermissions"},
    });
}

TEST(SharedItemTypeJson, NamesAndShapes) {
    EXPECT_EQ(read_both<SharedItemType>(R"("Link")"), SharedItemType::Link);
    EXPECT_EQ(read_both<SharedItemType>(R"({"Link":null})"), SharedItemType::Link);
    EXPECT_EQ(read_both<SharedItemType>(R"("VaultKey")"), SharedItemType::VaultKey);
    EXPECT_EQ(to_text(SharedItemType::Entry), R"("Entry")");
    EXPECT_EQ(to_text(SharedItemType::VaultKey), R"("VaultKey")");
    // The shared end of the messages for unknown names, which list the accepted ones in the order
    // of the enumeration.
    const std::string names = "expected one of `Entry`, `VaultKey`, `Link`";
    // For input of the wrong shape the two readers word the error differently, so those rows carry
    // two messages. The object form must have exactly one key: none and two are both refused.
    expect_bad<SharedItemType>({
        {R"("link")", "unknown variant `link`, " + names, R"("link")"},
        {R"("Entries")", "unknown variant `Entries`, " + names, R"("Entries")"},
        {R"({"Link":1})", "invalid type: integer `1`, expected unit", "1"},
        {"{}", "expected value", "{}", From::Both, "invalid value: map, expected map with a single key"},
        {R"({"Link":null,"Entry":null})", "expected value", R"({"Link":null)", From::Both,
         "invalid value: map, expected map with a single key"},
        {"true", "expected value", "t", From::Both, "invalid type: boolean `true`, expected string or map"},
    });
}

TEST(InboxItemJson, FormsAndRoundTrips) {
    expect_written<InboxItem>(kInbox);
    // Unlike vault_id in a passkey, expires_at means the same whether it is absent or null; the
    // comparison below with an explicit null confirms it.
    InboxItem i = read_both<InboxItem>(without(kInbox, {"expires_at"}));
    EXPECT_FALSE(i.expires_at.has_value());
    const std::string written = to_text(i);
    // The last 19 characters are the comma, the quoted key, the colon, null and the closing brace.
    // So the key is written even when there is no value, and it is the last one.
    EXPECT_EQ(written.substr(written.size() - 19), R"(,"expires_at":null})");
    EXPECT_EQ(read_both<InboxItem>(with(without(kInbox, {"expires_at"}), R"("expires_at":null)")), i);
    EXPECT_EQ(i.permissions, (SharePermissions{true, false, false, true}));

    InboxItem positional = read_both<InboxItem>(
        R"(["i1","a@b","bm9uY2U=:Y3Q=","wk","wn","ep",[true,false,false,true],{"Entry":null},1700000000,null])");
    EXPECT_FALSE(positional.expires_at.has_value());
    // Cuts the three characters -1} from the full text and puts null} in their place, which gives
    // the same item without an expiry.
    EXPECT_EQ(to_text(positional), kInbox.substr(0, kInbox.size() - 3) + "null}");

    EXPECT_TRUE(read_both<std::vector<InboxItem>>("[]").empty());
    EXPECT_EQ(read_both<std::vector<InboxItem>>("[" + kInbox + "," + kInbox + "]").size(), 2u);
}

TEST(InboxItemJson, Errors) {
    // Nine elements without the closing bracket. In the object form expires_at may be absent, but
    // here its place has to be filled, if only with null, so closing the array at this point
    // reports length 9.
    const std::string pos9 = R"(["i1","a@b","p","wk","wn","ep",[true,false,false,true],"Entry",1)";
    expect_bad<InboxItem>({
        {"{}", "missing field `id`"},
        {without(kInbox, {"created_at", "expires_at"}), "missing field `created_at`"},
        {without(kInbox, {"item_type", "created_at"}), "missing field `item_type`"},
        {with(without(kInbox, {"created_at"}), R"("created_at":1.5)"),
         "invalid type: floating point `1.5`, expected i64", "1.5"},
        {with(without(kInbox, {"created_at"}), R"("created_at":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64", "808"},
        {with(without(kInbox, {"created_at"}), R"("created_at":null)"), "invalid type: null, expected i64",
         "null"},
        {with(without(kInbox, {"expires_at"}), R"("expires_at":1e3)"),
         "invalid type: floating point `1000.0`, expected i64", "1e3"},
        {with(without(kInbox, {"permissions"}), R"("permissions":null)"),
         "invalid type: null, expected struct SharePermissions", "null"},
        {with(without(kInbox, {"permissions"}), R"("permissions":{"can_view":true})"),
         "missing field `can_edit`", R"(true})"},
        {with(without(kInbox, {"item_type"}), R"("item_type":"entry")"),
         "unknown variant `entry`, expected one of `Entry`, `VaultKey`, `Link`", R"("entry")"},
        {with(without(kInbox, {"sender_email"}), R"("sender_email":null)"),
         "invalid type: null, expected a string", "null"},
        {with(kInbox, R"("id":"again")"), "duplicate field `id`", R"("id")", From::Text},
        {pos9 + "]", "invalid length 9, expected struct InboxItem with 10 elements"},
        {pos9 + ",null,0]", "trailing characters", "0", From::Both,
         "invalid length 11, expected fewer elements in array"},
        {"[]", "invalid length 0, expected struct InboxItem with 10 elements"},
        {"7", "invalid type: integer `7`, expected struct InboxItem"},
    });
    // One bad item fails the whole list.
    const std::string bad_kind = with(without(kInbox, {"item_type"}), R"("item_type":"entry")");
    // The bad item stands between two good ones. The read must fail as a whole and not return the
    // items before it or skip over it.
    expect_bad<std::vector<InboxItem>>({
        {"[" + kInbox + "," + bad_kind + "," + kInbox + "]",
         "unknown variant `entry`, expected one of `Entry`, `VaultKey`, `Link`", R"("entry")"},
        {"{}", "invalid type: map, expected a sequence", "^"},
    });
}

TEST(ShareLinkMetadataJson, WrittenInTableOrder) {
    // The values follow the order of the fields: id, creation time, expiry, largest number of
    // claims, claims so far and the revoked flag. Swapping the two counters would compile, so the
    // text below checks them by name.
    ShareLinkMetadata open{"l1", 1700000000, std::nullopt, 0, 0, false};
    EXPECT_EQ(
        to_text(open),
        R"({"id":"l1","created_at":1700000000,"expires_at":null,"max_claims":0,"claim_count":0,"revoked":false})");
    // The largest values of the signed 64-bit and unsigned 32-bit fields must come out with all
    // their digits, and the quote inside the id has to be escaped.
    ShareLinkMetadata full{"l\"2", -1, 9223372036854775807, 4294967295u, 3, true};
    EXPECT_EQ(to_text(full), R"({"id":"l\"2","created_at":-1,"expires_at":9223372036854775807,)"
                             R"("max_claims":4294967295,"claim_count":3,"revoked":true})");
    EXPECT_EQ(to_text(std::vector<ShareLinkMetadata>{open}), "[" + to_text(open) + "]");
}

// ---- Identity block ----------------------------------------------------------------------------------

TEST(IdentityFieldsJson, FormsAndErrors) {
    const std::string empty =
        R"({"full_name":null,"email":null,"phone":null,"document_id":null,"address":null})";
    // Four ways to give no data: no keys, no elements, an unknown key, and null in each place.
    // They must all give the same record, written with its five keys as null.
    for (const char* text : {"{}", "[]", R"({"other":[1,2]})", R"([null,null,null,null,null])"}) {
        IdentityFields f = read_both<IdentityFields>(text);
        EXPECT_EQ(f, IdentityFields{}) << text;
        EXPECT_EQ(to_text(f), empty) << text;
    }
    // A short array fills the fields from the front, and the remaining three stay unset.
    IdentityFields two = read_both<IdentityFields>(R"(["Ana","a@b"])");
    EXPECT_EQ(two.full_name, "Ana");
    EXPECT_EQ(two.email, "a@b");
    EXPECT_FALSE(two.phone || two.document_id || two.address);
    // An empty document_id is not the same as null and has to survive the round trip. The \n
    // stands inside a raw string, so it is the two-character JSON escape and not a line break in
    // the input.
    expect_written<IdentityFields>(
        R"({"full_name":"Ana","email":"a@b","phone":"+55","document_id":"","address":"Rua \"A\"\n1"})");

    // The holder's optional block: null is no block, which differs from an empty block.
    EXPECT_FALSE(read_both<std::optional<IdentityFields>>("null").has_value());
    EXPECT_EQ(to_text(std::optional<IdentityFields>{}), "null");
    // Even an empty object creates the block, with its five keys as null. Had it been folded into
    // none, the output would be a plain null and the difference would be lost.
    EXPECT_EQ(to_text(read_both<std::optional<IdentityFields>>("{}")), empty);
    EXPECT_EQ(to_text(read_both<std::optional<IdentityFields>>("[]")), empty);

    expect_bad<std::optional<IdentityFields>>({
        {"5", "invalid type: integer `5`, expected struct IdentityFields"},
        {"\"Ana\"", "invalid type: string, expected struct IdentityFields"},
    });
    // Each field is optional, so no missing field error can arise here. What remains are too many
    // elements, wrong types and a repeated key.
    expect_bad<IdentityFields>({
        {R"(["a","b","c","d","e","f"])", "trailing characters", R"(,")", From::Both,
         "invalid length 6, expected fewer elements in array"},
        {R"({"email":1})", "invalid type: integer `1`, expected a string", "1"},
        {R"({"email":"a","email":"b"})", "duplicate field `email`", R"("email")", From::Text},
        {"true", "invalid type: boolean `true`, expected struct IdentityFields"},
    });
}

}  // namespace
}  // namespace kelvo_core::models
