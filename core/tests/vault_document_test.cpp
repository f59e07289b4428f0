// The vault document's records, reading rules, container text and constructors.
#include <gtest/gtest.h>

#include <functional>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/pin_merge.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::models {
namespace {

using json::from_text;
using json::from_value;
using json::to_text;

// Dereferences the parse result without checking it, so the text must be valid RFC 3339. It is
// meant for constants written in the tests.
UtcInstant at(std::string_view text) {
    return *time::parse_rfc3339(text);
}

// Replaces the clock and the UUID source for one test, so that records stamped with the current
// time or a generated id can be compared exactly. Both hooks capture this and read the members at
// call time: a test that changed now_ would see the new time on the next call.
class FixedClock : public ::testing::Test {
   protected:
    void SetUp() override {
        time::set_clock_for_testing([this] { return now_; });
        ids::set_uuid_source_for_testing([this] {
            char buf[40];
            // Twelve padded digits complete the usual 36-character UUID form, which fits the
            // buffer with its terminator. The counter is raised before it is printed, so the first
            // id ends in 000000000001 and two calls within a test never give the same id.
            std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++uuid_counter_);
            return std::string(buf);
        });
    }
    void TearDown() override {
        // The hooks hold a pointer to this fixture, which is destroyed after the test. They have
        // to be removed here, or later code asking for the time or an id would call into a dead
        // object.
        time::set_clock_for_testing(nullptr);
        ids::set_uuid_source_for_testing(nullptr);
    }
    // The half second makes comparisons with now_ notice a fraction lost on the way.
    UtcInstant now_ = at("2024-05-01T10:00:00.5Z");
    int uuid_counter_ = 0;
};

// Reads through both sources; the value source sees the text parsed first.
template <class T>
struct Both {
    std::expected<T, std::string> text;
    std::expected<T, std::string> value;
};
// Runs the same text through the direct text reader and through a parsed tree, so that a test can
// compare the two. The parse uses EXPECT because gtest's ASSERT macros need a void function. When
// parsing fails the test is already marked as failed, and the value side carries the error
// "unparsed" instead of dereferencing an empty result.
template <class T>
Both<T> read_both(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return Both<T>{from_text<T>(text),
                   parsed ? from_value<T>(*parsed) : std::unexpected(std::string("unparsed"))};
}

// ---- Golden texts ---------------------------------------------------------------------

TEST(VaultGoldenText, MinimalEntryWritesAllEighteenKeys) {
    // Gives just the four keys that the reader requires. The expected text then shows the default
    // for each absent key: vault_id becomes "personal", favorite becomes false, history becomes an
    // empty list, version becomes counter 0 with an empty replica, and the other absent keys are
    // written as null rather than left out.
    auto e = from_text<VaultEntry>(
        R"({"id":"a","name":"n","category":"Login","updated_at":"2024-01-01T00:00:00Z"})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(
        to_text(*e),
        R"({"id":"a","vault_id":"personal","name":"n","username":null,"password":null,"secret_key":null,)"
        R"("totp_secret":null,"url":null,"notes":null,"category":"Login","favorite":false,"identity":null,)"
        R"("updated_at":"2024-01-01T00:00:00Z","version":{"counter":0,"replica_id":""},"deleted_at":null,)"
        R"("history":[],"shared_by":null,"shared_permissions":null})");
}

