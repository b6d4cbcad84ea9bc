// Receives chat streams on a channel and answers every "tick" event at once with the command
// "ack", handing back the service's send time; the host times the round trip on its own clock.
// The first stream warms up the path and is not recorded.

const { invoke, Channel } = window.vantrel;
// 100 warm-up events and 1,000 timed ones; a smoke run of the host asks for a few.
const { warm_up: WARM_UP, events: EVENTS } = await invoke("sizes");

async function run(count, record) {
  const acks = [];
  const channel = new Channel();
  channel.onmessage = (message) => {
    if (message.event === "tick") acks.push(invoke("ack", { sent: message.data.sent, record }));
  };
  await invoke("stream", { onEvent: channel, count });
  await Promise.all(acks);
}

await run(WARM_UP, false);
await run(EVENTS, true);
document.getElementById("status").textContent = "Chat latency benchmark: done";
await invoke("report", {});
