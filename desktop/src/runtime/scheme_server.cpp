// Serving the app's own scheme: the built-in pages with their headers, from memory.

#include "runtime/scheme_server.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

namespace kelvo_desktop::runtime {

// Registers two URI schemes on the web context and answers what arrives on them. Page requests go
// through the resolver and leave as a full response with status, content type and headers.
// Requests on the IPC scheme go to the command sink, which then owns the answering. An address
// outside the program ends in a load error on either path. Both callbacks get this object as a raw
// pointer with no destroy notify, so it has to stay at its address while requests can arrive.
void SchemeServer::attach(WebKitWebContext* context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<SchemeServer*>(self)->serve(request);
        },
        this, nullptr);
    const std::string ipc(kIpcSchemeName);
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
    webkit_web_context_register_uri_scheme(
        context, ipc.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<SchemeServer*>(self)->serve_call(request);
        },
        this, nullptr);
}

namespace {

void fail_not_found(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

// Matches the whole address, so a call URL with an added query string is refused too. The null
// test comes before the string_view, which must not be built from a null pointer.
void SchemeServer::serve_call(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!command_sink_ || uri == nullptr || std::string_view(uri) != kCallUrl)
        return fail_not_found(request, "not an address of the program");
    command_sink_(request);
}

void SchemeServer::serve(WebKitURISchemeRequest* request) {
    // Only the app's own origin is served; another host of the scheme is another origin.
    if (!is_own_page(webkit_uri_scheme_request_get_uri(request)))
        return fail_not_found(request, "not an address of the program");
    const char* path = webkit_uri_scheme_request_get_path(request);
    ServedAsset asset;
    // Without a resolver the page gets a real response with status 404 and an empty body, not the
    // load error used for foreign addresses.
    if (resolver_) {
        asset = resolver_(path != nullptr ? path : "");
    } else {
        asset.status = 404;
        asset.content_type = "text/plain";
    }
    const gsize size = asset.body.size();
    // Copies the body, because WebKit may read the stream after this function has returned and the
    // asset is gone.
    GBytes* bytes = g_bytes_new(asset.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated header names as separate entries, where replacing would leave only
    // the last.
    for (const auto& [name, value] : asset.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace kelvo_desktop::runtime