TEST(VaultGoldenText, FullEntryWithSnapshotIdentityAndPermissions) {
    VaultEntry e;
    e.id = "e1";
    // An explicitly empty vault id is written as null and must come back empty. Leaving the key
    // out would read back as "personal", so the writer may not drop it.
    e.vault_id = std::nullopt;
    e.name = "Bank \"main\"";
    e.username = "ana";
    e.password = "p\\w\n\t\x01";
    e.url = "https://bank.example/é";
    e.category = "Login";
    e.favorite = true;
    // An identity that is present but has no values is written as an object with five null
    // members, not as null, so the round trip keeps the difference between empty and absent.
    e.identity = IdentityFields{};
    // The offset is not kept: 12:00 at +02:00 is written as 10:00:00Z.
    e.updated_at = at("2024-05-01T12:00:00+02:00");
    e.version = CausalStamp{17, "r1"};
    // Fractions are written with as many digits as they need in groups of three: one microsecond
    // gives .000001, the half second of the snapshot below gives .500, and the whole second above
    // gives none.
    e.deleted_at = at("2024-05-02T00:00:00.000001Z");
    EntrySnapshot s;
    s.timestamp = at("2024-05-01T10:20:30.5Z");
    s.name = "old";
    s.category = "Login";
    e.history.push_back(s);
    e.shared_by = "bob@example.com";
    e.shared_permissions = SharePermissions{true, false, false, true};
    EXPECT_EQ(
        to_text(e),
        R"({"id":"e1","vault_id":null,"name":"Bank \"main\"","username":"ana","password":"p\\w\n\t\u0001",)"
        R"("secret_key":null,"totp_secret":null,"url":"https://bank.example/é","notes":null,"category":"Login",)"
        R"("favorite":true,"identity":{"full_name":null,"email":null,"phone":null,"document_id":null,)"
        R"("address":null},"updated_at":"2024-05-01T10:00:00Z","version":{"counter":17,"replica_id":"r1"},)"
        R"("deleted_at":"2024-05-02T00:00:00.000001Z","history":[{"timestamp":"2024-05-01T10:20:30.500Z",)"
        R"("name":"old","username":null,"password":null,"secret_key":null,"totp_secret":null,"url":null,)"
        R"("notes":null,"category":"Login","favorite":false,"identity":null}],"shared_by":"bob@example.com",)"
        R"("shared_permissions":{"can_view":true,"can_edit":false,"can_reshare":false,"show_password":true}})");
    // Reading the text back must give an equal record, which also covers values that the golden
    // text alone cannot prove readable, such as the escaped password and the null vault id.
    auto back = from_text<VaultEntry>(to_text(e));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(VaultGoldenText, SnapshotAndVaultInfo) {
    // A snapshot holds the 11 content fields of an entry at a moment in time. It has no id, vault,
    // stamp or sharing data, so those keys must not appear in its text.
    auto s =
        from_text<EntrySnapshot>(R"({"timestamp":"2024-01-01T00:00:00Z","name":"n","category":"Login"})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(
        to_text(*s),
        R"({"timestamp":"2024-01-01T00:00:00Z","name":"n","username":null,"password":null,"secret_key":null,)"
        R"("totp_secret":null,"url":null,"notes":null,"category":"Login","favorite":false,"identity":null})");
    // An absent kind reads as personal, and an absent version as the unstamped one. Both are still
    // written out in full.
    auto v = from_text<VaultInfo>(
        R"({"id":"personal","name":"Personal vault","updated_at":"2024-01-01T00:00:00Z"})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(
        to_text(*v),
        R"({"id":"personal","name":"Personal vault","kind":"personal","updated_at":"2024-01-01T00:00:00Z",)"
        R"("version":{"counter":0,"replica_id":""},"deleted_at":null})");
}

TEST(VaultGoldenText, DocumentKeysInDeclarationOrder) {
    // A default-constructed document has no vaults; the built-in one comes from the reader or from
    // normalization. The record is therefore added by hand here. The order of the eight keys
    // matters beyond appearance, because the positional form is read in the same order.
    Vault v;
    VaultInfo info;
    info.id = "personal";
    info.name = "Personal vault";
    info.updated_at = at("2024-01-01T00:00:00Z");
    v.vaults.push_back(info);
    EXPECT_EQ(
        to_text(v),
        R"({"vaults":[{"id":"personal","name":"Personal vault","kind":"personal",)"
        R"("updated_at":"2024-01-01T00:00:00Z","version":{"counter":0,"replica_id":""},"deleted_at":null}],)"
        R"("entries":[],"stored_passkeys":[],"attachment_refs":[],"sharing_keypair":null,)"
        R"("recipient_key_pins":[],"security_findings":[],"environments":[]})");
}

