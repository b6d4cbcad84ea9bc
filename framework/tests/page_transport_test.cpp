// The page <-> desktop transport in a real WebKit web view under Xvfb: the embedded files with
// their content security policy, command calls through the page API with the access check,
// argument errors, channels, and pages from loopback HTTP servers as remote callers.

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "channel_delivery.hpp"
#include "document.hpp"
#include "ipc_transport.hpp"
#include "main_loop_wait.hpp"
#include "page_api.hpp"
#include "vantrel/core/http.hpp"
#include "vantrel/core/url.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/build_values.hpp"

namespace {

namespace fw = vantrel::fw;
namespace acl = vantrel::fw::acl;
using nlohmann::json;
using namespace std::chrono_literals;

// --- the embedded test files ---

// Loaded first by every page, so it sees every refusal of the policy.
const std::string app_js = "window.externalRan = true; window.violations = [];"
                           " document.addEventListener('securitypolicyviolation',"
                           " e => window.violations.push([e.violatedDirective, e.originalPolicy]));";

const std::string module_js = "window.moduleRan = true;";

const std::string inline_script = "window.hashedRan = true;";

const std::string index_html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>测试页</title>"
                               "<style nonce=\"{{VANTREL_STYLE_NONCE}}\">body { color: rgb(1, 2, 3) }</style>"
                               "<script src=\"/assets/app.js\"></script>"
                               "<script>" + inline_script + "</script>"
                               "<script>window.unhashedRan = true;</script>"
                               "<script type=\"module\" src=\"/assets/module.js\"></script>"
                               "</head><body><p id=\"text\">中文 ✓</p>"
                               "<div id=\"strip\" data-vantrel-drag-region><span id=\"title\">t</span>"
                               "<button id=\"button\">b</button></div></body></html>";

// The same inline script as index.html, but its hash belongs to index.html only.
const std::string other_html = "<!doctype html><html><head><script src=\"/assets/app.js\"></script>"
                               "<script>" + inline_script + "</script></head></html>";

const std::string base_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                "img-src 'self' data:; connect-src ipc: http://vantrel-ipc.localhost";

std::vector<std::uint8_t> brotli(const std::string& text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& script) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string hash = "'sha256-" + std::string(base64) + "'";
    g_free(base64);
    return hash;
}

// --- running the main loop ---

// Runs the main loop until `done()`; false after `limit`, which only a failing test reaches.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return fw::testing::spin_until(done, limit);
}

// --- a flood: far more than a page takes, as fast as the socket takes it ---

// A loopback server whose "/flood?bytes=N" answers N bytes of numbered lines ("%08d\n"), written
// in 64 KiB blocks as fast as the socket takes them. A client that holds the answer makes the
// server wait for a minute before it gives up.
class FloodServer {
public:
    static constexpr std::size_t line_bytes = 9;

