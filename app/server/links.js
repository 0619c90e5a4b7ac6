'use strict';
// Sound (and, when asked, video) saved from a link by yt-dlp: the bundle's own copy comes first
// on the server's PATH, the system's after it. It downloads into a work folder of its own, and
// only a finished file is moved into Recordings, under the media's title; a cancelled or
// failed download takes its work folder away, so nothing partial is left.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const files = require('./files');

const PROGRESS = 'quorvel-progress';
const SAVED = 'quorvel-saved';
const CONVERTING = 'quorvel-converting';
const TITLE_BYTES = 180;

// yt-dlp's words for what went wrong, as the page's sentences name them; the first match holds.
const FAILURES = [
  ['diskFull', /No space left on device|Errno 28\b/i],
  ['linkPrivate', /private video|video is private|sign in to|log ?in required|requires authentication|members-only|HTTP Error 40[13]\b/i],
  ['linkNoNetwork', /Name or service not known|Temporary failure in name resolution|Network is unreachable|Connection refused|timed out|No route to host|getaddrinfo failed|Connection reset/i],
  ['linkUnreadable', /Unsupported URL|No video could be found|no suitable formats|Requested format is not available|HTTP Error 404|is not a valid URL|Unable to extract|No media found/i],
];

function failureKey(said) {
  for (const [key, pattern] of FAILURES) if (pattern.test(said)) return key;
  return 'linkFailed';
}

const number = (text) => (text === undefined || text === 'NA' || text === 'None' ? null : Number(text));

// One line of the progress template given to yt-dlp: { done, total, speed, eta } (null where not known).
function progressOf(line) {
  const fields = line.slice(PROGRESS.length).trim().split(/\s+/);
  const [done, total, estimate, speed, eta] = fields.map(number);
  return { done, total: total ?? estimate, speed, eta };
}

// Runs one download; report(view) is called as it goes. Resolves when it has ended, however.
class LinkDownload {
  constructor({ url, video, recordings, work, report, program = 'yt-dlp' }) {
    this.url = url;
    this.video = Boolean(video);
    this.recordings = recordings;
    this.report = report;
    this.program = program;
    this.state = 'starting';
    this.progress = null;
    this.name = null;
    this.problem = null;
    fs.mkdirSync(work, { recursive: true });
    this.work = fs.mkdtempSync(path.join(work, 'link-'));
  }

  view() {
    return { state: this.state, url: this.url, video: this.video, progress: this.progress, name: this.name, problem: this.problem };
  }

  get live() {
    return ['starting', 'downloading', 'converting'].includes(this.state);
  }

  start() {
    const output = ['-x', '--audio-format', 'opus'];
    if (this.video) output.splice(0, 3, '-f', 'bv*+ba/b', '--merge-output-format', 'mp4');
    const args = [
      // --print makes yt-dlp quiet: --progress keeps its progress lines.
      '--newline', '--progress', '--no-playlist', '--playlist-items', '1', '--no-mtime', '--no-overwrites', '--ignore-config',
      '--progress-template', `download:${PROGRESS} %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s`,
      '--print', `post_process:${CONVERTING}`,
      '--print', `after_move:${SAVED} %(filepath)s`,
      '-o', path.join(this.work, `%(title).${TITLE_BYTES}B.%(ext)s`),
      ...output, '--', this.url,
    ];
    this.child = spawn(this.program, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let said = '';
    let saved = null;
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      const lines = (pending + chunk).split('\n');
      pending = lines.pop();
      for (const line of lines) {
        if (line.startsWith(PROGRESS)) {
          this.progress = progressOf(line);
          this.set('downloading');
        } else if (line.startsWith(SAVED)) {
          saved = line.slice(SAVED.length + 1).trim();
        } else if (line.startsWith(CONVERTING)) {
          this.set('converting');
        }
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { said = (said + chunk).slice(-4000); });
    this.ended = new Promise((resolve) => {
      this.child.on('error', (error) => {
        this.fail('linkFailed', `${this.program}: ${error.message}`);
        resolve();
      });
      this.child.on('close', (status) => {
        if (this.state === 'cancelled') {
          this.clear();
        } else if (status === 0 && saved) {
          this.keep(saved);
        } else if (this.live) {
          const errors = said.split('\n').filter((line) => line.startsWith('ERROR:')).join('\n');
          this.fail(failureKey(said), (errors || said).trim() || `${this.program} ended with status ${status}`);
        }
        resolve();
      });
    });
    this.set('starting');
  }

  set(state) {
    this.state = state;
    this.report(this.view());
  }

  // The finished file into Recordings under a free name; never over another file.
  keep(saved) {
    try {
      fs.mkdirSync(this.recordings, { recursive: true });
      const title = files.safeName(path.basename(saved)) ? path.basename(saved) : `download${path.extname(saved)}`;
      for (;;) {
        const name = files.freeName(this.recordings, title);
        try {
          fs.linkSync(saved, path.join(this.recordings, name));
          this.name = name;
          break;
        } catch (error) {
          if (error.code !== 'EEXIST') throw error;
        }
      }
      this.clear();
      this.set('done');
    } catch (error) {
      this.fail(error.code === 'ENOSPC' ? 'diskFull' : 'linkFailed', error.message);
    }
  }

  fail(key, detail) {
    this.clear();
    this.problem = { key, detail };
    this.set('failed');
  }

  clear() {
    fs.rmSync(this.work, { recursive: true, force: true });
  }

  cancel() {
    if (!this.live) return;
    this.state = 'cancelled';
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    this.report(this.view());
  }
}

module.exports = { LinkDownload, failureKey, progressOf };