TEST(VaultGoldenText, ContainerFileTextIsFourteenIndentedLines) {
    // Positional initialization, so the order of the fields counts: the wrap nonce comes before
    // the content nonce, and several neighbours are plain strings that the compiler would let you
    // swap.
    EncryptedVaultContainer c{"acc-1",
                              "c2FsdHNhbHRzYWx0c2FsdA==",
                              "d3JhcHBlZA==",
                              "bm9uY2Vub25jZQ==",
                              "dm5vbmNldm5vbmNl",
                              KdfParams{65536, 3, 4},
                              "",
                              7};
    // Two-space indentation, a nested object for the KDF parameters and no newline after the
    // closing brace. The same text is read back below, so the reader has to accept the indented
    // form as well as the compact one.
    const std::string expected =
        "{\n"
        "  \"account_id\": \"acc-1\",\n"
        "  \"muk_salt\": \"c2FsdHNhbHRzYWx0c2FsdA==\",\n"
        "  \"wrapped_account_key\": \"d3JhcHBlZA==\",\n"
        "  \"wrap_nonce\": \"bm9uY2Vub25jZQ==\",\n"
        "  \"nonce\": \"dm5vbmNldm5vbmNl\",\n"
        "  \"kdf_params\": {\n"
        "    \"m_cost\": 65536,\n"
        "    \"t_cost\": 3,\n"
        "    \"p_cost\": 4\n"
        "  },\n"
        "  \"ciphertext\": \"\",\n"
        "  \"server_revision\": 7\n"
        "}";
    EXPECT_EQ(container_file_text(c), expected);
    auto back = from_text<EncryptedVaultContainer>(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(to_text(KdfParams{65536, 3, 4}), R"({"m_cost":65536,"t_cost":3,"p_cost":4})");
}

// ---- Reading the document ------------------------------------------------------------------

struct ReadCase {
    // Shown through SCOPED_TRACE when a case fails. DocumentCases also looks for one of these
    // names, so renaming a case there can change how it is run.
    const char* name;
    const char* text;
    const char* error;        // expected error of the text reader (without position) or "" for success
    const char* value_error;  // expected error of the value reader when it differs, else nullptr
};

std::string strip_position(const std::string& s) {
    auto p = s.find(" at line ");
    return p == std::string::npos ? s : s.substr(0, p);
}

// Checks each case against both readers. An empty expected error means that both must succeed;
// otherwise both must fail, the value reader with value_error where one is given and with the
// shared error where it is null. A failed ASSERT returns from this function, so the cases after it
// in the same span are not run.
template <class T>
void run_cases(std::span<const ReadCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_both<T>(c.text);
        if (std::string_view(c.error).empty()) {
            // gtest evaluates the streamed part only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.text) << r.text.error();
            EXPECT_TRUE(r.value) << r.value.error();
            continue;
        }
        ASSERT_FALSE(r.text);
        EXPECT_EQ(strip_position(r.text.error()), c.error);
        // The comparison above would also pass for a message with no position, so its presence is
        // checked here.
        EXPECT_NE(r.text.error().find(" at line "), std::string::npos);
        ASSERT_FALSE(r.value);
        // Compared without stripping: a parsed tree has no lines or columns, and a position in
        // this message would fail the case.
        EXPECT_EQ(r.value.error(), c.value_error ? c.value_error : c.error);
    }
}

TEST(VaultReader, DocumentCases) {
    // In the positional form the reported length is the index of the first missing element that
    // has no default. Vaults may be absent but entries may not, so both [] and [[]] report 1,
    // while [[],[]] is enough. With nine elements the text reader stops at the unexpected ninth,
    // whereas the value reader knows the whole length and reports it. Null is accepted for the key
    // pair but not for the lists.
    static const ReadCase cases[] = {
        {"only entries", R"({"entries":[]})", "", nullptr},
        {"no entries", "{}", "missing field `entries`", nullptr},
        {"only vaults", R"({"vaults":[]})", "missing field `entries`", nullptr},
        {"sharing key pair null", R"({"entries":[],"sharing_keypair":null})", "", nullptr},
        {"vaults null", R"({"entries":[],"vaults":null})", "invalid type: null, expected a sequence",
         nullptr},
        {"environments null", R"({"entries":[],"environments":null})",
         "invalid type: null, expected a sequence", nullptr},
        {"unknown keys skipped", R"({"entries":[],"x":{"a":[1,2]},"y":"s"})", "", nullptr},
        {"entries twice", R"({"entries":[],"entries":[]})", "duplicate field `entries`", ""},
        {"empty positional", "[]", "invalid length 1, expected struct Vault with 8 elements", nullptr},
        {"one-element positional", "[[]]", "invalid length 1, expected struct Vault with 8 elements",
         nullptr},
        {"two-element positional", "[[],[]]", "", nullptr},
        {"nine elements", "[[],[],[],[],null,[],[],[],1]", "trailing characters",
         "invalid length 9, expected fewer elements in array"},
        {"string document", R"("doc")", "invalid type: string, expected struct Vault", nullptr},
        {"bad key pair", R"({"entries":[],"sharing_keypair":5})",
         "invalid type: integer `5`, expected struct UserKeyPair", nullptr},
    };
    // The cases are passed on one at a time so that the repeated key can be taken out. It also
    // means that a failed ASSERT in run_cases ends a single case instead of the rest of the table.
    for (const auto& c : cases) {
        if (std::string_view(c.name) == "entries twice") {
            // A parsed object cannot hold a key twice: only the text reader meets it.
            auto r = from_text<Vault>(c.text);
            ASSERT_FALSE(r);
            EXPECT_EQ(strip_position(r.error()), c.error);
            continue;
        }
        run_cases<Vault>(std::span(&c, 1));
    }
}