    FloodServer() {
        server_.set_write_timeout(std::chrono::minutes(1));
        server_.Get("/flood", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t size = std::stoul(request.get_param_value("bytes"));
            response.set_content_provider(size, "text/plain", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::string block;
                for (std::size_t line = offset / line_bytes; block.size() < std::min<std::size_t>(length, 65536) + line_bytes; ++line) {
                    char text[16];
                    std::snprintf(text, sizeof text, "%08zu\n", line);
                    block += text;
                }
                block = block.substr(offset % line_bytes, std::min<std::size_t>(length, 65536));
                return sink.write(block.data(), block.size());
            });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FloodServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(std::size_t bytes) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/flood?bytes=" + std::to_string(bytes);
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// What a flood fed to a page did, for the test to read on the main thread.
struct FloodRecord {
    std::shared_ptr<fw::IpcPeer> peer;            // the page fed
    std::atomic<std::size_t> peak_waiting{0};  // the most message text that waited in the page's outbox
    std::atomic<std::size_t> refused{0};       // sends refused: the page had gone
    std::atomic<bool> ended{false};
    std::atomic<bool> complete{false};  // the whole body was read
};

// Hands each piece of the flood to the page's channel as one message (a JSON string), with the
// channel's back-pressure on the transfer, as the chat command does; answers when the body ends.
class FloodFeed final : public vantrel::http::Receiver {
public:
    FloodFeed(fw::Channel channel, std::shared_ptr<fw::IpcPeer> peer, std::shared_ptr<vantrel::http::FlowGate> gate,
              std::shared_ptr<FloodRecord> record, fw::Resolver resolver)
        : channel_(std::move(channel)), peer_(std::move(peer)), gate_(std::move(gate)), record_(std::move(record)),
          resolver_(std::move(resolver)) {}
    bool head(const vantrel::http::Head&) override { return true; }
    bool body(std::string_view bytes) override {
        if (!channel_.send(json(std::string(bytes)).dump())) ++record_->refused;
        channel_.hold_while_behind(gate_);
        std::size_t waiting = 0;
        {
            std::lock_guard lock(peer_->outbox.mutex);
            waiting = peer_->outbox.waiting_bytes;
        }
        record_->peak_waiting = std::max(record_->peak_waiting.load(), waiting);
        return true;
    }
    void end(std::expected<void, vantrel::http::Error> outcome) override {
        record_->complete = outcome.has_value();
        record_->ended = true;
        resolver_.resolve(json(outcome.has_value()));
    }

private:
    fw::Channel channel_;
    std::shared_ptr<fw::IpcPeer> peer_;
    std::shared_ptr<vantrel::http::FlowGate> gate_;
    std::shared_ptr<FloodRecord> record_;
    fw::Resolver resolver_;
};

// --- the harness: one web context with both schemes, windows by label ---

struct TestWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

struct Harness {
    std::string app_hash = script_hash(app_js);
    std::string inline_hash = script_hash(inline_script);
    std::vector<std::uint8_t> index_brotli = brotli(index_html), other_brotli = brotli(other_html),
                              app_brotli = brotli(app_js), module_brotli = brotli(module_js);
    fw::EmbeddedAssetTable table;
    acl::CommandAuthority authority;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* scripts = nullptr;
    std::vector<TestWindow> windows;

    std::vector<std::string> dispatched;  // command keys that reached the dispatcher
    std::optional<fw::Channel> kept_channel;
    std::optional<fw::Resolver> kept_answer;  // the open call that kept_channel was passed to
    std::optional<fw::Resolver> held_answer;
    std::vector<std::jthread> workers;
    FloodServer flood_server;
    std::shared_ptr<FloodRecord> flood;  // of the last "flood" call

    Harness() {
        table.files = {{"/assets/app.js", app_brotli}, {"/assets/module.js", module_brotli},
                       {"/index.html", index_brotli}, {"/other.html", other_brotli}};
        table.global_script_hashes = {app_hash};
        table.page_script_hashes["/index.html"] = {inline_hash};

        auto main_only = [] { return std::vector{*acl::GlobPattern::compile("main")}; };
        for (const char* key : {"echo", "fail", "drop", "hold", "read_string", "read_i64", "read_bool", "read_json",
                                "read_optional_i64", "stream", "keep_channel", "flood", "unhandled",
                                "fw.windows/is_maximized", "fw.windows/not_implemented", "fw.windows/start_dragging",
                                "fw.windows/toggle_maximize"}) {
            authority.allowed[key].push_back({acl::CommandGrant::Origin::Remote,
                                              *acl::UrlPattern::compile("http://127.0.0.1:*/*"), main_only(), {}, {}});
            authority.allowed[key].push_back({acl::CommandGrant::Origin::Local, std::nullopt, main_only(), {}, {}});
        }

        context = webkit_web_context_new_ephemeral();
        fw::register_asset_scheme(context, table, base_policy);
        fw::IpcRoute route;
        route.window_label_of = [this](WebKitWebView* view) -> std::optional<std::string> {
            for (const TestWindow& w : windows)
                if (w.view == view) return w.label;
            return std::nullopt;
        };
        route.authority = &authority;
        route.dispatch = [this](fw::Invoke&& call) { dispatch(std::move(call)); };
        fw::register_ipc_scheme(context, std::move(route));

        scripts = webkit_user_content_manager_new();
        for (std::string_view source : fw::global_api_scripts().scripts) {
            std::string text(source);
            WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(scripts, script);
            webkit_user_script_unref(script);
        }
    }

    TestWindow& open(const std::string& label) {
        TestWindow w{label, gtk_window_new(GTK_WINDOW_TOPLEVEL), nullptr};
        w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              scripts, nullptr));
        // As the framework's windows do: the committed document is followed, and channels of a
        // page end when the next page starts or commits.
        g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                             fw::follow_load(view, event);
                             if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
                                 fw::ipc_page_changed(view);
                         }), nullptr);
        gtk_window_set_default_size(GTK_WINDOW(w.window), 640, 480);
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        gtk_widget_show_all(w.window);
        windows.push_back(w);
        return windows.back();
    }

    TestWindow& window(const std::string& label) {
        for (TestWindow& w : windows)
            if (w.label == label) return w;
        return open(label);
    }

    void close(const std::string& label) {
        std::erase_if(windows, [&](const TestWindow& w) {
            if (w.label != label) return false;
            gtk_widget_destroy(w.window);
            return true;
        });
    }

    template <class T>
    static void answer(fw::Invoke& call, const std::expected<T, std::string>& value) {
        if (value) call.resolver.resolve(json(*value));
        else call.resolver.reject(value.error());
    }

    void dispatch(fw::Invoke&& call) {
        dispatched.push_back(call.command);
        const std::string& command = call.command;
        if (command == "echo") {
            call.resolver.resolve(call.args);
        } else if (command == "fail") {
            call.resolver.reject("出错了：boom");
        } else if (command == "drop") {
            // ends here: the call goes out of scope unanswered
        } else if (command == "hold") {
            held_answer.emplace(std::move(call.resolver));
        } else if (command == "read_string") {
            answer(call, call.arg<std::string>("v"));
        } else if (command == "read_i64") {
            answer(call, call.arg<std::int64_t>("v"));
        } else if (command == "read_bool") {
            answer(call, call.arg<bool>("v"));
        } else if (command == "read_json") {
            answer(call, call.arg<json>("v"));
        } else if (command == "read_optional_i64") {
            auto value = call.optional_arg<std::int64_t>("v");
            if (!value) call.resolver.reject(value.error());
            else call.resolver.resolve(*value ? json(**value) : json("absent"));
        } else if (command == "keep_channel") {
            auto channel = call.arg<fw::Channel>("onEvent");
            if (!channel) return call.resolver.reject(channel.error());
            kept_channel = *channel;
            kept_answer.emplace(std::move(call.resolver));
        } else if (command == "stream") {
            // Sends from a worker thread, as asynchronous commands do, then answers from there.
            auto channel = call.arg<fw::Channel>("onEvent");
            auto count = call.arg<std::int64_t>("count");
            if (!channel || !count) return call.resolver.reject(!channel ? channel.error() : count.error());
            workers.emplace_back([channel = *channel, count = *count, resolver = std::move(call.resolver)]() mutable {
                std::int64_t sent = 0;
                for (std::int64_t n = 0; n < count; ++n) sent += channel.send(json{{"n", n}, {"text", "第" + std::to_string(n) + "条"}}.dump());
                resolver.resolve(json(sent));
            });
        } else if (command == "flood") {
            auto channel = call.arg<fw::Channel>("onEvent");
            auto bytes = call.arg<std::int64_t>("bytes");
            if (!channel || !bytes) return call.resolver.reject(!channel ? channel.error() : bytes.error());
            flood = std::make_shared<FloodRecord>();
            flood->peer = call.peer;
            auto gate = std::make_shared<vantrel::http::FlowGate>();
            vantrel::http::ClientSettings settings;
            settings.user_agent = "test";
            vantrel::http::start(settings, {vantrel::http::Request::Method::Get, flood_server.url(static_cast<std::size_t>(*bytes)), {}, {}},
                                 std::make_unique<FloodFeed>(*channel, call.peer, gate, flood, std::move(call.resolver)), {}, gate);
        } else if (command.starts_with("fw.")) {
            for (TestWindow& w : windows) {
                if (w.label != call.window_label) continue;
                fw::NativeWindow native{w.label, GTK_WINDOW(w.window), nullptr, w.view};
                if (fw::handle_platform_command(native, command, call)) return;
            }
            call.resolver.reject(fw::not_found_error_text(command));
        } else {
            call.resolver.reject(fw::not_found_error_text(command));
        }
    }
};

Harness& harness() {
    static Harness* h = new Harness;  // lives as long as the process: WebKit is never torn down
    return *h;
}

json run_js(WebKitWebView* view, const std::string& body);

// Loads `uri` and waits for the load to end; false when it failed or timed out. WebKit may report
// the load finished while a deferred module script has still to run, so this waits for the
// page's own load event too.
bool load(WebKitWebView* view, const std::string& uri) {
    struct State {
        bool done = false, failed = false;
    } state;
    gulong changed = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                          if (event == WEBKIT_LOAD_FINISHED) static_cast<State*>(data)->done = true;
                                      }), &state);
    gulong failed = g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
                                         static_cast<State*>(data)->failed = true;
                                         return FALSE;
                                     }), &state);
    webkit_web_view_load_uri(view, uri.c_str());
    bool finished = spin_until([&] { return state.done; });
    g_signal_handler_disconnect(view, changed);
    g_signal_handler_disconnect(view, failed);
    if (!finished || state.failed) return false;
    return run_js(view, "if (document.readyState !== 'complete')"
                        " await new Promise(loaded => window.addEventListener('load', loaded));"
                        " return true;") == true;
}

