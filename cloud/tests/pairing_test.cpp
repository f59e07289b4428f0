// Devices and pairing against the real `kelvo-cloud` executable on loopback:
// the device list and revocation, a pairing from offer to the new device's
// tokens, and the client's reading of the replies.

#include <gtest/gtest.h>

#include "exchange_support.hpp"
#include "kelvo_core/time.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
namespace json = kelvo_core::json;

namespace {

class Devices : public ServiceSuite {};

const api::DeviceInfo* find_device(const std::vector<api::DeviceInfo>& devices, std::string_view id) {
    for (const auto& d : devices) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

}  // namespace

TEST_F(Devices, PairingHandsTheNewDeviceItsTokensOnceApproved) {
    auto a = new_signed_in(url(), "pair", "device-a", "Laptop");
    ASSERT_TRUE(a.has_value()) << a.error();

    auto offer = a->client.create_pairing("Phone");
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_FALSE(offer->pairing_id.empty());
    EXPECT_GE(offer->pairing_secret.size(), 32u);
    EXPECT_GT(offer->expires_at, 0);
    // The scanned payload carries what the new device polls with.
    auto qr = json::parse(offer->qr_payload);
    ASSERT_TRUE(qr.has_value()) << qr.error();
    EXPECT_EQ((*qr)["pairing_id"], offer->pairing_id);
    EXPECT_EQ((*qr)["pairing_secret"], std::string(offer->pairing_secret.view()));

    // The new device holds no token at all.
    auto b = ApiClient::new_(url());
    const std::string secret(offer->pairing_secret.view());
    auto pending = b.pairing_status_with_secret(offer->pairing_id, secret);
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(pending->status, "pending");
    EXPECT_FALSE(pending->token || pending->refresh_token || pending->device_id);

    ASSERT_TRUE(a->client.approve_pairing(offer->pairing_id).has_value());

    // A wrong (or empty) secret gets nothing, not even the pairing's state.
    for (const std::string& wrong : {secret.substr(1) + "A", std::string()}) {
        auto refused = b.pairing_status_with_secret(offer->pairing_id, wrong);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Pairing status failed (404 Not Found)");
    }

    auto approved = b.pairing_status_with_secret(offer->pairing_id, secret);
    ASSERT_TRUE(approved.has_value()) << approved.error();
    EXPECT_EQ(approved->status, "approved");
    ASSERT_TRUE(approved->token && approved->refresh_token && approved->device_id);
    // The tokens are the caller's to keep; the polling client is unchanged.
    EXPECT_FALSE(b.token().has_value());
    EXPECT_FALSE(b.refresh_token().has_value());

    // They are for the same account, as the new device.
    auto paired = ApiClient::new_(url());
    paired.set_token(approved->token->view());
    paired.set_refresh_token(approved->refresh_token->view());
    auto who = whoami(paired);
    ASSERT_TRUE(who.has_value()) << who.error();
    EXPECT_EQ(*who, a->account_id);
    auto payload = token_payload(approved->token->view());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["device_id"], *approved->device_id);
    ASSERT_TRUE(paired.refresh_access_token().has_value());

    // Handed over once: the next poll reports the pairing done, without tokens.
    auto again = b.pairing_status_with_secret(offer->pairing_id, secret);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->status, "completed");
    EXPECT_FALSE(again->token || again->refresh_token || again->device_id);
    auto late_approval = a->client.approve_pairing(offer->pairing_id);
    ASSERT_FALSE(late_approval.has_value());
    EXPECT_EQ(late_approval.error(), "Pairing approve failed (409 Conflict)");

    // The new device is one of the account's, under the offered name.
    auto devices = paired.list_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    const api::DeviceInfo* phone = find_device(*devices, *approved->device_id);
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->name, "Phone");
    EXPECT_FALSE(phone->revoked_at.has_value());
}

