// Helpers that the framework tests call through the test host's --eval and through WebDriver.
window.fwTest = {
  echo: (args) => vantrel.invoke("echo", args),
  fail: () => vantrel.invoke("fail", {}).then((value) => ({ value }), (error) => ({ error })),
  // Opens a channel, asks the desktop for `count` messages on it and answers them with the
  // command's own answer, once all have arrived (the answer may overtake the last of them).
  stream: async (count) => {
    const channel = new vantrel.Channel();
    const messages = [];
    channel.onmessage = (message) => messages.push(message);
    const answer = await vantrel.invoke("stream", { channel, count });
    while (messages.length < count) await new Promise((done) => setTimeout(done, 20));
    return { answer, messages };
  },
};
