/*
 * Serves the page's "message", "open" and "save" commands and native message requests made through
 * show_message. Arguments are read and checked into a MessageDialog or FileDialogOptions first, so
 * a bad argument rejects the call before any window appears. The GTK dialog is then built and
 * shown without blocking. A heap record passed to its "response" handler carries what the answer
 * needs, and the connection's destroy notify frees that record when the dialog goes away. Message
 * answers reach their callback on a worker through app.spawn, while file answers resolve the
 * page's call directly with a path, an array of paths or null.
 */
#include "vantrel/fw/plugins/dialog.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "native.hpp"

namespace vantrel::fw {
namespace {

// The switch has no default, so a value outside the three enumerators falls through to the final
// return and is shown as Info.
GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Info: return GTK_MESSAGE_INFO;
        case MessageKind::Warning: return GTK_MESSAGE_WARNING;
        case MessageKind::Error: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

// Adds a button whose text is shown as given (no mnemonic underscores).
void add_button(GtkDialog* dialog, const std::string& text, GtkResponseType response) {
    // gtk_dialog_add_button reads the label as a mnemonic; turning that off keeps an underscore in
    // a page-supplied label such as "Save_as" as literal text.
    GtkWidget* button = gtk_dialog_add_button(dialog, text.c_str(), response);
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
}

// Everything a shown message dialog needs until it is answered; freed with the signal handler.
struct PendingMessage {
    AppHandle app;
    std::function<void(bool)> callback;
};

// [main] Creates and shows the dialog; the callback is handed to a worker once it is answered.
void present(AppHandle app, const MessageDialog& spec, std::function<void(bool)> callback) {
    // Only the plain OkButton variant uses GTK's built-in OK button; the custom variants start
    // with no buttons and add their own labels below.
    const bool single = std::holds_alternative<OkButton>(spec.buttons);
    // The message goes through "%s" so a percent sign in the page's text is printed as it is and
    // is never read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{},
                                               message_type(spec.kind),
                                               single ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                               spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (const auto* custom = std::get_if<OkCustom>(&spec.buttons)) {
        add_button(GTK_DIALOG(dialog), custom->accept_text, GTK_RESPONSE_OK);
    } else if (const auto* two = std::get_if<OkCancelCustom>(&spec.buttons)) {
        add_button(GTK_DIALOG(dialog), two->cancel_text, GTK_RESPONSE_CANCEL);
        add_button(GTK_DIALOG(dialog), two->accept_text, GTK_RESPONSE_OK);
    }
    // Enter in the dialog activates the OK response, whichever button set was chosen.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    // The record is owned by the signal connection, and the destroy notify passed below deletes it
    // when the handler is disconnected.
    auto* pending = new PendingMessage{std::move(app), std::move(callback)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* pending = static_cast<PendingMessage*>(data);
            // Every other response, including Cancel and closing the window, counts as not
            // accepted.
            const bool accepted = response == GTK_RESPONSE_OK;
            // The callback is moved out of the record before the destroy below deletes the record.
            // It then runs on a worker, not on the GTK main thread.
            pending->app.spawn([callback = std::move(pending->callback), accepted] {
                callback(accepted);
            });
            gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending`
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<PendingMessage*>(data); },
        GConnectFlags{});
    // The dialog has no parent and no modal flag; present returns at once, and the answer arrives
    // only through the response handler.
    gtk_widget_show(dialog);
}

// An absent kind gives Info. A kind of the wrong type returns optional_arg's own error, and any
// unknown string is rejected with argument_error_text.
std::expected<MessageKind, std::string> read_kind(const Invoke& call) {
    auto kind = call.optional_arg<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    if (!*kind || **kind == "info") return MessageKind::Info;
    if (**kind == "warning") return MessageKind::Warning;
    if (**kind == "error") return MessageKind::Error;
    return std::unexpected(
        argument_error_text(call.command, "kind", "expected \"info\", \"warning\" or \"error\""));
}

// Errors are returned in argument order: message, title, kind, okLabel, cancelLabel. A cancelLabel
// produces two custom buttons with accept defaulting to "OK", an okLabel alone produces one custom
// button, and neither keeps the stock OK. Example: {message: "Quit?", cancelLabel: "Stay"} gives
// OkCancelCustom{"OK", "Stay"}.
std::expected<MessageDialog, std::string> read_message(const Invoke& call,
                                                       const std::string& default_title) {
    auto message = call.arg<std::string>("message");
    if (!message) return std::unexpected(message.error());
    auto title = call.optional_arg<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto kind = read_kind(call);
    if (!kind) return std::unexpected(kind.error());
    auto ok_label = call.optional_arg<std::string>("okLabel");
    if (!ok_label) return std::unexpected(ok_label.error());
    auto cancel_label = call.optional_arg<std::string>("cancelLabel");
    if (!cancel_label) return std::unexpected(cancel_label.error());

    MessageDialog dialog{*kind, title->value_or(default_title), std::move(*message), OkButton{}};
    if (*cancel_label)
        dialog.buttons = OkCancelCustom{ok_label->value_or("OK"), **cancel_label};
    else if (*ok_label)
        dialog.buttons = OkCustom{**ok_label};
    return dialog;
}

// The optional arguments of the file dialogs.
struct FileDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    nlohmann::json filters;  // [{"name": "...", "extensions": ["png", ...]}, ...] or null
    bool directory = false;
    bool multiple = false;
};

// The shape of every filter is checked here, so apply_file_options can call get_ref and index
// "name" and "extensions" without meeting a missing key or a wrong type.
std::expected<FileDialogOptions, std::string> read_file_options(const Invoke& call) {
    FileDialogOptions options;
    auto title = call.optional_arg<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto default_path = call.optional_arg<std::string>("defaultPath");
    if (!default_path) return std::unexpected(default_path.error());
    auto filters = call.optional_arg<nlohmann::json>("filters");
    if (!filters) return std::unexpected(filters.error());
    auto directory = call.optional_arg<bool>("directory");
    if (!directory) return std::unexpected(directory.error());
    auto multiple = call.optional_arg<bool>("multiple");
    if (!multiple) return std::unexpected(multiple.error());

    if (*filters && !(*filters)->is_array())
        return std::unexpected(argument_error_text(call.command, "filters", "expected an array"));
    // An absent or null filters argument iterates an empty array, which passes.
    for (const auto& filter : filters->value_or(nlohmann::json::array())) {
        const bool valid = filter.is_object() &&
                           filter.value("name", nlohmann::json()).is_string() &&
                           filter.value("extensions", nlohmann::json()).is_array();
        if (!valid)
            return std::unexpected(argument_error_text(
                call.command, "filters", "expected objects with a name and extensions"));
        for (const auto& extension : filter["extensions"])
            if (!extension.is_string())
                return std::unexpected(
                    argument_error_text(call.command, "filters", "extensions must be strings"));
    }
    options.title = std::move(*title);
    options.default_path = std::move(*default_path);
    // Absent filters are stored as an empty array, so apply_file_options adds no filter.
    options.filters = filters->value_or(nlohmann::json::array());
    options.directory = directory->value_or(false);
    options.multiple = multiple->value_or(false);
    return options;
}

// An extension "png" becomes the pattern "*.png", and "*" stays "*" to match every file.
void apply_file_options(GtkFileChooser* chooser, const FileDialogOptions& options, bool saving) {
    for (const auto& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter["name"].get_ref<const std::string&>().c_str());
        for (const auto& extension : filter["extensions"]) {
            const auto& text = extension.get_ref<const std::string&>();
            gtk_file_filter_add_pattern(gtk_filter, text == "*" ? "*" : ("*." + text).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    // For an existing folder, the chooser opens there. When saving "/home/u/report.pdf", it opens
    // /home/u and proposes "report.pdf". When opening, it preselects that file. A filesystem error
    // only makes is_directory false.
    if (!options.default_path) return;
    const std::filesystem::path path(*options.default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (saving) {
        if (path.has_parent_path())
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

// [main] Shows a file chooser for the page's call and answers the chosen path(s) or null.
void choose_file(AppHandle app, Invoke& call, bool saving, const FileDialogOptions& options) {
    GtkWindow* parent = nullptr;
    // If no window carries the call's label, the chooser opens without a parent.
    if (auto window = app.webview_window(call.window_label)) parent = window->native()->window;

    // Saving takes precedence over directory; the directory flag affects only opening.
    const GtkFileChooserAction action = saving              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(saving ? "Save" : "Open");
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Multiple selection is possible only when opening, and the same condition decides the
    // answer's shape below.
    gtk_file_chooser_set_select_multiple(chooser, !saving && options.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
    apply_file_options(chooser, options, saving);

    struct Pending {
        Resolver resolver;
        bool multiple;
    };
    // The resolver is moved out of the call, so the call can no longer answer; only the response
    // handler resolves it.
    auto* pending = new Pending{std::move(call.resolver), !saving && options.multiple};
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // Cancelling, closing or an empty selection answer null.
            nlohmann::json answer = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                std::vector<std::string> paths;
                for (GSList* item = files; item != nullptr; item = item->next)
                    paths.emplace_back(static_cast<const char*>(item->data));
                g_slist_free_full(files, g_free);
                // With multiple on, two chosen files answer ["a", "b"]; otherwise the first path
                // is answered as a plain string.
                if (pending->multiple && !paths.empty())
                    answer = paths;
                else if (!paths.empty())
                    answer = paths.front();
            }
            pending->resolver.resolve(answer);
            // The unref comes last because it drops the dialog created above and with it the
            // record, whose resolver has already been used.
            g_object_unref(native);  // frees `pending`
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags{});
    // Showing returns at once, and on_command returns true while the answer is still pending.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// The handle is kept for show_message, which has no AppHandle of its own to pass to present.
void DialogPlugin::on_setup(AppHandle app) { app_ = app; }

void DialogPlugin::show_message(MessageDialog dialog, std::function<void(bool)> callback) {
    // The dialog is built on the main thread through post_to_main, while the callback later runs
    // on a worker once the dialog is answered.
    post_to_main([this, dialog = std::move(dialog), callback = std::move(callback)]() mutable {
        // The plugin is set up before the event loop runs anything posted to it.
        if (!app_) std::abort();
        present(*app_, dialog, std::move(callback));
    });
}

// Returns true for the commands it knows, even when an argument error rejects them, and false for
// any other command.
bool DialogPlugin::on_command(AppHandle app, std::string_view command, Invoke& call) {
    if (command == "message") {
        // The product name from the app's config is the title when the page gives none.
        auto dialog = read_message(call, app.context().config.product_name);
        if (!dialog) {
            call.resolver.reject(dialog.error());
            return true;
        }
        // The resolver is held through a shared_ptr so the lambda is copyable, which std::function
        // requires.
        auto resolver = std::make_shared<Resolver>(std::move(call.resolver));
        present(app, *dialog,
                [resolver](bool accepted) { resolver->resolve(nlohmann::json(accepted)); });
        return true;
    }
    if (command == "open" || command == "save") {
        auto options = read_file_options(call);
        if (!options)
            call.resolver.reject(options.error());
        else
            choose_file(app, call, command == "save", *options);
        return true;
    }
    return false;
}

}  // namespace vantrel::fw