TEST_F(Devices, OnlyTheOfferingAccountApproves) {
    auto a = new_signed_in(url(), "offer");
    auto other = new_signed_in(url(), "stranger");
    ASSERT_TRUE(a.has_value() && other.has_value());
    auto offer = a->client.create_pairing("Tablet");
    ASSERT_TRUE(offer.has_value()) << offer.error();

    auto refused = other->client.approve_pairing(offer->pairing_id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Pairing approve failed (404 Not Found)");
    auto unknown = a->client.approve_pairing("no-such-pairing");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Pairing approve failed (404 Not Found)");

    // Still pending: the stranger's attempt approved nothing.
    auto b = ApiClient::new_(url());
    auto status = b.pairing_status_with_secret(offer->pairing_id, offer->pairing_secret.view());
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->status, "pending");
}

TEST_F(Devices, ListedDevicesCanBeRevokedAndTheirTokensEnd) {
    auto a = new_signed_in(url(), "devices", "device-a", "Laptop");
    ASSERT_TRUE(a.has_value()) << a.error();
    auto b = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_as(b, a->account, "device-b", "Desktop").has_value());

    auto devices = a->client.list_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].id, "device-a");
    EXPECT_EQ((*devices)[0].name, "Laptop");
    EXPECT_EQ((*devices)[1].id, "device-b");
    EXPECT_EQ((*devices)[1].name, "Desktop");
    for (const auto& d : *devices) {
        EXPECT_TRUE(kelvo_core::time::parse_rfc3339(d.trusted_at).has_value()) << d.trusted_at;
        EXPECT_FALSE(d.revoked_at.has_value());
    }
    // The front end receives the list with "revoked_at" as null.
    EXPECT_EQ(json::to_text(std::vector<api::DeviceInfo>{(*devices)[0]}),
              "[{\"id\":\"device-a\",\"name\":\"Laptop\",\"trusted_at\":\"" + (*devices)[0].trusted_at +
                  "\",\"revoked_at\":null}]");

    ASSERT_TRUE(a->client.revoke_device("device-b").has_value());
    devices = a->client.list_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    const api::DeviceInfo* revoked = find_device(*devices, "device-b");
    ASSERT_NE(revoked, nullptr);
    ASSERT_TRUE(revoked->revoked_at.has_value());
    EXPECT_TRUE(kelvo_core::time::parse_rfc3339(*revoked->revoked_at).has_value());
    EXPECT_FALSE(find_device(*devices, "device-a")->revoked_at.has_value());

    // The revoked device's access and refresh tokens no longer work.
    auto cut_off = b.list_devices();
    ASSERT_FALSE(cut_off.has_value());
    EXPECT_EQ(cut_off.error(), "List devices failed (401 Unauthorized)");
    EXPECT_TRUE(api::is_auth_error(cut_off));
    EXPECT_FALSE(b.refresh_access_token().has_value());

    auto unknown = a->client.revoke_device("device-z");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Revoke device failed (404 Not Found)");

    // Signing in with the password again trusts the device again.
    auto b2 = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_as(b2, a->account, "device-b", "Desktop").has_value());
    devices = a->client.list_devices();
    ASSERT_TRUE(devices.has_value());
    EXPECT_FALSE(find_device(*devices, "device-b")->revoked_at.has_value());

    // Another account neither sees nor revokes these devices.
    auto other = new_signed_in(url(), "other-devices");
    ASSERT_TRUE(other.has_value());
    auto others = other->client.list_devices();
    ASSERT_TRUE(others.has_value());
    EXPECT_EQ(find_device(*others, "device-a"), nullptr);
    EXPECT_FALSE(other->client.revoke_device("device-a").has_value());
}

