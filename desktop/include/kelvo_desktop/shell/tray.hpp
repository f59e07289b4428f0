#pragma once
// The tray icon (an AppIndicator over the StatusNotifier protocol) with its menu.
//
// The menu: "Abrir KelvoVault", "Bloquear cofre", separator, the check item "Iniciar com o
// sistema", separator, "Sair". The check item always shows what the start-at-login facility
// answers after a switch, so a switch that failed never shows as done.
//
// The handlers are plain member functions: tests call them directly, since a test display has
// no tray host. Everything here that touches the toolkit runs on the UI thread; a switch made by
// the settings commands (on the command thread) only posts the menu refresh to it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/shell/autostart.hpp"
#include "kelvo_desktop/shell/windows.hpp"

typedef struct _GtkWidget GtkWidget;

namespace kelvo_desktop::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTooltip = "KelvoVault";

inline constexpr std::string_view kOpenId = "tray-open";
inline constexpr std::string_view kLockId = "tray-lock";
inline constexpr std::string_view kAutostartId = "tray-autostart";
inline constexpr std::string_view kQuitId = "tray-quit";

inline constexpr std::string_view kEmbeddedIconError = "failed to load embedded tray icon: ";

enum class ItemKind { item, check, separator };

struct MenuItemSpec {
    ItemKind kind;
    std::string_view id;  // empty for separators
    std::string_view label;
};

// The menu, top to bottom.
std::span<const MenuItemSpec> menu_spec() noexcept;

// The start-at-login facility whose state the check item shows.
using StartAtLogin = autostart::StartAtLogin;

// A pointer event on the icon, as a tray host that reports them describes it.
struct IconEvent {
    enum class Kind { press, release, double_click, enter, move, leave } kind;
    int button = 1;  // 1 left, 2 middle, 3 right
};

struct TrayContext {
    vault_session::state::SharedSession session;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<windows::WindowControl> windows;
    StartAtLogin autostart;
    // Ends the event loop; the process then exits with the code.
    std::function<void(int exit_code)> quit;
    // Where "icons/32x32.png" is looked for when the program has no default window icon.
    std::optional<std::filesystem::path> resource_dir;
    // Where the chosen image is written for the tray host to read (a private directory).
    std::filesystem::path icon_dir;
};

// The image the icon shows, as PNG bytes: the default window icon, else the resource
// directory's "icons/32x32.png" when it decodes, else the built-in image.
std::expected<std::string, std::string> choose_icon_png(
    const std::optional<std::filesystem::path>& resource_dir);
// The built-in 32 x 32 RGBA PNG.
std::span<const unsigned char> embedded_icon_png() noexcept;

class Tray {
   public:
    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The menu handler: the chosen item's id, compared whole and exactly; others do nothing.
    void on_menu_item(std::string_view id);
    // The icon handler: a left click (at its release) or a left double click presents the main
    // window; every other event does nothing.
    void on_icon_event(IconEvent event);

    // "tray-lock": locks the vault (a poisoned session is wiped all the same), tells the
    // windows "vault-locked" and presents the main window.
    void lock_app();
    // "tray-autostart": switches start at login, then rebuilds the menu with the state the
    // facility now reports.
    void toggle_autostart_and_rebuild_menu();
    // Rebuilds the menu with the facility's current state.
    void refresh_autostart_item();

    // The state the check item shows, and the installed menu (for tests).
    bool autostart_checked() const;
    GtkWidget* menu() const;
    const std::filesystem::path& icon_path() const;

   private:
    std::unique_ptr<Impl> impl_;
};

// Installs the icon "main" with its menu and handlers; UI thread. The installed tray is also
// the one `refresh_installed_tray` reaches, which start at login calls after every switch a
// command makes. Errors: the embedded image or the menu could not be made, or the image could
// not be written for the tray host.
std::expected<std::shared_ptr<Tray>, std::string> install(TrayContext context);

// Any thread: posts a task that rebuilds the installed tray's menu from the facility's current
// state. Nothing when no tray is installed.
void refresh_installed_tray();

}  // namespace kelvo_desktop::tray