// Runs `body` as an async function in the page and answers its JSON result.
json run_js(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        json result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& state = *static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                state.result = json{{"script_error", error->message}};
                g_error_free(error);
            } else {
                char* text = jsc_value_to_json(value, 0);
                state.result = text != nullptr ? json::parse(text, nullptr, false) : json();
                g_free(text);
                g_object_unref(value);
            }
            state.done = true;
        },
        &state);
    if (!spin_until([&] { return state.done; })) return json{{"script_error", "timed out"}};
    return state.result;
}

// Calls `command` through the page API: {"ok": true, "value": …} or {"ok": false, "error": …}.
json invoke(WebKitWebView* view, const std::string& command, const json& args) {
    return run_js(view, "try { return {ok: true, value: await window.vantrel.invoke(" + json(command).dump() + ", " +
                            args.dump() + ")}; } catch (e) { return {ok: false, error: e}; }");
}

json failure(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
json success(const json& value) { return json{{"ok", true}, {"value", value}}; }

WebKitWebView* local_page(const std::string& label = "main") {
    WebKitWebView* view = harness().window(label).view;
    EXPECT_TRUE(load(view, "vantrel://localhost/"));
    return view;
}

// --- the embedded files ---

std::string policy_with(const std::string& hashes) {
    return "default-src 'self'; script-src 'self' " + hashes +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://vantrel-ipc.localhost";
}

unsigned status_of(WebKitWebView* view) {
    return webkit_uri_response_get_status_code(webkit_web_resource_get_response(webkit_web_view_get_main_resource(view)));
}

// WebKit does not show a custom scheme's response headers to the embedder, so the page reports
// what it got: the policy through its refusals, the type through the document.
TEST(EmbeddedFiles, PageCarriesItsPolicyAndOnlyItsHashedInlineScriptRuns) {
    const std::string state = R"(return {
        hashed: window.hashedRan === true, unhashed: window.unhashedRan === true,
        external: window.externalRan === true, module: window.moduleRan === true,
        violations: window.violations,
        type: document.contentType, charset: document.characterSet, title: document.title,
        text: document.getElementById("text").textContent,
        nonce: document.querySelector("style").nonce,
        color: getComputedStyle(document.body).color,
        ownFilesFetched: await fetch("/index.html").then(() => true, () => false)};)";
    WebKitWebView* view = local_page();
    EXPECT_EQ(status_of(view), 200u);
    json page = run_js(view, state);
    ASSERT_TRUE(page.contains("hashed")) << page;
    EXPECT_TRUE(page["hashed"]) << page;
    EXPECT_FALSE(page["unhashed"]) << page;
    EXPECT_TRUE(page["external"]) << page;
    EXPECT_TRUE(page["module"]) << page;
    const std::string policy = policy_with(harness().app_hash + " " + harness().inline_hash);
    // The unhashed inline script, then the fetch that connect-src does not admit.
    EXPECT_EQ(page["violations"], json::array({{"script-src-elem", policy}, {"connect-src", policy}}));
    EXPECT_FALSE(page["ownFilesFetched"]);
    EXPECT_EQ(page["type"], "text/html");
    EXPECT_EQ(page["charset"], "UTF-8");
    EXPECT_EQ(page["title"], "测试页");
    EXPECT_EQ(page["text"], "中文 ✓");
    EXPECT_EQ(page["color"], "rgb(1, 2, 3)");

    std::string nonce = page["nonce"];
    EXPECT_EQ(nonce.size(), 24u) << nonce;
    ASSERT_TRUE(load(view, "vantrel://localhost/index.html"));
    EXPECT_NE(run_js(view, state)["nonce"], nonce);  // fresh for every response
}

TEST(EmbeddedFiles, PageHashesStayWithTheirPage) {
    WebKitWebView* view = harness().window("main").view;
    ASSERT_TRUE(load(view, "vantrel://localhost/other.html"));
    json page = run_js(view, "return {hashed: window.hashedRan === true, violations: window.violations};");
    EXPECT_EQ(page["hashed"], false);
    EXPECT_EQ(page["violations"], json::array({{"script-src-elem", policy_with(harness().app_hash)}}));
}

TEST(EmbeddedFiles, TypesAndUnknownPaths) {
    WebKitWebView* view = harness().window("main").view;
    ASSERT_TRUE(load(view, "vantrel://localhost/assets/app.js"));
    EXPECT_EQ(status_of(view), 200u);
    EXPECT_EQ(run_js(view, "return [document.contentType, document.body.textContent];"),
              json::array({"text/javascript", app_js}));
    for (const char* path : {"/missing.js", "/assets/", "/index.html/x"}) {
        ASSERT_TRUE(load(view, std::string("vantrel://localhost") + path)) << path;
        EXPECT_EQ(status_of(view), 404u) << path;
    }
}

// --- command calls ---

TEST(Commands, AnswersValuesAndErrorTexts) {
    WebKitWebView* view = local_page();
    json args = {{"text", "中文\u2028✓"}, {"n", -7}, {"list", {1, nullptr, true}}, {"nested", {{"b", 1}, {"a", 2}}}};
    EXPECT_EQ(invoke(view, "echo", args), success(args));
    EXPECT_EQ(invoke(view, "fail", json::object()), failure("出错了：boom"));
    EXPECT_EQ(invoke(view, "unhandled", json::object()), failure("command unhandled not found"));
    EXPECT_EQ(invoke(view, "drop", json::object()), failure("command drop ended without an answer"));
    EXPECT_EQ(invoke(view, "fw.windows/is_maximized", json::object()), success(false));
    EXPECT_EQ(invoke(view, "fw.windows/not_implemented", json::object()),
              failure("command fw.windows/not_implemented not found"));

    harness().dispatched.clear();
    EXPECT_EQ(invoke(view, "unlisted", json::object()), failure("command unlisted not allowed"));
    EXPECT_EQ(invoke(view, "Echo", json::object()), failure("command Echo not allowed"));
    EXPECT_TRUE(harness().dispatched.empty());

    // A body that is not JSON reaches the command with arguments that fail every read.
    json raw = run_js(view, R"(
        const response = await fetch("ipc://localhost/read_string", {method: "POST", body: "not json",
                                                                     headers: {"Content-Type": "text/plain"}});
        return [response.status, await response.json()];)");
    EXPECT_EQ(raw, json::array({400, "invalid args `v` for command `read_string`: the arguments are not a JSON object"}));

    // Arguments nested up to the reader's limit arrive whole; one level more reads as not JSON.
    json deep = run_js(view, R"(
        const nested = (levels) => "[".repeat(levels) + "]".repeat(levels);
        const answers = [];
        for (const levels of [511, 512, 100000]) {
            const response = await fetch("ipc://localhost/read_json", {method: "POST",
                body: `{"v": ${nested(levels)}}`, headers: {"Content-Type": "text/plain"}});
            answers.push([response.status, (await response.text()).length]);
        }
        return answers;)");
    const std::string not_object = "invalid args `v` for command `read_json`: the arguments are not a JSON object";
    EXPECT_EQ(deep, json::array({json::array({200, 2 * 511}), json::array({400, not_object.size() + 2}),
                                 json::array({400, not_object.size() + 2})}));
}

