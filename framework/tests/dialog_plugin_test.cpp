// The dialog plugin's message dialogs in the running framework: the test answers each dialog
// the way a user would (a button or the window's close request) and checks the callback.

#include "vantrel/fw/plugins/dialog.hpp"

#include <cstdio>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "native.hpp"
#include "message_dialogs.hpp"
#include "plugin_test_driver.hpp"

using namespace vantrel::fw;
using namespace std::chrono_literals;
using vantrel::fw::testing::find_dialog;
using vantrel::fw::testing::kWaitLimit;
using vantrel::fw::testing::on_main;
using vantrel::fw::testing::wait_until;

namespace {

// The plugin is owned by the app once main moves it into the builder, and this raw pointer is set
// before that move. The tests run only from the set-up hook, so it is never null when show uses
// it.
DialogPlugin* plugin = nullptr;

// Close does not click a button; it asks the window to close, and in every case below that yields
// accepted == false.
enum class Answer { Accept, Cancel, Close };

// [main] Answers the dialog like a user: clicks the button with that role (checking that it
// shows `label`), or asks the window to close. False when the dialog or button is missing.
bool answer(const std::string& title, Answer answer, const std::string& label) {
    // Each test gives its dialogs distinct titles, so a title lookup finds exactly the dialog of
    // the current case.
    GtkMessageDialog* dialog = find_dialog(title);
    if (dialog == nullptr) return false;
    if (answer == Answer::Close) {
        gtk_window_close(GTK_WINDOW(dialog));
        return true;
    }
    // Accept maps to the GTK_RESPONSE_OK button and Cancel to GTK_RESPONSE_CANCEL, so the label
    // check proves a custom text went on the right response: OkCancelCustom{"Yes", "No"} answered
    // with Cancel must find "No".
    GtkWidget* button = gtk_dialog_get_widget_for_response(
        GTK_DIALOG(dialog), answer == Answer::Accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    // The label must match exactly, including the mnemonic underscore of the stock "_OK".
    if (button == nullptr || label != gtk_button_get_label(GTK_BUTTON(button))) return false;
    gtk_button_clicked(GTK_BUTTON(button));
    return true;
}

// Records what the callback received and the thread it ran on.
struct Outcome {
    bool accepted;
    bool on_main_thread;
};

// Shows the dialog and gives the future of its callback.
std::future<Outcome> show(MessageDialog dialog) {
    // The promise is shared with the callback so it stays alive after show returns; the callback
    // fulfils it once, with the accepted flag.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto outcome = promise->get_future();
    plugin->show_message(std::move(dialog), [promise](bool accepted) {
        // on_main_thread() is evaluated when the callback runs, not when show is called.
        promise->set_value({accepted, on_main_thread()});
    });
    return outcome;
}

// One row per dialog: the kind shown, the GTK message type it must map to, the buttons, how the
// test answers, and the expected callback value.
struct Case {
    MessageKind kind;
    GtkMessageType gtk_type;
    MessageButtons buttons;
    Answer answer;
    std::string label;  // of the button clicked
    bool accepted;
};

TEST(DialogPlugin, CallbackTellsWhetherTheAcceptButtonWasChosen) {
    const Case cases[] = {
        {MessageKind::Info, GTK_MESSAGE_INFO, OkButton{}, Answer::Accept, "_OK", true},
        {MessageKind::Error, GTK_MESSAGE_ERROR, OkButton{}, Answer::Close, "", false},
        {MessageKind::Warning, GTK_MESSAGE_WARNING, OkCustom{"Got it"}, Answer::Accept, "Got it",
         true},
        {MessageKind::Info, GTK_MESSAGE_INFO, OkCancelCustom{"立即更新", "稍后"},
         Answer::Accept, "立即更新", true},
        {MessageKind::Info, GTK_MESSAGE_INFO, OkCancelCustom{"立即更新", "退出"},
         Answer::Cancel, "退出", false},
        {MessageKind::Info, GTK_MESSAGE_INFO, OkCancelCustom{"Yes", "No"}, Answer::Close, "",
         false},
    };
    // Numbering gives titles "case 1" to "case 6", keeping each case's dialog distinct from the
    // one before, which must already have gone.
    int number = 0;
    for (const Case& c : cases) {
        const std::string title = "case " + std::to_string(++number);
        SCOPED_TRACE(title);
        auto outcome = show({c.kind, title, "message of " + title, c.buttons});
        // A timeout here shows show_message returned without waiting for the dialog.
        EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);  // returned at once

        // The dialog appears asynchronously, so the test polls for it instead of looking once.
        ASSERT_TRUE(wait_until([&] { return find_dialog(title) != nullptr; }));
        // GTK widgets are read only on the main thread.
        on_main([&] {
            GtkMessageDialog* dialog = find_dialog(title);
            GtkMessageType type;
            gchar* text = nullptr;
            // g_object_get hands back a newly allocated copy of the text, which must be freed with
            // g_free.
            g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
            EXPECT_EQ(type, c.gtk_type);
            EXPECT_STREQ(text, ("message of " + title).c_str());
            g_free(text);
        });
        // The dialog waits for its answer.
        EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);

        // The assertion stops the case when the dialog or button is missing, instead of waiting
        // for an answer that cannot come.
        ASSERT_TRUE(on_main([&] { return answer(title, c.answer, c.label); }));
        ASSERT_EQ(outcome.wait_for(kWaitLimit), std::future_status::ready);
        Outcome result = outcome.get();
        EXPECT_EQ(result.accepted, c.accepted);
        // The test thread showed the dialog, and the callback is expected off the main thread.
        EXPECT_FALSE(result.on_main_thread);
        // The dialog must be destroyed after its answer, not merely hidden.
        EXPECT_TRUE(wait_until([&] { return find_dialog(title) == nullptr; }));
    }
}

