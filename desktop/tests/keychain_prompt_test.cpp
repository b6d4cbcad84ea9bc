// The keychain's prompts, which a person answers in their own time: the program waits for them
// (beyond the 3 s a Secret Service gets to answer a call) and ends as the person decided.
// The PromptingKeychain tests run against a Secret Service of our own
// (tools/test_secret_service), whose locked collection answers every store and lookup with an
// unlock prompt that ends when the test says; the LockedKeyring tests against gnome-keyring
// with its login keyring locked, under Xvfb, where its prompter's window is typed into with
// xdotool, as a person would.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/settings.hpp"
#include "vantrel/desktop/session.hpp"
#include "session_fixture.hpp"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::CommandTest;
using testing::login;
using testing::session;
using testing::eventually;
using testing::shown;

const std::string kAlice = R"({"display_name":"Alice","id":1,"username":"alice"})";
// Longer than the 3 s a Secret Service has to answer a call.
constexpr auto kPersonTakes = 4s;

// Runs a command on a thread of its own; its answer once it comes.
template <class Command>
std::future<CommandResult> started(Command command) {
    return std::async(std::launch::async, std::move(command));
}

// --- our own Secret Service, its prompts ended by the test ---

// The Secret Service of tools/test_secret_service, started once for all tests of the process
// (the keychain keeps its connection), and its control interface.
class OwnSecretService {
public:
    static OwnSecretService& instance() {
        static OwnSecretService service;
        return service;
    }
    ~OwnSecretService() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    bool running() const { return running_; }
    // How the next prompts end, after how long.
    void configure(const std::string& outcome, std::chrono::milliseconds delay) {
        call("Configure", g_variant_new("(su)", outcome.c_str(), static_cast<guint32>(delay.count())));
    }
    void lock() { call("Lock", nullptr); }
    int prompts() {
        GVariant* reply = call("Calls", nullptr);
        if (reply == nullptr) return -1;
        GVariantIter* calls = nullptr;
        g_variant_get(reply, "(as)", &calls);
        int count = 0;
        for (const gchar* name = nullptr; g_variant_iter_next(calls, "&s", &name);) count += std::string(name) == "Prompt";
        g_variant_iter_free(calls);
        g_variant_unref(reply);
        return count;
    }

private:
    OwnSecretService() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) return;
        const char* argv[] = {"/usr/bin/python3", SECRET_SERVICE_SCRIPT, nullptr};
        GPid pid = 0;
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                           &pid, nullptr))
            return;
        pid_ = pid;
        running_ = eventually([this] { return owns_name(); });
    }

    bool owns_name() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned;
    }

    GVariant* call(const char* method, GVariant* arguments) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/com/vantrel/test",
                                                      "com.vantrel.test.SecretService", method, arguments, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    GDBusConnection* bus_ = nullptr;
    GPid pid_ = 0;
    bool running_ = false;
};

class PromptingKeychain : public CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(own().running());
        CommandTest::SetUp();
    }
    static OwnSecretService& own() { return OwnSecretService::instance(); }
};

// A store and a lookup that the service answers with a prompt wait for the prompt's end.
TEST_F(PromptingKeychain, AnsweredPromptsAreWaitedFor) {
    own().configure("complete", kPersonTakes);
    own().lock();
    const int prompts_before = own().prompts();
    EXPECT_EQ(shown(login(state, "alice", "secret")), kAlice);
    EXPECT_TRUE(has_token(state, account));
    EXPECT_EQ(own().prompts(), prompts_before + 1);

    // A new start with the collection locked again: the lookup asks to unlock it, and finds the
    // token once that is done.
    own().lock();
    AppState restarted;
    restarted.server_url.store(account);
    service.reset();
    EXPECT_EQ(shown(session(restarted)), kAlice);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(own().prompts(), prompts_before + 2);
    EXPECT_TRUE(has_token(restarted, account));
}