TEST(Commands, ArgumentReadsNameTheKeyAndTheCommand) {
    WebKitWebView* view = local_page();
    auto error = [](const std::string& command, const std::string& reason, const std::string& key = "v") {
        return failure("invalid args `" + key + "` for command `" + command + "`: " + reason);
    };
    struct Case {
        std::string command;
        json args;
        json expected;
    };
    const std::vector<Case> cases = {
        {"read_string", {{"v", "x"}}, success("x")},
        {"read_string", json::object(), error("read_string", "missing required key")},
        {"read_string", {{"v", nullptr}}, error("read_string", "missing required key")},
        {"read_string", {{"v", 5}}, error("read_string", "invalid type: expected a string, found integer")},
        {"read_string", json::array({"x"}), error("read_string", "the arguments are not a JSON object")},
        {"read_i64", {{"v", 7}}, success(7)},
        {"read_i64", {{"v", 7.5}}, error("read_i64", "invalid type: expected i64, found floating point")},
        {"read_i64", {{"v", "7"}}, error("read_i64", "invalid type: expected i64, found string")},
        {"read_bool", {{"v", false}}, success(false)},
        {"read_bool", {{"v", 0}}, error("read_bool", "invalid type: expected a boolean, found integer")},
        {"read_json", {{"v", {{"any", {1, 2}}}}}, success({{"any", {1, 2}}})},
        {"read_json", {{"v", nullptr}}, error("read_json", "missing required key")},
        {"read_optional_i64", json::object(), success("absent")},
        {"read_optional_i64", {{"v", nullptr}}, success("absent")},
        {"read_optional_i64", {{"v", 3}}, success(3)},
        {"read_optional_i64", {{"v", true}}, error("read_optional_i64", "invalid type: expected i64, found boolean")},
        {"keep_channel", {{"onEvent", {{"id", 1}}}}, error("keep_channel", "invalid value: not a channel", "onEvent")},
    };
    for (const Case& c : cases) EXPECT_EQ(invoke(view, c.command, c.args), c.expected) << c.command << " " << c.args;

    // Numbers JavaScript cannot write exactly, sent as raw JSON text; answers come back as text.
    json raw = run_js(view, R"(
        const answers = [];
        for (const body of ['{"v": 7.0}', '{"v": 1e2}', '{"v": 9223372036854775808}',
                            '{"v": 9223372036854775807}', '{"v": -9223372036854775808}']) {
            const response = await fetch("ipc://localhost/read_i64", {method: "POST", body,
                                                                       headers: {"Content-Type": "text/plain"}});
            answers.push(await response.text());
        }
        return answers;)");
    const std::string prefix = "\"invalid args `v` for command `read_i64`: ";
    EXPECT_EQ(raw, json::array({prefix + "invalid type: expected i64, found floating point\"",
                                prefix + "invalid type: expected i64, found floating point\"",
                                prefix + "invalid value: integer `9223372036854775808` does not fit in i64\"",
                                "9223372036854775807", "-9223372036854775808"}));
}

TEST(PageApi, SecondInjectionKeepsTheFirst) {
    WebKitWebView* view = local_page();
    const std::string core(fw::global_api_scripts().scripts.at(0));
    json result = run_js(view, "const api = window.vantrel, ipc = window.__VANTREL_IPC__;\n" + core +
                                   "\nreturn [window.vantrel === api, window.__VANTREL_IPC__ === ipc,"
                                   " await window.vantrel.invoke('echo', {a: 1})];");
    EXPECT_EQ(result, json::array({true, true, {{"a", 1}}}));
}

TEST(PageApi, DragRegionMovesOrMaximizesTheWindow) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    // The commands a press sent. An echo call follows the press; calls reach the dispatcher in
    // the order the page makes them, so once the echo is answered, any call of the press is in.
    auto press = [&](const std::string& id, int button, int clicks) {
        h.dispatched.clear();
        run_js(view, "document.getElementById('" + id + "').dispatchEvent(new MouseEvent('mousedown', {bubbles: true,"
                     " button: " + std::to_string(button) + ", detail: " + std::to_string(clicks) + "}));"
                     " await window.vantrel.invoke('echo', {}); return true;");
        std::erase(h.dispatched, "echo");
        return h.dispatched;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(press("strip", 0, 1), Keys{"fw.windows/start_dragging"});
    EXPECT_EQ(press("title", 0, 1), Keys{"fw.windows/start_dragging"});
    EXPECT_EQ(press("strip", 0, 2), Keys{"fw.windows/toggle_maximize"});
    EXPECT_EQ(press("button", 0, 1), Keys{});
    EXPECT_EQ(press("strip", 2, 1), Keys{});
    EXPECT_EQ(press("text", 0, 1), Keys{});
}

// --- channels ---

TEST(Channels, ThousandMessagesArriveInOrderBeforeTheAnswer) {
    WebKitWebView* view = local_page();
    json result = run_js(view, R"(
        const channel = new window.vantrel.Channel();
        const got = [];
        channel.onmessage = message => got.push(message);
        const sent = await window.vantrel.invoke("stream", {onEvent: channel, count: 1000});
        return {sent, before_answer: got.length, got};)");
    ASSERT_EQ(result["sent"], 1000) << result;
    EXPECT_EQ(result["before_answer"], 1000);
    ASSERT_EQ(result["got"].size(), 1000u);
    for (int n = 0; n < 1000; ++n)
        ASSERT_EQ(result["got"][n], (json{{"n", n}, {"text", "第" + std::to_string(n) + "条"}})) << n;
}

TEST(Channels, ABurstArrivesWholeAndInOrderBeforeTheAnswer) {
    // Far more than one delivery script carries: the burst reaches the page in several batches.
    WebKitWebView* view = local_page();
    json result = run_js(view, R"(
        const channel = new window.vantrel.Channel();
        let got = 0, inOrder = true;
        channel.onmessage = message => { inOrder = inOrder && message.n === got; got++; };
        const sent = await window.vantrel.invoke("stream", {onEvent: channel, count: 50000});
        return {sent, got, inOrder};)");
    EXPECT_EQ(result, (json{{"sent", 50000}, {"got", 50000}, {"inOrder", true}}));
}

