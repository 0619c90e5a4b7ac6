'use strict';
// Recordings: starts sonacap on a Unix socket of its own, follows its events, writes the
// computer's sound into an Opus, FLAC or WAV file as it comes (or lets sonacap write the
// screen's movie), and tells the pages how it goes.

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { FrameParser, EVENT } = require('./frames');
const { WavWriter, finishCutOffWav } = require('./wav');
const { EncodedWriter, finishCutOffEncoded, FORMATS, DEFAULT_FORMAT, isEncoded } = require('./encoder');
const { freeName } = require('./files');

const { recorderStream, screenWrapUpSeconds, liveRecordingStates } = require('./contract.json');

const OUT_RATE = recorderStream.sampleRate;
const STOP = recorderStream.stop;
const PAUSE = recorderStream.pause;
const RESUME = recorderStream.resume;
const LEVEL_EVERY_MS = 100;
// The page says a recording is silent after this long below this peak (-60 dBFS).
const SILENT_AFTER_SECONDS = 10;
const SILENT_BELOW = 0.001;
const STOP_GRACE_MS = 10000;
const LONGEST_SOCKET_PATH = 103;

function stamp(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}.${two(date.getMinutes())}.${two(date.getSeconds())}`;
}

// A private folder (mode 0700) for the socket, under the runtime folder when its path is
// short enough for a socket address.
function socketFolder() {
  for (const base of [process.env.XDG_RUNTIME_DIR, os.tmpdir(), '/tmp']) {
    if (!base || !fs.existsSync(base)) continue;
    const folder = fs.mkdtempSync(path.join(base, 'quorvel-'));
    fs.chmodSync(folder, 0o700);
    if (Buffer.byteLength(path.join(folder, 'sonacap.sock')) <= LONGEST_SOCKET_PATH) return folder;
    fs.rmSync(folder, { recursive: true, force: true });
  }
  throw new Error('no folder for the recorder socket');
}

// The peak level of a buffer of float samples, 0 to 1.
function peakOf(samples) {
  let peak = 0;
  for (let i = 0; i + 4 <= samples.length; i += 4) {
    const value = Math.abs(samples.readFloatLE(i));
    if (value > peak) peak = value;
  }
  return Math.min(peak, 1);
}

let nextId = 1;

// The companion files of a recording: ".NAME.live" while it is written, ".NAME.cut" once a
// later server finished what a killed one left.
const liveMarker = (file) => path.join(path.dirname(file), `.${path.basename(file)}.live`);
const cutMarker = (file) => path.join(path.dirname(file), `.${path.basename(file)}.cut`);

// Finishes the recordings that a server killed while they were written left in folder: a WAV
// file's header is brought to the samples on disk, and each is marked as cut off. Returns
// their names.
function finishCutOff(folder) {
  let names = [];
  try {
    names = fs.readdirSync(folder).filter((name) => /^\..+\.live$/.test(name));
  } catch {
    return [];
  }
  const finished = [];
  for (const marker of names) {
    const file = path.join(folder, marker.slice(1, -'.live'.length));
    const stat = fs.lstatSync(file, { throwIfNoEntry: false });
    if (stat && stat.isFile()) {
      if (file.toLowerCase().endsWith('.wav')) finishCutOffWav(file, OUT_RATE);
      else if (isEncoded(file)) finishCutOffEncoded(file);
      fs.renameSync(path.join(folder, marker), cutMarker(file));
      finished.push(path.basename(file));
    } else {
      fs.rmSync(path.join(folder, marker), { force: true });
    }
  }
  return finished;
}

// A recording's file name: the name asked for (already a safe file name, without its
// extension) or "Recording DATE TIME", never one that is taken.
function recordingName(folder, kind, format, asked) {
  const extension = kind === 'screen' ? 'mp4' : FORMATS[format].extension;
  const stem = asked || `${kind === 'screen' ? 'Screen' : 'Recording'} ${stamp(new Date())}`;
  return freeName(folder, `${stem}.${extension}`);
}

class Recording {
  // options: format (of FORMATS, for sound), name (without extension).
  constructor(kind, folder, tool, report, options = {}) {
    this.id = String(nextId++);
    this.kind = kind;
    this.folder = folder;
    this.tool = tool;
    this.report = report;
    this.state = 'starting';
    this.began = Date.now();
    this.message = null;
    this.notice = null;
    this.level = 0;
    this.levelSent = 0;
    this.format = kind === 'audio' ? (options.format || DEFAULT_FORMAT) : null;
    this.applications = kind === 'audio' ? options.applications || [] : [];
    this.screenChoice = options.screenChoice || null;  // where the recorder keeps the screen chosen
    this.writer = null;
    this.paused = false;
    this.pausedMs = 0;
    this.pausedSince = null;
    this.quietFrames = 0;
    this.silent = false;
    this.connection = null;
    this.child = null;
    this.stopAsked = false;
    this.ended = new Promise((resolve) => { this.markEnded = resolve; });
    const name = recordingName(folder, kind, this.format, options.name);
    this.file = path.join(folder, name);
    this.name = name;
  }

  get live() {
    return liveRecordingStates.includes(this.state);
  }

  summary() {
    return {
      id: this.id, kind: this.kind, state: this.state, name: this.name,
      seconds: this.seconds(), level: this.level, message: this.message, notice: this.notice,
      paused: this.paused, silent: this.silent, output: this.output ?? null,
    };
  }

  seconds() {
    if (this.kind === 'audio') return this.writer ? this.writer.seconds : 0;
    if (this.recordedSeconds !== undefined) return this.recordedSeconds;
    if (!this.recordingSince) return 0;
    const paused = this.pausedMs + (this.pausedSince ? Date.now() - this.pausedSince : 0);
    return (Date.now() - this.recordingSince - paused) / 1000;
  }

  setState(state, extra = {}) {
    this.state = state;
    Object.assign(this, extra);
    this.report(this.summary());
  }

  start() {
    // Says, until the recording ends, that the file is being written; a server killed before
    // then leaves it for the next one to finish.
    fs.writeFileSync(liveMarker(this.file), '');
    this.socketDir = socketFolder();
    const socketPath = path.join(this.socketDir, 'sonacap.sock');
    this.listener = net.createServer((connection) => this.connected(connection));
    this.listener.on('error', (error) => this.failed(`The recorder's socket failed: ${error.message}`));
    this.listener.listen(socketPath, () => {
      const args = ['--socket', socketPath];
      if (this.kind === 'screen') args.push('--screen', this.file);
      if (this.applications.length > 0) args.push('--bundles', this.applications.join(','));
      const env = this.kind === 'screen' && this.screenChoice ? { ...process.env, QUORVEL_SCREEN_CHOICE: this.screenChoice } : process.env;
      this.child = spawn(this.tool, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
      let errors = '';
      this.child.stderr.on('data', (chunk) => { errors = (errors + chunk).slice(-2000); });
      this.child.on('error', (error) => this.failed(`The recorder could not be started: ${error.message}`));
      this.child.on('exit', (code, signal) => this.exited(code, signal, errors.trim()));
    });
  }

  connected(connection) {
    if (this.connection) {
      connection.destroy();
      return;
    }
    this.connection = connection;
    if (this.stopAsked) connection.write(STOP);
    const parser = new FrameParser((type, payload) => {
      if (type === EVENT) this.event(payload);
      else this.audio(payload);
    }, (what) => {
      this.message = { text: 'error', code: null, detail: `The recorder sent a ${what}` };
      this.stop();
      connection.destroy();
    });
    connection.on('data', (chunk) => parser.push(chunk));
    connection.on('error', () => {});
    connection.on('close', () => this.finishFile());
  }

  event(payload) {
    let event;
    try {
      event = JSON.parse(payload.toString('utf8'));
    } catch {
      return;
    }
    switch (event.event) {
      case 'picking':
        this.setState('picking');
        break;
      case 'started':
        // What the silence sentence names: the chosen applications, or the output.
        this.output = (Array.isArray(event.only) && event.only.length > 0 ? event.only.join(', ') : event.output) || null;
        if (this.kind === 'audio') this.openFile();
        this.setState(this.kind === 'audio' ? 'recording' : 'starting');
        break;
      case 'recording':
        this.recordingSince = Date.now();
        this.setState('recording');
        break;
      case 'restarted':
        this.setState(this.state, { notice: { text: 'restarted', gap: event.gap ?? 0 } });
        break;
      case 'recorded':
        this.recordedSeconds = Number(event.seconds) || 0;
        this.setState('stopping');
        break;
      case 'recordfailed':
      case 'stopped':
      case 'error':
        this.message = { text: event.event, code: event.code ?? null, detail: String(event.message || '') };
        this.report(this.summary());
        break;
      case 'cancelled':
        this.cancelled = true;
        break;
      default:
        break;
    }
  }

  openFile() {
    if (this.writer) return;
    try {
      this.writer = this.format === 'wav' ? new WavWriter(this.file, OUT_RATE) : new EncodedWriter(this.file, OUT_RATE, this.format);
    } catch (error) {
      this.message = { text: 'nowrite', code: null, detail: error.message };
      this.stop();
    }
  }

  audio(samples) {
    const peak = peakOf(samples);
    if (this.kind === 'audio' && !this.paused) {
      if (!this.writer) this.openFile();
      try {
        this.writer?.write(samples);
      } catch (error) {
        this.message = { text: 'nowrite', code: null, detail: error.message };
        this.stop();
      }
      this.followSilence(peak, Math.floor(samples.length / 4));
    }
    this.level = Math.max(this.level, peak);
    const now = Date.now();
    if (now - this.levelSent >= LEVEL_EVERY_MS) {
      this.levelSent = now;
      this.report(this.summary());
      this.level = 0;
    }
  }

  // Counts how long the recorded sound has stayed below the silence level; the page is told
  // when it passes the limit and when sound comes back.
  followSilence(peak, frames) {
    this.quietFrames = peak < SILENT_BELOW ? this.quietFrames + frames : 0;
    const silent = this.quietFrames >= SILENT_AFTER_SECONDS * OUT_RATE;
    if (silent !== this.silent) this.setState(this.state, { silent });
  }

  // Pausing keeps the recorder running and the file open; what comes meanwhile is not written.
  pause(paused) {
    if (!this.live || this.stopAsked || this.paused === paused) return;
    this.paused = paused;
    if (this.kind === 'screen') {
      if (paused) {
        this.pausedSince = Date.now();
      } else {
        this.pausedMs += Date.now() - this.pausedSince;
        this.pausedSince = null;
      }
      if (this.connection && !this.connection.destroyed) this.connection.write(paused ? PAUSE : RESUME);
    }
    this.report(this.summary());
  }

  stop() {
    if (this.stopAsked || !this.live) return;
    this.stopAsked = true;
    if (this.connection && !this.connection.destroyed) this.connection.write(STOP);
    if (this.state !== 'picking') this.setState('stopping');
    // A screen recording may take its wrap-up time to finish the movie.
    const grace = this.kind === 'audio' ? STOP_GRACE_MS : screenWrapUpSeconds * 1000 + STOP_GRACE_MS;
    this.stopTimer = setTimeout(() => this.child?.kill('SIGTERM'), grace);
  }

  // Ends the sound file once; resolves when it is complete on disk (an encoder has finished it).
  finishFile() {
    if (!this.writer) return Promise.resolve();
    if (!this.finishing) {
      this.finishing = Promise.resolve()
        .then(() => this.writer.close())
        .catch((error) => { this.message = { text: 'nowrite', code: null, detail: error.message }; });
    }
    return this.finishing;
  }

  failed(detail) {
    if (!this.live) return;
    this.message = { text: 'error', code: null, detail };
    this.end();
  }

  exited(code, signal, errors) {
    if (!this.live) return;
    if (code !== 0 && !this.message) {
      this.message = { text: 'error', code: null, detail: errors || `sonacap ended with ${signal || `status ${code}`}` };
    }
    this.end();
  }

  // Whatever ended the recording: the file keeps what was recorded, complete before the
  // recording is said to be done.
  end() {
    if (this.ending) return;
    this.ending = true;
    clearTimeout(this.stopTimer);
    this.connection?.destroy();
    this.listener?.close();
    if (this.socketDir) fs.rmSync(this.socketDir, { recursive: true, force: true });
    this.finishFile().then(() => {
      const kept = this.kind === 'audio'
        ? Boolean(this.writer && this.writer.frames > 0)
        : fs.existsSync(this.file) && fs.statSync(this.file).size > 0;
      if (!kept) fs.rmSync(this.file, { force: true });
      fs.rmSync(liveMarker(this.file), { force: true });
      // A recording that kept something is done, whatever ended it; the page says what did.
      let state = kept ? 'done' : 'failed';
      if (this.cancelled) state = 'cancelled';
      this.setState(state);
      this.markEnded();
    });
  }

  // Stops and waits at most limit milliseconds for the recorder to end; the file is
  // finished either way.
  async stopWithin(limit) {
    this.stop();
    const late = new Promise((resolve) => setTimeout(resolve, limit).unref());
    await Promise.race([this.ended, late]);
    if (this.live) {
      this.child?.kill('SIGKILL');
      await Promise.race([this.finishFile(), late]);
    }
  }

  // For a server going down at once: the file is finished (an encoder finishes it on its own
  // once its input ends) and the recorder told to stop.
  abandon() {
    if (this.connection && !this.connection.destroyed) this.connection.write(STOP);
    this.finishFile();
    if (this.kind === 'audio') fs.rmSync(liveMarker(this.file), { force: true });
    this.child?.kill('SIGTERM');
  }
}

module.exports = { Recording, OUT_RATE, finishCutOff, cutMarker };
