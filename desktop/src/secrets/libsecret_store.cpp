// The Secret Service backend of `SecretStore`, on libsecret's synchronous calls.

#include <libsecret/secret.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kelvo_desktop/secrets/secrets.hpp"

namespace kelvo_desktop::secrets {

namespace {

constexpr const char* kServiceAttribute = "service";
constexpr const char* kEntryAttribute = "entry";

const SecretSchema* schema() {
    // SECRET_SCHEMA_NONE: lookups match our own "xdg:schema" too, so another program's items with
    // the same two attribute names are never read or deleted.
    static const SecretSchema kSchema = {
        "org.kelvovault.DeviceSecret",
        SECRET_SCHEMA_NONE,
        {
            {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kEntryAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &kSchema;
}

struct ErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
    void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// Conditions of the keyring itself that the user can act on; their messages are plain words.
GQuark keyring_quark() {
    return g_quark_from_static_string("kelvo-keyring-state");
}
enum KeyringState { kLocked = 1, kPromptCancelled = 2, kNoKeyring = 3 };

// Turns a libsecret failure into our message. The store being absent from the bus, locked without
// a way to unlock it, or the bus itself failing must read as an unavailable store; other failures
// keep libsecret's text.
std::string describe(const GError* error, const char* action) {
    std::string detail = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    std::string what = std::string(action) + ": ";
    if (error == nullptr) return what + detail;
    if (error->domain == keyring_quark()) {
        switch (error->code) {
            case kLocked:
                return what + std::string(kKeyringLockedText);
            case kPromptCancelled:
                return what + std::string(kKeyringPromptCancelledText);
            default:
                return what + std::string(kKeyringMissingText);
        }
    }
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return what + "no secret service (org.freedesktop.secrets) on the session bus: " + detail;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return what + "dbus error: " + detail;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED:
                return what + std::string(kKeyringLockedText);
            case SECRET_ERROR_NO_SUCH_OBJECT:
                return what + "no collection that can be decrypted in the secret service: " + detail;
            case SECRET_ERROR_PROTOCOL:
                return what + "secret service protocol error: " + detail;
            default:
                break;
        }
    }
    return what + detail;
}

TablePtr attributes(const std::string& service, const std::string& entry) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup(kServiceAttribute), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup(kEntryAttribute), g_strdup(entry.c_str()));
    return table;
}

bool valid_attribute(std::string_view text) {
    return text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;

struct ItemListFree {
    void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ListFree {
    void operator()(GList* list) const noexcept { g_list_free(list); }
};
using BorrowedList = std::unique_ptr<GList, ListFree>;

// ---- The one thread that talks to the Secret Service ----
//
// libsecret's objects are not shared safely between threads: the service object and its D-Bus
// proxies deliver their signals (a keyring created, locked or unlocked by a prompt) on the main
// context that was the thread's default when they were made. Made on a plain thread, that is the
// process's global default context, which the UI thread iterates, so libsecret's handlers ran on
// the UI thread while another thread was inside a call on the same objects. Every call is
// therefore made on this thread, whose own context stays pushed as its default for its whole life
// and is iterated only by it, between calls.
class SecretThread {
   public:
    static SecretThread& instance() {
        // Never destroyed: detached threads may still reach the store while the process exits.
        static SecretThread* const thread = new SecretThread();
        return *thread;
    }

    // Runs `job` on the secret thread and waits for its result; an exception it throws comes back
    // here.
    template <class F>
    auto run(F&& job) -> decltype(job()) {
        using R = decltype(job());
        if (std::this_thread::get_id() == id_) return job();
        std::packaged_task<R()> task(std::forward<F>(job));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

   private:
    SecretThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        std::thread([this, started = std::move(started)]() mutable {
            g_main_context_push_thread_default(context_);
            started.set_value(std::this_thread::get_id());
            g_main_loop_run(loop_);
        }).detach();
        id_ = id.get();
    }

    // Always queued on the thread's context, never run inline on the caller.
    void post(std::function<void()> task) {
        auto* boxed = new std::function<void()>(std::move(task));
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread::id id_;
};

thread_local int t_prompt_scopes = 0;

// libsecret keeps one connection to the service per process and keeps addressing the bus name's
// owner it first found. After the keyring daemon restarted, that owner is gone: drop the cached
// connection so that the retry reaches the new daemon.
bool service_went_away(const GError* error) {
    return error != nullptr && error->domain == G_DBUS_ERROR &&
           (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

template <class Op>
auto with_retry(Op op) {
    auto result = op();
    if (!result && service_went_away(result.error().get())) {
        secret_service_disconnect();
        result = op();
    }
    return result;
}

template <class T>
using GResult = std::expected<T, ErrorPtr>;

ErrorPtr keyring_error(KeyringState state, const char* text) {
    return ErrorPtr(g_error_new_literal(keyring_quark(), state, text));
}
ErrorPtr locked_error() {
    return keyring_error(kLocked, "the entry is in a locked collection that could not be unlocked");
}
ErrorPtr cancelled_error() {
    return keyring_error(kPromptCancelled, "the keyring prompt was dismissed");
}

GResult<ServicePtr> get_service() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) return std::unexpected(ErrorPtr(raw));
    return service;
}

// The items of one entry, locked ones included (callers must not take them for a missing entry).
// Nothing is unlocked here.
GResult<ItemList> find_items(SecretService* service, const std::string& service_name,
                             const std::string& entry, bool load_secrets) {
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items(secret_service_search_sync(service, schema(), attributes(service_name, entry).get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, &raw));
    if (raw != nullptr) return std::unexpected(ErrorPtr(raw));
    return items;
}

// Asks the user to unlock what is locked among `objects` (items or collections). Only a caller
// that may prompt gets here; a dismissed prompt unlocks nothing.
GResult<void> unlock_objects(SecretService* service, GList* objects) {
    GError* raw = nullptr;
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &raw);
    g_list_free_full(unlocked, g_object_unref);
    if (raw != nullptr) return std::unexpected(ErrorPtr(raw));
    if (count <= 0) return std::unexpected(cancelled_error());
    return {};
}

bool item_locked(SecretItem* item);

// Unlocks the locked ones of `items` when the caller may prompt; fails with "locked" otherwise.
GResult<void> unlock_items(SecretService* service, GList* items, bool may_prompt) {
    BorrowedList locked;
    for (GList* l = items; l != nullptr; l = l->next) {
        if (item_locked(static_cast<SecretItem*>(l->data)))
            locked.reset(g_list_prepend(locked.release(), l->data));
    }
    if (!locked) return {};
    if (!may_prompt) return std::unexpected(locked_error());
    return unlock_objects(service, locked.get());
}

// Asks the service itself: a proxy's cached flag follows a lock made elsewhere only once its
// change signal has been handled, and acting on a stale "unlocked" would prompt (a write) or touch
// a locked keyring (a delete).
bool locked_now(gpointer proxy, const char* interface, bool cached) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(proxy), "org.freedesktop.DBus.Properties.Get",
                                             g_variant_new("(ss)", interface, "Locked"),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    if (reply == nullptr) {
        g_clear_error(&raw);
        return cached;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                            ? g_variant_get_boolean(value)
                            : cached;
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}
bool collection_locked(SecretCollection* collection) {
    return locked_now(collection, "org.freedesktop.Secret.Collection",
                      secret_collection_get_locked(collection));
}
bool item_locked(SecretItem* item) {
    return locked_now(item, "org.freedesktop.Secret.Item", secret_item_get_locked(item));
}

// The default collection, unlocked, for a write. A caller that may prompt is asked to create it
// when there is none and to unlock it when it is locked; any other caller fails at once.
GResult<CollectionPtr> writable_collection(SecretService* service, bool may_prompt) {
    GError* raw = nullptr;
    CollectionPtr collection(
        secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &raw));
    if (raw != nullptr) return std::unexpected(ErrorPtr(raw));
    if (!collection) {
        if (!may_prompt) return std::unexpected(keyring_error(kNoKeyring, "no default collection"));
        collection.reset(secret_collection_create_sync(service, "Login", "default",
                                                       SECRET_COLLECTION_CREATE_NONE, nullptr, &raw));
        if (!collection) {
            // A dismissed prompt answers with the empty path "/", which then names no object.
            ErrorPtr error(raw);
            const bool no_object =
                error == nullptr ||
                (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
                (error->domain == G_DBUS_ERROR &&
                 (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT));
            if (no_object) return std::unexpected(cancelled_error());
            return std::unexpected(std::move(error));
        }
        g_clear_error(&raw);
    }
    if (collection_locked(collection.get())) {
        if (!may_prompt) return std::unexpected(locked_error());
        BorrowedList objects(g_list_prepend(nullptr, collection.get()));
        if (auto unlocked = unlock_objects(service, objects.get()); !unlocked)
            return std::unexpected(std::move(unlocked.error()));
    }
    return collection;
}

// The first value among `items` that can be read; nothing when every one is locked. The items'
// cached lock state may lag behind the service, so each is simply tried.
GResult<std::optional<SecretString>> first_value(GList* items) {
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            GError* raw = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
                ErrorPtr error(raw);
                if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) continue;
                return std::unexpected(std::move(error));
            }
            value.reset(secret_item_get_secret(item));
        }
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<SecretString>(SecretString(std::string_view(bytes, length)));
    }
    return std::optional<SecretString>();
}

