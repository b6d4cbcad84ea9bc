// Page API of the dialog plugin: native message, question and file dialogs.
(function () {
  "use strict";
  const vantrel = window.vantrel;
  if (!vantrel) return;

  // The second argument may be a title or an options object.
  function optionsOf(options) {
    return typeof options === "string" ? { title: options } : options || {};
  }

  function showMessage(text, options, okLabel, cancelLabel) {
    return vantrel.invoke("dialog/message", {
      message: String(text),
      title: options.title,
      kind: options.kind,
      okLabel: okLabel,
      cancelLabel: cancelLabel,
    });
  }

  vantrel.dialog = Object.freeze({
    // Resolves true when the button was chosen, false when the dialog was closed otherwise.
    message(text, options) {
      const o = optionsOf(options);
      return showMessage(text, o, o.okLabel, undefined);
    },
    // Resolves true for the accept button ("Yes" unless given), false otherwise.
    ask(text, options) {
      const o = optionsOf(options);
      return showMessage(text, o, o.okLabel || "Yes", o.cancelLabel || "No");
    },
    // Resolves true for the accept button ("OK" unless given), false otherwise.
    confirm(text, options) {
      const o = optionsOf(options);
      return showMessage(text, o, o.okLabel || "OK", o.cancelLabel || "Cancel");
    },
    // Options: title, defaultPath, directory, multiple, filters [{name, extensions}].
    // Resolves the chosen path (an array of them with `multiple`), or null when cancelled.
    open(options) {
      return vantrel.invoke("dialog/open", options || {});
    },
    // Options: title, defaultPath, filters. Resolves the chosen path, or null when cancelled.
    save(options) {
      return vantrel.invoke("dialog/save", options || {});
    },
  });
})();
