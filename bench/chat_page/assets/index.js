// Receives chat streams on a channel and reports, for each "tick" event of the measured
// stream, the page's wall-clock time in the handler minus the service's send time.
//
// WebKit coarsens both page clocks to whole milliseconds, too coarse for the figure. A reading
// of performance.now() is therefore refined by counting clock reads until the next tick and
// then the reads of one whole tick (their ratio is how far into its tick the reading was), and
// the performance timeline is tied to the wall clock at an edge of Date.now(), where the wall
// clock is a whole millisecond exactly.

const WARM_UP = 100;
const EVENTS = 1000;
const { invoke, Channel } = window.vantrel;

function readUntilChange(clock, reading) {
  let now = reading;
  let reads = 0;
  while (now === reading) {
    now = clock();
    reads++;
  }
  return { now, reads };
}

const performanceNow = () => performance.now();

// performance.now() at the call, to a few microseconds.
function preciseNow() {
  const reading = performance.now();
  const rest = readUntilChange(performanceNow, reading);
  const whole = readUntilChange(performanceNow, rest.now);
  // A spin that was preempted can count fewer reads for the whole tick: at most one tick back.
  return rest.now - Math.min(1, rest.reads / whole.reads) * (whole.now - rest.now);
}

// Wall clock minus performance timeline, the median of a few measurements at Date.now() edges.
function wallOffset() {
  const offsets = [];
  for (let i = 0; i < 15; i++) {
    const edge = readUntilChange(Date.now, Date.now()).now;
    offsets.push(edge - preciseNow());
  }
  offsets.sort((a, b) => a - b);
  return offsets[Math.floor(offsets.length / 2)];
}

async function run(count, offset) {
  const lags = [];
  const channel = new Channel();
  channel.onmessage = (message) => {
    const now = offset + preciseNow();
    if (message.event === "tick") lags.push(now - message.data.sent);
  };
  await invoke("stream", { onEvent: channel, count });
  return lags;
}

const offset = wallOffset();
await run(WARM_UP, offset);
const lags = await run(EVENTS, offset);
document.getElementById("status").textContent = "Chat latency benchmark: done";
await invoke("report", { lags });