class LibsecretEntry final : public SecretEntry {
   public:
    LibsecretEntry(std::string service, std::string entry)
        : service_(std::move(service)), entry_(std::move(entry)) {}

    std::expected<std::optional<SecretString>, std::string> read() override {
        const bool may_prompt = prompts_allowed();
        auto result = SecretThread::instance().run([&] {
            return with_retry([&]() -> GResult<std::optional<SecretString>> {
                auto service = get_service();
                if (!service) return std::unexpected(std::move(service.error()));
                auto items = find_items(service->get(), service_, entry_, /*load_secrets=*/true);
                if (!items) return std::unexpected(std::move(items.error()));
                if (*items == nullptr) return std::optional<SecretString>();
                // One readable copy is enough; the user is asked only when every copy is locked.
                auto found = first_value(items->get());
                if (!found || found->has_value()) return found;
                if (!may_prompt) return std::unexpected(locked_error());
                if (auto unlocked = unlock_objects(service->get(), items->get()); !unlocked)
                    return std::unexpected(std::move(unlocked.error()));
                found = first_value(items->get());
                if (!found || found->has_value()) return found;
                return std::unexpected(locked_error());
            });
        });
        if (!result) return std::unexpected(describe(result.error().get(), "Secret store read failed"));
        return std::move(*result);
    }

