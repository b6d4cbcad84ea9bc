// The desktop framework's page API, run at the start of every page of the application's
// windows. It defines two globals and nothing else:
//   window.__VANTREL_IPC__  internal: invoke(command, args) and deliver(batch), which hands a
//                           batch of channel messages to their channels' handlers
//   window.vantrel          public: invoke, Channel, window.{startDragging, minimize,
//                           toggleMaximize, close, isMaximized, setFocus}; the plugins' scripts
//                           attach their own namespaces to it
// A command call is a POST of the JSON arguments to the command transport; the desktop decides
// who is calling from the request itself, so nothing here is trusted for access control.
(function () {
  "use strict";
  if (window.__VANTREL_IPC__) return;  // injected twice into one page: keep the first

  const IPC_SCHEME = "@VANTREL_IPC_SCHEME@";
  const DRAG_REGION_ATTRIBUTE = "data-vantrel-drag-region";
  // Controls inside a drag region keep their own clicks.
  const INTERACTIVE = "a[href], button, input, select, textarea, label, summary, " +
    "[contenteditable]:not([contenteditable=false]), [role=button], [role=link]";
  // Page scripts may replace window.fetch; calls keep the original.
  const fetchOriginal = window.fetch.bind(window);

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // Resolves with the answer's value; rejects with the error text (always a string).
  async function call(command, args) {
    const response = await fetchOriginal(
      IPC_SCHEME + "://localhost/" + encodeURIComponent(command), {
        method: "POST",
        // text/plain keeps the request a simple one: no preflight.
        headers: { "Content-Type": "text/plain" },
        body: JSON.stringify(args === undefined || args === null ? {} : args),
      });
    const text = await response.text();
    let value;
    try {
      value = JSON.parse(text);
    } catch (_) {
      throw text;
    }
    if (!response.ok) throw typeof value === "string" ? value : text;
    return value;
  }

  // A channel passed to a call is released once the call has answered: the desktop sends on it
  // only while the call runs, and a released channel no longer keeps its handler alive.
  function invoke(command, args) {
    const passed = args !== null && typeof args === "object" ?
      Object.values(args).filter(function (value) { return value instanceof Channel; }) : [];
    return call(command, args).catch(function (error) { throw errorText(error); })
      .finally(function () { passed.forEach(function (channel) { channels.delete(channel.id); }); });
  }

  // Channels by id, from their creation until the call they were passed to has answered.
  const channels = new Map();

  // The desktop delivers every message to the top document by id, whichever of its documents
  // passed the channel; a random id (53 bits, exact as a JSON number) keeps another document's
  // channel from ever meeting one of this page's.
  function unusedChannelId() {
    const words = new Uint32Array(2);
    let id;
    do {
      window.crypto.getRandomValues(words);
      id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
    } while (channels.has(id));
    return id;
  }

  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: unusedChannelId(), enumerable: true });
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __vantrelChannel: this.id };
    }
  }

  // Settles once the page is being left: nothing it holds back matters any more.
  const pageLeft = new Promise(function (resolve) { window.addEventListener("pagehide", resolve); });

  // A batch of channel messages from the desktop: the JSON text of [[channel id, message], ...],
  // in the order they were sent. A handler that throws is reported on the console and does not
  // stop the messages after it. A handler may return a promise: the desktop then sends this page
  // nothing more until it has settled (or the page is left). So a page that falls behind holds
  // its messages back, and the transfers that feed them wait, instead of queueing them.
  function deliver(batch) {
    const held = [];
    for (const [id, message] of JSON.parse(batch)) {
      const channel = channels.get(id);
      if (!channel || typeof channel.onmessage !== "function") continue;
      try {
        const result = channel.onmessage(message);
        if (result && typeof result.then === "function") held.push(result);
      } catch (error) {
        reportError(error);
      }
    }
    if (held.length === 0) return null;
    return Promise.race([Promise.allSettled(held), pageLeft]).then(function () { return null; });
  }

  function windowCommand(name) {
    return function () { return invoke("fw.windows/" + name, {}); };
  }

  const appWindow = Object.freeze({
    startDragging: windowCommand("start_dragging"),
    minimize: windowCommand("minimize"),
    toggleMaximize: windowCommand("toggle_maximize"),
    close: windowCommand("close"),
    isMaximized: windowCommand("is_maximized"),
    setFocus: windowCommand("set_focus"),
  });

  Object.defineProperty(window, "__VANTREL_IPC__", {
    value: Object.freeze({ invoke: invoke, deliver: deliver }),
  });
  Object.defineProperty(window, "vantrel", {
    value: { invoke: invoke, Channel: Channel, window: appWindow },
    enumerable: true,
  });

  // Drag region: pressing the primary button on it moves the window, a double click toggles
  // maximize. Capture phase, so page handlers that stop the event do not break dragging.
  document.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[" + DRAG_REGION_ATTRIBUTE + "]");
    if (!region) return;
    const control = event.target.closest(INTERACTIVE);
    if (control && region.contains(control) && control !== region) return;
    event.preventDefault();
    const done = event.detail === 2 ? appWindow.toggleMaximize() : appWindow.startDragging();
    done.catch(function () {});  // a page without the window grants simply does not drag
  }, true);
})();