// Here show runs on the main thread; finding the dialog while the future is still pending shows
// the call returned before the answer.
TEST(DialogPlugin, ShowingOnTheMainThreadReturnsBeforeTheAnswer) {
    std::future<Outcome> outcome;
    on_main([&] { outcome = show({MessageKind::Info, "from main", "text", OkButton{}}); });
    ASSERT_TRUE(wait_until([] { return find_dialog("from main") != nullptr; }));
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(on_main([] { return answer("from main", Answer::Accept, "_OK"); }));
    ASSERT_EQ(outcome.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(outcome.get().accepted);
}

// Two dialogs open together; answering the second must leave the first pending, checked over 100
// ms, and the first is then answered on its own.
TEST(DialogPlugin, OpenDialogsAreAnsweredIndependently) {
    auto first = show({MessageKind::Info, "first", "1", OkCancelCustom{"Yes", "No"}});
    auto second = show({MessageKind::Info, "second", "2", OkCancelCustom{"Yes", "No"}});
    ASSERT_TRUE(wait_until([] { return find_dialog("first") && find_dialog("second"); }));

    ASSERT_TRUE(on_main([] { return answer("second", Answer::Cancel, "No"); }));
    ASSERT_EQ(second.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_FALSE(second.get().accepted);
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);

    ASSERT_TRUE(on_main([] { return answer("first", Answer::Accept, "Yes"); }));
    ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(first.get().accepted);
}

// Set-up hook: the tests run on a detached thread so the main loop stays free to show and answer
// dialogs, and the gtest result becomes the application's exit code.
std::expected<void, Error> start_tests(AppHandle app) {
    std::thread([app] { app.exit(RUN_ALL_TESTS()); }).detach();
    return {};
}

}  // namespace

// gtest parses its flags first, removing them from argv.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto dialogs = std::make_unique<DialogPlugin>();
    plugin = dialogs.get();
    AppContext context;
    context.config.product_name = "Dialog test";
    context.config.identifier = "com.vantrel.dialog-test";
    AppBuilder builder;
    // The dialog plugin is registered and start_tests becomes the set-up hook that launches the
    // tests.
    builder.plugin(std::move(dialogs)).setup(start_tests);
    auto app = std::move(builder).build(std::move(context));
    // A failed build is printed to stderr and ends the test with 1, without running any test.
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().text().c_str());
        return 1;
    }
    std::move(*app).run();
}