    std::expected<void, std::string> write(std::string_view text) override {
        const bool may_prompt = prompts_allowed();
        std::string label = std::string(kService) + " " + entry_;
        auto result = SecretThread::instance().run([&] {
            ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
            return with_retry([&]() -> GResult<void> {
                auto service = get_service();
                if (!service) return std::unexpected(std::move(service.error()));
                auto collection = writable_collection(service->get(), may_prompt);
                if (!collection) return std::unexpected(std::move(collection.error()));
                GError* raw = nullptr;
                ItemPtr item(secret_item_create_sync(collection->get(), schema(),
                                                     attributes(service_, entry_).get(), label.c_str(),
                                                     value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
                if (!item || raw != nullptr) return std::unexpected(ErrorPtr(raw));
                return {};
            });
        });
        if (!result) return std::unexpected(describe(result.error().get(), "Secret store write failed"));
        return {};
    }

    std::expected<DeleteOutcome, std::string> remove() override {
        const bool may_prompt = prompts_allowed();
        auto result = SecretThread::instance().run([&] {
            return with_retry([&]() -> GResult<DeleteOutcome> {
                auto service = get_service();
                if (!service) return std::unexpected(std::move(service.error()));
                auto items = find_items(service->get(), service_, entry_, /*load_secrets=*/false);
                if (!items) return std::unexpected(std::move(items.error()));
                if (*items == nullptr) return DeleteOutcome::missing;
                // A locked item may not be deleted; saying "gone" would leave the secret behind.
                if (auto unlocked = unlock_items(service->get(), items->get(), may_prompt); !unlocked)
                    return std::unexpected(std::move(unlocked.error()));
                for (GList* l = items->get(); l != nullptr; l = l->next) {
                    GError* raw = nullptr;
                    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw))
                        return std::unexpected(ErrorPtr(raw));
                }
                return DeleteOutcome::deleted;
            });
        });
        if (!result) return std::unexpected(describe(result.error().get(), "Secret store delete failed"));
        return *result;
    }

   private:
    std::string service_;
    std::string entry_;
};

}  // namespace

PromptScope::PromptScope() noexcept {
    ++t_prompt_scopes;
}
PromptScope::~PromptScope() {
    --t_prompt_scopes;
}
bool prompts_allowed() noexcept {
    return t_prompt_scopes > 0;
}

std::expected<std::unique_ptr<SecretEntry>, std::string> LibsecretStore::open(std::string_view service,
                                                                              std::string_view entry_name) {
    // Attribute values travel as D-Bus strings, which must be UTF-8 without NUL.
    if (service.empty() || !valid_attribute(service) || !valid_attribute(entry_name)) {
        return std::unexpected("Invalid secret store entry name: not UTF-8 text");
    }
    return std::make_unique<LibsecretEntry>(std::string(service), std::string(entry_name));
}

std::expected<void, std::string> LibsecretStore::ensure_writable() {
    const bool may_prompt = prompts_allowed();
    auto result = SecretThread::instance().run([&] {
        return with_retry([&]() -> GResult<void> {
            auto service = get_service();
            if (!service) return std::unexpected(std::move(service.error()));
            auto collection = writable_collection(service->get(), may_prompt);
            if (!collection) return std::unexpected(std::move(collection.error()));
            return {};
        });
    });
    if (!result) return std::unexpected(describe(result.error().get(), "Secret store write failed"));
    return {};
}

}  // namespace kelvo_desktop::secrets
