'use strict';
// Preloaded into the server component by scripts/bench-event-loop.sh (node -r): measures how
// long the event loop is held up. On SIGUSR2 it writes the longest delay since the last
// signal, in milliseconds, to the file named by LOOP_DELAY_FILE, and starts over.
const fs = require('node:fs');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const histogram = monitorEventLoopDelay({ resolution: 5 });
histogram.enable();
process.on('SIGUSR2', () => {
  fs.appendFileSync(process.env.LOOP_DELAY_FILE, `${(histogram.max / 1e6).toFixed(1)}\n`);
  histogram.reset();
});