TEST_F(FixedClock, AbsentVaultsGiveTheBuiltInVaultAtReadingTime) {
    // An absent vaults key and an empty list are different inputs. The first gives the built-in
    // vault, dated by the clock at the moment of reading and left unstamped; the second, read
    // further down, stays empty, because reading alone does not normalize.
    auto v = from_text<Vault>(R"({"entries":[]})");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->vaults.size(), 1u);
    EXPECT_EQ(v->vaults[0].id, "personal");
    EXPECT_EQ(v->vaults[0].name, "Personal vault");
    EXPECT_EQ(v->vaults[0].updated_at, now_);
    EXPECT_FALSE(v->vaults[0].version.is_stamped());
    EXPECT_FALSE(v->sharing_keypair);
    auto empty = from_text<Vault>(R"({"vaults":[],"entries":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->vaults.empty());
}

TEST(VaultReader, TrailingBytesAfterTheDocument) {
    // Whitespace after the document is accepted, including tabs and carriage returns; anything
    // else is an error.
    EXPECT_TRUE(from_text<Vault>("{\"entries\":[]}\n \t\r"));
    auto r = from_text<Vault>("{\"entries\":[]} x");
    ASSERT_FALSE(r);
    // Columns count from 1: the document takes 14 characters, the space is column 15 and the x is
    // column 16.
    EXPECT_EQ(r.error(), "trailing characters at line 1 column 16");
}

TEST(VaultReader, EntryCases) {
    // Absent and null are not the same: favorite, history and version may be left out but reject
    // null, while identity, deleted_at and the sharing keys accept it. With several keys missing,
    // the first in declaration order is reported. For positional input, ["a"] reports 2 because
    // vault_id at index 1 has a default and name does not; five elements report 7 because indexes
    // 5 and 6 are passed over and url at 7 is not. Thirteen elements reach updated_at, after which
    // the rest have defaults.
    static const ReadCase cases[] = {
        {"missing name and category", R"({"id":"a","updated_at":"2024-01-01T00:00:00Z"})",
         "missing field `name`", nullptr},
        {"missing updated_at", R"({"id":"a","name":"n","category":"c"})", "missing field `updated_at`",
         nullptr},
        {"favorite null",
         R"({"id":"a","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z","favorite":null})",
         "invalid type: null, expected a boolean", nullptr},
        {"history null",
         R"({"id":"a","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z","history":null})",
         "invalid type: null, expected a sequence", nullptr},
        {"version null",
         R"({"id":"a","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z","version":null})",
         "invalid type: null, expected struct CausalStamp", nullptr},
        {"nullable keys",
         R"({"id":"a","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z","identity":null,)"
         R"("shared_permissions":null,"deleted_at":null,"shared_by":null})",
         "", nullptr},
        {"history as object",
         R"({"id":"a","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z","history":{}})",
         "invalid type: map, expected a sequence", nullptr},
        {"empty positional", "[]", "invalid length 0, expected struct VaultEntry with 18 elements", nullptr},
        {"one element", R"(["a"])", "invalid length 2, expected struct VaultEntry with 18 elements", nullptr},
        {"five elements", R"(["a",null,"n",null,null])",
         "invalid length 7, expected struct VaultEntry with 18 elements", nullptr},
        {"twelve elements", R"(["a",null,"n",null,null,null,null,null,null,"c",false,null])",
         "invalid length 12, expected struct VaultEntry with 18 elements", nullptr},
        {"thirteen elements",
         R"(["a",null,"n",null,null,null,null,null,null,"c",false,null,"2024-01-01T00:00:00Z"])", "",
         nullptr},
        {"nineteen elements",
         R"(["a",null,"n",null,null,null,null,null,null,"c",false,null,"2024-01-01T00:00:00Z",{},null,[],null,null,1])",
         "trailing characters", "invalid length 19, expected fewer elements in array"},
        {"number", "5", "invalid type: integer `5`, expected struct VaultEntry", nullptr},
        {"null", "null", "invalid type: null, expected struct VaultEntry", nullptr},
    };
    run_cases<VaultEntry>(cases);
}

TEST(VaultReader, EntryDefaultsAndVaultIdNull) {
    // The null in second place is an explicit "no vault", so the id stays empty instead of
    // becoming "personal". The list stops after updated_at, which leaves version and history to
    // their defaults.
    auto e = from_text<VaultEntry>(
        R"(["a",null,"n",null,null,null,null,null,null,"c",false,null,"2024-01-01T02:00:00+02:00"])");
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(e->vault_id);
    EXPECT_EQ(e->version, CausalStamp{});
    EXPECT_TRUE(e->history.empty());
    EXPECT_EQ(time::format_rfc3339(e->updated_at), "2024-01-01T00:00:00Z");
    // One bad record fails the whole list, and the first problem met is the one reported: the
    // missing id of the second record, not the wrong type of the third.
    auto list = from_text<std::vector<VaultEntry>>(
        R"([{"id":"a","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z"},)"
        R"({"name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z"},5])");
    ASSERT_FALSE(list);
    EXPECT_EQ(strip_position(list.error()), "missing field `id`");
}

