// The tray icon and its menu on an AppIndicator.

#include "kelvo_desktop/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/shell/updater.hpp"

namespace kelvo_desktop::tray {

namespace {

// The order here is the order on screen. Separators have an empty id, which build_menu takes as
// the sign to connect no handler. A new id also needs its own branch in Tray::on_menu_item, or
// choosing the item does nothing.
constexpr std::array kMenu = std::to_array<MenuItemSpec>({
    {ItemKind::item, kOpenId, "Abrir KelvoVault"},
    {ItemKind::item, kLockId, "Bloquear cofre"},
    {ItemKind::separator, "", ""},
    {ItemKind::check, kAutostartId, "Iniciar com o sistema"},
    {ItemKind::separator, "", ""},
    {ItemKind::item, kQuitId, "Sair"},
});

// A small application icon: a disc with a keyhole, 32 x 32 RGBA.
constexpr unsigned char kEmbeddedIcon[] = {
#include "tray_icon.inc"
};

// The name the tray host knows the program by, and the file it reads the image from.
constexpr const char* kIndicatorId = "kelvovault";
constexpr const char* kIconName = "kelvovault-tray";

// On success the caller owns one reference to the pixbuf and must give it back with
// g_object_unref; on failure nothing is left to free.
std::expected<GdkPixbuf*, std::string> decode_image(const unsigned char* data, std::size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, data, size, &error) != FALSE;
    // A loader must be closed before its last reference goes, even after a failed write. The error
    // slot is passed only when the write succeeded, because GLib does not allow a second error to
    // be stored over the first.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf == nullptr) {
        std::string message = error != nullptr ? error->message : "not an image";
        if (error != nullptr) g_error_free(error);
        g_object_unref(loader);
        return std::unexpected(std::move(message));
    }
    // The loader owns the pixbuf it hands out, so a reference of our own has to be taken before
    // the loader is released.
    g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

// Leaves the caller's reference to the pixbuf alone. The encoded bytes are copied into the string,
// and the buffer GLib allocated is freed here.
std::expected<std::string, std::string> encode_png(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
        std::string message = error != nullptr ? error->message : "cannot encode the image";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(message));
    }
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

// Every failure gives nullopt without a reason, since choose_icon_png simply moves on to its next
// source. The limit is inclusive: 1048576 bytes are read, 1048577 are refused.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    struct stat st{};
    // Only a regular file of icon size; a FIFO or a huge file at the name is skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return data;
}

// Written through a temporary file and a rename, owner-only: the host reads a whole image.
std::expected<void, std::string> write_icon_file(const std::filesystem::path& dir, std::string_view png,
                                                 std::filesystem::path& out) {
    // A directory that already exists is not an error, and the error_code overload reports failure
    // without throwing.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("tray icon: " + dir.string() + ": " + ec.message());
    out = dir / (std::string(kIconName) + ".png");
    auto written = files::replace_file(out, png);
    if (written) return {};
    // Failures before the temporary file exists are reported against the directory, later ones
    // against the icon file itself.
    const files::ReplaceError& failure = written.error();
    if (failure.step == files::Step::directory || failure.step == files::Step::create)
        return std::unexpected("tray icon: " + dir.string() + ": " + failure.text());
    return std::unexpected("tray icon: cannot write " + out.string() + ": " + failure.text());
}

std::mutex g_installed_mutex;
// Guarded by g_installed_mutex. It is weak so that this global does not keep the tray alive after
// its owner lets go.
std::weak_ptr<Tray> g_installed;

}  // namespace

std::span<const MenuItemSpec> menu_spec() noexcept {
    return kMenu;
}

std::span<const unsigned char> embedded_icon_png() noexcept {
    return kEmbeddedIcon;
}

// Tries three sources in order: the first of GTK's default window icons, icons/32x32.png under the
// resource folder, then the embedded image. Trouble with the first two is passed over silently;
// only an embedded image that does not decode makes the call fail.
std::expected<std::string, std::string> choose_icon_png(
    const std::optional<std::filesystem::path>& resource_dir) {
    if (GList* icons = gtk_window_get_default_icon_list(); icons != nullptr) {
        auto png = encode_png(GDK_PIXBUF(icons->data));
        // GTK returns a copy of the list but no references to the pixbufs, so only the list cells
        // are freed.
        g_list_free(icons);
        if (png) return png;
    }
    if (resource_dir) {
        if (auto data = read_small_file(*resource_dir / "icons" / "32x32.png")) {
            // Decoding and encoding again means that whatever image format the file really holds,
            // the result is PNG.
            auto pixbuf = decode_image(reinterpret_cast<const unsigned char*>(data->data()), data->size());
            if (pixbuf) {
                auto png = encode_png(*pixbuf);
                g_object_unref(*pixbuf);
                if (png) return png;
            }
        }
    }
    // The decoded pixbuf is thrown away: this step only proves that the bytes are an image, and
    // the bytes themselves are returned unchanged.
    auto pixbuf = decode_image(kEmbeddedIcon, sizeof kEmbeddedIcon);
    if (!pixbuf) return std::unexpected(std::string(kEmbeddedIconError) + pixbuf.error());
    g_object_unref(*pixbuf);
    return std::string(reinterpret_cast<const char*>(kEmbeddedIcon), sizeof kEmbeddedIcon);
}

