'use strict';
// Runs the native tools: pagelift for a document's text (its progress lines on standard error
// feed the page's progress bar), glyphgauge for the size of text in pictures, and whatever else
// the server asks of a tool through runTool.

const { spawn } = require('node:child_process');

// How long a tool may take: a floor, or an allowance per page or picture when that is more.
// Recognition takes a few seconds a page on an ordinary machine; these leave it ten times that.
const LIMITS = {
  pagelift: { floorMs: 120000, perItemMs: 30000 },
  glyphgauge: { floorMs: 60000, perItemMs: 20000 },
};

const allowed = ({ floorMs, perItemMs }, items) => Math.max(floorMs, items * perItemMs);

// Runs a tool to its end, in a process group of its own; resolves with its status, standard
// output and whether it overran, calling onLine for each line of standard error. A tool that
// runs longer than limit() milliseconds (asked again as it goes, since the limit may grow), or
// whose signal aborts, is killed with everything it started. Rejects when the tool cannot be
// started.
function runTool(executable, args, { onLine = () => {}, limit = () => Infinity, signal } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    const started = Date.now();
    let overran = false;
    let timer = null;
    const kill = () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    };
    const watch = () => {
      const left = limit() - (Date.now() - started);
      if (left > 0) {
        timer = setTimeout(watch, Math.min(left, 2 ** 31 - 1));
        return;
      }
      overran = true;
      kill();
    };
    child.on('spawn', () => {
      watch();
      if (signal) {
        if (signal.aborted) kill();
        else signal.addEventListener('abort', kill, { once: true });
      }
    });
    const out = [];
    let pending = '';
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      const lines = (pending + chunk).split('\n');
      pending = lines.pop();
      for (const line of lines) onLine(line);
    });
    child.on('error', reject);
    child.on('close', (code, endedBy) => {
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', kill);
      if (pending) onLine(pending);
      resolve({ code, signal: endedBy, overran, output: Buffer.concat(out).toString('utf8') });
    });
  });
}

const overrun = (key) => Object.assign(new Error(key), { status: 504, key });

// pagelift's document for file, calling onProgress(done, total) on each recognised page. Its
// time grows with the pages that its progress reports. languages: those the document may be
// written in; none, pagelift tells them itself.
async function extractText(pagelift, file, onProgress, limits = LIMITS.pagelift, languages = []) {
  let pages = 0;
  const args = languages.length > 0 ? [file, '--languages', languages.join(',')] : [file];
  const run = await runTool(pagelift, args, {
    onLine: (line) => {
      const match = /^(\d+)\/(\d+)$/.exec(line.trim());
      if (!match) return;
      pages = Number(match[2]);
      onProgress(Number(match[1]), pages);
    },
    limit: () => allowed(limits, pages),
  });
  if (run.overran) throw overrun('tooLong');
  if (run.code !== 0) throw new Error(`pagelift ended with ${run.signal || `status ${run.code}`}`);
  const document = JSON.parse(run.output);
  if (!document || (typeof document.error !== 'string' && !Array.isArray(document.pages))) {
    throw new Error('pagelift printed no document');
  }
  return document;
}

// glyphgauge's measurements, one per file, in order.
async function measureText(glyphgauge, files, limits = LIMITS.glyphgauge) {
  const run = await runTool(glyphgauge, files, { limit: () => allowed(limits, files.length) });
  if (run.overran) throw overrun('measureTooLong');
  if (run.code !== 0) throw new Error(`glyphgauge ended with ${run.signal || `status ${run.code}`}`);
  const measured = JSON.parse(run.output);
  if (!Array.isArray(measured) || measured.length !== files.length) {
    throw new Error('glyphgauge printed no measurements');
  }
  return measured;
}

module.exports = { runTool, extractText, measureText, LIMITS };
