// A small application for the update flow test, run as a child process under Xvfb:
//   update_flow_host install <endpoint> <pubkey> <ca_file> [<chat service address>]
//     checks the release server, then runs the menu's install task; on success the program
//     file is replaced and the process restarts into the new one. Exit code 3: the install failed
//     (the error dialog's message is printed). With a chat service address, a chat with it (as
//     "token-alice") is held open across the install and the restart.
//   update_flow_host offer <forced|plain> <accept|cancel|close>
//     shows the menu's offer dialog, checks its title and buttons and answers it like a user;
//     after "accept" the install's error dialog is awaited and its message printed.
//     Exit code 7: the program was still running once its answer had been handled; 4: a dialog
//     was not as expected.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "vantrel/app_config/identity.hpp"
#include "vantrel/core/client.hpp"
#include "message_dialogs.hpp"
#include "plugin_test_driver.hpp"
#include "vantrel/desktop/updates.hpp"

namespace fw = vantrel::fw;
using namespace vantrel::desktop;
using fw::testing::find_dialog;
using fw::testing::on_main;
using fw::testing::wait_until;

namespace {

std::vector<std::string> g_args;

// [main] The label of the dialog's button for `response`, or "" when it has none.
std::string button_label(GtkDialog* dialog, GtkResponseType response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    return button == nullptr ? "" : gtk_button_get_label(GTK_BUTTON(button));
}

int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 4;
}

// Waits for the install's error dialog, prints its message and answers it; false when none came.
bool print_install_failure() {
    if (!wait_until([] { return find_dialog("更新失败") != nullptr; })) return false;
    on_main([] {
        GtkDialog* dialog = GTK_DIALOG(find_dialog("更新失败"));
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        std::printf("%s\n", text);
        std::fflush(stdout);
        g_free(text);
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK)));
    });
    return true;
}

// Starts a chat with the service at `address` and waits for its first event; the service then
// holds the stream open.
bool hold_a_chat(const std::string& address) {
    auto client = vantrel::client::ApiClient::create(address);
    if (!client) return false;
    auto first = std::make_shared<std::promise<void>>();
    auto arrived = first->get_future();
    auto once = std::make_shared<std::once_flag>();
    client->chat_stream({"hi", std::nullopt, std::nullopt, false, false}, "token-alice",
                        [first, once](const vantrel::sse::SseEvent&) { std::call_once(*once, [&] { first->set_value(); }); },
                        [](std::expected<vantrel::client::StreamEnd, vantrel::client::ApiError>) {}, {});
    return arrived.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

int install(fw::AppHandle app) {
    if (g_args.size() == 6 && !hold_a_chat(g_args[5])) return fail("no chat stream was held open");
    auto state = app.state<AppState>();
    std::promise<UpdateCheckOutcome> outcome;
    check_endpoint(*state, g_args[2], g_args[3], g_args[4],
                   [&outcome](UpdateCheckOutcome checked) { outcome.set_value(std::move(checked)); });
    auto checked = outcome.get_future().get();
    if (!checked || checked->status != "available") return fail("the check found no update");
    install_update_task(app);  // restarts on success
    return print_install_failure() ? 3 : fail("no error dialog after a failed install");
}

int offer(fw::AppHandle app) {
    const bool forced = g_args[2] == "forced";
    const std::string title = forced ? "需要更新后才能继续使用" : "发现新版本";
    const std::string refuse = forced ? "退出" : "稍后";
    UpdateInfo info{"2.0.0", std::string(vantrel::app_config::kVersion), "修复若干问题", std::nullopt, forced};
    auto handled = std::make_shared<std::promise<void>>();
    std::future<void> answer_handled = handled->get_future();
    app.plugin<fw::DialogPlugin>()->show_message(
        update_check_dialog(UpdateCheckResult{"available", std::nullopt, info}),
        [app, forced, handled](bool accepted) {
            update_offer_dialog_callback(app, forced, accepted);
            handled->set_value();
        });

    if (!wait_until([&] { return find_dialog(title) != nullptr; })) return fail("no dialog titled " + title);
    bool answered = on_main([&] {
        GtkDialog* dialog = GTK_DIALOG(find_dialog(title));
        if (button_label(dialog, GTK_RESPONSE_OK) != "立即更新" || button_label(dialog, GTK_RESPONSE_CANCEL) != refuse)
            return false;
        if (g_args[3] == "close")
            gtk_window_close(GTK_WINDOW(dialog));
        else
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(
                dialog, g_args[3] == "accept" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL)));
        return true;
    });
    if (!answered) return fail("the buttons are not 立即更新 and " + refuse);
    if (!wait_until([&] { return find_dialog(title) == nullptr; })) return fail("the dialog stayed open");
    if (g_args[3] == "accept" && !print_install_failure()) return fail("no install after accepting");
    // An exit the handling asked for is queued on the main thread by now, ahead of this one.
    if (answer_handled.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return fail("the answer was never handled");
    return 7;
}

std::expected<void, fw::Error> start(fw::AppHandle app) {
    app.manage(std::make_shared<AppState>());
    std::thread([app] { app.exit(g_args[1] == "install" ? install(app) : offer(app)); }).detach();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    g_args.assign(argv, argv + argc);
    if (!((argc == 5 || argc == 6) && g_args[1] == "install") && !(argc == 4 && g_args[1] == "offer")) return 64;
    fw::AppContext context;
    context.config.product_name = "Update flow test";
    context.config.identifier = "com.vantrel.update-flow-test";
    fw::AppBuilder builder;
    builder.plugin(std::make_unique<fw::DialogPlugin>())
        .plugin(std::make_unique<fw::updater::UpdaterPlugin>())
        .setup(start);
    auto app = std::move(builder).build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().text().c_str());
        return 1;
    }
    std::move(*app).run();
}
