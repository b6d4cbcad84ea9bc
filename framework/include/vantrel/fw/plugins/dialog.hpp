#pragma once
// Native dialogs: message dialogs for the application (with a callback that learns whether the
// accept button was chosen) and the page commands "dialog/message", "dialog/open" and
// "dialog/save".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/fw/app.hpp"

namespace vantrel::fw {

enum class MessageKind { Info, Warning, Error };

// The platform's single OK button.
struct OkButton {};
// One button with a text of the caller's; choosing it accepts.
struct OkCustom {
    std::string accept_text;
};
// Two buttons with texts of the caller's; the first accepts.
struct OkCancelCustom {
    std::string accept_text;
    std::string cancel_text;
};
using MessageButtons = std::variant<OkButton, OkCustom, OkCancelCustom>;

struct MessageDialog {
    MessageKind kind = MessageKind::Info;
    std::string title;
    std::string message;
    MessageButtons buttons = OkButton{};
};

class DialogPlugin : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    void on_setup(AppHandle app) override;
    bool on_command(AppHandle app, std::string_view command, Invoke& call) override;

    // Shows `dialog` without an owner window, so every window stays usable while it is open,
    // and returns at once; callable from any thread. `callback` runs later on a worker task,
    // never on the main thread, with true exactly when the accept button (OK for a single
    // button) was chosen; closing the dialog any other way gives false. A dialog still open
    // when the program ends never calls back.
    void show_message(MessageDialog dialog, std::function<void(bool accepted)> callback);

private:
    std::optional<AppHandle> app_;  // set by on_setup; read only on the main thread
};

}  // namespace vantrel::fw
