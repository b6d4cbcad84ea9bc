// The keychain session against a real Secret Service (gnome-keyring in a private D-Bus session,
// see with_keyring.sh), what the program keeps of it in memory, and which server address loses
// its token when the server rejects one. The RefusingKeychain tests run in a session whose
// Secret Service has no keyring, the UnavailableKeychain tests in a process whose session bus
// leads nowhere, the HungKeychain tests beside a Secret Service that never answers.

#include <gtest/gtest.h>

#include <httplib.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/desktop/commands/settings.hpp"
#include "vantrel/core/config.hpp"
#include "vantrel/desktop/session.hpp"
#include "session_fixture.hpp"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandTest;
using testing::eventually;
using testing::shown;
using testing::login;
using testing::session;
using testing::list_conversations;
using testing::get_conversation;
using testing::chat_send;
using testing::store_in_session;

const std::string kAlice = R"({"display_name":"Alice","id":1,"username":"alice"})";

// desktop_sync_session's answer, once it comes.
std::future<CommandResult> sync_session(AppState& state, const std::string& token) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto answered = answer->get_future();
    desktop_sync_session(state, token, [answer](CommandResult result) { answer->set_value(std::move(result)); });
    return answered;
}

// A settings file of its own, so that set_server_url can save.
class SettingsFolder {
public:
    SettingsFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-session-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
    }
    ~SettingsFolder() { std::filesystem::remove_all(folder_); }
    std::filesystem::path settings_path() const { return folder_ / "settings.json"; }

private:
    std::filesystem::path folder_;
};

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

// --- what the program keeps in memory ---

class SessionMemory : public CommandTest {};

// The keychain is read once per address; from then on memory answers, and the program's own
// stores and deletes change memory and keychain alike.
TEST_F(SessionMemory, ReadOnceThenKeptCurrentByTheProgramsOwnWrites) {
    ASSERT_TRUE(store_token(account, "token-alice").has_value());
    EXPECT_FALSE(has_token(state, account)) << "nothing has been read yet";
    read_token_into_memory(state);
    ASSERT_TRUE(eventually([&] { return has_token(state, account); }));
    EXPECT_EQ(get_settings(state)["has_token"], true);

    // A change behind the program's back is not read again: the remembered token still goes out.
    delete_token(account);
    EXPECT_TRUE(has_token(state, account));
    EXPECT_EQ(shown(session(state)), kAlice);
    ASSERT_EQ(service.requests().size(), 1u);

    // The program's own writes show in memory at once and reach the keychain.
    EXPECT_EQ(shown(sync_session(state, "\u3000token-alice ").get()), R"({"has_token":true,"ok":true})");
    EXPECT_TRUE(has_token(state, account));
    EXPECT_EQ(load_token(account), "token-alice");
    EXPECT_EQ(logout(state), json(nullptr));
    EXPECT_FALSE(has_token(state, account));
    EXPECT_EQ(get_settings(state)["has_token"], false);
    EXPECT_EQ(load_token(account), std::nullopt);
    EXPECT_EQ(shown(session(state)), "null");
    EXPECT_EQ(service.requests().size(), 1u);

    ASSERT_TRUE(store_in_session(state, account, "token-alice").has_value());
    EXPECT_EQ(desktop_clear_session(state), json({{"ok", true}}));
    EXPECT_FALSE(has_token(state, account));
    EXPECT_EQ(load_token(account), std::nullopt);
}

// Writes end in the order they were asked for, in memory as in the keychain, however long the
// earlier one takes: a logout right after a session sync leaves no token anywhere.
TEST_F(SessionMemory, TheLaterWriteWins) {
    auto synced = sync_session(state, "token-alice");
    logout(state);
    EXPECT_FALSE(has_token(state, account));
    EXPECT_EQ(shown(synced.get()), R"({"has_token":true,"ok":true})");
    EXPECT_FALSE(has_token(state, account));
    EXPECT_EQ(load_token(account), std::nullopt);

    logout(state);
    synced = sync_session(state, "token-bob");
    EXPECT_EQ(shown(synced.get()), R"({"has_token":true,"ok":true})");
    EXPECT_TRUE(has_token(state, account));
    EXPECT_EQ(load_token(account), "token-bob");
}

// A new server address has the session the keychain holds for it, read when the address changes.
TEST_F(SessionMemory, AnAddressChangeReadsTheNewAddress) {
    SettingsFolder folder;
    state.settings_path = folder.settings_path();
    const std::string other = "http://127.0.0.1:9";
    ASSERT_TRUE(store_token(other, "token-other").has_value());

    ASSERT_TRUE(set_server_url(state, other).has_value());
    ASSERT_TRUE(eventually([&] { return has_token(state, other); }));
    EXPECT_EQ(get_settings(state)["has_token"], true);
    ASSERT_TRUE(set_server_url(state, account).has_value());
    EXPECT_EQ(get_settings(state)["has_token"], false);
    delete_token(other);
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
        if (connection_ == nullptr) return;
        // Closed, so that the name is free for the next test's service.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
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

// Nothing the main thread runs waits for the keychain: with a Secret Service that never
// answers, each of these returns at once (a keychain call in it would hold it 3 s), and the
// session sync answers the keychain's failure later.
TEST(HungKeychain, MainThreadCommandsNeverWait) {
    HungSecretService hung;
    ASSERT_TRUE(hung.owns_name());
    SettingsFolder folder;
    AppState state;
    state.settings_path = folder.settings_path();
    state.server_url.store(kFirst);
    std::future<CommandResult> synced;
    const struct {
        const char* name;
        std::function<void()> run;
    } bodies[] = {
        {"set-up's read", [&] { read_token_into_memory(state); }},
        {"get_settings", [&] { EXPECT_EQ(get_settings(state)["has_token"], false); }},
        {"set_server_url", [&] { EXPECT_TRUE(set_server_url(state, kSecond).has_value()); }},
        {"desktop_sync_session", [&] { synced = sync_session(state, "token"); }},
        {"get_settings again", [&] { EXPECT_EQ(get_settings(state)["has_token"], false); }},
        {"logout", [&] { EXPECT_EQ(logout(state), json(nullptr)); }},
        {"desktop_clear_session", [&] { EXPECT_EQ(desktop_clear_session(state), json({{"ok", true}})); }},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        const auto started = std::chrono::steady_clock::now();
        body.run();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    EXPECT_EQ(shown(synced.get()), "error: 无法访问系统钥匙串：the keychain did not answer within 3 s");
    EXPECT_FALSE(has_token(state, kSecond));
    // The deletions still under way end before this service goes: D-Bus would start the
    // machine's own keychain for them.
    delete_token(kFirst);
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
