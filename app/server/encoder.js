'use strict';
// Recordings in Opus (Ogg) or FLAC, encoded as the sound comes by Debian's ffmpeg: libopus and
// FFmpeg's FLAC encoder are well kept, and a separate process keeps the encoder's work off the
// event loop that drains the recorder's socket. ffmpeg writes each packet through to the file
// (Ogg pages of about half a second), so a file cut off by a kill of the server, of ffmpeg or of
// both holds all but its last second or so; the next server remuxes it (finishCutOffEncoded) so
// that its header tells its length.

const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

// 48 kbit/s mono Opus is full band (20 kHz) and clear for speech and for the music and films
// the computer plays: 22 MB an hour. Constrained VBR keeps to that whatever plays (plain VBR
// spends twice as much on a steady tone).
const OPUS_BITRATE = '48k';

const FORMATS = {
  opus: { extension: 'opus', codec: ['-c:a', 'libopus', '-b:a', OPUS_BITRATE, '-vbr', 'constrained', '-application', 'audio', '-page_duration', '250000', '-f', 'ogg'] },
  flac: { extension: 'flac', codec: ['-c:a', 'flac', '-compression_level', '5', '-f', 'flac'] },
  wav: { extension: 'wav' },
};
const DEFAULT_FORMAT = 'opus';
const isEncoded = (file) => /\.(opus|flac)$/i.test(file);

class EncodedWriter {
  constructor(file, rate, format, program = 'ffmpeg') {
    this.path = file;
    this.rate = rate;
    this.frames = 0;
    this.failure = null;
    // Taken here, so that ffmpeg's -y never writes over another file.
    fs.closeSync(fs.openSync(file, 'wx', 0o644));
    this.child = spawn(program, [
      '-hide_banner', '-loglevel', 'error', '-nostdin',
      // Raw samples need no probing, which would hold the first second back.
      '-probesize', '32', '-analyzeduration', '0',
      '-f', 'f32le', '-ar', String(rate), '-ac', '1', '-i', 'pipe:0',
      ...FORMATS[format].codec, '-flush_packets', '1', '-y', file,
    ], { stdio: ['pipe', 'ignore', 'pipe'] });
    let said = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { said = (said + chunk).slice(-2000); });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('error', (error) => {
        this.failure = `${program}: ${error.message}`;
        resolve();
      });
      this.child.on('close', (status, signal) => {
        if (status !== 0 && !this.failure) {
          this.failure = said.trim() || `${program} ended with ${signal || `status ${status}`}`;
        }
        resolve();
      });
    });
  }

  // Passes samples on to the encoder; throws once the encoder has failed (a full disk, say).
  write(samples) {
    if (this.failure) throw Object.assign(new Error(this.failure), { code: 'EENCODER' });
    const bytes = samples.length - (samples.length % 4);
    if (bytes === 0 || this.closing) return;
    this.child.stdin.write(bytes === samples.length ? samples : samples.subarray(0, bytes));
    this.frames += bytes / 4;
  }

  get seconds() {
    return this.frames / this.rate;
  }

  // Ends the stream; resolves once ffmpeg has finished the file, rejects if it failed.
  close() {
    if (!this.closing) {
      this.closing = true;
      this.child.stdin.end();
    }
    return this.exited.then(() => {
      if (this.failure) throw new Error(this.failure);
    });
  }
}

// A cut-off Opus or FLAC file made whole and put in its place; an empty or unreadable file is
// left as it is. Opus packets are copied as they are into new pages (the part of the last one
// dropped). A FLAC header only gets its count of samples from the encoder, so FLAC is encoded
// again, which gives back the same samples (about a second for ten minutes of sound).
function finishCutOffEncoded(file, program = 'ffmpeg') {
  const stat = fs.statSync(file, { throwIfNoEntry: false });
  if (!stat || stat.size === 0) return false;
  const extension = path.extname(file);
  const whole = path.join(path.dirname(file), `.${path.basename(file, extension)}.whole${extension}`);
  const codec = /\.flac$/i.test(file) ? FORMATS.flac.codec : ['-c', 'copy'];
  const run = spawnSync(program, ['-hide_banner', '-loglevel', 'error', '-nostdin', '-i', file, ...codec, '-y', whole], { stdio: 'ignore' });
  if (run.status !== 0) {
    fs.rmSync(whole, { force: true });
    return false;
  }
  fs.renameSync(whole, file);
  return true;
}

function readAt(fd, position, length) {
  const buffer = Buffer.alloc(length);
  return buffer.subarray(0, fs.readSync(fd, buffer, 0, length, position));
}

// Ogg Opus: the granule position of the last page, less the pre-skip, at 48000 a second.
function opusSeconds(fd, size) {
  const head = readAt(fd, 0, 512);
  const at = head.indexOf('OpusHead');
  if (at < 0 || at + 12 > head.length) return null;
  const preSkip = head.readUInt16LE(at + 10);
  const tailStart = Math.max(0, size - 65536);
  const tail = readAt(fd, tailStart, size - tailStart);
  for (let page = tail.lastIndexOf('OggS'); page >= 0; page = tail.lastIndexOf('OggS', page - 1)) {
    if (page + 14 > tail.length) continue;
    const granule = tail.readBigInt64LE(page + 6);
    if (granule >= 0n) return Math.max(0, Number(granule) - preSkip) / 48000;
  }
  return null;
}

// FLAC: the total of samples in STREAMINFO over its rate; null while it is 0 (not yet known).
function flacSeconds(fd) {
  const head = readAt(fd, 0, 26);
  if (head.length < 26 || head.toString('latin1', 0, 4) !== 'fLaC') return null;
  const rate = (head[18] << 12) | (head[19] << 4) | (head[20] >> 4);
  const total = (head[21] & 0x0f) * 2 ** 32 + head.readUInt32BE(22);
  return rate > 0 && total > 0 ? total / rate : null;
}

// The length of an Opus or FLAC recording as its header and last page tell it.
function encodedSeconds(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const { size } = fs.fstatSync(fd);
    return /\.opus$/i.test(file) ? opusSeconds(fd, size) : flacSeconds(fd);
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

module.exports = { EncodedWriter, finishCutOffEncoded, encodedSeconds, FORMATS, DEFAULT_FORMAT, isEncoded };
