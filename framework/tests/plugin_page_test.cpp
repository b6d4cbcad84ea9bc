// The dialog, window-state and updater page APIs, called from a local page in the running
// framework. The test answers native dialogs the way a user would.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embedded_pages.hpp"
#include "native.hpp"
#include "page_api.hpp"
#include "plugin_test_driver.hpp"
#include "vantrel/fw/plugins/dialog.hpp"
#include "vantrel/fw/plugins/window_state.hpp"

using namespace vantrel::fw;
using namespace std::chrono_literals;
using nlohmann::json;
using vantrel::fw::testing::on_main;
using vantrel::fw::testing::wait_until;
namespace fs = std::filesystem;

namespace {

// Set once by on_page_load when the first page finishes loading; every helper below dereferences
// it, so they may only run after that point.
std::optional<AppHandle> app;

// The web view of the window labelled "main", the one the test context defines and the grant
// covers.
WebKitWebView* view() { return app->webview_window("main")->native()->webview; }
GtkWindow* main_window() { return app->webview_window("main")->native()->window; }

// Runs `body` as an async function in the page. Gives {"value": result} or {"error": text}
// for a rejected promise.
std::future<json> eval(const std::string& body) {
    auto promise = std::make_shared<std::promise<json>>();
    auto result = promise->get_future();
    // Wrapping makes the page promise always fulfil: a resolved body becomes {value: result} and a
    // rejection becomes {error: String(error)}. For example, the body "return 1;" yields {"value":
    // 1}.
    const std::string wrapped =
        "return (async () => { " + body +
        " })().then((value) => ({value}), (error) => ({error: String(error)}));";
    // The tests run on a separate thread, so the WebKit call is handed to post_to_main instead of
    // being made here.
    post_to_main([wrapped, promise]() mutable {
        webkit_web_view_call_async_javascript_function(
            view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* outcome, gpointer data) {
                // The heap copy of the shared_ptr passed as user data keeps the promise alive
                // until this callback runs; it is deleted once the promise is settled.
                auto* promise = static_cast<std::shared_ptr<std::promise<json>>*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), outcome, &error);
                // A null value means the script itself failed to run, not that the page promise
                // rejected. The GError text is reported with a "script: " prefix.
                if (value == nullptr) {
                    (*promise)->set_value(
                        json{{"error", std::string("script: ") + error->message}});
                    g_error_free(error);
                } else {
                    // The JSC value is turned into JSON text and parsed, so the caller sees the
                    // {value} or {error} object built by the wrapper.
                    char* text = jsc_value_to_json(value, 0);
                    (*promise)->set_value(json::parse(text));
                    g_free(text);
                    g_object_unref(value);
                }
                delete promise;
            },
            new std::shared_ptr<std::promise<json>>(promise));
    });
    return result;
}

// Returns {"error": "no answer"} when nothing arrives within kWaitLimit, so a dialog that never
// closes fails the comparison instead of blocking the test forever.
json await(std::future<json> result) {
    if (result.wait_for(vantrel::fw::testing::kWaitLimit) != std::future_status::ready)
        return json{{"error", "no answer"}};
    return result.get();
}

// [main] The open dialog window of type `type` titled `title`, or null.
GtkDialog* find_dialog(GType type, const std::string& title) {
    // Every visible toplevel is checked, and the last window matching the type and exact title
    // wins. Windows without a title never match.
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        const char* window_title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)) && window_title != nullptr &&
            title == window_title)
            found = GTK_DIALOG(item->data);
    }
    // Only the list is freed here; the windows it points to are not released by this function.
    g_list_free(windows);
    return found;
}

// [main] The label of the dialog's button for `response`, or "" when it has none.
std::string button_label(GtkDialog* dialog, GtkResponseType response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    // A missing button gives "", which is how the message case expects no Cancel button.
    return button == nullptr ? "" : gtk_button_get_label(GTK_BUTTON(button));
}

// Emitting clicked on the response button makes the dialog emit that response, as a user click
// would. The button for `response` must exist.
void click(GtkDialog* dialog, GtkResponseType response) {
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, response)));
}

