// The attachment methods of the cloud client where no service is needed: the
// reply records' object and positional forms and the bearer guard. (Against
// the development service: cloud/tests/attachments_test.)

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

// Each table pairs a JSON text with whether it must be readable, and only success or failure is
// compared. The text is printed on a mismatch to identify the case.
TEST(ReplyRecords, Attachments) {
    // Object and positional forms; a key with a value for absence may be left
    // out of the object, never set to null, and a positional array holds all.
    struct Case {
        std::string text;
        bool ok;
    };
    // The token is the optional key: leaving it out is fine, null is not, and the expiry time is
    // required. The positional form needs exactly five elements, so four and six both fail.
    const Case uploads[] = {
        {R"({"attachment_id":"a","storage_key":"k","upload_url":"u","upload_expires_at":1})", true},
        {R"({"attachment_id":"a","storage_key":"k","upload_url":"u","upload_token":null,"upload_expires_at":1})",
         false},
        {R"({"attachment_id":"a","storage_key":"k","upload_url":"u","upload_token":"t"})", false},
        {R"(["a","k","u","t",1])", true},
        {R"(["a","k","u","t"])", false},
        {R"(["a","k","u","t",1,2])", false},
    };
    for (const Case& c : uploads) {
        EXPECT_EQ(json::from_text<InitAttachmentUploadResponse>(c.text).has_value(), c.ok) << c.text;
    }
    // The size is required and cannot be negative: the object with -2 is refused although its
    // other values are fine.
    const Case downloads[] = {
        {R"({"download_url":"u","download_expires_at":1,"ciphertext_size_bytes":2})", true},
        {R"({"download_url":"u","download_expires_at":1})", false},
        {R"({"download_url":"u","download_token":"t","download_expires_at":1,"ciphertext_size_bytes":-2})",
         false},
        {R"(["u","t",1,2])", true},
    };
    for (const Case& c : downloads) {
        EXPECT_EQ(json::from_text<InitAttachmentDownloadResponse>(c.text).has_value(), c.ok) << c.text;
    }
    // All three keys are required, counts below zero are refused, and null does not stand for
    // false.
    const Case quotas[] = {
        {R"({"used_bytes":1,"limit_bytes":2,"can_upload":true})", true},
        {R"([1,2,false])", true},
        {R"({"used_bytes":1,"limit_bytes":2})", false},
        {R"({"used_bytes":-1,"limit_bytes":2,"can_upload":true})", false},
        {R"({"used_bytes":1,"limit_bytes":2,"can_upload":null})", false},
    };
    for (const Case& c : quotas) {
        EXPECT_EQ(json::from_text<AttachmentQuotaResponse>(c.text).has_value(), c.ok) << c.text;
    }
    // 18446744073709551615 is the largest unsigned 64-bit value. It has to come out digit for
    // digit, which a detour through a double would not manage.
    EXPECT_EQ(json::to_text(AttachmentQuotaResponse{18446744073709551615ull, 2, false}),
              R"({"used_bytes":18446744073709551615,"limit_bytes":2,"can_upload":false})");
}

TEST(Guards, AttachmentMethodsFailBeforeAnyRequestWithoutAToken) {
    // No token is ever set on this client, so each method must stop at the guard. The dead address
    // makes a method that skipped the guard show up with a network error instead.
    auto client = ApiClient::new_(kDeadUrl);
    // The calls are wrapped in lambdas so that the helper decides when to run them, and error_of
    // reduces their different result types to one text type. They hold the client by reference, so
    // it must outlive the list.
    expect_guarded(
        client,
        {
            {"get_attachment_quota", [&] { return error_of(client.get_attachment_quota()); }},
            {"init_attachment_upload", [&] { return error_of(client.init_attachment_upload(1)); }},
            {"confirm_attachment_upload",
             [&] { return error_of(client.confirm_attachment_upload("a", "k", 1)); }},
            {"init_attachment_download", [&] { return error_of(client.init_attachment_download("a")); }},
            {"delete_attachment_object", [&] { return error_of(client.delete_attachment_object("a")); }},
        });
}
