#pragma once
// A prompter on the private session bus that answers the keyring's questions (create a keyring,
// unlock it) the way a test tells it to: gcr's scripted system prompter, which speaks the same
// D-Bus protocol and secret exchange as the desktop's. The keyring daemon is pointed at it by its
// bus name (PrivateBus::configure_keyring). A question nobody scripted is refused and counted.

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "secrets_private_bus.hpp"

namespace kelvo_desktop::secrets::testing {

class TestPrompter {
   public:
    // Starts the prompter on the bus that DBUS_SESSION_BUS_ADDRESS names; its bus name, for the
    // keyring daemon. Once per process.
    static std::string start() {
        g_log_set_handler("Gcr", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                          &TestPrompter::on_log, nullptr);
        const gchar* name = gcr_mock_prompter_start();
        return name != nullptr ? std::string(name) : std::string();
    }

    // Ends the prompter's thread and connection, before the bus goes away.
    static void stop() { gcr_mock_prompter_stop(); }

    // The next question is answered with `password` (as the user typing it and pressing OK). A
    // question still closing takes a scripted answer meant for the next one, and a person cannot
    // answer before the last dialog is gone: the answer is scripted once the prompter is idle.
    static void accept_with(const char* password) {
        (void)wait_until_idle();
        gcr_mock_prompter_expect_password_ok(password, nullptr);
    }
    // Runs `step` with its question answered with `password`. When the keyring could not read that
    // answer (see PrivateBus::unreadable_answers) the step failed though the user answered; a person
    // would be asked again and answer again, and so does this, up to three times. A question the
    // keyring asked again after such a failure, and that was refused for want of an answer, is not
    // counted as unexpected.
    template <class Step>
    static auto answered(const PrivateBus& bus, const char* password, Step&& step) {
        for (int attempt = 1;; ++attempt) {
            const int unreadable = bus.unreadable_answers();
            const int refused = unexpected_.load();
            accept_with(password);
            auto result = step();
            if (result || attempt == 3 || bus.unreadable_answers() == unreadable) return result;
            (void)wait_until_idle();
            forgiven_ += unexpected_.load() - refused;
        }
    }

    // The next question is dismissed (as the user pressing Cancel).
    static void cancel_next() {
        (void)wait_until_idle();
        gcr_mock_prompter_expect_password_cancel();
    }
    // Waits until the last question is closed on the prompter's side (a dismissed one is still
    // being torn down for a moment after the keyring reported it); false after 10 seconds.
    static bool wait_until_idle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gcr_mock_prompter_is_prompting()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Whether scripted answers are still waiting for a question.
    static bool answers_left() { return gcr_mock_prompter_is_expecting(); }
    // Questions that came when no answer was scripted (each one was refused).
    static int unexpected_questions() { return unexpected_.load() - forgiven_.load(); }

   private:
    static void on_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        if (message != nullptr && std::strstr(message, "not expected") != nullptr) ++unexpected_;
    }

    static inline std::atomic<int> unexpected_{0};
    static inline std::atomic<int> forgiven_{0};
};

}  // namespace kelvo_desktop::secrets::testing
