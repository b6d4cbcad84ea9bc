#include "keychain.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "vantrel/app_config/identity.hpp"
#include "vantrel/core/text.hpp"

namespace vantrel::desktop::keychain {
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
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string_view message_of(const ErrorPtr& error) {
    return error && error->message ? std::string_view(error->message) : std::string_view("unknown error");
}

std::string access_error_text(std::string_view cause) { return "无法访问系统钥匙串：" + std::string(cause); }
std::string write_error_text(std::string_view cause) { return "无法写入系统钥匙串：" + std::string(cause); }

enum class Kind { lookup, store, clear };

// One call, from its start on the keychain's thread until its outcome is given, and as long
// after that as libsecret still holds it (an abandoned call may complete later, or never).
// Touched on the keychain's thread only.
struct Call {
    Kind kind;
    std::string account;
    std::string token;
    Done done;
    GCancellable* cancellable = g_cancellable_new();
    GHashTable* attributes = nullptr;
    GSource* timer = nullptr;
    int prompts = 0;  // prompts of this call now waiting for the person
    bool finished = false;

    Call(Kind k, std::string a, std::string t, Done d)
        : kind(k), account(std::move(a)), token(std::move(t)), done(std::move(d)) {}
    ~Call() {
        if (timer != nullptr) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        if (attributes != nullptr) g_hash_table_unref(attributes);
        g_object_unref(cancellable);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};
using CallPtr = std::shared_ptr<Call>;

// A call's reference handed to libsecret as a callback's data; the callback takes it back.
gpointer hold(const CallPtr& call) { return new CallPtr(call); }
CallPtr take(gpointer data) {
    std::unique_ptr<CallPtr> held(static_cast<CallPtr*>(data));
    return std::move(*held);
}

GType service_type();

// The thread, its main context and the one connection to the Secret Service (with its session,
// in which secrets travel), opened at the first call and again after a call failed. Made once
// and never destroyed: the thread lives as long as the process.
class Client {
public:
    static Client& instance() {
        static Client* client = new Client;
        return *client;
    }

    void submit(CallPtr call) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(call));
        }
        // Always through the loop, also from the thread itself: an outcome's receiver may make
        // the next call while this thread is still finishing the last one.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer self) -> gboolean {
                static_cast<Client*>(self)->start_next();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    bool on_own_thread() const { return std::this_thread::get_id() == thread_id_; }

    // The service began or ended a prompt for the call that owns `cancellable`.
    void prompt_began(GCancellable* cancellable) {
        if (!current_ || current_->finished || current_->cancellable != cancellable) return;
        if (current_->prompts++ == 0)
            arm(current_, kPromptLimit, "the keychain's prompt was not answered within " +
                                            std::to_string(kPromptLimit.count()) + " min");
    }
    void prompt_ended(GCancellable* cancellable) {
        if (!current_ || current_->finished || current_->cancellable != cancellable) return;
        if (--current_->prompts == 0) arm_no_answer(current_);
    }

private:
    Client() : context_(g_main_context_new()) {
        std::mutex started;
        std::unique_lock lock(started);
        std::condition_variable ready;
        bool running = false;
        std::thread([&] {
            g_main_context_push_thread_default(context_);
            GMainLoop* loop = g_main_loop_new(context_, FALSE);
            {
                std::lock_guard guard(started);
                thread_id_ = std::this_thread::get_id();
                running = true;
                ready.notify_all();
            }
            g_main_loop_run(loop);  // for the life of the process
        }).detach();
        ready.wait(lock, [&] { return running; });
    }

