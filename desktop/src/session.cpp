#include "vantrel/desktop/session.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <variant>

#include "vantrel/app_config/identity.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/core/text.hpp"

namespace vantrel::desktop {
namespace {

const SecretSchema* token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.vantrel.desktop.token";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

std::string_view message_of(const ErrorPtr& error) {
    return error && error->message ? std::string_view(error->message) : std::string_view("unknown error");
}

std::string access_error_text(std::string_view cause) { return "无法访问系统钥匙串：" + std::string(cause); }

// How long one keychain operation may take. A Secret Service that accepts calls and never
// answers would otherwise hold the caller, often the main thread, for D-Bus's default of 25 s.
constexpr auto kKeychainTimeout = std::chrono::seconds(3);

// The cancellable of one keychain operation: it cancels itself once the operation has run for
// kKeychainTimeout, which makes the waiting libsecret call return at once.
class Deadline {
public:
    Deadline()
        : cancellable_(g_cancellable_new()), timer_([cancellable = cancellable_.get()](std::stop_token done) {
              std::mutex mutex;
              std::unique_lock lock(mutex);
              std::condition_variable_any wake;
              wake.wait_for(lock, done, kKeychainTimeout, [] { return false; });
              if (!done.stop_requested()) g_cancellable_cancel(cancellable);
          }) {}

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()); }

    // The cause of a failed call: the keychain's own description, or that it did not answer.
    std::string cause(const ErrorPtr& error) const {
        if (passed()) return "the keychain did not answer within " + std::to_string(kKeychainTimeout.count()) + " s";
        return std::string(message_of(error));
    }

private:
    std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
    std::jthread timer_;  // stopped and joined first, while the cancellable still exists
};

// One token's place in the keychain: a connection to the Secret Service with a session opened
// (secrets travel only inside one), and the attributes that name the entry.
struct KeychainEntry {
    ServicePtr service;
    AttributesPtr attributes;
};

// Connects to the keychain for the account. Attribute values travel as D-Bus strings, so an
// account that is not UTF-8 (or holds a NUL, which would cut it short and name another entry)
// is refused here rather than handed on.
std::expected<KeychainEntry, std::string> keychain_entry(const std::string& account, const Deadline& deadline) {
    if (!text::is_valid_utf8(account) || account.find('\0') != std::string::npos) {
        return std::unexpected(access_error_text("the account name is not valid UTF-8 text"));
    }
    GError* raw_error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (!service) return std::unexpected(access_error_text(deadline.cause(error)));

    // Every token lives under the application identifier as its service, the address as account.
    const std::string service_name(app_config::kIdentifier);
    AttributesPtr attributes(secret_attributes_build(token_schema(), "service", service_name.c_str(), "account",
                                                     account.c_str(), nullptr));
    return KeychainEntry{std::move(service), std::move(attributes)};
}

}  // namespace

std::optional<std::string> load_token(const std::string& account) {
    Deadline deadline;
    auto entry = keychain_entry(account, deadline);
    if (!entry) return std::nullopt;
    GError* raw_error = nullptr;
    ValuePtr value(secret_service_lookup_sync(entry->service.get(), token_schema(), entry->attributes.get(),
                                              deadline.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* secret = secret_value_get(value.get(), &length);
    std::string token(secret, length);
    if (!text::is_valid_utf8(token)) return std::nullopt;
    return token;
}

std::expected<void, std::string> store_token(const std::string& account, const std::string& token) {
    Deadline deadline;
    auto entry = keychain_entry(account, deadline);
    if (!entry) return std::unexpected(entry.error());
    ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    const std::string label = "Vantrel token for " + account;
    GError* raw_error = nullptr;
    bool stored = secret_service_store_sync(entry->service.get(), token_schema(), entry->attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                            deadline.cancellable(), &raw_error);
    ErrorPtr error(raw_error);
    // A keychain that stopped answering is one that cannot be reached, not one refusing the write.
    if (!stored && deadline.passed()) return std::unexpected(access_error_text(deadline.cause(error)));
    if (!stored) return std::unexpected("无法写入系统钥匙串：" + std::string(message_of(error)));
    return {};
}

void delete_token(const std::string& account) {
    Deadline deadline;
    auto entry = keychain_entry(account, deadline);
    if (!entry) return;
    GError* raw_error = nullptr;
    secret_service_clear_sync(entry->service.get(), token_schema(), entry->attributes.get(),
                              deadline.cancellable(), &raw_error);
    ErrorPtr ignored(raw_error);
}

std::expected<std::string, std::string> require_token(const std::string& account) {
    auto token = load_token(account);
    if (!token) return std::unexpected(std::string("UNAUTHORIZED"));
    return std::move(*token);
}

std::expected<ClientAndAccount, std::string> build_api_client(AppState& state) {
    std::string account = state.server_url.read();
    // Reading an answer and the work that follows it run on the worker pool, never on the HTTP
    // loop: an answer may be large, and the commands call the keychain once it has come.
    auto created = client::ApiClient::create(account, std::nullopt, &fw::spawn);
    if (!created) return std::unexpected(api_error_text(std::move(created.error())));
    return ClientAndAccount{std::move(*created), std::move(account)};
}

std::string api_error_text(client::ApiError error) {
    if (std::holds_alternative<client::ApiError::Unauthorized>(error.kind)) return "UNAUTHORIZED";
    return client::display(error);
}

std::string forget_rejected_token(AppState& state, client::ApiError error) {
    if (std::holds_alternative<client::ApiError::Unauthorized>(error.kind)) delete_token(state.server_url.read());
    return api_error_text(std::move(error));
}

std::expected<nlohmann::json, std::string> forget_token_on_unauthorized(
    AppState& state, std::expected<nlohmann::json, client::ApiError> outcome) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(forget_rejected_token(state, std::move(outcome.error())));
}

}  // namespace vantrel::desktop
