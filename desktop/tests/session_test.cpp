// The keychain session against a real Secret Service (gnome-keyring in a private D-Bus session,
// see with_keyring.sh), and which server address loses its token when the server rejects one.
// The RefusingKeychain tests run in a session whose Secret Service has no keyring, the
// UnavailableKeychain tests in a process whose session bus leads nowhere.

#include <gtest/gtest.h>

#include <httplib.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/core/config.hpp"
#include "vantrel/desktop/session.hpp"
#include "session_fixture.hpp"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandTest;
using testing::shown;
using testing::login;
using testing::session;
using testing::list_conversations;
using testing::get_conversation;
using testing::chat_send;

const std::string kFirst = "https://10.0.0.5";
const std::string kSecond = "http://10.0.0.6:8000";

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        delete_token(kFirst);
        delete_token(kSecond);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(KeychainTest, TokensOfTwoAddressesStayIndependent) {
    ASSERT_TRUE(store_token(kFirst, "token-one").has_value());
    ASSERT_TRUE(store_token(kSecond, "token-two").has_value());
    EXPECT_EQ(load_token(kFirst), "token-one");
    EXPECT_EQ(load_token(kSecond), "token-two");

    ASSERT_TRUE(store_token(kFirst, "token-three").has_value());
    EXPECT_EQ(load_token(kFirst), "token-three");
    EXPECT_EQ(load_token(kSecond), "token-two");

    delete_token(kFirst);
    EXPECT_EQ(load_token(kFirst), std::nullopt);
    EXPECT_EQ(require_token(kFirst), std::unexpected(std::string("UNAUTHORIZED")));
    EXPECT_EQ(require_token(kSecond), "token-two");
}

TEST_F(KeychainTest, DeletingAMissingEntryIsSilent) {
    delete_token(kFirst);
    delete_token(kFirst);
    EXPECT_EQ(load_token(kFirst), std::nullopt);
}

TEST_F(KeychainTest, TokensComeBackExactlyAsStored) {
    for (const std::string& token : {std::string(), std::string(" spaced token\n"), std::string("令牌\u3000"),
                                     std::string(8192, 'x')}) {
        ASSERT_TRUE(store_token(kFirst, token).has_value());
        EXPECT_EQ(load_token(kFirst), token);
    }
}

// Other programs find the entry by the service and the account alone.
TEST_F(KeychainTest, EntryIsNamedByServiceAndAccount) {
    ASSERT_TRUE(store_token(kFirst, "token-one").has_value());
    SecretSchema any_schema{};
    any_schema.name = "org.example.any";
    any_schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    any_schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    any_schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    gchar* secret = secret_password_lookup_sync(&any_schema, nullptr, nullptr, "service", "com.vantrel.desktop",
                                                "account", kFirst.c_str(), nullptr);
    ASSERT_NE(secret, nullptr);
    EXPECT_STREQ(secret, "token-one");
    secret_password_free(secret);
}

TEST_F(KeychainTest, SecretThatIsNotTextReadsAsNoToken) {
    ASSERT_TRUE(store_token(kFirst, "\xff\xfe token").has_value());
    EXPECT_EQ(load_token(kFirst), std::nullopt);
    EXPECT_EQ(require_token(kFirst), std::unexpected(std::string("UNAUTHORIZED")));
}

TEST_F(KeychainTest, AccountThatIsNotTextIsRefused) {
    const std::string account = "https://10.0.0.5/\xff";
    auto stored = store_token(account, "token");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().starts_with("无法访问系统钥匙串：")) << stored.error();
    EXPECT_EQ(load_token(account), std::nullopt);
    // A NUL would cut the account short and name another entry.
    ASSERT_TRUE(store_token(kFirst, "token-one").has_value());
    EXPECT_FALSE(store_token(kFirst + std::string(1, '\0') + "x", "other").has_value());
    EXPECT_EQ(load_token(kFirst), "token-one");
}

TEST(BuildApiClient, AccountIsTheStoredAddress) {
    AppState state;
    // Stored so when the typed address repeated the suffix: requests go under the bare host, the
    // token stays under the stored text.
    state.server_url.store("https://10.0.0.5/api/v1");
    auto built = build_api_client(state);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->account, "https://10.0.0.5/api/v1");
    EXPECT_EQ(built->client.base_url(), "https://10.0.0.5");

    state.server_url.store("ftp://10.0.0.5");
    auto refused = build_api_client(state);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), config::display(config::normalize_server_url("ftp://10.0.0.5").error()));
}

TEST(ApiErrorText, RejectedTokenIsTheOneMachineReadableAnswer) {
    using client::ApiError;
    EXPECT_EQ(api_error_text({ApiError::Unauthorized{}}), "UNAUTHORIZED");
    EXPECT_EQ(api_error_text({ApiError::Http{500, "服务器忙"}}), "服务器忙");
    EXPECT_EQ(api_error_text({ApiError::Network{"timed out"}}), "无法连接服务器：timed out");
}

TEST_F(KeychainTest, OnlyARejectedTokenIsForgotten) {
    AppState state;
    state.server_url.store(kFirst);
    ASSERT_TRUE(store_token(kFirst, "token-one").has_value());

    using client::ApiError;
    EXPECT_EQ(shown(forget_token_on_unauthorized(state, json{{"id", 1}})), R"({"id":1})");
    EXPECT_EQ(shown(forget_token_on_unauthorized(state, std::unexpected(ApiError{ApiError::Http{500, "m"}}))),
              "error: m");
    EXPECT_EQ(load_token(kFirst), "token-one");

    EXPECT_EQ(shown(forget_token_on_unauthorized(state, std::unexpected(ApiError{ApiError::Unauthorized{}}))),
              "error: UNAUTHORIZED");
    EXPECT_EQ(load_token(kFirst), std::nullopt);
}