TEST(VaultReader, SnapshotCases) {
    // Same counting as for entries: four elements report 6, since secret_key at 4 and totp_secret
    // at 5 have defaults and url at 6 has none in this form. Nine elements end with category, and
    // favorite and identity are then filled in.
    static const ReadCase cases[] = {
        {"missing timestamp and name", R"({"category":"c"})", "missing field `timestamp`", nullptr},
        {"missing category", R"({"timestamp":"2024-01-01T00:00:00Z","name":"n"})", "missing field `category`",
         nullptr},
        {"timestamp number", R"({"timestamp":5,"name":"n","category":"c"})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", nullptr},
        {"empty", "[]", "invalid length 0, expected struct EntrySnapshot with 11 elements", nullptr},
        {"four", R"(["2024-01-01T00:00:00Z","n",null,null])",
         "invalid length 6, expected struct EntrySnapshot with 11 elements", nullptr},
        {"eight", R"(["2024-01-01T00:00:00Z","n",null,null,null,null,null,null])",
         "invalid length 8, expected struct EntrySnapshot with 11 elements", nullptr},
        {"nine", R"(["2024-01-01T00:00:00Z","n",null,null,null,null,null,null,"c"])", "", nullptr},
        {"twelve", R"(["2024-01-01T00:00:00Z","n",null,null,null,null,null,null,"c",false,null,1])",
         "trailing characters", "invalid length 12, expected fewer elements in array"},
    };
    run_cases<EntrySnapshot>(cases);
}

TEST(VaultReader, VaultInfoCases) {
    // A kind is matched by its exact lower-case name. It may also be a map with that name as its
    // single key and null as the value. For null and for an empty map the two readers word their
    // errors differently, hence the separate value errors. An empty version object is fine,
    // because both of its fields have defaults.
    static const ReadCase cases[] = {
        {"missing id and name", R"({"updated_at":"2024-01-01T00:00:00Z"})", "missing field `id`", nullptr},
        {"kind capitalised", R"({"id":"w","name":"W","kind":"Work","updated_at":"2024-01-01T00:00:00Z"})",
         "unknown variant `Work`, expected one of `personal`, `work`, `dev`, `custom`", nullptr},
        {"kind map", R"({"id":"w","name":"W","kind":{"dev":null},"updated_at":"2024-01-01T00:00:00Z"})", "",
         nullptr},
        {"kind null", R"({"id":"w","name":"W","kind":null,"updated_at":"2024-01-01T00:00:00Z"})",
         "expected value", "invalid type: null, expected string or map"},
        {"kind map with value",
         R"({"id":"w","name":"W","kind":{"dev":1},"updated_at":"2024-01-01T00:00:00Z"})",
         "invalid type: integer `1`, expected unit", nullptr},
        {"kind empty map", R"({"id":"w","name":"W","kind":{},"updated_at":"2024-01-01T00:00:00Z"})",
         "expected value", "invalid value: map, expected map with a single key"},
        {"version empty", R"({"id":"w","name":"W","version":{},"updated_at":"2024-01-01T00:00:00Z"})", "",
         nullptr},
        {"empty positional", "[]", "invalid length 0, expected struct VaultInfo with 6 elements", nullptr},
        {"three elements", R"(["w","W","dev"])",
         "invalid length 3, expected struct VaultInfo with 6 elements", nullptr},
        {"four elements", R"(["w","W","dev","2024-01-01T00:00:00Z"])", "", nullptr},
        {"seven elements", R"(["w","W","dev","2024-01-01T00:00:00Z",{},null,1])", "trailing characters",
         "invalid length 7, expected fewer elements in array"},
    };
    run_cases<VaultInfo>(cases);
}

