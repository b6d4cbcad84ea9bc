"""Timing of the local page as its user sees it, recorded in the page itself by a script that a
test or benchmark installs through WebDriver. All times are wall-clock milliseconds
(performance.timeOrigin + performance.now(), which WebKit gives in whole milliseconds), so they
compare with time.time() * 1000 of this process.

What `install` records in window.__timing:
  frames    the time of every animation frame (a requestAnimationFrame loop)
  painted   for every frame, the time just after its rendering (a zero timeout set from the
            frame's callback runs once the frame's style, layout and paint are done)
  arrivals  [time, characters so far] for each "delta" message that reaches a channel handler
  applied   [time, characters so far] whenever text is added to an assistant bubble
  labels    [time, text] whenever the composer's button changes its label
  clicks    the time of every click in the page
  pointer   the page coordinates of the last pointer movement, or null
"""

RECORDER = r"""
if (!window.__timing) {
  const now = () => performance.timeOrigin + performance.now();
  const t = window.__timing = {
    frames: [], painted: [], arrivals: [], applied: [], labels: [], clicks: [], pointer: null,
    arrived: 0, added: 0,
    reset() {
      for (const key of ["frames", "painted", "arrivals", "applied", "labels", "clicks"]) t[key] = [];
      t.arrived = 0;
      t.added = 0;
    },
  };

  const frame = () => {
    t.frames.push(now());
    setTimeout(() => t.painted.push(now()));
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);

  // Each channel created from now on reports its "delta" messages before its handler runs, and
  // passes on what the handler answers (a promise holds the channel's later messages back).
  const PageChannel = window.vantrel.Channel;
  window.vantrel.Channel = class extends PageChannel {
    set onmessage(handler) {
      this.__handler = typeof handler !== "function" ? handler : (message) => {
        if (message && message.event === "delta") {
          t.arrived += String(message.data?.text ?? "").length;
          t.arrivals.push([now(), t.arrived]);
        }
        return handler(message);
      };
    }
    get onmessage() { return this.__handler; }
  };

  // Characters added to assistant bubbles: a text node counts by how much it grew since seen.
  const seen = new WeakMap();
  const grown = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const before = seen.get(node) ?? 0;
      seen.set(node, node.length);
      return Math.max(0, node.length - before);
    }
    let sum = 0;
    for (const child of node.childNodes) sum += grown(child);
    return sum;
  };
  let label = null;
  new MutationObserver((records) => {
    let added = 0;
    for (const record of records) {
      const target = record.target.nodeType === Node.TEXT_NODE ? record.target.parentElement : record.target;
      if (!target || !target.closest(".msg.assistant")) continue;
      if (record.type === "characterData") added += grown(record.target);
      else for (const node of record.addedNodes) added += grown(node);
    }
    if (added > 0) {
      t.added += added;
      t.applied.push([now(), t.added]);
    }
    const button = document.querySelector(".composer button");
    if (button && button.textContent !== label) {
      label = button.textContent;
      t.labels.push([now(), label]);
    }
  }).observe(document.getElementById("app"), {childList: true, characterData: true, subtree: true});

  document.addEventListener("click", () => t.clicks.push(now()), true);
  document.addEventListener("mousemove", (event) => { t.pointer = [event.clientX, event.clientY]; }, true);
}
"""


def install(driver):
    """Starts recording in the page shown now (again after every page load)."""
    driver.execute_script(RECORDER)


def reset(driver):
    driver.execute_script("window.__timing.reset();")


def read(driver, *keys):
    """The recorded lists named by `keys`, in that order."""
    return driver.execute_script("return arguments[0].map((key) => window.__timing[key]);", list(keys))


def longest_gap(times, start, end):
    """The longest time between consecutive entries of `times` that fall within [start, end],
    counting from `start` to the first one and from the last one to `end`."""
    inside = [start] + [time for time in times if start <= time <= end] + [end]
    return max(later - earlier for earlier, later in zip(inside, inside[1:]))


def first_after(times, moment):
    """The first entry of `times` at or after `moment`, or None."""
    return next((time for time in times if time >= moment), None)
