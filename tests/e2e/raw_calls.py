"""Command calls as they travel: the page's request body and the desktop's answer text, taken
straight from the command transport (not through window.vantrel.invoke, which turns every
failure into a string and every answer into a value), so a test sees the exact wire form: that
an error is a JSON string, the order of an object's keys, a number beyond what JavaScript can
hold. Also the build's compiled-in values."""

import json
import os
import re

from harness import BUILD


def build_value(name):
    """A text value compiled into the program: a constant of build/generated/include/vantrel/
    build_values.hpp (e.g. "DEFAULT_SERVER_URL") or of the update trust source
    vantrel_update_trust.cpp (e.g. "kPublicKey")."""
    for file_name in ("include/vantrel/build_values.hpp", "vantrel_update_trust.cpp"):
        with open(os.path.join(BUILD, "generated", file_name), encoding="utf-8") as source:
            found = re.search(r"\b" + name + r' = "((?:[^"\\]|\\.)*)";', source.read())
        if found:
            return found.group(1)
    raise KeyError(name)


def call_all(desktop, calls):
    """Makes the calls one after another from the page: `calls` is a list of (command, body)
    where body is a JSON-able value, or bytes sent as they are. Returns a list of (ok, answer),
    answer being the answer text parsed as JSON (objects keep their keys in the order they came)."""
    scheme = build_value("IPC_SCHEME")
    bodies = [[command, body.decode() if isinstance(body, bytes) else json.dumps(body)]
              for command, body in calls]
    results = desktop.driver.execute_async_script(
        """const [scheme, calls, done] = arguments;
           (async () => {
             const results = [];
             for (const [command, body] of calls) {
               const response = await fetch(`${scheme}://localhost/${encodeURIComponent(command)}`,
                 {method: "POST", headers: {"Content-Type": "text/plain"}, body});
               results.push([response.ok, await response.text()]);
             }
             return results;
           })().then(done, (error) => done(String(error)));""",
        scheme, bodies)
    if isinstance(results, str):
        raise RuntimeError("the calls failed in the page: " + results)
    return [(ok, json.loads(text)) for ok, text in results]


def call(desktop, command, body=None):
    """One call; (ok, answer) as in call_all."""
    return call_all(desktop, [(command, {} if body is None else body)])[0]