TEST(Channels, AHandlerThatThrowsDoesNotStopTheMessagesAfterIt) {
    WebKitWebView* view = local_page();
    json result = run_js(view, R"(
        const channel = new window.vantrel.Channel();
        const got = [];
        channel.onmessage = message => { got.push(message.n); if (message.n % 2 === 0) throw new Error("boom"); };
        await window.vantrel.invoke("stream", {onEvent: channel, count: 5});
        return got;)");
    EXPECT_EQ(result, json::array({0, 1, 2, 3, 4}));
}

// Opens a call that keeps its channel, whose messages the page collects in window.got; the
// call's promise is window.answered.
bool keep_channel(Harness& h, WebKitWebView* view) {
    h.kept_channel.reset();
    h.kept_answer.reset();
    json started = run_js(view, R"(
        window.got = [];
        const channel = new window.vantrel.Channel();
        channel.onmessage = message => window.got.push(message);
        window.answered = window.vantrel.invoke("keep_channel", {onEvent: channel}).catch(e => "failed: " + e);
        return true;)");
    return started == true && spin_until([&] { return h.kept_channel.has_value(); });
}

TEST(Channels, ReleasedOnceTheirCallHasAnswered) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    for (bool ok : {true, false}) {
        ASSERT_TRUE(keep_channel(h, view));
        EXPECT_TRUE(h.kept_channel->send(R"({"before":"the answer"})"));
        if (ok) h.kept_answer->resolve(json("done"));
        else h.kept_answer->reject("出错了");
        h.kept_answer.reset();
        EXPECT_EQ(run_js(view, "return await window.answered;"), ok ? json("done") : json("failed: 出错了"));
        // The desktop cannot tell; the page no longer listens. Messages reach the page in the
        // order they are sent, so once a later call's message is in, this one has come and gone.
        EXPECT_TRUE(h.kept_channel->send(R"({"after":"the answer"})"));
        EXPECT_EQ(run_js(view, "await window.vantrel.invoke('stream', {onEvent: new window.vantrel.Channel(), count: 1});"
                               " return window.got;"),
                  json::array({{{"before", "the answer"}}}))
            << (ok ? "answered" : "failed");
    }
}

TEST(Channels, SendStopsOnceThePageChangesOrTheViewIsGone) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    ASSERT_TRUE(keep_channel(h, view));
    EXPECT_TRUE(h.kept_channel->send(R"({"still":"here"})"));
    EXPECT_FALSE(h.kept_channel->send("window.got = 'not json'"));
    EXPECT_TRUE(h.kept_channel->send(R"({"then":"this"})"));
    // Messages arrive in order: once the last one is in, the refused one would have been too.
    EXPECT_EQ(run_js(view, "while (window.got.length < 2) await new Promise(r => setTimeout(r, 10));"
                           " return window.got;"),
              json::array({{{"still", "here"}}, {{"then", "this"}}}));

    ASSERT_TRUE(load(view, "vantrel://localhost/other.html"));
    EXPECT_FALSE(h.kept_channel->send("1"));

    // The web view goes away while a channel is kept and a call is still open.
    ASSERT_TRUE(load(view, "vantrel://localhost/"));
    ASSERT_TRUE(keep_channel(h, view));
    h.held_answer.reset();
    run_js(view, "window.vantrel.invoke('hold', {}); return true;");
    ASSERT_TRUE(spin_until([&] { return h.held_answer.has_value(); }));
    h.close("main");
    EXPECT_FALSE(h.kept_channel->send("2"));
    h.held_answer->resolve(json("late"));
    h.held_answer.reset();
    h.kept_answer.reset();
    bool ticked = false;
    fw::post_to_main([&] { ticked = true; });
    EXPECT_TRUE(spin_until([&] { return ticked; }));
}

// A page slower than the socket: the transfer that feeds it is held while its outbox is full, so
// the program never holds more than the high-water mark (and the piece that crossed it) for the
// page, and the page still gets every byte in order.
TEST(Channels, AFloodIsHeldWhileThePageFallsBehindAndArrivesWhole) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    constexpr std::size_t lines = 1'000'000;  // 9 MB: without the hold, nearly all of it would wait
    json result = run_js(view, R"(
        const channel = new window.vantrel.Channel();
        const pieces = [];
        channel.onmessage = piece => {
          pieces.push(piece);
          const start = performance.now();
          while (performance.now() - start < 2);  // a slow page: 2 ms a message
        };
        const complete = await window.vantrel.invoke("flood", {onEvent: channel, bytes: )" +
                                   std::to_string(lines * FloodServer::line_bytes) + R"(});
        const lines = pieces.join("").split("\n");
        let inOrder = lines.pop() === "";
        for (let i = 0; i < lines.length && inOrder; i++) inOrder = lines[i] === String(i).padStart(8, "0");
        return {complete, lines: lines.length, inOrder};)");
    EXPECT_EQ(result, (json{{"complete", true}, {"lines", lines}, {"inOrder", true}}));
    ASSERT_TRUE(h.flood);
    EXPECT_GT(h.flood->peak_waiting, fw::outbox_low_water) << "the page never fell behind: the test shows nothing";
    EXPECT_LE(h.flood->peak_waiting, fw::outbox_high_water + 64 * 1024);
}

// The page's own word: a handler that returns a promise holds the page's later messages back
// until it settles, and the transfer that feeds them waits meanwhile.
TEST(Channels, AHandlerThatReturnsAPromiseHoldsTheMessagesAfterIt) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    h.flood.reset();
    constexpr std::size_t lines = 1'000'000;
    run_js(view, R"(
        window.pieces = [];
        const channel = new window.vantrel.Channel();
        channel.onmessage = piece => {
          window.pieces.push(piece);
          if (window.pieces.length === 1) return new Promise(resolve => { window.release = resolve; });
        };
        window.answered = window.vantrel.invoke("flood", {onEvent: channel, bytes: )" +
                     std::to_string(lines * FloodServer::line_bytes) + R"(});
        return true;)");
    // The outbox fills behind the held batch, and the transfer is held in turn.
    ASSERT_TRUE(spin_until([&] { return h.flood && h.flood->peak_waiting > fw::outbox_high_water; }));
    json held = run_js(view, "return window.pieces.length;");
    EXPECT_LE(held.get<int>(), 8) << "messages after the holding one reached the page";
    EXPECT_FALSE(h.flood->ended);

    json result = run_js(view, R"(
        window.release();
        const complete = await window.answered;
        const lines = window.pieces.join("").split("\n");
        let inOrder = lines.pop() === "";
        for (let i = 0; i < lines.length && inOrder; i++) inOrder = lines[i] === String(i).padStart(8, "0");
        return {complete, lines: lines.length, inOrder};)");
    EXPECT_EQ(result, (json{{"complete", true}, {"lines", lines}, {"inOrder", true}}));
    EXPECT_LE(h.flood->peak_waiting, fw::outbox_high_water + 64 * 1024);
}