// ---- The tray -----------------------------------------------------------------------------------------

struct Tray::Impl {
    TrayContext context;
    // Our reference, null until install creates the indicator. The destructor and install_menu
    // both allow for null.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;  // our reference to the installed menu
    // The state last given to install_menu, which need not match the facility if that has changed
    // since.
    bool checked = false;
    std::filesystem::path icon_path;

    // Hides the icon before letting go of the indicator, then destroys the menu, whose items carry
    // a raw pointer to the Tray, and drops the reference taken in build_menu.
    ~Impl() {
        if (indicator != nullptr) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu != nullptr) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
    }

    // The signal passes only the item and the owner, so the menu id is read back from the data
    // that build_menu attached to the item.
    static void on_activate(GtkMenuItem* item, gpointer self_ptr) {
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelvo-id"));
        if (id != nullptr) static_cast<Tray*>(self_ptr)->on_menu_item(id);
    }

    // Returns a menu the caller owns. Its handlers keep owner as a raw pointer, so the menu must
    // not outlive that Tray in use.
    GtkWidget* build_menu(Tray* owner, bool check_state) {
        GtkWidget* built = gtk_menu_new();
        // A new widget's reference is floating; sinking it turns it into one that we hold and
        // later release ourselves.
        g_object_ref_sink(built);
        for (const MenuItemSpec& spec : kMenu) {
            GtkWidget* item = nullptr;
            const std::string label(spec.label);
            switch (spec.kind) {
                case ItemKind::separator:
                    item = gtk_separator_menu_item_new();
                    break;
                case ItemKind::check:
                    item = gtk_check_menu_item_new_with_label(label.c_str());
                    // The tick is set before the handler is connected below. Changing it emits
                    // "activate", so with the handler already in place, building a ticked menu
                    // would itself toggle autostart.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), check_state ? TRUE : FALSE);
                    break;
                case ItemKind::item:
                    item = gtk_menu_item_new_with_label(label.c_str());
                    break;
            }
            if (!spec.id.empty()) {
                // The id is copied because a string_view need not end in a null byte, and
                // on_activate reads it as a C string. g_free runs when the item drops its data.
                g_object_set_data_full(G_OBJECT(item), "kelvo-id", g_strndup(spec.id.data(), spec.id.size()),
                                       g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_activate), owner);
            }
            // Menu items start hidden in GTK 3 and would not appear without this.
            gtk_widget_show(item);
            gtk_menu_shell_append(GTK_MENU_SHELL(built), item);
        }
        return built;
    }

    // Replaces the whole menu instead of changing the tick in place. The indicator gets the new
    // menu before the old one is queued for destruction, so it is not left pointing at a destroyed
    // widget.
    void install_menu(Tray* owner, bool check_state) {
        GtkWidget* built = build_menu(owner, check_state);
        GtkWidget* old = std::exchange(menu, built);
        checked = check_state;
        if (indicator != nullptr) app_indicator_set_menu(indicator, GTK_MENU(built));
        if (old != nullptr) {
            // The old menu may be the one whose item is being activated right now: let go of it
            // once the current handler has returned.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    // Destroys the old menu with its items; the notify function g_object_unref
                    // then returns the reference from build_menu.
                    gtk_widget_destroy(GTK_WIDGET(data));
                    return G_SOURCE_REMOVE;
                },
                old, g_object_unref);
        }
    }

    // Without an is_enabled callback the answer is false, so the item shows no tick.
    bool facility_enabled() const {
        auto enabled = context.autostart.is_enabled ? context.autostart.is_enabled()
                                                    : std::expected<bool, std::string>(false);
        return enabled && *enabled;  // an error counts as not enabled
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Tray::~Tray() = default;

// An unknown id is ignored, as is an action whose window object or quit callback is not set.
void Tray::on_menu_item(std::string_view id) {
    if (id == kAutostartId) {
        toggle_autostart_and_rebuild_menu();
    } else if (id == kOpenId) {
        if (impl_->context.windows) impl_->context.windows->present_main_window();
    } else if (id == kLockId) {
        lock_app();
    } else if (id == kQuitId) {
        if (impl_->context.quit) impl_->context.quit(0);
    }
}

// Button 1 opens the window on release or double click; a press, or an event of another button,
// does nothing.
void Tray::on_icon_event(IconEvent event) {
    const bool left = event.button == 1;
    if (left && (event.kind == IconEvent::Kind::release || event.kind == IconEvent::Kind::double_click)) {
        if (impl_->context.windows) impl_->context.windows->present_main_window();
    }
}

void Tray::lock_app() {
    const TrayContext& ctx = impl_->context;
    if (ctx.session) {
        // Syncs still talking to the service stop rather than finish for nothing.
        vault_session::sync::cancel_network_work(ctx.session);
        // The guard lives only inside this block, so the session is unlocked again before the
        // window is presented below. The window comes up even when there is no session.
        auto locked = ctx.session->lock();
        if (locked) {
            vault_session::lock_and_emit(ctx.events.get(), **locked);
        } else {
            // A poisoned session is wiped all the same: its secrets must not outlive the lock.
            vault_session::state::SessionGuard guard = std::move(locked.error()).into_guard();
            vault_session::lock_and_emit(ctx.events.get(), *guard);
        }
    }
    if (ctx.windows) ctx.windows->present_main_window();
}

// Decides from the facility and not from the tick on screen. An error when asking counts as off,
// so the click then tries to enable.
void Tray::toggle_autostart_and_rebuild_menu() {
    const StartAtLogin& facility = impl_->context.autostart;
    const bool earlier = impl_->facility_enabled();
    // The outcome is not reported here: the menu below shows what the facility now says.
    if (earlier) {
        if (facility.disable) (void)facility.disable();
    } else {
        if (facility.enable) (void)facility.enable();
    }
    refresh_autostart_item();
}

void Tray::refresh_autostart_item() {
    impl_->install_menu(this, impl_->facility_enabled());
}

bool Tray::autostart_checked() const {
    return impl_->checked;
}

// Borrowed: the next refresh replaces this menu and destroys it soon after.
GtkWidget* Tray::menu() const {
    return impl_->menu;
}

const std::filesystem::path& Tray::icon_path() const {
    return impl_->icon_path;
}

// The icon file must exist before the indicator is created, because the indicator is given its
// path. An early return releases whatever was built so far.
std::expected<std::shared_ptr<Tray>, std::string> install(TrayContext context) {
    auto png = choose_icon_png(context.resource_dir);
    if (!png) return std::unexpected(png.error());
    auto impl = std::make_unique<Tray::Impl>();
    if (auto written = write_icon_file(context.icon_dir, *png, impl->icon_path); !written) {
        return std::unexpected(written.error());
    }
    // The context is moved only now because its resource and icon folders are read above.
    impl->context = std::move(context);
    // Still valid after the move below: ownership passes to the Tray, but the object stays where
    // it is.
    Tray::Impl* raw = impl.get();
    auto tray = std::make_shared<Tray>(std::move(impl));
    // The icon goes by its absolute file name: with an icon-theme folder instead, the indicator
    // library's fallback reads one entry past the end of the toolkit's theme search path.
    raw->indicator =
        app_indicator_new(kIndicatorId, raw->icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (raw->indicator == nullptr) return std::unexpected(std::string("the tray icon could not be created"));
    app_indicator_set_title(raw->indicator, std::string(kTooltip).c_str());
    app_indicator_set_status(raw->indicator, APP_INDICATOR_STATUS_ACTIVE);
    raw->install_menu(tray.get(), raw->facility_enabled());
    {
        // Published once the menu is in place. A later install takes over as the target of
        // refreshes.
        std::lock_guard lock(g_installed_mutex);
        g_installed = tray;
    }
    autostart::set_switch_listener(&refresh_installed_tray);
    return tray;
}

// Does no menu work in the caller: it queues the rebuild on the GTK main loop, where widgets have
// to be touched.
void refresh_installed_tray() {
    std::weak_ptr<Tray> weak;
    {
        std::lock_guard lock(g_installed_mutex);
        weak = g_installed;
    }
    if (weak.expired()) return;
    // The idle callback takes just one plain pointer, so the weak pointer goes on the heap and the
    // notify function deletes it after the run.
    auto* boxed = new std::weak_ptr<Tray>(std::move(weak));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // The tray may have been released between queueing and running; then lock() gives null
            // and nothing happens.
            if (auto tray = static_cast<std::weak_ptr<Tray>*>(data)->lock()) tray->refresh_autostart_item();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::weak_ptr<Tray>*>(data); });
}

}  // namespace kelvo_desktop::tray
