// The device and pairing methods of the cloud client where no service is
// needed: the records' reading and writing rules and the bearer guard.
// (Against the development service: cloud/tests/pairing_test.)

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "kelvo_core/api.hpp"

using namespace kelvo_core::api;
namespace json = kelvo_core::json;
namespace models = kelvo_core::models;

using namespace api_test;

TEST(ReplyRecords, PairingAndDevices) {
    // The expiry is a signed whole number, so -1 is read while 1.5 below is refused. A missing
    // secret reads as empty, but an explicit null is an error.
    auto offer =
        json::from_text<PairingCreateResponse>(R"({"pairing_id":"p","qr_payload":"q","expires_at":-1})");
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_TRUE(offer->pairing_secret.empty());
    EXPECT_FALSE(json::from_text<PairingCreateResponse>(
                     R"({"pairing_id":"p","qr_payload":"q","expires_at":1,"pairing_secret":null})")
                     .has_value());
    EXPECT_FALSE(
        json::from_text<PairingCreateResponse>(R"({"pairing_id":"p","qr_payload":"q","expires_at":1.5})")
            .has_value());

    auto status = json::from_text<PairingStatusResponse>(R"({"status":"approved","token":null})");
    ASSERT_TRUE(status.has_value()) << status.error();
    // One of the three was null and two were missing, and both ways read as no value. Only
    // "status" is required here, as the next check shows.
    EXPECT_FALSE(status->token || status->refresh_token || status->device_id);
    EXPECT_FALSE(json::from_text<PairingStatusResponse>(R"({"token":"t"})").has_value());

    // "revoked_at" absent and null read alike.
    auto absent = json::from_text<DeviceInfo>(R"({"id":"d","name":"n","trusted_at":"t"})");
    auto null = json::from_text<DeviceInfo>(R"({"id":"d","name":"n","trusted_at":"t","revoked_at":null})");
    ASSERT_TRUE(absent.has_value() && null.has_value());
    EXPECT_EQ(*absent, *null);
    // Reading accepts the key's absence, but writing spells it out as null, so a record read
    // without the key gains it when written back.
    EXPECT_EQ(json::to_text(*null), R"({"id":"d","name":"n","trusted_at":"t","revoked_at":null})");
    // A list must be a JSON array; an empty object is not taken for an empty list.
    EXPECT_FALSE(json::from_text<std::vector<DeviceInfo>>("{}").has_value());
    EXPECT_EQ(json::to_text(std::vector<DeviceInfo>{}), "[]");
    EXPECT_EQ(json::to_text(PairingApproveRequest{"p"}), R"({"pairing_id":"p"})");
}

// The unguarded status call is checked first, on the same client without a token. Its network
// error proves that the address really fails, which gives meaning to the guard errors of the other
// methods.
TEST(Guards, DeviceMethodsFailBeforeAnyRequestWithoutAToken) {
    auto client = ApiClient::new_(kDeadUrl);
    // The pairing status has no guard: it is sent (and here finds no service).
    const std::string status = error_of(client.pairing_status_with_secret("p", "s"));
    // Only the prefix is compared, because the rest describes the connection failure and can
    // differ between systems.
    EXPECT_TRUE(starts_with(status, kNetworkErrorPrefix)) << status;
    // Each entry pairs a method's name with a call to be run by the helper. The arguments are
    // placeholders, since the guard must answer before they matter.
    expect_guarded(client, {
                               {"list_devices", [&] { return error_of(client.list_devices()); }},
                               {"revoke_device", [&] { return error_of(client.revoke_device("d")); }},
                               {"create_pairing", [&] { return error_of(client.create_pairing("n")); }},
                               {"approve_pairing", [&] { return error_of(client.approve_pairing("p")); }},
                           });
}
