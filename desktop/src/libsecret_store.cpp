// The Secret Service backend of `SecretStore`, on libsecret's synchronous calls.

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "kelvo_desktop/secrets.hpp"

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

// Turns a libsecret failure into our message. The store being absent from the bus, locked without
// a way to unlock it, or the bus itself failing must read as an unavailable store; other failures
// keep libsecret's text.
std::string describe(const GError* error, const char* action) {
    std::string detail = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    std::string what = std::string(action) + ": ";
    if (error == nullptr) return what + detail;
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return what + "no secret service (org.freedesktop.secrets) on the session bus: " + detail;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return what + "dbus error: " + detail;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED:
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

struct ItemListFree {
    void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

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

GResult<ServicePtr> get_service() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) return std::unexpected(ErrorPtr(raw));
    return service;
}

// The items of one entry, with an attempt to unlock those in a locked collection. Items that stay
// locked are still listed (callers must not take them for a missing entry).
GResult<ItemList> find_items(SecretService* service, const std::string& service_name,
                             const std::string& entry, bool load_secrets) {
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items(secret_service_search_sync(service, schema(), attributes(service_name, entry).get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, &raw));
    if (raw != nullptr) return std::unexpected(ErrorPtr(raw));
    return items;
}

ErrorPtr locked_error() {
    return ErrorPtr(g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                                        "the entry is in a locked collection that could not be unlocked"));
}

class LibsecretEntry final : public SecretEntry {
   public:
    LibsecretEntry(std::string service, std::string entry)
        : service_(std::move(service)), entry_(std::move(entry)) {}

    std::expected<std::optional<SecretString>, std::string> read() override {
        auto result = with_retry([&]() -> GResult<std::optional<SecretString>> {
            auto service = get_service();
            if (!service) return std::unexpected(std::move(service.error()));
            auto items = find_items(service->get(), service_, entry_, /*load_secrets=*/true);
            if (!items) return std::unexpected(std::move(items.error()));
            if (*items == nullptr) return std::optional<SecretString>();
            for (GList* l = items->get(); l != nullptr; l = l->next) {
                auto* item = static_cast<SecretItem*>(l->data);
                if (secret_item_get_locked(item)) continue;
                ValuePtr value(secret_item_get_secret(item));
                if (!value) {
                    GError* raw = nullptr;
                    if (!secret_item_load_secret_sync(item, nullptr, &raw))
                        return std::unexpected(ErrorPtr(raw));
                    value.reset(secret_item_get_secret(item));
                }
                if (!value) continue;
                gsize length = 0;
                const gchar* bytes = secret_value_get(value.get(), &length);
                return std::optional<SecretString>(SecretString(std::string_view(bytes, length)));
            }
            return std::unexpected(locked_error());
        });
        if (!result) return std::unexpected(describe(result.error().get(), "Secret store read failed"));
        return std::move(*result);
    }

    std::expected<void, std::string> write(std::string_view text) override {
        ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        std::string label = std::string(kService) + " " + entry_;
        auto result = with_retry([&]() -> GResult<void> {
            GError* raw = nullptr;
            gboolean ok = secret_password_storev_binary_sync(schema(), attributes(service_, entry_).get(),
                                                             SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                             value.get(), nullptr, &raw);
            if (!ok || raw != nullptr) return std::unexpected(ErrorPtr(raw));
            return {};
        });
        if (!result) return std::unexpected(describe(result.error().get(), "Secret store write failed"));
        return {};
    }

    std::expected<DeleteOutcome, std::string> remove() override {
        auto result = with_retry([&]() -> GResult<DeleteOutcome> {
            auto service = get_service();
            if (!service) return std::unexpected(std::move(service.error()));
            auto items = find_items(service->get(), service_, entry_, /*load_secrets=*/false);
            if (!items) return std::unexpected(std::move(items.error()));
            if (*items == nullptr) return DeleteOutcome::missing;
            for (GList* l = items->get(); l != nullptr; l = l->next) {
                auto* item = static_cast<SecretItem*>(l->data);
                // A locked item may not be deleted; saying "gone" would leave the secret behind.
                if (secret_item_get_locked(item)) return std::unexpected(locked_error());
                GError* raw = nullptr;
                if (!secret_item_delete_sync(item, nullptr, &raw)) return std::unexpected(ErrorPtr(raw));
            }
            return DeleteOutcome::deleted;
        });
        if (!result) return std::unexpected(describe(result.error().get(), "Secret store delete failed"));
        return *result;
    }

   private:
    std::string service_;
    std::string entry_;
};

}  // namespace

std::expected<std::unique_ptr<SecretEntry>, std::string> LibsecretStore::open(std::string_view service,
                                                                              std::string_view entry_name) {
    // Attribute values travel as D-Bus strings, which must be UTF-8 without NUL.
    if (service.empty() || !valid_attribute(service) || !valid_attribute(entry_name)) {
        return std::unexpected("Invalid secret store entry name: not UTF-8 text");
    }
    return std::make_unique<LibsecretEntry>(std::string(service), std::string(entry_name));
}

}  // namespace kelvo_desktop::secrets