TEST(VaultReader, ContainerAndKdfParamsCases) {
    // The server revision may be left out but may not be null. The KDF parameters can be nested as
    // an object or as a list, whichever form the container itself uses. Six elements stop before
    // ciphertext at index 6, so that is the length reported.
    static const ReadCase container_cases[] = {
        {"no revision",
         R"({"account_id":"a","muk_salt":"s","wrapped_account_key":"w","wrap_nonce":"n","nonce":"v",)"
         R"("kdf_params":{"m_cost":1,"t_cost":2,"p_cost":3},"ciphertext":"c"})",
         "", nullptr},
        {"revision null",
         R"({"account_id":"a","muk_salt":"s","wrapped_account_key":"w","wrap_nonce":"n","nonce":"v",)"
         R"("kdf_params":[1,2,3],"ciphertext":"c","server_revision":null})",
         "invalid type: null, expected u64", nullptr},
        {"missing salt and ciphertext",
         R"({"account_id":"a","wrapped_account_key":"w","wrap_nonce":"n","nonce":"v",)"
         R"("kdf_params":[1,2,3]})",
         "missing field `muk_salt`", nullptr},
        {"nonce number",
         R"({"account_id":"a","muk_salt":"s","wrapped_account_key":"w","wrap_nonce":"n","nonce":1,)"
         R"("kdf_params":[1,2,3],"ciphertext":"c"})",
         "invalid type: integer `1`, expected a string", nullptr},
        {"seven elements", R"(["a","s","w","n","v",[1,2,3],"c"])", "", nullptr},
        {"six elements", R"(["a","s","w","n","v",[1,2,3]])",
         "invalid length 6, expected struct EncryptedVaultContainer with 8 elements", nullptr},
    };
    run_cases<EncryptedVaultContainer>(container_cases);
    // The parameters are unsigned 32-bit numbers: 4294967295 is the largest accepted, and one more
    // is refused rather than wrapped to 0. Such a number has the right type but is out of range,
    // so the message says "invalid value" and not "invalid type". Unknown keys are skipped here
    // too.
    static const ReadCase kdf_cases[] = {
        {"missing t and p", R"({"m_cost":1})", "missing field `t_cost`", nullptr},
        {"m_cost too large", R"({"m_cost":4294967296,"t_cost":1,"p_cost":1})",
         "invalid value: integer `4294967296`, expected u32", nullptr},
        {"m_cost negative", R"({"m_cost":-1,"t_cost":1,"p_cost":1})",
         "invalid value: integer `-1`, expected u32", nullptr},
        {"m_cost largest", R"({"m_cost":4294967295,"t_cost":1,"p_cost":1,"extra":[]})", "", nullptr},
        {"positional", "[65536,3,4]", "", nullptr},
        {"positional short", "[65536,3]", "invalid length 2, expected struct KdfParams with 3 elements",
         nullptr},
        {"string", R"("k")", "invalid type: string, expected struct KdfParams", nullptr},
    };
    run_cases<KdfParams>(kdf_cases);
    // The container is complete with its eight elements, so the second list counts as trailing
    // input even though it is valid JSON by itself.
    auto two = from_text<EncryptedVaultContainer>(R"(["a","s","w","n","v",[1,2,3],"c",0] [])");
    ASSERT_FALSE(two);
    EXPECT_EQ(strip_position(two.error()), "trailing characters");
}