    void start_next() {
        if (current_) return;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            current_ = std::move(queue_.front());
            queue_.pop_front();
        }
        begin(current_);
    }

    void begin(const CallPtr& call) {
        // Attribute values travel as D-Bus strings: an account that is not UTF-8 (or holds a
        // NUL, which would cut it short and name another entry) is refused, not handed on.
        if (!text::is_valid_utf8(call->account) || call->account.find('\0') != std::string::npos)
            return finish(call, std::unexpected(access_error_text("the account name is not valid UTF-8 text")));
        // Every token lives under the application identifier as its service, the address as account.
        const std::string service_name(app_config::kIdentifier);
        call->attributes = secret_attributes_build(token_schema(), "service", service_name.c_str(), "account",
                                                   call->account.c_str(), nullptr);
        arm_no_answer(call);
        if (service_ != nullptr) return run(call);
        secret_service_open(service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, call->cancellable, &on_open,
                            hold(call));
    }

    static void on_open(GObject*, GAsyncResult* result, gpointer data) {
        CallPtr call = take(data);
        GError* raw_error = nullptr;
        SecretService* service = secret_service_open_finish(result, &raw_error);
        ErrorPtr error(raw_error);
        Client& self = instance();
        if (call->finished) {
            if (service != nullptr) g_object_unref(service);
            return;
        }
        if (service == nullptr) return self.finish(call, std::unexpected(access_error_text(message_of(error))));
        self.service_ = service;
        self.run(call);
    }

    void run(const CallPtr& call) {
        switch (call->kind) {
            case Kind::lookup:
                // A locked entry is unlocked on the way, which may show the service's prompt.
                return secret_service_search(
                    service_, token_schema(), call->attributes,
                    static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                    call->cancellable, &on_lookup, hold(call));
            case Kind::store: {
                SecretValue* value =
                    secret_value_new(call->token.data(), static_cast<gssize>(call->token.size()), "text/plain");
                const std::string label = "Vantrel token for " + call->account;
                secret_service_store(service_, token_schema(), call->attributes, SECRET_COLLECTION_DEFAULT,
                                     label.c_str(), value, call->cancellable, &on_store, hold(call));
                secret_value_unref(value);
                return;
            }
            case Kind::clear:
                return secret_service_clear(service_, token_schema(), call->attributes, call->cancellable, &on_clear,
                                            hold(call));
        }
    }

    static void on_lookup(GObject* source, GAsyncResult* result, gpointer data) {
        CallPtr call = take(data);
        GError* raw_error = nullptr;
        GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &raw_error);
        ErrorPtr error(raw_error);
        Outcome outcome = read_token(items, error);
        g_list_free_full(items, g_object_unref);
        if (!call->finished) instance().finish(call, std::move(outcome));
    }

    // The token of the entry found: none when there is no entry, or its secret is not text.
    // An entry that stayed locked (its prompt dismissed) is a failed read, not a missing token.
    static Outcome read_token(GList* items, const ErrorPtr& error) {
        if (error) return std::unexpected(access_error_text(message_of(error)));
        if (items == nullptr) return std::nullopt;
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) return std::unexpected(access_error_text("the entry stayed locked"));
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) return std::unexpected(access_error_text("the entry's secret was not given"));
        gsize length = 0;
        const gchar* secret = secret_value_get(value, &length);
        std::string token(secret, length);
        secret_value_unref(value);
        if (!text::is_valid_utf8(token)) return std::nullopt;
        return token;
    }

    static void on_store(GObject* source, GAsyncResult* result, gpointer data) {
        CallPtr call = take(data);
        GError* raw_error = nullptr;
        const bool stored = secret_service_store_finish(SECRET_SERVICE(source), result, &raw_error);
        ErrorPtr error(raw_error);
        if (call->finished) return;
        if (!stored) return instance().finish(call, std::unexpected(write_error_text(message_of(error))));
        instance().finish(call, std::nullopt);
    }

    static void on_clear(GObject* source, GAsyncResult* result, gpointer data) {
        CallPtr call = take(data);
        GError* raw_error = nullptr;
        secret_service_clear_finish(SECRET_SERVICE(source), result, &raw_error);
        ErrorPtr error(raw_error);
        if (call->finished) return;
        if (error) return instance().finish(call, std::unexpected(access_error_text(message_of(error))));
        instance().finish(call, std::nullopt);
    }

    void arm_no_answer(const CallPtr& call) {
        arm(call, kNoAnswerLimit,
            "the keychain did not answer within " + std::to_string(kNoAnswerLimit.count()) + " s");
    }

    // (Re)starts the call's one timer: when it runs out, the call ends with `cause`.
    template <class Duration>
    void arm(const CallPtr& call, Duration limit, std::string cause) {
        disarm(*call);
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        call->timer = g_timeout_source_new(static_cast<guint>(milliseconds));
        struct Expiry {
            std::weak_ptr<Call> call;
            std::string cause;
        };
        g_source_set_callback(
            call->timer,
            [](gpointer data) -> gboolean {
                auto* expiry = static_cast<Expiry*>(data);
                if (CallPtr expired = expiry->call.lock()) instance().expire(expired, expiry->cause);
                return G_SOURCE_REMOVE;
            },
            new Expiry{call, std::move(cause)}, [](gpointer data) { delete static_cast<Expiry*>(data); });
        g_source_attach(call->timer, context_);
    }

    static void disarm(Call& call) {
        if (call.timer == nullptr) return;
        g_source_destroy(call.timer);
        g_source_unref(call.timer);
        call.timer = nullptr;
    }

    // The call is abandoned: whatever libsecret still does with it is ignored when it ends.
    void expire(const CallPtr& call, const std::string& cause) {
        if (call->finished) return;
        finish(call, std::unexpected(access_error_text(cause)));
        g_cancellable_cancel(call->cancellable);
    }

    void finish(const CallPtr& call, Outcome outcome) {
        call->finished = true;
        disarm(*call);
        // A failed call may have left the connection or its session broken (the service
        // restarted, or hung): the next call opens a fresh one.
        if (!outcome && service_ != nullptr) {
            g_object_unref(service_);
            service_ = nullptr;
        }
        Done done = std::move(call->done);
        if (current_ == call) current_.reset();
        done(std::move(outcome));
        start_next();
    }

    GMainContext* context_;
    std::thread::id thread_id_;
    std::mutex mutex_;
    std::deque<CallPtr> queue_;  // under mutex_
    // The keychain thread's own:
    CallPtr current_;
    SecretService* service_ = nullptr;
};