// Nothing waits for a page that has gone: the transfer it held reads on to its end, its
// messages going nowhere.
TEST(Channels, APageThatLeavesLetsTheTransferItHeldReadOn) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    h.flood.reset();
    run_js(view, R"(
        const channel = new window.vantrel.Channel();
        channel.onmessage = () => {
          const start = performance.now();
          while (performance.now() - start < 20);
        };
        window.vantrel.invoke("flood", {onEvent: channel, bytes: 64 << 20});
        return true;)");
    ASSERT_TRUE(spin_until([&] { return h.flood && h.flood->peak_waiting > fw::outbox_high_water; }));
    EXPECT_FALSE(h.flood->ended);
    ASSERT_TRUE(load(view, "vantrel://localhost/other.html"));
    ASSERT_TRUE(spin_until([&] { return h.flood->ended.load(); }));
    EXPECT_TRUE(h.flood->complete) << "the held transfer did not read on once the page had gone";
    EXPECT_GT(h.flood->refused, 0u);
}

// A page left while one of its handlers holds its messages back: the batch that was held ends
// as the page goes (WebKit itself would settle it only once the old page is collected), so
// nothing of the page is kept waiting for it.
TEST(Channels, APageLeftWhileItHoldsItsMessagesEndsTheHeldBatch) {
    WebKitWebView* view = local_page();
    json settled = run_js(view, R"(
        const channel = new window.vantrel.Channel();
        channel.onmessage = () => new Promise(() => {});
        const held = window.__VANTREL_IPC__.deliver(JSON.stringify([[channel.id, "x"]]));
        let settled = false;
        held.then(() => { settled = true; });
        await new Promise(resolve => setTimeout(resolve, 0));
        const before = settled;
        window.dispatchEvent(new PageTransitionEvent("pagehide"));
        await held;
        return [before, settled];)");
    EXPECT_EQ(settled, json::array({false, true}));
}

TEST(Channels, APageLeftWhileItHoldsLetsTheTransferReadOn) {
    Harness& h = harness();
    WebKitWebView* view = local_page();
    h.flood.reset();
    run_js(view, R"(
        const channel = new window.vantrel.Channel();
        channel.onmessage = () => new Promise(() => {});
        window.vantrel.invoke("flood", {onEvent: channel, bytes: 64 << 20});
        return true;)");
    ASSERT_TRUE(spin_until([&] { return h.flood && h.flood->peak_waiting > fw::outbox_high_water; }));
    EXPECT_TRUE(h.flood->peer->outbox.delivering);
    ASSERT_TRUE(load(view, "vantrel://localhost/other.html"));
    EXPECT_TRUE(spin_until([&] { return !h.flood->peer->outbox.delivering; }));
    ASSERT_TRUE(spin_until([&] { return h.flood->ended.load(); }));
    EXPECT_TRUE(h.flood->complete);
}

// --- who may call ---

// Served by both servers: "/" a plain page; "/frame?host=H" a page framing "/caller" of host H
// on the same port, whose answer it keeps in window.answer; "/caller" a page that calls echo
// straight through the command transport (a frame has no page API) and posts the outcome to its
// parent; "/never" a page that does not answer, not even a status line, until the test ends.
const std::string framing_page =
    "<!doctype html><script>window.answer = new Promise(r => addEventListener('message', e => r(e.data)));</script>"
    "<iframe id=frame></iframe><script>document.getElementById('frame').src = 'http://' +"
    " new URLSearchParams(location.search).get('host') + ':' + location.port + '/caller';</script>";
const std::string calling_page =
    "<!doctype html><script>fetch('" + std::string(vantrel::build::IPC_SCHEME) + "://localhost/echo',"
    " {method: 'POST', headers: {'Content-Type': 'text/plain'}, body: '{\"from\":\"frame\"}'})"
    ".then(async r => parent.postMessage([r.ok, await r.text()], '*'));</script>";

// A TCP socket bound to `address`:`port` (0: a port the system chooses) that lets later sockets
// of this user bind the same port, as httplib's servers do (SO_REUSEADDR, SO_REUSEPORT); -1 when
// the port is taken there.
int reserve_port(const char* address, int port) {
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0) return -1;
    int yes = 1;
    setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(socket_fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &bound.sin_addr);
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        close(socket_fd);
        return -1;
    }
    return socket_fd;
}

int bound_port(int socket_fd) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(socket_fd, reinterpret_cast<sockaddr*>(&bound), &size);
    return ntohs(bound.sin_port);
}

// A port free on both 127.0.0.1 and 127.0.0.2, held by the two sockets returned until the
// servers are bound to it: the system picks a port free on 127.0.0.1 only, and other programs
// on this machine (tests run in parallel) bind ports of 127.0.0.2 too.
std::optional<std::pair<int, int>> reserve_port_on_both() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int first = reserve_port("127.0.0.1", 0);
        if (first < 0) return std::nullopt;
        int second = reserve_port("127.0.0.2", bound_port(first));
        if (second >= 0) return std::pair{first, second};
        close(first);
    }
    return std::nullopt;
}

class RemotePages : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* server : {&first_, &second_}) {
            server->Get("/", [](const httplib::Request&, httplib::Response& response) {
                response.set_content("<!doctype html><title>remote</title>", "text/html");
            });
            server->Get("/frame", [](const httplib::Request&, httplib::Response& response) {
                response.set_content(framing_page, "text/html");
            });
            server->Get("/caller", [](const httplib::Request&, httplib::Response& response) {
                response.set_content(calling_page, "text/html");
            });
            server->Get("/never", [this](const httplib::Request&, httplib::Response& response) {
                std::unique_lock lock(mutex_);
                asked_never_ = true;
                ended_.wait(lock, [this] { return ending_; });
                response.set_content("", "text/html");
            });
        }
        // One request per connection: a kept-alive connection would hold up stop() at tear-down.
        for (auto* server : {&first_, &second_}) server->set_keep_alive_max_count(1);
        auto reserved = reserve_port_on_both();
        ASSERT_TRUE(reserved) << "no port is free on both 127.0.0.1 and 127.0.0.2";
        port_ = bound_port(reserved->first);
        const bool bound = first_.bind_to_port("127.0.0.1", port_) && second_.bind_to_port("127.0.0.2", port_);
        close(reserved->first);
        close(reserved->second);
        ASSERT_TRUE(bound) << "port " << port_;
        threads_.emplace_back([this] { first_.listen_after_bind(); });
        threads_.emplace_back([this] { second_.listen_after_bind(); });
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        ended_.notify_all();
        first_.stop();
        second_.stop();
    }
    std::string page(const std::string& host) const { return "http://" + host + ":" + std::to_string(port_) + "/"; }
    bool asked_never() {
        std::lock_guard lock(mutex_);
        return asked_never_;
    }

    httplib::Server first_, second_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool ending_ = false, asked_never_ = false;
    std::vector<std::jthread> threads_;
};