TEST(VaultReader, ContainerValueTreesCompareByContent) {
    // The two texts differ in key order and in the form of the KDF parameters, but not in content.
    // Turning both into value trees removes those differences, so the trees must be equal.
    auto a = from_text<EncryptedVaultContainer>(
        R"({"account_id":"a","muk_salt":"s","wrapped_account_key":"w","wrap_nonce":"n","nonce":"v",)"
        R"("kdf_params":[1,2,3],"ciphertext":"c","server_revision":4})");
    auto b = from_text<EncryptedVaultContainer>(
        R"({"server_revision":4,"ciphertext":"c","kdf_params":{"p_cost":3,"t_cost":2,"m_cost":1},"nonce":"v",)"
        R"("wrap_nonce":"n","wrapped_account_key":"w","muk_salt":"s","account_id":"a"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json::to_value(*a), json::to_value(*b));
    auto c = *b;
    c.ciphertext = "d";
    EXPECT_NE(json::to_value(*a), json::to_value(c));
    // Starts again from the unchanged copy, so that the next inequality rests on the revision
    // alone and not on the ciphertext changed above.
    c = *b;
    c.server_revision = 5;
    EXPECT_NE(json::to_value(*a), json::to_value(c));
}

// ---- Constructors and normalization ---------------------------------------------------------------

TEST_F(FixedClock, Constructors) {
    // Two calls with the same arguments must differ in their ids. New entries are placed in the
    // built-in vault and dated by the clock, but they have no stamp yet: stamping is a separate
    // step over the whole document.
    auto e1 = VaultEntry::new_("", std::nullopt, "pw", std::nullopt, std::nullopt, "");
    auto e2 = VaultEntry::new_("", std::nullopt, "pw", std::nullopt, std::nullopt, "");
    EXPECT_NE(e1.id, e2.id);
    EXPECT_EQ(e1.vault_id, "personal");
    EXPECT_EQ(e1.updated_at, now_);
    EXPECT_EQ(e1.version, CausalStamp{});

    // Surrounding whitespace, including the newline, is trimmed from the address, but its letter
    // case is kept. The id is fixed instead of generated, so a kit made on another replica has the
    // same id and meets this one as the same record in a merge.
    auto kit = recovery_kit_entry("  Ana@Example.COM\n", "A3-XYZ", "https://cloud.example", std::nullopt);
    EXPECT_EQ(kit.id, "recovery-kit");
    EXPECT_EQ(kit.name, "Recovery Kit KelvoVault (Ana@Example.COM)");
    EXPECT_EQ(kit.username, "Ana@Example.COM");
    EXPECT_FALSE(kit.password);
    EXPECT_EQ(kit.secret_key, "A3-XYZ");
    EXPECT_EQ(kit.url, "https://cloud.example");
    EXPECT_EQ(kit.notes, std::string(kRecoveryKitNotes));
    EXPECT_EQ(kit.category, "Login");
    // A missing password is still written as a null key.
    EXPECT_NE(to_text(kit).find("\"password\":null"), std::string::npos);
    EXPECT_EQ(recovery_kit_entry("a@b", "k", "u", "pw").password, "pw");

    // A new account starts with the built-in vault already in place, unlike a default-constructed
    // document, which has none.
    Vault fresh = new_cloud_account_vault();
    ASSERT_EQ(fresh.vaults.size(), 1u);
    EXPECT_EQ(fresh.vaults[0].id, "personal");
    EXPECT_TRUE(fresh.entries.empty());
}

TEST_F(FixedClock, ActiveEntriesSkipOnlyTombstones) {
    Vault v;
    auto live = VaultEntry::new_("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Login");
    // No vault with this id exists in the document. The entry must still be listed, because
    // deleted_at alone decides whether an entry is active.
    live.vault_id = "missing-vault";
    auto gone = VaultEntry::new_("b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Login");
    gone.deleted_at = now_;
    v.entries = {live, gone};
    auto active = v.active_entries();
    ASSERT_EQ(active.size(), 1u);
    // The elements are reference wrappers, so the vault must outlive the list and its entries must
    // not be moved or removed while the list is in use.
    EXPECT_EQ(active[0].get().id, live.id);
}

// Builds a record dated 2023, well before now_, so it cannot be mistaken for one that
// normalization creates at the clock time. The name is copied from v.id because the parameter has
// already been moved from.
VaultInfo vault_info(std::string id, std::optional<UtcInstant> deleted = std::nullopt) {
    VaultInfo v;
    v.id = std::move(id);
    v.name = v.id;
    v.kind = PersonalEnvironmentKind::Work;
    v.updated_at = at("2023-01-01T00:00:00Z");
    v.deleted_at = deleted;
    return v;
}

TEST_F(FixedClock, NormalizationOfVaultList) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // A missing built-in vault is put at the front: {"work"} becomes {"personal", "work"}. One
    // that is present stays where it is in the list. The id is compared with case, so "Personal"
    // is an ordinary vault and the built-in one is still added.
    const Case cases[] = {
        {{}, {"personal"}},
        {{"work"}, {"personal", "work"}},
        {{"work", "personal"}, {"work", "personal"}},
        {{"Personal"}, {"personal", "Personal"}},
    };
    for (const auto& c : cases) {
        Vault v;
        for (const auto& id : c.in) v.vaults.push_back(vault_info(id));
        Vault n = std::move(v).normalized();
        std::vector<std::string> ids;
        for (const auto& info : n.vaults) ids.push_back(info.id);
        EXPECT_EQ(ids, c.out);
    }
    Vault v;
    // A deleted built-in vault counts as present. Normalization neither revives it nor adds a
    // second record with the same id.
    v.vaults.push_back(vault_info("personal", at("2024-01-01T00:00:00Z")));
    Vault n = v.normalized();
    ASSERT_EQ(n.vaults.size(), 1u);
    EXPECT_TRUE(n.vaults[0].deleted_at);
    Vault empty = Vault{}.normalized();
    EXPECT_EQ(empty.vaults[0].updated_at, now_);
    EXPECT_EQ(empty.vaults[0].name, "Personal vault");
}