// A loopback server whose every answer waits until the test lets it go, so that the test can
// change the server address while a command's request is in flight.
class HeldServer {
public:
    explicit HeldServer(int status) {
        auto handler = [this, status](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            arrived_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            response.status = status;
            response.set_content(R"({"detail":"rejected"})", "application/json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~HeldServer() {
        release();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool wait_for_request() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kHangLimit, [&] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

// The address changes while the request runs: `session` forgets the token of the address it
// asked, the other commands the token of the address current when the 401 arrives.
TEST(RejectedToken, ForgottenUnderTheAddressOfItsMoment) {
    const std::string moved_to = "https://moved.example";
    struct Case {
        std::string command;
        std::function<CommandResult(AppState&)> run;
        std::string answer;
        bool forgets_current;
    };
    const std::vector<Case> cases = {
        {"session", [](AppState& s) { return session(s); }, "null", false},
        {"list_conversations", [](AppState& s) { return list_conversations(s); },
         "error: UNAUTHORIZED", true},
        {"get_conversation", [](AppState& s) { return get_conversation(s, 42); },
         "error: UNAUTHORIZED", true},
        {"chat_send",
         [](AppState& s) { return chat_send(s, testing::chat_message("hi"), [](std::string) { return true; }); },
         "error: UNAUTHORIZED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        HeldServer server(401);
        AppState state;
        state.server_url.store(server.url());
        ASSERT_TRUE(store_token(server.url(), "token-asked").has_value());
        ASSERT_TRUE(store_token(moved_to, "token-current").has_value());

        auto answer = std::async(std::launch::async, c.run, std::ref(state));
        ASSERT_TRUE(server.wait_for_request());
        state.server_url.store(moved_to);
        server.release();
        EXPECT_EQ(shown(answer.get()), c.answer);

        // The deletion ran on the command's thread; a lookup from this thread right after it can
        // still see the keyring as it was for a moment, so give it a short while to settle.
        const auto expected_asked = c.forgets_current ? std::optional<std::string>("token-asked") : std::nullopt;
        const auto expected_current = c.forgets_current ? std::nullopt : std::optional<std::string>("token-current");
        for (int i = 0; i < 100 && (load_token(server.url()) != expected_asked || load_token(moved_to) != expected_current); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(load_token(server.url()), expected_asked);
        EXPECT_EQ(load_token(moved_to), expected_current);
        delete_token(server.url());
        delete_token(moved_to);
    }
}

// --- a keychain without a keyring to store in ---

TEST(RefusingKeychain, WriteIsRefusedWithItsText) {
    auto stored = store_token(kFirst, "token");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().starts_with("无法写入系统钥匙串：")) << stored.error();
    EXPECT_EQ(load_token(kFirst), std::nullopt);
    delete_token(kFirst);
}

// --- no keychain: the session bus leads nowhere ---

TEST(UnavailableKeychain, ReadsAsNoTokenAndRefusesWrites) {
    EXPECT_EQ(load_token(kFirst), std::nullopt);
    EXPECT_EQ(require_token(kFirst), std::unexpected(std::string("UNAUTHORIZED")));
    delete_token(kFirst);

    auto stored = store_token(kFirst, "token");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().starts_with("无法访问系统钥匙串：")) << stored.error();
    EXPECT_GT(stored.error().size(), std::string("无法访问系统钥匙串：").size());
}

// --- a Secret Service that accepts calls and never answers ---

// Owns the Secret Service's bus name on a connection of its own and drops every call it
// receives, unanswered, as a hung keychain daemon does.
class HungSecretService {
public:
    HungSecretService() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (connection_ == nullptr) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(connection_, drop_calls, nullptr, nullptr);
        constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        guint32 result = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        owns_name_ = result == kPrimaryOwner;
    }
    ~HungSecretService() {
        if (connection_ != nullptr) g_object_unref(connection_);
    }
    bool owns_name() const { return owns_name_; }

private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    bool owns_name_ = false;
};

// Each operation returns once it has waited 3 s, as if the keychain could not be reached.
TEST(HungKeychain, EveryCallGivesUpAfterThreeSeconds) {
    HungSecretService hung;
    ASSERT_TRUE(hung.owns_name());
    const auto store = [](const std::string& account) {
        auto stored = store_token(account, "token");
        return stored ? std::string("stored") : stored.error();
    };
    const std::string no_answer = "无法访问系统钥匙串：the keychain did not answer within 3 s";
    const struct {
        const char* name;
        std::function<std::string()> run;
        std::string answer;
    } calls[] = {
        {"store_token", [&] { return store(kFirst); }, no_answer},
        {"load_token", [] { return load_token(kFirst).value_or("no token"); }, "no token"},
        {"require_token", [] { return require_token(kFirst).error(); }, "UNAUTHORIZED"},
        {"delete_token", [] { return delete_token(kFirst), std::string("done"); }, "done"},
        {"store_token again", [&] { return store(kSecond); }, no_answer},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call.run(), call.answer);
        const auto waited = std::chrono::steady_clock::now() - started;
        // D-Bus alone would wait 25 s for each; the rest leaves room for a loaded machine.
        EXPECT_GE(waited, 2900ms);
        EXPECT_LT(waited, 20s);
    }
}

class UnavailableKeychainCommands : public CommandTest {};

TEST_F(UnavailableKeychainCommands, LoginAnswersTheKeychainTextAndSessionFindsNoToken) {
    EXPECT_TRUE(shown(login(state, "alice", "secret")).starts_with("error: 无法访问系统钥匙串："));

    service.reset();
    EXPECT_EQ(shown(session(state)), "null");
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace vantrel::desktop
