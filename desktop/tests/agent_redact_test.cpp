// Redaction of agent command output: the exact secrets of a run, key/value pairs, bearer tokens,
// JWT- and Secret-Key-shaped tokens and PEM blocks, and the list of secrets a run collects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_desktop/agents/redact.hpp"

namespace {

using kelvo_core::secret::SecretString;
using kelvo_desktop::agent::AgentRequest;
using kelvo_desktop::agent::collect_redaction_secrets_from_snapshot;
using kelvo_desktop::agent::is_jwt_token;
using kelvo_desktop::agent::is_secret_key_token;
using kelvo_desktop::agent::redact_secrets;
using kelvo_desktop::agent::redact_token_patterns;
using kelvo_desktop::agent::SecretList;
using kelvo_desktop::agent::SessionExecutionSnapshot;

SecretList secrets(std::initializer_list<const char*> texts) {
    SecretList out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

std::vector<std::string> views(const SecretList& list) {
    std::vector<std::string> out;
    for (const SecretString& s : list) out.emplace_back(s.view());
    return out;
}

struct RedactCase {
    const char* name;
    std::string input;
    std::vector<const char*> secrets;
    std::string expected;
};

TEST(AgentRedact, EdgeCases) {
    const std::vector<RedactCase> cases = {
        {"empty text", "", {"abc"}, ""},
        {"plain text untouched", "build ok: 12 files", {}, "build ok: 12 files"},
        {"two-byte secret kept", "pin ab here", {"ab"}, "pin ab here"},
        {"three-byte secret replaced", "pin abc here abc", {"abc"}, "pin [REDACTED] here [REDACTED]"},
        {"longer secret first is replaced whole",
         "x hunter2pass y",
         {"hunter2pass", "hunter2"},
         "x [REDACTED] y"},
        {"shorter secret first leaves the rest",
         "x hunter2pass y",
         {"hunter2", "hunter2pass"},
         "x [REDACTED]pass y"},
        {"no overlapping matches", "aaaaa", {"aaa"}, "[REDACTED]aa"},
        {"single-quoted value after spaced equals",
         "PASSWORD = 'p4ss w0rd' done",
         {},
         "PASSWORD = '[REDACTED]' done"},
        {"double-quoted value without closing quote",
         "password: \"open ended value",
         {},
         "password: \"[REDACTED]"},
        {"either quote closes the value", "secret=\"abc'def\"", {}, "secret=\"[REDACTED]'def\""},
        {"unquoted value ends at a comma", "token=abc123,next=1", {}, "token=[REDACTED],next=1"},
        {"unquoted value ends at a brace or bracket",
         "{token=abc}[otp=12]",
         {},
         "{token=[REDACTED]}[otp=[REDACTED]]"},
        {"letter before the key", "xtoken=abc", {}, "xtoken=abc"},
        {"digit after the key", "token1=abc", {}, "token1=abc"},
        {"underscore before the key", "my_token=abc", {}, "my_token=abc"},
        {"punctuation around the key counts as alone", "-token=abc", {}, "-token=[REDACTED]"},
        {"equals then a space then the end", "password= ", {}, "password= "},
        {"colon at the end of the text", "password:", {}, "password:"},
        {"empty quoted value stays", "password=''", {}, "password=''"},
        {"key in JSON quotes is left to the other passes",
         "{\"password\": \"x1\"}",
         {},
         "{\"password\": \"x1\"}"},
        {"key without a separator", "password reset link sent", {}, "password reset link sent"},
        {"case of the key is ignored, of the text kept", "Api_Key:  Zz9", {}, "Api_Key:  [REDACTED]"},
        {"master_password wins by position", "master_password=abc", {}, "master_password=[REDACTED]"},
        {"master password with a space", "master password: abc", {}, "master password: [REDACTED]"},
        {"secret is taken before secret_key, which then does not stand alone",
         "secret_key=abc",
         {},
         "secret_key=abc"},
        {"secret key with a space: secret takes the value", "secret key=abc", {}, "secret key=abc"},
        {"several pairs in one line",
         "user=bob password=pw1 token=tk2",
         {},
         "user=bob password=[REDACTED] token=[REDACTED]"},
        {"authorization header with bearer and JWT",
         "Authorization: Bearer aaa.bbb.ccc",
         {},
         "Authorization: [REDACTED] [REDACTED]"},
        {"bearer token alone", "sent Bearer abc123xyz;", {}, "sent Bearer [REDACTED];"},
        {"bearer at the end of the text", "bearer ", {}, "bearer "},
        {"bearer inside a word still counts", "xbearer tok", {}, "xbearer [REDACTED]"},
        {"three dot-separated words",
         "version 1.2.3 on db.example.com",
         {},
         "version [REDACTED] on [REDACTED]"},
        {"two dot-separated words stay", "file notes.txt", {}, "file notes.txt"},
        {"four dot-separated words stay", "ip 10.0.0.1", {}, "ip 10.0.0.1"},
        {"empty part is no JWT", "a..b", {}, "a..b"},
        {"JWT inside parentheses", "(eyJh.eyJi.sig)", {}, "([REDACTED])"},
        {"JWT before a non-breaking space",
         "a.b.c\xC2\xA0"
         "done",
         {},
         "[REDACTED]\xC2\xA0"
         "done"},
        {"lower-case UUID stays",
         "id 123e4567-e89b-12d3-a456-426614174000",
         {},
         "id 123e4567-e89b-12d3-a456-426614174000"},
        {"upper-case UUID is replaced", "id 123E4567-E89B-12D3-A456-426614174000", {}, "id [REDACTED]"},
        {"Secret Key shape",
         "key A3-ABCDEF-GHIJKL ... A3ABCD-EFGHI-JKLMN-OPQRS-TUVWX-YZ234-56789-ABCDE",
         {},
         "key A3-ABCDEF-GHIJKL ... [REDACTED]"},
        {"three dash groups stay", "ABCD-EFGH-IJKL", {}, "ABCD-EFGH-IJKL"},
        {"short dash group stays", "ABCD-EFG-IJKL-MNOP", {}, "ABCD-EFG-IJKL-MNOP"},
        {"two PEM blocks keep the text between",
         "a -----BEGIN KEY-----\nAAA\n-----END KEY----- mid -----BEGIN CERT-----\nB\n-----END CERT----- z",
         {},
         "a [REDACTED] mid [REDACTED] z"},
        {"PEM without END swallows the rest",
         "before -----BEGIN PRIVATE KEY-----\nMIIE\nrest",
         {},
         "before [REDACTED]"},
        {"PEM END without closing dashes swallows the rest",
         "x -----BEGIN A-----\n-----END A",
         {},
         "x [REDACTED]"},
        {"non-ASCII text around a secret",
         "\xC3\xA9t\xC3\xA9 s3cr3t \xE2\x82\xAC",
         {"s3cr3t"},
         "\xC3\xA9t\xC3\xA9 [REDACTED] \xE2\x82\xAC"},
        {"invalid UTF-8 bytes are carried through", "\xFF\xFE x.y.z \xC3", {}, "\xFF\xFE [REDACTED] \xC3"},
    };
    for (const RedactCase& c : cases) {
        SecretList list;
        for (const char* s : c.secrets) list.emplace_back(s);
        EXPECT_EQ(redact_secrets(c.input, list), c.expected) << c.name;
    }
}

TEST(AgentRedact, ShapeTests) {
    struct Case {
        const char* token;
        bool jwt;
        bool secret_key;
    };
    const std::vector<Case> cases = {
        {"a.b.c", true, false},
        {"A-b_.x-y.Z_9", true, false},
        {"a.b", false, false},
        {"a.b.c.d", false, false},
        {".b.c", false, false},
        {"a.b.", false, false},
        {"a.b+c.d", false, false},
        {"ABCD-EFGH-IJKL-MNOP", false, true},
        {"abcd-efgh-ijkl-mnop", false, false},
        {"abcD-efgh-ijkl-mnop-qrst", false, true},
        {"ABCD-EFGH-IJKL-MNO", false, false},
        {"ABCD-EFGH-IJKL", false, false},
        {"ABCD-EFGH-IJKL-MN_P", false, false},
        {"ABCD--EFGH-IJKL-MNOP", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_jwt_token(c.token), c.jwt) << c.token;
        EXPECT_EQ(is_secret_key_token(c.token), c.secret_key) << c.token;
    }
}

TEST(AgentRedact, TokenPatternsKeepEverySeparator) {
    const std::string text =
        "\"a.b.c\"(x),y:z;w=[q]{r}\t'p'\n\xE2\x80\x83"
        "a.b.c";
    EXPECT_EQ(redact_token_patterns(text, &is_jwt_token),
              "\"[REDACTED]\"(x),y:z;w=[q]{r}\t'p'\n\xE2\x80\x83[REDACTED]");
    EXPECT_EQ(redact_token_patterns("no tokens here", &is_jwt_token), "no tokens here");
}

TEST(AgentRedact, CollectsSessionEnvironmentRequestAndEntrySecretsLongestFirst) {
    SessionExecutionSnapshot snapshot;
    snapshot.access_token = SecretString("access-token-value");
    snapshot.secret_key = SecretString("A3-SECRETKEY");
    AgentRequest request;
    request.extra_env = {{"API", "literal-extra"}, {"REF", "kelvo://personal/GitHub"}, {"SHORT", "ab"}};
    kelvo_core::models::VaultEntry entry;
    entry.username = "bob";
    entry.password = "hunter2pass";
    entry.url = "https://example.com";
    entry.totp_secret = "JBSWY3DPEHPK3PXP";
    const std::vector<std::string_view> environment = {
        "XAUTHORITY=/run/user/1000/xauth_abc",
        "HOME=/home/bob",
        "MY_api_key=env-key-1",
        "GITHUB_TOKEN=ab",
        "DB_PASSWORD=hunter2pass",
        "PLAIN",
        "OTP_SEED=\xFF\xFE\xFD",
    };

    const SecretList list = collect_redaction_secrets_from_snapshot(snapshot, request, &entry, environment);
    // Longest first; equal lengths keep their order; the duplicate password next to itself goes,
    // short texts and references never enter, invalid UTF-8 is skipped.
    EXPECT_EQ(views(list),
              (std::vector<std::string>{"/run/user/1000/xauth_abc", "https://example.com",
                                        "access-token-value", "JBSWY3DPEHPK3PXP", "literal-extra",
                                        "A3-SECRETKEY", "hunter2pass", "env-key-1", "bob"}));

    const SecretList without_entry = collect_redaction_secrets_from_snapshot({}, request, nullptr, {});
    EXPECT_EQ(views(without_entry), (std::vector<std::string>{"literal-extra"}));
}

TEST(AgentRedact, DesktopVariableNamedAuthIsHiddenWherePrinted) {
    AgentRequest request;
    const SecretList list = collect_redaction_secrets_from_snapshot(
        {}, request, nullptr, std::vector<std::string_view>{"SSH_AUTH_SOCK=/tmp/ssh-XYZ/agent.42"});
    EXPECT_EQ(redact_secrets("socket /tmp/ssh-XYZ/agent.42 in use", list), "socket [REDACTED] in use");
}

TEST(AgentRedact, ExactSecretsGoBeforeTheShapePasses) {
    // The secret contains a key/value pair of its own: replaced whole first, nothing of it stays.
    const SecretList list = secrets({"token=abc.def.ghi"});
    EXPECT_EQ(redact_secrets("x token=abc.def.ghi y", list), "x [REDACTED] y");
    // A secret split by the key/value pass would leave its tail behind; the exact pass prevents it.
    EXPECT_EQ(redact_secrets("password: correct horse", secrets({"correct horse"})), "password: [REDACTED]");
    EXPECT_EQ(redact_secrets("password: correct horse", {}), "password: [REDACTED] horse");
    // A value already replaced by the exact pass stays one marker, and what follows it in the same
    // value goes with it.
    EXPECT_EQ(redact_secrets("token=abc,x", secrets({"abc"})), "token=[REDACTED],x");
    EXPECT_EQ(redact_secrets("token=abcdef x", secrets({"abc"})), "token=[REDACTED] x");
}

}  // namespace