TEST_F(FixedClock, NormalizationOfRecords) {
    Vault v;
    v.vaults.push_back(vault_info("personal"));
    // An absent and an empty vault id both become "personal". "other" is kept although the list
    // has no such vault: normalization fills gaps but does not check references.
    for (const auto& id : std::vector<std::optional<std::string>>{std::nullopt, "", "other"}) {
        VaultEntry e = VaultEntry::new_("n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "c");
        e.vault_id = id;
        v.entries.push_back(e);
    }
    // A live and a deleted passkey with the same key material: the live one must keep it and the
    // deleted one must lose it. Both also lack a usable vault id, in two different ways.
    StoredPasskey live_pk{.id = "p1", .private_key_material = "secret"};
    StoredPasskey dead_pk{.id = "p2",
                          .vault_id = "",
                          .private_key_material = "secret",
                          .deleted_at = at("2024-01-01T00:00:00Z")};
    // An unknown key kept in extra must survive even on a deleted record, where the key material
    // is cleared.
    dead_pk.extra["zeta"] = 1;
    v.stored_passkeys = {live_pk, dead_pk};
    // A deleted attachment loses its encryption key but keeps the storage key and the size, so the
    // stored blob can still be identified.
    AttachmentRef dead_att{.id = "a1",
                           .storage_key = "blob",
                           .encryption_nonce = "n",
                           .encryption_key_material = "k",
                           .deleted_at = at("2024-01-01T00:00:00Z")};
    dead_att.ciphertext_size_bytes = 99;
    v.attachment_refs = {dead_att};
    Environment env = Environment::new_("proj");
    env.variables.push_back({"A", EnvironmentValue::literal("x"), true});
    // Copied with its variable, so the empty list expected below must come from the deletion mark.
    // The name stays.
    Environment dead_env = env;
    dead_env.id = "dead";
    dead_env.deleted_at = at("2024-01-01T00:00:00Z");
    v.environments = {env, dead_env};
    // Called on an lvalue, so v remains usable; further up the same method is called on a moved
    // vault.
    Vault n = v.normalized();
    EXPECT_EQ(n.entries[0].vault_id, "personal");
    EXPECT_EQ(n.entries[1].vault_id, "personal");
    EXPECT_EQ(n.entries[2].vault_id, "other");
    EXPECT_EQ(n.stored_passkeys[0].private_key_material, "secret");
    EXPECT_EQ(n.stored_passkeys[0].vault_id, "personal");
    EXPECT_FALSE(n.stored_passkeys[1].private_key_material);
    EXPECT_EQ(n.stored_passkeys[1].extra.at("zeta"), 1);
    EXPECT_FALSE(n.attachment_refs[0].encryption_key_material);
    EXPECT_EQ(n.attachment_refs[0].storage_key, "blob");
    EXPECT_EQ(n.attachment_refs[0].ciphertext_size_bytes, 99u);
    EXPECT_EQ(n.environments[0].variables.size(), 1u);
    EXPECT_TRUE(n.environments[1].variables.empty());
    EXPECT_EQ(n.environments[1].name, "proj");
    EXPECT_EQ(n.normalized(), n);  // idempotent
    EXPECT_TRUE(n.is_normalized());

    // Each change undoes one part of the canonical shape; the check agrees with normalized().
    RecipientKeyPin pin{.user_id = 7, .email = "p@example.test", .public_key = "pk", .fingerprint = "fp"};
    const std::pair<const char*, std::function<void(Vault&)>> changes[] = {
        {"no built-in vault", [](Vault& x) { x.vaults.clear(); }},
        {"entry without vault", [](Vault& x) { x.entries[1].vault_id = ""; }},
        {"passkey without vault", [](Vault& x) { x.stored_passkeys[0].vault_id.reset(); }},
        {"key on a deleted passkey", [](Vault& x) { x.stored_passkeys[1].private_key_material = "k"; }},
        {"key on a deleted attachment", [](Vault& x) { x.attachment_refs[0].encryption_key_material = "k"; }},
        {"attachment without vault", [](Vault& x) { x.attachment_refs[0].vault_id = ""; }},
        {"variables on a deleted environment",
         [](Vault& x) {
             x.environments[1].variables.push_back({"B", EnvironmentValue::literal("y"), true});
         }},
        {"a pin in raw form", [&](Vault& x) { x.recipient_key_pins = {pin}; }},
    };
    for (const auto& [name, change] : changes) {
        // Begins each round with a fresh copy of the canonical document, so one deviation is
        // tested at a time. Both checks are needed: is_normalized must notice the deviation, and
        // normalized must really change the document. If they disagreed, a caller relying on the
        // check could skip needed work.
        Vault x = n;
        change(x);
        EXPECT_FALSE(x.is_normalized()) << name;
        EXPECT_NE(x.normalized(), x) << name;
    }
    Vault pinned = n;
    // Merging with an empty list puts the pin into the form that normalization produces. The same
    // pin assigned directly is the raw case in the table above.
    pinned.recipient_key_pins = merge_recipient_key_pins({pin}, {});
    EXPECT_TRUE(pinned.is_normalized());
    EXPECT_EQ(pinned.normalized(), pinned);
}

}  // namespace
}  // namespace kelvo_core::models
