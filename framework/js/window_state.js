// Page API of the window-state plugin: the state file's name, saving and restoring windows.
(function () {
  "use strict";
  const vantrel = window.vantrel;
  if (!vantrel) return;

  vantrel.windowState = Object.freeze({
    StateFlags: Object.freeze({
      SIZE: 1,
      POSITION: 2,
      MAXIMIZED: 4,
      VISIBLE: 8,
      DECORATIONS: 16,
      FULLSCREEN: 32,
      ALL: 63,
    }),
    filename() {
      return vantrel.invoke("window-state/filename", {});
    },
    // Saves every open window now; `flags` defaults to the plugin's own.
    saveState(flags) {
      return vantrel.invoke("window-state/save_state", { flags: flags });
    },
    // Applies the saved state to the window `label` (the calling window when omitted).
    restoreState(label, flags) {
      return vantrel.invoke("window-state/restore_state", { label: label, flags: flags });
    },
  });
})();
