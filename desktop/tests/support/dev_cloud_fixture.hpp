// A test suite against one development cloud service (in-memory, test hooks on), started once
// for the suite, with the hook calls the desktop tests use: clear and arm faults, count requests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_process.hpp"
#include "kelvo_core/account.hpp"
#include "kelvo_core/api.hpp"

namespace desktop_test {

class DevCloudTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        std::string error;
        auto proc = kelvo_cloud::testing::CloudProcess::start({"--db", ":memory:", "--test-hooks"}, &error);
        ASSERT_TRUE(proc.has_value()) << error;
        process_ = std::make_unique<kelvo_cloud::testing::CloudProcess>(std::move(*proc));
    }
    static void TearDownTestSuite() {
        // A clean exit also means no leak or sanitizer report in the service.
        if (process_) {
            EXPECT_EQ(process_->stop(), std::optional<int>(0));
        }
        process_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(process_ && process_->alive());
        ASSERT_EQ(hook(kelvo_core::api::HttpMethod::Delete, "/api/test/faults").status, 200);
        kelvo_core::account::set_kdf_params_for_testing(kelvo_core::models::KdfParams{256, 1, 1});
    }
    void TearDown() override { kelvo_core::account::set_kdf_params_for_testing(std::nullopt); }

    static std::string url() { return process_->base_url(); }

    static kelvo_core::api::HttpReply hook(kelvo_core::api::HttpMethod method, const std::string& path,
                                           std::optional<std::string> body = std::nullopt) {
        kelvo_core::api::HttpClient http(std::chrono::seconds(5));
        auto reply = http.send(method, url() + path, nullptr, body);
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? std::move(*reply) : kelvo_core::api::HttpReply{};
    }
    static void arm(const nlohmann::json& fault) {
        auto reply = hook(kelvo_core::api::HttpMethod::Post, "/api/test/faults", fault.dump());
        ASSERT_EQ(reply.status, 200) << reply.body.view();
    }
    static std::uint64_t requests(std::string_view method, std::string_view path) {
        auto reply = hook(kelvo_core::api::HttpMethod::Get,
                          "/api/test/requests?method=" + std::string(method) + "&path=" + std::string(path));
        auto body = nlohmann::json::parse(reply.body.view(), nullptr, false);
        return body.is_object() ? body.value("count", std::uint64_t{0}) : 0;
    }

    inline static std::unique_ptr<kelvo_cloud::testing::CloudProcess> process_;
};

}  // namespace desktop_test