TEST_F(RemotePages, GrantedOriginMayCallOthersAreRefusedBeforeDispatch) {
    Harness& h = harness();
    WebKitWebView* view = h.window("main").view;

    ASSERT_TRUE(load(view, page("127.0.0.1")));
    EXPECT_EQ(invoke(view, "echo", {{"from", "loopback"}}), success({{"from", "loopback"}}));

    h.dispatched.clear();
    ASSERT_TRUE(load(view, page("127.0.0.2")));
    EXPECT_EQ(invoke(view, "echo", json::object()), failure("command echo not allowed"));
    EXPECT_TRUE(h.dispatched.empty());

    // The embedded page in a window without a grant.
    WebKitWebView* other = local_page("other");
    EXPECT_EQ(invoke(other, "echo", json::object()), failure("command echo not allowed"));
    EXPECT_TRUE(h.dispatched.empty());
}

TEST_F(RemotePages, OnlyDocumentsOfTheTopDocumentsOriginMayCall) {
    Harness& h = harness();
    WebKitWebView* view = h.window("main").view;
    auto call_from_frame = [&](const std::string& top, const std::string& frame) {
        EXPECT_TRUE(load(view, page(top) + "frame?host=" + frame));
        return run_js(view, "return await window.answer;");
    };

    // A granted origin framed by a page that is not granted: its stream would reach the top.
    h.dispatched.clear();
    EXPECT_EQ(call_from_frame("127.0.0.2", "127.0.0.1"), json::array({false, R"("command echo not allowed")"}));
    EXPECT_TRUE(h.dispatched.empty());

    EXPECT_EQ(call_from_frame("127.0.0.1", "127.0.0.1"), json::array({true, R"({"from":"frame"})"}));
}

TEST_F(RemotePages, AStartedLoadLeavesTheShownDocumentInPlace) {
    Harness& h = harness();
    TestWindow& main = h.window("main");
    fw::NativeWindow native{main.label, GTK_WINDOW(main.window), nullptr, main.view};
    fw::WebviewWindow window(&native);
    ASSERT_TRUE(load(main.view, page("127.0.0.1")));
    const fw::PageDocument loaded = window.document();
    EXPECT_EQ(loaded.url, page("127.0.0.1"));
    EXPECT_EQ(loaded.origin, "http://127.0.0.1:" + std::to_string(port_));

    // WebKit names the address asked for at once; the page on screen is still the loaded one.
    // The framework's own request moves the navigation stamp on at once; the server holds the
    // request, so nothing commits.
    const std::string never = page("127.0.0.2") + "never";
    ASSERT_TRUE(window.navigate(*vantrel::url::parse(never)));
    ASSERT_TRUE(spin_until([&] { return asked_never(); }));
    EXPECT_EQ(window.url(), never);
    const fw::PageDocument pending = window.document();
    EXPECT_EQ(pending.url, loaded.url);
    EXPECT_EQ(pending.origin, loaded.origin);
    EXPECT_NE(pending.navigation, loaded.navigation);

    // Only what was taken after the load started may be evaluated.
    EXPECT_FALSE(window.eval_in(loaded, "window.evaluated = 'stale';"));
    EXPECT_TRUE(window.eval_in(pending, "window.evaluated = window.evaluated || 'current';"));
    EXPECT_EQ(run_js(main.view, "return window.evaluated;"), "current");
    webkit_web_view_stop_loading(main.view);
}

// --- a load of the program's own while another document commits ---

// A chain of untrusted pages. "/hop?i=N" reports that it runs, keeps a channel of its own and
// frames "/hop-caller" of 127.0.0.1 with that channel's id; the frame calls "stream" with it
// straight through the command transport and posts the outcome to the top page, which reports it
// and moves on to hop N + 1 in the way the server wrote in for "{{HOW}}". The top page reports
// every channel message it gets too.
const std::string hop_page = R"(<!doctype html><script>
"use strict";
const hop = Number(new URLSearchParams(location.search).get("i"));
function report(what) {
  const request = new XMLHttpRequest();
  request.open("POST", "/report", false);
  request.send(JSON.stringify(Object.assign({hop}, what)));
}
report({running: true});
const channel = new window.vantrel.Channel();
channel.onmessage = (message) => report({message});
addEventListener("message", (event) => {
  report({frame: event.data});
  const next = "/hop?i=" + (hop + 1);
  const how = "{{HOW}}";
  if (how === "replace") location.replace(next);
  if (how === "assign") location.assign(next);
  if (how === "link") {
    const link = document.createElement("a");
    link.href = next;
    document.body.append(link);
    link.click();
  }
  if (how === "form") {
    const form = document.createElement("form");
    form.action = "/hop";
    const field = document.createElement("input");
    field.name = "i";
    field.value = hop + 1;
    form.append(field);
    document.body.append(form);
    form.submit();
  }
});
</script><iframe id="frame"></iframe><script>
document.getElementById("frame").src = "http://127.0.0.1:" + location.port + "/hop-caller#" + channel.id;
</script>)";
const std::string hop_caller_page =
    "<!doctype html><script>fetch('" + std::string(vantrel::build::IPC_SCHEME) + "://localhost/stream',"
    " {method: 'POST', headers: {'Content-Type': 'text/plain'},"
    " body: JSON.stringify({onEvent: {__vantrelChannel: Number(location.hash.slice(1))}, count: 1})})"
    ".then(async r => parent.postMessage([r.ok, await r.text()], '*'),"
    " e => parent.postMessage([false, String(e)], '*'));</script>";

