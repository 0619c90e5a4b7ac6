'use strict';
// The data folder's files as the page sees them: names that stay inside their folder,
// listings, files served with ranges, uploads written under a temporary name.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const UPLOAD_LIMIT = 512 * 1024 * 1024;

// A file name the page may use: one path component, no dot-only names, no separators,
// no control characters. Null for anything else.
function safeName(name) {
  if (typeof name !== 'string' || name.length === 0 || name.length > 255) return null;
  if (name === '.' || name === '..' || name.startsWith('.')) return null;
  if (/[/\\\u0000-\u001f\u007f]/.test(name)) return null;
  return name;
}

// Flushes what was written to a file, or a folder's entries, to its disk.
function syncPath(place) {
  const fd = fs.openSync(place, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Replaces file in one step, so a reader finds the old contents or the new: written under a
// hidden temporary name beside it, on the disk before the rename when durable, then renamed
// over it. The temporary file is removed on any failure.
function replaceFile(file, data, { durable = false } = {}) {
  const temporary = path.join(path.dirname(file), `.${path.basename(file)}.part`);
  try {
    const fd = fs.openSync(temporary, 'w', 0o644);
    try {
      fs.writeFileSync(fd, data);
      if (durable) fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
  if (durable) syncPath(path.dirname(file));
}

// Whether folder is a folder of its own, not a link to one elsewhere (or not there yet).
function ownFolder(folder) {
  const stat = fs.lstatSync(folder, { throwIfNoEntry: false });
  return !stat || stat.isDirectory();
}

// The path of name inside folder, or null when the name is not safe or the folder is a link.
function inside(folder, name) {
  const safe = safeName(name);
  if (!safe || !ownFolder(folder)) return null;
  const full = path.join(folder, safe);
  return path.dirname(full) === path.resolve(folder) ? full : null;
}

// A name not yet taken in folder: the wanted one, or with " 2", " 3"... before its extension.
function freeName(folder, wanted) {
  const extension = path.extname(wanted);
  const stem = wanted.slice(0, wanted.length - extension.length);
  for (let n = 1; ; n += 1) {
    const name = n === 1 ? wanted : `${stem} ${n}${extension}`;
    if (!fs.existsSync(path.join(folder, name))) return name;
  }
}

// The plain files of folder (no links, folders or hidden names), newest first.
function list(folder, kindOf) {
  let names = [];
  try {
    if (!ownFolder(folder)) return [];
    names = fs.readdirSync(folder);
  } catch {
    return [];
  }
  const entries = [];
  for (const name of names) {
    if (!safeName(name)) continue;
    const stat = fs.lstatSync(path.join(folder, name), { throwIfNoEntry: false });
    if (!stat || !stat.isFile()) continue;
    entries.push({ name, kind: kindOf(name), bytes: stat.size, created: stat.mtime.toISOString() });
  }
  return entries.sort((a, b) => b.created.localeCompare(a.created) || a.name.localeCompare(b.name));
}

const TYPES = {
  '.wav': 'audio/wav',
  '.opus': 'audio/ogg; codecs=opus',
  '.flac': 'audio/flac',
  '.mp4': 'video/mp4',
  '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
  '.pdf': 'application/pdf',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
};

// The byte range a Range header asks of a file of size bytes: {start, end} (end included),
// null for the whole file, or 'unsatisfiable'.
function rangeOf(header, size) {
  if (!header) return null;
  const match = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!match || (match[1] === '' && match[2] === '')) return null;
  let start;
  let end;
  if (match[1] === '') {
    const suffix = Number(match[2]);
    if (suffix === 0) return 'unsatisfiable';
    start = Math.max(0, size - suffix);
    end = size - 1;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  }
  if (start >= size || end < start) return 'unsatisfiable';
  return { start, end };
}

// Opens a plain file for reading without following a link at its name; null for anything else.
function openPlainFile(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch {
    return null;
  }
  const stat = fs.fstatSync(fd);
  if (stat.isFile()) return { fd, stat };
  fs.closeSync(fd);
  return null;
}

function serveFile(req, res, file, download) {
  const opened = openPlainFile(file);
  if (!opened) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: 'notFound' }));
    return;
  }
  const { fd, stat } = opened;
  const headers = {
    'Content-Type': TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream',
    'Accept-Ranges': 'bytes',
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    // Browsers without Fetch Metadata still keep other sites' pages from embedding the file.
    'Cross-Origin-Resource-Policy': 'same-origin',
  };
  if (download) {
    headers['Content-Disposition'] = `attachment; filename*=UTF-8''${encodeURIComponent(path.basename(file))}`;
  }
  const range = rangeOf(req.headers.range, stat.size);
  if (range === 'unsatisfiable') {
    fs.closeSync(fd);
    res.writeHead(416, { ...headers, 'Content-Range': `bytes */${stat.size}` });
    res.end();
    return;
  }
  const { start, end } = range || { start: 0, end: stat.size - 1 };
  const status = range ? 206 : 200;
  if (range) headers['Content-Range'] = `bytes ${start}-${end}/${stat.size}`;
  headers['Content-Length'] = stat.size === 0 ? 0 : end - start + 1;
  res.writeHead(status, headers);
  if (req.method === 'HEAD' || stat.size === 0) {
    fs.closeSync(fd);
    res.end();
    return;
  }
  const stream = fs.createReadStream(null, { fd, start, end });
  res.on('close', () => stream.destroy());
  stream.pipe(res);
}