TEST(DialogPageApi, MessageAskAndConfirmAnswerWhetherAccepted) {
    struct Case {
        std::string call, title;
        GtkMessageType type;
        std::string accept_label, cancel_label;
        // Close dismisses the dialog through its window close, without pressing any button.
        enum { Accept, Cancel, Close } answer;
        bool accepted;
    };
    // Each case pairs a page call with the message type and button labels it should produce. The
    // third case passes custom labels and the error kind. The message case has only "_OK" with a
    // mnemonic and no Cancel button.
    const Case cases[] = {
        {"vantrel.dialog.ask('Proceed?', {title: 'page ask'})", "page ask", GTK_MESSAGE_INFO,
         "Yes", "No", Case::Accept, true},
        {"vantrel.dialog.confirm('Sure?', 'page confirm')", "page confirm", GTK_MESSAGE_INFO, "OK",
         "Cancel", Case::Cancel, false},
        {"vantrel.dialog.ask('Delete?', {title: 'page ask 2', kind: 'error', okLabel: '删除',"
         " cancelLabel: '保留'})",
         "page ask 2", GTK_MESSAGE_ERROR, "删除", "保留", Case::Close, false},
        {"vantrel.dialog.message('Done', {title: 'page message', kind: 'warning'})", "page message",
         GTK_MESSAGE_WARNING, "_OK", "", Case::Accept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The call starts before the dialog exists and cannot settle until the dialog is answered,
        // so the future is awaited only after the click.
        auto answer = eval("return await " + c.call + ";");
        ASSERT_TRUE(
            wait_until([&] { return find_dialog(GTK_TYPE_MESSAGE_DIALOG, c.title) != nullptr; }));
        on_main([&] {
            GtkDialog* dialog = find_dialog(GTK_TYPE_MESSAGE_DIALOG, c.title);
            GtkMessageType type;
            g_object_get(dialog, "message-type", &type, nullptr);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), c.accept_label);
            EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), c.cancel_label);
            // Both Cancel and Close are expected to give false, so dismissing without a button
            // counts as declining.
            if (c.answer == Case::Close)
                gtk_window_close(GTK_WINDOW(dialog));
            else
                click(dialog, c.answer == Case::Accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        });
        EXPECT_EQ(await(std::move(answer)), (json{{"value", c.accepted}}));
    }
}

TEST(DialogPageApi, MessageRefusesBadArguments) {
    // Each call is malformed in its own way: no message text, an unknown kind 'fatal', and filters
    // given as a string instead of an array of objects.
    for (const char* call : {"vantrel.invoke('dialog/message', {title: 'no message'})",
                             "vantrel.dialog.message('text', {kind: 'fatal'})",
                             "vantrel.dialog.open({filters: 'png'})"}) {
        SCOPED_TRACE(call);
        json answer = await(eval(std::string("return await ") + call + ";"));
        ASSERT_TRUE(answer.contains("error")) << answer;
        // The rejection text must contain "dialog/", which ties the failure to the plugin's
        // command.
        EXPECT_NE(answer["error"].get<std::string>().find("dialog/"), std::string::npos) << answer;
    }
}

TEST(DialogPageApi, FileDialogsAnswerThePathOrNull) {
    std::string pattern = (fs::temp_directory_path() / "dialog-page-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so `pattern` holds the new folder's real name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const fs::path existing = folder / "notes.txt";
    // The file must exist so that the open dialogs' defaultPath preselects it and accepting
    // returns its path.
    std::ofstream(existing) << "notes";

    struct Case {
        std::string call, title;
        bool accept;
        json value;
    };
    // A single open returns a string, a multiple open returns an array even with one file, and a
    // cancelled save returns null.
    const Case cases[] = {
        {"vantrel.dialog.open({title: 'open one', defaultPath: '" + existing.string() + "'})",
         "open one", true, existing.string()},
        {"vantrel.dialog.open({title: 'open many', multiple: true, defaultPath: '" +
             existing.string() + "', filters: [{name: 'Text', extensions: ['txt']}]})",
         "open many", true, json::array({existing.string()})},
        {"vantrel.dialog.save({title: 'save new', defaultPath: '" + (folder / "new.txt").string() +
             "'})",
         "save new", true, (folder / "new.txt").string()},
        {"vantrel.dialog.save({title: 'save cancelled'})", "save cancelled", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto answer = eval("return await " + c.call + ";");
        ASSERT_TRUE(wait_until(
            [&] { return find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, c.title) != nullptr; }));
        // The chooser reads its folder in the background; answering before that ends would
        // find nothing selected yet.
        ASSERT_TRUE(wait_until([&] {
            auto* chooser = GTK_FILE_CHOOSER(find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, c.title));
            char* file = gtk_file_chooser_get_filename(chooser);
            // Cancel cases need no selection, so they do not wait for the folder scan to finish.
            bool ready = !c.accept || file != nullptr;
            g_free(file);
            return ready;
        }));
        on_main([&] {
            click(find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, c.title),
                  c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        });
        EXPECT_EQ(await(std::move(answer)), (json{{"value", c.value}}));
    }
    // Runs only when every ASSERT above has passed; a failed assertion returns early and leaves
    // the folder behind.
    fs::remove_all(folder);
}