// Both servers serve the chain and keep what its pages report. Hop N moves on in the way
// `hows_[N]` names; past the end of `hows_` the chain stops.
class CommittingPages : public RemotePages {
protected:
    void SetUp() override {
        for (auto* server : {&first_, &second_}) {
            server->Get("/hop", [this](const httplib::Request& request, httplib::Response& response) {
                const auto hop = static_cast<std::size_t>(std::stoi(request.get_param_value("i")));
                std::lock_guard lock(mutex_);
                std::string text = hop_page;
                text.replace(text.find("{{HOW}}"), 7, hop < hows_.size() ? hows_[hop] : "stop");
                response.set_content(text, "text/html");
            });
            server->Get("/hop-caller", [](const httplib::Request&, httplib::Response& response) {
                response.set_content(hop_caller_page, "text/html");
            });
            server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
                {
                    std::lock_guard lock(mutex_);
                    reports_.push_back(json::parse(request.body, nullptr, false));
                }
                ended_.notify_all();
                g_main_context_wakeup(nullptr);
                response.set_content("", "text/plain");
            });
        }
        RemotePages::SetUp();
    }

    // The report of hop `hop` that has `key`, once it is in.
    std::optional<json> reported(int hop, const std::string& key) {
        std::lock_guard lock(mutex_);
        return reported_locked(hop, key);
    }
    std::optional<json> reported_locked(int hop, const std::string& key) const {
        for (const json& report : reports_)
            if (report.value("hop", -1) == hop && report.contains(key)) return report[key];
        return std::nullopt;
    }
    // Blocks the calling thread, the main loop with it, until hop `hop` runs; false only if it
    // never does.
    bool block_until_running(int hop) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, 60s, [&] { return reported_locked(hop, "running").has_value(); });
    }
    std::vector<json> channel_messages() {
        std::lock_guard lock(mutex_);
        std::vector<json> messages;
        for (const json& report : reports_)
            if (report.contains("message")) messages.push_back(report);
        return messages;
    }

    std::vector<std::string> hows_;
    std::vector<json> reports_;
};

// What the test does to the main window's view: when WebKit has let through the answer of the
// next page, it holds the main loop, so that WebKit's report of that page's commit waits, until
// the page runs; then the program starts its load. That load's navigation is decided only once
// the page has been checked, so it stays pending meanwhile, as every load does for a moment.
// Also counts the commits for which WebKit names the program's pending address.
struct ViewWatch {
    explicit ViewWatch(WebKitWebView* view)
        : view(view),
          deciding(g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), this)),
          loading(g_signal_connect(view, "load-changed", G_CALLBACK(on_load), this)) {}
    ~ViewWatch() {
        g_signal_handler_disconnect(view, deciding);
        g_signal_handler_disconnect(view, loading);
        let_pending_go();
    }
    ViewWatch(const ViewWatch&) = delete;
    ViewWatch& operator=(const ViewWatch&) = delete;

    WebKitWebView* view;
    gulong deciding, loading;
    std::string awaited;                // the address whose answer starts the program's load
    std::function<void()> start_load;   // runs from the main loop, right after that answer
    std::string program;                // what the program's addresses start with
    std::string pending;                // the program's address now
    WebKitPolicyDecision* held = nullptr;
    bool let_go = false;
    int* overlaps = nullptr;

    static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
        auto& watch = *static_cast<ViewWatch*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)) == watch.awaited) {
                watch.awaited.clear();
                // The answer is let through as usual; the load starts right after.
                g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
                    static_cast<ViewWatch*>(data)->start_load();
                    return G_SOURCE_REMOVE;
                }, &watch, nullptr);
            }
            return FALSE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (watch.program.empty() || !uri.starts_with(watch.program)) return FALSE;
        if (uri == watch.pending && !watch.let_go) watch.held = WEBKIT_POLICY_DECISION(g_object_ref(decision));
        else webkit_policy_decision_ignore(decision);  // one let go already
        return TRUE;
    }
    static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto& watch = *static_cast<ViewWatch*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_COMMITTED && watch.overlaps != nullptr && uri != nullptr && uri == watch.pending)
            ++*watch.overlaps;
    }
    // The program's load ends without a commit.
    void let_pending_go() {
        let_go = true;
        if (held != nullptr) {
            webkit_policy_decision_ignore(held);
            g_object_unref(held);
            held = nullptr;
        }
    }
};

TEST_F(CommittingPages, NoTrustedFrameUnderAnUntrustedTopIsAnsweredWhileTheProgramsLoadIsPending) {
    Harness& h = harness();
    TestWindow& main = h.window("main");
    fw::NativeWindow native{main.label, GTK_WINDOW(main.window), nullptr, main.view};
    fw::WebviewWindow window(&native);
    const std::string trusted = page("127.0.0.1") + "app?after=";
    const std::string hop = page("127.0.0.2") + "hop?i=";

    // How the untrusted page moves on to the page that commits under the program's load.
    struct Row {
        std::string how;
        int overlaps = 0;  // hops that committed while WebKit named the program's address
    };
    std::vector<Row> rows = {{"replace"}, {"assign"}, {"link"}, {"form"}};
    constexpr int hops_per_row = 5;
    {
        std::lock_guard lock(mutex_);
        for (const Row& row : rows) hows_.insert(hows_.end(), hops_per_row, row.how);
    }

    h.dispatched.clear();
    std::optional<ViewWatch> watching(std::in_place, main.view);
    ViewWatch& watch = *watching;
    watch.program = trusted;

    // Each hop commits while the program's load is pending; its frame's call is then checked.
    int current = 0;
    bool started = false;
    watch.start_load = [&] {
        started = true;
        if (!block_until_running(current)) {
            ADD_FAILURE() << "hop " << current << " never ran";
            return;
        }
        watch.pending = trusted + std::to_string(current);
        watch.let_go = false;
        EXPECT_TRUE(window.navigate(*vantrel::url::parse(watch.pending)));
    };
    for (Row& row : rows) {
        watch.overlaps = &row.overlaps;
        for (int n = 0; n < hops_per_row; ++n) {
            ++current;
            started = false;
            // Hop 0 moves on the first row's way to hop 1; the hop before moves on to the next.
            watch.awaited = hop + std::to_string(current);
            if (current == 1) webkit_web_view_load_uri(main.view, (hop + "0").c_str());
            ASSERT_TRUE(spin_until([&] { return started; })) << row.how << ", hop " << current;
            ASSERT_TRUE(spin_until([&] { return reported(current, "frame").has_value(); }))
                << row.how << ", hop " << current;
            watch.let_pending_go();
        }
    }
    watching.reset();
    // The last hop stays; the view goes back to a plain page.
    ASSERT_TRUE(load(main.view, page("127.0.0.1")));

    EXPECT_EQ(std::count(h.dispatched.begin(), h.dispatched.end(), "stream"), 0);
    const json refused = json::array({false, R"("command stream not allowed")"});
    int first = 1;
    for (const Row& row : rows) {
        for (int n = first; n < first + hops_per_row; ++n)
            EXPECT_EQ(reported(n, "frame"), refused) << row.how << ", hop " << n;
        // Every hop committed while WebKit named the program's address: the case under test.
        EXPECT_EQ(row.overlaps, hops_per_row) << row.how;
        first += hops_per_row;
    }
    EXPECT_EQ(channel_messages(), std::vector<json>{});
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