// Whether the file begins with the bytes of prefix (a format's signature).
function startsWith(file, prefix) {
  const wanted = Buffer.from(prefix);
  const head = Buffer.alloc(wanted.length);
  const fd = fs.openSync(file, 'r');
  try {
    return fs.readSync(fd, head, 0, head.length, 0) === head.length && head.equals(wanted);
  } finally {
    fs.closeSync(fd);
  }
}

// Writes the request's body to folder/name through a temporary name, renamed once the
// whole body is there. Resolves with the final name and the SHA-256 of the bytes; rejects with
// an error whose status says why (413 over the limit).
function receiveUpload(req, folder, wanted, limit = UPLOAD_LIMIT) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      req.resume();
      reject(Object.assign(new Error('uploadTooBig'), { status: 413 }));
      return;
    }
    fs.mkdirSync(folder, { recursive: true });
    const temporary = path.join(folder, `.upload-${crypto.randomBytes(8).toString('hex')}`);
    const out = fs.createWriteStream(temporary, { flags: 'wx', mode: 0o644 });
    let received = 0;
    let failed = false;
    const hash = crypto.createHash('sha256');
    const fail = (error) => {
      if (failed) return;
      failed = true;
      req.unpipe(out);
      req.resume();
      out.destroy();
      fs.rm(temporary, { force: true }, () => reject(error));
    };
    req.on('data', (chunk) => {
      received += chunk.length;
      hash.update(chunk);
      if (received > limit) fail(Object.assign(new Error('uploadTooBig'), { status: 413 }));
    });
    req.on('aborted', () => fail(Object.assign(new Error('uploadCutOff'), { status: 400 })));
    req.on('error', fail);
    out.on('error', fail);
    out.on('finish', () => {
      if (failed) return;
      if (received === 0) {
        fail(Object.assign(new Error('uploadEmpty'), { status: 400 }));
        return;
      }
      const name = freeName(folder, wanted);
      fs.rename(temporary, path.join(folder, name), (error) => {
        if (error) fail(error);
        else resolve({ name, sha256: hash.digest('hex') });
      });
    });
    req.pipe(out);
  });
}

module.exports = { syncPath, replaceFile, safeName, inside, freeName, list, serveFile, rangeOf, receiveUpload, startsWith, UPLOAD_LIMIT };