// A dismissed prompt: the store answers the keychain's own error text, the lookup finds no
// token (signed out, nothing asked of the server); a later lookup asks again.
TEST_F(PromptingKeychain, DismissedPromptsRefuseAsTheKeychainDoes) {
    own().configure("dismiss", kPersonTakes);
    own().lock();
    EXPECT_EQ(shown(login(state, "alice", "secret")), "error: 无法写入系统钥匙串：The collection is locked");
    EXPECT_FALSE(has_token(state, account));

    own().configure("complete", 0ms);
    ASSERT_TRUE(store_token(account, "token-alice").has_value());
    own().lock();
    own().configure("dismiss", kPersonTakes);
    AppState restarted;
    restarted.server_url.store(account);
    service.reset();
    EXPECT_EQ(shown(session(restarted)), "null");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(has_token(restarted, account));

    own().configure("complete", 0ms);
    EXPECT_EQ(shown(session(restarted)), kAlice);
}

// --- gnome-keyring's login keyring, locked; its prompter answered with xdotool ---

// The login keyring's password (with_keyring.sh).
const std::string kKeyringPassword = "test-keyring-password";

// The first line a shell command prints.
std::string first_line_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return {};
    char line[256] = {};
    if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return {};
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class LockedKeyring : public CommandTest {
protected:
    // Locks every collection of gnome-keyring, the login keyring among them.
    static void lock_keyrings() {
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        GList* collections = secret_service_get_collections(service);
        GList* locked = nullptr;
        const int count = secret_service_lock_sync(service, collections, nullptr, &locked, nullptr);
        g_list_free_full(locked, g_object_unref);
        g_list_free_full(collections, g_object_unref);
        g_object_unref(service);
        ASSERT_GT(count, 0);
    }

    // Once the person has taken kPersonTakes since `asked`, finds the prompter's window and
    // types `keys` into it: xdotool key names, or "type:" and a text.
    static void answer_prompt(std::chrono::steady_clock::time_point asked, const std::vector<std::string>& keys) {
        std::this_thread::sleep_until(asked + kPersonTakes);
        std::string window;
        ASSERT_TRUE(eventually([&] {
            window = first_line_of("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
            return !window.empty();
        })) << "no unlock prompt showed";
        ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window).c_str()), 0);
        for (const auto& key : keys) {
            const std::string command = key.starts_with("type:") ? "xdotool type -- '" + key.substr(5) + "'"
                                                                  : "xdotool key " + key;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
};

TEST_F(LockedKeyring, StoredTokenIsFoundOnceThePersonUnlocks) {
    ASSERT_TRUE(store_token(account, "token-alice").has_value());
    lock_keyrings();
    const auto asked = std::chrono::steady_clock::now();
    auto answer = started([this] { return session(state); });
    answer_prompt(asked, {"type:" + kKeyringPassword, "Return"});
    EXPECT_EQ(shown(answer.get()), kAlice);
    EXPECT_TRUE(has_token(state, account));
}

TEST_F(LockedKeyring, NewTokenIsStoredOnceThePersonUnlocks) {
    lock_keyrings();
    const auto asked = std::chrono::steady_clock::now();
    auto answer = started([this] { return login(state, "alice", "secret"); });
    answer_prompt(asked, {"type:" + kKeyringPassword, "Return"});
    EXPECT_EQ(shown(answer.get()), kAlice);
    EXPECT_TRUE(has_token(state, account));
    EXPECT_EQ(load_token(account), "token-alice");
}

TEST_F(LockedKeyring, DismissedPromptAnswersTheKeychainError) {
    lock_keyrings();
    auto asked = std::chrono::steady_clock::now();
    auto answer = started([this] { return login(state, "alice", "secret"); });
    answer_prompt(asked, {"Escape"});
    // libsecret's own words for a store into a keyring that stayed locked.
    EXPECT_EQ(shown(answer.get()), "error: 无法写入系统钥匙串：Cannot create an item in a locked collection");
    EXPECT_FALSE(has_token(state, account));

    // The person can sign in again, and unlock this time.
    asked = std::chrono::steady_clock::now();
    auto again = started([this] { return login(state, "alice", "secret"); });
    answer_prompt(asked, {"type:" + kKeyringPassword, "Return"});
    EXPECT_EQ(shown(again.get()), kAlice);
    EXPECT_EQ(load_token(account), "token-alice");
}

}  // namespace
}  // namespace vantrel::desktop
