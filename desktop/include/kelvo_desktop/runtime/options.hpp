#pragma once
// What the runtime is made of and shares among its parts (windows, scheme server, command
// channel, dialogs, navigation policy): the app's origin, the handlers the program plugs in,
// the options the runtime is created with, and posting work to the UI thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/secret.hpp"

namespace kelvo_desktop::runtime {

// The app's own scheme and origin: the only pages that may reach the command channel.
inline constexpr std::string_view kScheme = "kelvovault";
inline constexpr std::string_view kOrigin = "kelvovault://localhost";
// The IPC scheme: where the pages post their calls, as requests of another origin that only the
// app's own pages may read the answers of.
inline constexpr std::string_view kIpcSchemeName = "kelvo-ipc";
inline constexpr std::string_view kCallUrl = "kelvo-ipc://localhost/call";

// Whether an address is a page of the app's own origin (null is not).
bool is_own_page(const char* uri);

// Where a server address comes from when none is built in (the run script sets it).
inline constexpr std::string_view kServerUrlEnv = "KELVOVAULT_SERVER_URL";
// Launch argument that lets the web view's WebDriver drive the program (test builds only).
inline constexpr std::string_view kAutomationArg = "--automation";

// Commands that could not run because the program is ending.
inline constexpr std::string_view kShuttingDown = "The program is shutting down";
// Events sent after the windows are gone.
inline constexpr std::string_view kWindowsGone = "The program's windows are gone";

// A served file: what the scheme handler answers for one request path.
struct ServedAsset {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. the content security policy
};

// A command's compact JSON answer in a buffer that is wiped when the last holder releases it
// (answers may be secrets; the vault view's text is shared with the session's cache).
using AnswerText = kelvo_core::secret::SharedSecretString;
// Runs on the worker thread: (window label, command name, the argument's JSON text as the page
// sent it, already checked to be well-formed) -> the answer (never null), or the error text the
// page's promise is rejected with.
// A command's answer as the handler gives it: the text, and optionally the same answer written
// as its changes to the call's own argument, which the page rebuilds from what it sent.
struct CommandReply {
    CommandReply(AnswerText answer) : text(std::move(answer)) {}  // NOLINT(google-explicit-constructor)
    CommandReply(AnswerText answer, AnswerText answer_changes)
        : text(std::move(answer)), changes(std::move(answer_changes)) {}
    AnswerText text;
    AnswerText changes;
};
using CommandHandler = std::function<std::expected<CommandReply, std::string>(
    std::string_view window, std::string_view name, std::string_view args_json)>;
// The same for the services served outside the runtime, with the argument as JSON text.
using ServiceHandler = std::function<std::expected<std::string, std::string>(
    std::string_view window, std::string_view name, std::string_view args_json)>;
// Runs on the UI thread: may the page of `window` call the built-in operation `key`
// ("plugin:service|op"; for the opener, with the URL it would open)? Refused: the text the
// page's call fails with.
using AccessCheck = std::function<std::expected<void, std::string>(
    std::string_view window, std::string_view key, std::optional<std::string_view> url)>;
// Resolves a request path ("/index.html") of the app's scheme. Any thread.
using AssetResolver = std::function<ServedAsset(std::string_view path)>;
// A page asked for a new window (a link with a target, window.open). Answers whether the
// URL was handed to the opener; refused URLs never load in the program's windows.
using NewWindowHandler = std::function<bool(std::string_view url)>;
// The opener: shows a URL that the access table allowed in the user's browser, or says why not.
// UI thread; returns once a handler has started.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;
// Built-in operations ("plugin:service|op") served outside the runtime, such as the updater
// and the process restart. Each call that `serves` claims and the access table allows runs
// `run` on a thread of its own (an update download may take minutes), answering like a command.
struct BackgroundServices {
    std::function<bool(std::string_view key)> serves;
    ServiceHandler run;
};

struct Options {
    // The launch arguments, the program path first.
    std::vector<std::string> args;
    // Web storage and caches of the pages (created 0700).
    std::filesystem::path web_data_dir;
    CommandHandler commands;
    AccessCheck access;
    AssetResolver assets;
    NewWindowHandler new_window;
    // "plugin:opener|open_url", after the access table allowed the page and the URL.
    UrlOpener open_url;
    BackgroundServices services;
    // A window of this label gained the focus (UI thread; must not wait for locks).
    std::function<void(std::string_view label)> on_window_focus;
    // A page's command is queued behind those still running (UI thread; must not wait for locks):
    // lets a command that must act at once interrupt the work ahead of it.
    std::function<void(std::string_view label, std::string_view command)> on_command_queued;
    // Let WebKitWebDriver drive the program. Honoured only in test builds.
    bool automation = false;
    // The cloud service's base URL the pages use (see resolve_server_url).
    std::string server_url;
    // The product's public releases page, where the MCP server program is downloaded.
    std::string releases_url;
};

// The cloud service's base URL: the environment's value when set and not empty, else the one
// built in; trailing "/" removed.
std::string resolve_server_url(const char* env_value, std::string_view built_in);

// Queues the task for the UI thread's event loop, from any thread; it never runs inline.
void post_to_ui(std::function<void()> task);

}  // namespace kelvo_desktop::runtime
