'use strict';
// A WAV file of mono 32-bit float samples, written as the sound comes. The sizes in the
// header are brought up to date at least once a second, after the samples they count are
// written, so a file cut off at any moment opens and holds all but its last second. The disk
// is asked to keep them (fdatasync) off the event loop, which drains the recorder's socket.

const fs = require('node:fs');

const HEADER_BYTES = 58; // RIFF, fmt (18 bytes, float), fact, data chunk heads
const REFRESH_MS = 1000;

function header(rate, frames) {
  const dataBytes = frames * 4;
  const head = Buffer.alloc(HEADER_BYTES);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(HEADER_BYTES - 8 + dataBytes, 4);
  head.write('WAVE', 8, 'ascii');
  head.write('fmt ', 12, 'ascii');
  head.writeUInt32LE(18, 16);
  head.writeUInt16LE(3, 20); // IEEE float
  head.writeUInt16LE(1, 22); // channels
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32); // bytes per frame
  head.writeUInt16LE(32, 34);
  head.writeUInt16LE(0, 36); // no extension
  head.write('fact', 38, 'ascii');
  head.writeUInt32LE(4, 42);
  head.writeUInt32LE(frames, 46);
  head.write('data', 50, 'ascii');
  head.writeUInt32LE(dataBytes, 54);
  return head;
}

class WavWriter {
  constructor(path, rate, now = Date.now) {
    this.path = path;
    this.rate = rate;
    this.now = now;
    this.frames = 0;
    this.fd = fs.openSync(path, 'wx', 0o644);
    fs.writeSync(this.fd, header(rate, 0), 0, HEADER_BYTES, 0);
    this.refreshed = now();
  }

  // Appends samples: a buffer of little-endian floats, a whole number of them. A write that
  // comes up short (a full disk) keeps the whole samples it wrote, counted in the header, and
  // throws; the file then ends where its header says.
  write(samples) {
    const bytes = samples.length - (samples.length % 4);
    if (bytes === 0) return;
    let written;
    try {
      written = fs.writeSync(this.fd, samples, 0, bytes, HEADER_BYTES + this.frames * 4);
    } catch (error) {
      this.keepWhole(0);
      throw error;
    }
    if (written < bytes) {
      this.keepWhole(written);
      throw Object.assign(new Error(`${this.path}: the disk took ${written} of ${bytes} bytes`), { code: 'ENOSPC' });
    }
    this.frames += bytes / 4;
    if (this.now() - this.refreshed >= REFRESH_MS) this.refresh();
  }

  // Counts the whole samples of a short write and cuts off the piece of one after them.
  keepWhole(written) {
    this.frames += Math.floor(written / 4);
    fs.ftruncateSync(this.fd, HEADER_BYTES + this.frames * 4);
    this.refresh();
  }

  refresh() {
    fs.writeSync(this.fd, header(this.rate, this.frames), 0, HEADER_BYTES, 0);
    this.refreshed = this.now();
    this.flush();
  }

  // One fdatasync at a time on the thread pool; a later one waits for it. The descriptor is
  // closed only once none is running.
  flush(then = () => {}, fd = this.fd) {
    if (this.flushing) {
      this.flushing.push(then);
      return;
    }
    this.flushing = [then];
    fs.fdatasync(fd, () => {
      const waiting = this.flushing;
      this.flushing = null;
      for (const next of waiting) next();
    });
  }

  get seconds() {
    return this.frames / this.rate;
  }

  // Writes the final header; resolves once the file is on disk and its descriptor closed.
  close() {
    if (this.fd === null) return this.closed ?? Promise.resolve();
    fs.writeSync(this.fd, header(this.rate, this.frames), 0, HEADER_BYTES, 0);
    const fd = this.fd;
    this.fd = null;
    // The last flush begins after any running one, so it covers the final header.
    this.closed = new Promise((resolve) => {
      this.flush(() => this.flush(() => fs.close(fd, () => resolve()), fd), fd);
    });
    return this.closed;
  }
}

// Brings the header of a WAV file whose writer never finished it (a server that was killed) to
// the whole samples the file holds, and cuts off a piece of one after them.
function finishCutOffWav(path, rate) {
  const fd = fs.openSync(path, 'r+');
  try {
    const frames = Math.max(0, Math.floor((fs.fstatSync(fd).size - HEADER_BYTES) / 4));
    fs.ftruncateSync(fd, HEADER_BYTES + frames * 4);
    fs.writeSync(fd, header(rate, frames), 0, HEADER_BYTES, 0);
    fs.fsyncSync(fd);
    return frames;
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { WavWriter, finishCutOffWav, HEADER_BYTES };