TEST(WindowStatePageApi, SaveAndRestoreTheCallingWindow) {
    // The page reports the file name the state is stored under; the file itself is expected in the
    // app's config directory.
    EXPECT_EQ(await(eval("return await vantrel.windowState.filename();")),
              (json{{"value", ".window-state.json"}}));

    // Resizing is asynchronous, so the next step polls until GTK reports the new size before
    // saving.
    on_main([] { gtk_window_resize(main_window(), 640, 480); });
    ASSERT_TRUE(wait_until([] {
        int width, height;
        gtk_window_get_size(main_window(), &width, &height);
        return width == 640 && height == 480;
    }));
    EXPECT_EQ(await(eval("return await vantrel.windowState.saveState();")),
              (json{{"value", nullptr}}));
    const fs::path file = fs::path(app->config_dir()) / ".window-state.json";
    // Reading the saved file confirms that saveState wrote the current size under the "main"
    // label.
    EXPECT_EQ(read_window_states(file).at("main").width, 640);

    on_main([] { gtk_window_resize(main_window(), 500, 400); });
    ASSERT_TRUE(wait_until([] {
        int width, height;
        gtk_window_get_size(main_window(), &width, &height);
        // Only the width is checked; a different width is enough to show that the later restore
        // really changed something.
        return width == 500;
    }));
    // undefined targets the calling window, and the SIZE flag limits the restore to the saved
    // 640x480.
    EXPECT_EQ(await(eval("return await vantrel.windowState.restoreState(undefined, "
                         "vantrel.windowState.StateFlags.SIZE);")),
              (json{{"value", nullptr}}));
    EXPECT_TRUE(wait_until([] {
        int width, height;
        gtk_window_get_size(main_window(), &width, &height);
        return width == 640 && height == 480;
    }));

    json missing = await(eval("return await vantrel.windowState.restoreState('nowhere');"));
    EXPECT_EQ(missing, (json{{"error", "window not found: nowhere"}}));
    // 99 is passed as the flags value, and the call is expected to be refused with an error.
    json bad_flags = await(eval("return await vantrel.windowState.saveState(99);"));
    EXPECT_TRUE(bad_flags.contains("error")) << bad_flags;
}

TEST(UpdaterPageApi, CallsAreRefused) {
    // Neither updater command is in the grant built by test_context, so each call must be refused
    // with the framework's not-allowed text.
    for (const char* call : {"check", "downloadAndInstall"}) {
        SCOPED_TRACE(call);
        json answer = await(eval(std::string("return await vantrel.updater.") + call + "();"));
        ASSERT_TRUE(answer.contains("error")) << answer;
        // The page method names differ from the command keys: check maps to check_for_update and
        // downloadAndInstall to download_and_install_update.
        const std::string key = std::string("updater/") +
                                (call == std::string("check") ? "check_for_update"
                                                              : "download_and_install_update");
        EXPECT_EQ(answer["error"], not_allowed_error_text(key));
    }
}

// ---- the program ----

AppContext test_context() {
    AppContext context;
    context.config.product_name = "Plugin page test";
    context.config.identifier = "com.vantrel.plugin-page-test";
    WindowDefinition window;
    // The single window definition gets no label here, yet the helpers and the capability both
    // expect "main".
    window.size = {800, 600};
    context.config.windows = {window};
    context.assets = std::make_unique<EmbeddedAssetTable>(vantrel::pages::embedded_pages());
    // The global API scripts are what put the `vantrel` object that the tests call into the page.
    context.api_scripts = global_api_scripts();
    // The application's grant: the dialog and window-state defaults, nothing of the updater.
    context.authority = acl::resolve(
        acl::platform_manifests(),
        acl::Capability{{"main"}, true, {}, {"dialog:default", "window-state:default"}});
    return context;
}

// Tests must wait for a finished page, because eval needs the page's `vantrel` API. The static
// flag stops later loads from starting a second run.
void on_page_load(AppHandle handle, const std::string&, PageLoad kind) {
    static bool started = false;
    if (kind != PageLoad::Finished || started) return;
    started = true;
    app = handle;
    // The tests run off the main thread so the event loop can keep answering WebKit and dialog
    // work, and their result is passed to handle.exit.
    std::thread([handle] { handle.exit(RUN_ALL_TESTS()); }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    AppBuilder builder;
    // Only the window-state and dialog plugins are registered, which matches the grant given in
    // test_context.
    builder.plugin(std::make_unique<WindowStatePlugin>())
        .plugin(std::make_unique<DialogPlugin>())
        .on_page_load(on_page_load);
    auto built = std::move(builder).build(test_context());
    // A failed build prints its error and exits with 1, before any window or test runs.
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().text().c_str());
        return 1;
    }
    std::move(*built).run();
}