TEST_F(Devices, AnOfferWithoutASecretIsRefused) {
    auto a = new_signed_in(url(), "nosecret");
    ASSERT_TRUE(a.has_value()) << a.error();
    const std::string path = "/api/devices/pair/create";

    ASSERT_TRUE(arm_fault(port(), {{"path", path}, {"remove_keys", {"pairing_secret"}}}).has_value());
    auto absent = a->client.create_pairing("Phone");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), api::kPairingSecretMissing);

    ASSERT_TRUE(arm_fault(port(), {{"path", path}, {"set_keys", {{"pairing_secret", ""}}}}).has_value());
    auto empty = a->client.create_pairing("Phone");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), api::kPairingSecretMissing);

    // Null is not "absent": the reader refuses it.
    ASSERT_TRUE(arm_fault(port(), {{"path", path}, {"set_keys", {{"pairing_secret", nullptr}}}}).has_value());
    auto null_secret = a->client.create_pairing("Phone");
    ASSERT_FALSE(null_secret.has_value());
    EXPECT_TRUE(contains(null_secret.error(), "invalid type: null")) << null_secret.error();

    // A status reply with only "status" reads with the rest none, and reaches
    // the front end with nulls.
    auto offer = a->client.create_pairing("Phone");
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/devices/pair/status"},
                                   {"remove_keys", {"token", "refresh_token", "device_id"}}})
                    .has_value());
    auto b = ApiClient::new_(url());
    auto status = b.pairing_status_with_secret(offer->pairing_id, offer->pairing_secret.view());
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(json::to_text(*status),
              R"({"status":"pending","token":null,"refresh_token":null,"device_id":null})");
}

TEST_F(Devices, RequestsAreSentAsSpecified) {
    CaptureServer capture;
    auto client = ApiClient::new_(capture.base_url());
    client.set_token("tok");

    capture.answer(200, "{}");
    ASSERT_TRUE(client.revoke_device("d\"1").has_value());
    ASSERT_TRUE(client.approve_pairing("p-1").has_value());
    capture.answer(200, R"({"pairing_id":"p","qr_payload":"q","expires_at":5,"pairing_secret":"s"})");
    auto offer = client.create_pairing("My phone");
    ASSERT_TRUE(offer.has_value()) << offer.error();
    // The status request goes without the bearer token, even when one is held.
    capture.answer(200, R"({"status":"approved","token":"t","refresh_token":null})");
    auto status = client.pairing_status_with_secret("p", "s3cr\\et");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_FALSE(status->refresh_token.has_value());
    EXPECT_FALSE(status->device_id.has_value());
    capture.answer(200, "[]");
    auto none = client.list_devices();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    const auto seen = capture.seen();
    ASSERT_EQ(seen.size(), 5u);
    struct Expected {
        std::string method, target, body;
        bool bearer;
    };
    const std::vector<Expected> expected = {
        {"POST", "/api/devices/revoke", R"({"device_id":"d\"1"})", true},
        {"POST", "/api/devices/pair/approve", R"({"pairing_id":"p-1"})", true},
        {"POST", "/api/devices/pair/create", R"({"device_name":"My phone"})", true},
        {"POST", "/api/devices/pair/status", R"({"pairing_id":"p","pairing_secret":"s3cr\\et"})", false},
        {"GET", "/api/devices", "", true},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(seen[i].body, expected[i].body);
        EXPECT_EQ(seen[i].authorization, expected[i].bearer ? "Bearer tok" : "");
        if (!expected[i].body.empty()) {
            EXPECT_EQ(seen[i].content_type, "application/json");
        }
    }
    EXPECT_EQ(client.token()->view(), "tok");

    // Failures take the short shape: status only, never the reply body.
    capture.answer(500, R"({"error":"secret detail"})");
    const std::vector<std::pair<std::string, std::string>> failures = {
        {error_text(client.list_devices()), "List devices failed (500 Internal Server Error)"},
        {error_text(client.revoke_device("d")), "Revoke device failed (500 Internal Server Error)"},
        {error_text(client.create_pairing("n")), "Pairing create failed (500 Internal Server Error)"},
        {error_text(client.approve_pairing("p")), "Pairing approve failed (500 Internal Server Error)"},
        {error_text(client.pairing_status_with_secret("p", "s")),
         "Pairing status failed (500 Internal Server Error)"},
    };
    for (const auto& [got, want] : failures) EXPECT_EQ(got, want);

    // An object where the list belongs fails with the reader's description.
    capture.answer(200, "{}");
    auto not_a_list = client.list_devices();
    ASSERT_FALSE(not_a_list.has_value());
    EXPECT_TRUE(contains(not_a_list.error(), "invalid type: map, expected a sequence")) << not_a_list.error();
}
