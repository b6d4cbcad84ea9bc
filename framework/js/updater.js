// Page API of the updater plugin. Pages are granted none of its commands (they update through
// the application's own commands), so these calls are refused; the namespace exists so that
// pages can tell the plugin is present.
(function () {
  "use strict";
  const vantrel = window.vantrel;
  if (!vantrel) return;

  vantrel.updater = Object.freeze({
    check(options) {
      return vantrel.invoke("updater/check_for_update", options || {});
    },
    downloadAndInstall(options) {
      return vantrel.invoke("updater/download_and_install_update", options || {});
    },
  });
})();
