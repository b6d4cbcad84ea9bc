// The embedded page files, served under LOCAL_ASSET_SCHEME://localhost/ with their content
// security policy.

#include "assets.hpp"

#include <map>
#include <optional>
#include <random>

#include <brotli/decode.h>

#include "scheme_response.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::fw {

namespace {

// State shared by every request on one registered scheme: the table is borrowed by pointer, while
// the policy text and the cache of decompressed files belong to this object.
struct AssetServer {
    const EmbeddedAssetTable* table;
    std::string csp;
    // Each entry holds one reference, released in the destructor. The transparent comparator lets
    // lookups use a string_view path without building a std::string.
    std::map<std::string, GBytes*, std::less<>> decompressed;  // by path, filled on first request

    ~AssetServer() {
        for (auto& [path, bytes] : decompressed) g_bytes_unref(bytes);
    }
};

// Grows the output 64 KiB per round and trims the unused tail after each call. A file that
// decompresses to 150 KiB takes three rounds (64, 128, then 192 trimmed to 150). The loop also
// stops on an error, or on truncated input that needs more; both give nullopt.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> input) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string output;
    std::size_t available_in = input.size();
    const std::uint8_t* next_in = input.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t used = output.size();
        output.resize(used + 65536);
        std::size_t available_out = output.size() - used;
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.data() + used);
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        output.resize(output.size() - available_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return output;
}

// The extension is the text after the last dot, and it counts only when no '/' follows that dot.
// So "/v1.2/readme" gets octet-stream. Lookups are case-sensitive: "logo.PNG" also gets
// octet-stream.
std::string_view mime_type_of(std::string_view path) {
    static const std::map<std::string_view, std::string_view> by_extension = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
    };
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return "application/octet-stream";
    auto found = by_extension.find(path.substr(dot + 1));
    return found != by_extension.end() ? found->second : "application/octet-stream";
}

// The policy with `hashes` (each preceded by a blank) added at the end of its script-src
// directive. A policy without script-src is left as it is.
std::string with_script_hashes(std::string_view csp, std::string_view hashes) {
    std::string policy;
    std::size_t start = 0;
    // The `<=` also visits the segment after a final ';', even an empty one, so a trailing
    // separator is copied through. Setting start to size + 1 ends the loop.
    while (start <= csp.size()) {
        std::size_t end = std::min(csp.find(';', start), csp.size());
        std::string_view directive = csp.substr(start, end - start);
        std::size_t name_start = std::min(directive.find_first_not_of(' '), directive.size());
        // With no blank after the name, find gives npos and substr runs to the directive's end. A
        // blank directive gives an empty name.
        std::string_view name = directive.substr(name_start, directive.find(' ', name_start) - name_start);
        // For "script-src 'self' " the hashes go before the trailing blank, giving "script-src
        // 'self' H ".
        std::size_t content_end = directive.find_last_not_of(' ') + 1;  // 0 for a blank directive
        policy += directive.substr(0, content_end);
        if (name == "script-src") policy += hashes;
        policy += directive.substr(content_end);
        if (end < csp.size()) policy += ';';
        start = end + 1;
    }
    return policy;
}

// Global hashes come first, then those listed for this exact path. The caller passes the path
// after "/" has become "/index.html".
std::string policy_for(const AssetServer& server, std::string_view path) {
    std::string hashes;
    for (std::string_view hash : server.table->global_script_hashes) hashes.append(" ").append(hash);
    if (auto page = server.table->page_script_hashes.find(path); page != server.table->page_script_hashes.end())
        for (std::string_view hash : page->second) hashes.append(" ").append(hash);
    return with_script_hashes(server.csp, hashes);
}

// 128 random bits, base64: a fresh value for every response.
std::string fresh_nonce() {
    std::random_device random;
    guchar bytes[16];
    // Only the low 8 bits of each random_device draw are kept.
    for (guchar& byte : bytes) byte = static_cast<guchar>(random());
    gchar* encoded = g_base64_encode(bytes, sizeof bytes);
    std::string nonce(encoded);
    g_free(encoded);
    return nonce;
}

// Every placeholder in the page gets the same nonce, so several style blocks share the one value
// that this response carries.
std::string with_style_nonce(std::string_view html) {
    const std::string nonce = fresh_nonce();
    std::string page;
    std::size_t start = 0;
    for (std::size_t at; (at = html.find(style_nonce_placeholder, start)) != std::string_view::npos;
         start = at + style_nonce_placeholder.size())
        page.append(html.substr(start, at - start)).append(nonce);
    page.append(html.substr(start));
    return page;
}

// The decompressed bytes of the file at `path`, decompressed once and kept; nullptr when the
// table has no such file or its bytes are broken.
GBytes* file_bytes(AssetServer& server, std::string_view path) {
    // A path that failed to decompress is never cached, so each request for it retries and logs
    // the warning again.
    if (auto cached = server.decompressed.find(path); cached != server.decompressed.end()) return cached->second;
    // Linear scan; the first entry with a matching path wins.
    for (const EmbeddedFile& file : server.table->files) {
        if (file.path != path) continue;
        auto content = brotli_decompress(file.brotli);
        if (!content) {
            g_warning("embedded file %.*s does not decompress", static_cast<int>(path.size()), path.data());
            return nullptr;
        }
        // g_bytes_new copies the bytes, so the temporary string can go out of scope.
        GBytes* bytes = g_bytes_new(content->data(), content->size());
        server.decompressed.emplace(std::string(path), bytes);
        return bytes;
    }
    return nullptr;
}

void respond(WebKitURISchemeRequest* request, GBytes* body, guint status, std::string_view mime_type,
             const std::string& policy) {
    finish_scheme_request(request, body, status, std::string(mime_type), "Content-Security-Policy", policy);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    AssetServer& server = *static_cast<AssetServer*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // The policy is computed after this rewrite, so the root request gets the index page's script
    // hashes.
    if (path.empty() || path == "/") path = "/index.html";
    const std::string policy = policy_for(server, path);

    GBytes* content = file_bytes(server, path);
    // A missing file still answers with the policy, as an empty text body with status 404.
    if (content == nullptr) {
        GBytes* empty = g_bytes_new(nullptr, 0);
        respond(request, empty, 404, "text/plain; charset=utf-8", policy);
        g_bytes_unref(empty);
        return;
    }
    const std::string_view mime_type = mime_type_of(path);
    // Only HTML goes through the nonce rewrite; other types are served straight from the cached
    // bytes.
    if (!mime_type.starts_with("text/html")) {
        respond(request, content, 200, mime_type, policy);
        return;
    }
    gsize size = 0;
    const auto* html = static_cast<const char*>(g_bytes_get_data(content, &size));
    // The rewrite works on a copy, so the cached bytes keep the placeholder for the next response.
    std::string page = with_style_nonce(std::string_view(html, size));
    GBytes* body = g_bytes_new(page.data(), page.size());
    respond(request, body, 200, mime_type, policy);
    // Releases this function's reference to the per-response body.
    g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const EmbeddedAssetTable& table, std::string csp) {
    const std::string scheme(build::LOCAL_ASSET_SCHEME);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both registrations happen before the handler is installed, so requests on the scheme are
    // treated as secure and CORS-enabled from the first one.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The server lives until WebKit calls the destroy notify given below. The table is held only
    // by address.
    auto* server = new AssetServer{&table, std::move(csp), {}};
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, server,
                                           [](gpointer data) { delete static_cast<AssetServer*>(data); });
}

}  // namespace vantrel::fw
