// Times sequential round trips of the trivial command "echo" and reports them to the host.
//
// WebKit coarsens performance.now() to whole milliseconds, too coarse for calls that take
// less than one. Each call is therefore timed from a clock tick: the call starts right after
// the clock has ticked, and after its answer the page counts clock reads until the next tick,
// then the reads of one whole tick. Their ratio is the part of the last tick the call did not
// use, to a few microseconds, whatever speed the spinning runs at just then.

const { invoke } = window.vantrel;
// 100 warm-up calls and 1,000 timed ones; a smoke run of the host asks for a few.
const { warm_up: WARM_UP, calls: CALLS } = await invoke("sizes");

// Spins until the clock shows a value past `reading`; answers that value and the number of
// reads it took.
function readUntilTick(reading) {
  let now = reading;
  let reads = 0;
  while (now === reading) {
    now = performance.now();
    reads++;
  }
  return { now, reads };
}

async function timedCall(i) {
  const start = readUntilTick(performance.now()).now;
  await invoke("echo", { n: i });
  const answered = performance.now();
  const rest = readUntilTick(answered);
  const whole = readUntilTick(rest.now);
  const unused = (rest.reads / whole.reads) * (whole.now - rest.now);
  return answered - start + Math.max(0, rest.now - answered - unused);
}

for (let i = 0; i < WARM_UP; i++) await invoke("echo", { n: i });

// Back to back: the mean, independent of the tick timing above.
const begin = performance.now();
for (let i = 0; i < CALLS; i++) await invoke("echo", { n: i });
const total = performance.now() - begin;

const times = [];
for (let i = 0; i < CALLS; i++) times.push(await timedCall(i));

document.getElementById("status").textContent = "IPC benchmark: done";
await invoke("report", { times, total });