// The Secret Service proxy with the prompts watched: while the service waits for the person at
// one of its prompts, the call is held to kPromptLimit instead of kNoAnswerLimit. The prompt
// itself is libsecret's own.
SecretServiceClass* parent_class = nullptr;

struct PromptCallback {
    GAsyncReadyCallback callback;
    gpointer user_data;
    GCancellable* cancellable;  // a reference, or null
};

void on_prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PromptCallback> prompt(static_cast<PromptCallback*>(data));
    Client::instance().prompt_ended(prompt->cancellable);
    if (prompt->cancellable != nullptr) g_object_unref(prompt->cancellable);
    prompt->callback(source, result, prompt->user_data);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    Client::instance().prompt_began(cancellable);
    auto* watched = new PromptCallback{callback, user_data,
                                       cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr};
    parent_class->prompt_async(self, prompt, return_type, cancellable, &on_prompt_done, watched);
}

GType service_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "VantrelKeychainService", sizeof(SecretServiceClass),
        [](gpointer klass, gpointer) {
            parent_class = static_cast<SecretServiceClass*>(g_type_class_peek_parent(klass));
            static_cast<SecretServiceClass*>(klass)->prompt_async = &prompt_async;
        },
        sizeof(SecretService), nullptr, GTypeFlags{});
    return type;
}

void submit(Kind kind, std::string account, std::string token, Done done) {
    Client::instance().submit(std::make_shared<Call>(kind, std::move(account), std::move(token), std::move(done)));
}

}  // namespace

void lookup(std::string account, Done done) { submit(Kind::lookup, std::move(account), {}, std::move(done)); }

void store(std::string account, std::string token, Done done) {
    submit(Kind::store, std::move(account), std::move(token), std::move(done));
}

void clear(std::string account, Done done) { submit(Kind::clear, std::move(account), {}, std::move(done)); }

bool on_keychain_thread() { return Client::instance().on_own_thread(); }

}  // namespace vantrel::desktop::keychain
