'use strict';
// Moving the data folder to another place, all or nothing. The target is compared with the
// current folder by identity (device and inode), whatever path spells it. Every file is
// linked or copied under its final name in the target, made durable and checked; only then
// does the data-location file name the target, and only then do the old files go. A journal
// in the support folder lists what was created, so a server killed at any moment is followed
// by one that finishes the move (the data-location file names the target) or takes the
// partial copy away (it does not): no file is ever deleted before its counterpart is there.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { pipeline } = require('node:stream/promises');
const { freeName, replaceFile, syncPath } = require('./files');

const JOURNAL = 'data-move.json';
// Copies of files smaller than this are read back and compared by SHA-256; larger ones (long
// recordings) by their size, which a short write or a truncation changes.
const HASHED_BELOW = 64 * 1024 * 1024;
// Room kept free on the target beyond the files' own blocks, for folders and the journal.
const SLACK_BYTES = 1024 * 1024;
// A link fails with these where the file system cannot hold one; the file is copied instead.
const LINK_UNSUPPORTED = new Set(['EXDEV', 'EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'EMLINK', 'ENOSYS']);

const refusal = (key, status, extra = {}) => Object.assign(new Error(key), { status, ...extra });

const sameFolder = (a, b) => a.dev === b.dev && a.ino === b.ino;

function statOrNull(file) {
  try {
    return fs.statSync(file);
  } catch {
    return null;
  }
}

// The target as the kernel would reach it: the longest part of it that exists, with its links
// resolved, followed by the rest (whose "." and ".." stay inside that resolved part).
function physicalPath(target) {
  const parts = target.split('/').filter((part) => part !== '');
  for (let kept = parts.length; kept >= 0; kept -= 1) {
    const existing = `/${parts.slice(0, kept).join('/')}`;
    let real;
    try {
      real = fs.realpathSync.native(existing);
    } catch {
      continue;
    }
    return path.join(real, ...parts.slice(kept));
  }
  return path.resolve(target);
}

// The folder and each folder above it, from the folder itself up to "/".
function* foldersUpFrom(folder) {
  for (let at = folder; ; at = path.dirname(at)) {
    yield at;
    if (at === path.dirname(at)) return;
  }
}

// Refuses a target that is the current folder, lies inside it, or holds it, under any spelling
// (links, bind mounts, case-insensitive names): the folders' identities decide.
function checkTarget(dataDir, target) {
  const current = fs.statSync(dataDir);
  for (const folder of foldersUpFrom(target)) {
    const stat = statOrNull(folder);
    if (stat && sameFolder(stat, current)) throw refusal(folder === target ? 'same' : 'inside', 400);
  }
  const wanted = statOrNull(target);
  if (!wanted) return;
  if (!wanted.isDirectory()) throw refusal('notWritable', 422, { detail: `${target} is not a folder` });
  for (const folder of foldersUpFrom(fs.realpathSync.native(dataDir))) {
    const stat = statOrNull(folder);
    if (stat && sameFolder(stat, wanted)) throw refusal('contains', 400);
  }
}

// The files to move: the regular files of each movable folder (links and folders within stay
// where they are), under names free in the target; a hidden companion ".NAME.x" follows NAME.
// rewrite(folderName, file, renamed) may give a file new contents for its copy, where it names
// another file that the move renamed (renamed: each folder's map of old names to new ones).
function planMove(dataDir, target, movable, rewrite) {
  const files = [];
  const renamedIn = new Map();
  for (const folderName of movable) {
    const from = path.join(dataDir, folderName);
    const fromStat = fs.lstatSync(from, { throwIfNoEntry: false });
    if (!fromStat || !fromStat.isDirectory()) continue;
    const to = path.join(target, folderName);
    const toStat = fs.lstatSync(to, { throwIfNoEntry: false });
    if (toStat && !toStat.isDirectory()) throw refusal('notWritable', 422, { detail: `${to} is not a folder` });
    const entries = fs.readdirSync(from, { withFileTypes: true }).filter((entry) => entry.isFile());
    const visible = entries.filter((entry) => !entry.name.startsWith('.')).map((entry) => entry.name).sort();
    const taken = new Set();
    const renamed = new Map();
    renamedIn.set(folderName, renamed);
    const freeIn = (wanted) => {
      let name = toStat ? freeName(to, wanted) : wanted;
      for (let n = 2; taken.has(name); n += 1) {
        const extension = path.extname(wanted);
        name = `${wanted.slice(0, wanted.length - extension.length)} ${n}${extension}`;
      }
      taken.add(name);
      return name;
    };
    for (const name of visible) {
      const chosen = freeIn(name);
      renamed.set(name, chosen);
      files.push({ folderName, from: path.join(from, name), to: path.join(to, chosen), bytes: fs.statSync(path.join(from, name)).size });
    }
    for (const entry of entries.filter((e) => e.name.startsWith('.'))) {
      const owner = visible.find((name) => entry.name.startsWith(`.${name}.`));
      if (!owner) continue;
      const chosen = freeIn(`.${renamed.get(owner)}${entry.name.slice(owner.length + 1)}`);
      files.push({ folderName, from: path.join(from, entry.name), to: path.join(to, chosen), bytes: fs.statSync(path.join(from, entry.name)).size });
    }
  }
  for (const file of files) {
    const contents = rewrite(file.folderName, file.from, renamedIn);
    if (typeof contents === 'string') file.contents = contents;
  }
  return files;
}

// Refuses a move whose copies would not fit on the target's disk.
function checkSpace(dataDir, target, files) {
  const disk = fs.statfsSync(target);
  if (fs.statSync(target).dev === fs.statSync(dataDir).dev) return;
  const blocks = (bytes) => Math.ceil(bytes / disk.bsize) * disk.bsize;
  const needed = files.reduce((sum, file) => sum + blocks(file.bytes), 0) + SLACK_BYTES;
  const free = disk.bavail * disk.bsize;
  if (free < needed) throw refusal('noSpace', 507, { args: [bytesText(free), bytesText(needed)] });
}

function bytesText(bytes) {
  if (bytes < 1024 * 1024) return `${Math.ceil(bytes / 1024)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

async function sha256(file) {
  const hash = crypto.createHash('sha256');
  await pipeline(fs.createReadStream(file), hash);
  return hash.digest('hex');
}

// Puts one file at its place in the target: a second link where the disk allows it (nothing
// to copy or check), otherwise a copy made durable and compared with the original; a file
// given new contents is written with them and read back.
async function placeFile(file, onBytes) {
  if (file.contents !== undefined) {
    const fd = fs.openSync(file.to, 'wx', 0o644);
    file.created = true;
    try {
      fs.writeFileSync(fd, file.contents);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    if (fs.readFileSync(file.to, 'utf8') !== file.contents) {
      throw refusal('moveFailed', 500, { detail: `${file.to} differs from what was written` });
    }
    onBytes(file.bytes);
    return;
  }
  try {
    fs.linkSync(file.from, file.to);
    file.created = true;
    onBytes(file.bytes);
    return;
  } catch (error) {
    if (!LINK_UNSUPPORTED.has(error.code)) throw error;
  }
  const hash = crypto.createHash('sha256');
  const input = fs.createReadStream(file.from, { flags: fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW });
  input.on('data', (chunk) => {
    hash.update(chunk);
    onBytes(chunk.length);
  });
  const output = fs.createWriteStream(file.to, { flags: 'wx', mode: 0o644 });
  output.on('open', () => {
    file.created = true;
  });
  await pipeline(input, output);
  syncPath(file.to);
  const copied = fs.statSync(file.to).size;
  if (copied !== file.bytes) throw refusal('moveFailed', 500, { detail: `${file.to}: ${copied} of ${file.bytes} bytes` });
  if (file.bytes < HASHED_BELOW && (await sha256(file.to)) !== hash.digest('hex')) {
    throw refusal('moveFailed', 500, { detail: `${file.to} differs from its original` });
  }
}

// Deletes one side of each moved file, never the only copy: an original only where its copy
// is whole (the same size, or that of its new contents), a copy (perhaps cut short) only where
// its original is still there. Then the folders left empty.
function removeSide(files, side, folders) {
  for (const file of files) {
    const going = fs.lstatSync(file[side], { throwIfNoEntry: false });
    const kept = statOrNull(side === 'from' ? file.to : file.from);
    if (!going || !kept) continue;
    const whole = file.contents === undefined ? going.size : Buffer.byteLength(file.contents);
    if (side === 'from' && kept.size !== whole) continue;
    fs.rmSync(file[side], { force: true });
  }
  for (const folder of folders) {
    try {
      fs.rmdirSync(folder);
    } catch {
      // not empty, or already gone: it stays
    }
  }
}

const trimmedLocation = (support) => {
  try {
    return fs.readFileSync(path.join(support, 'data-location'), 'utf8').trim();
  } catch {
    return '';
  }
};

// Moves the data folder's own folders to target and names target in the support folder's
// data-location file; resolves with the target's path. onProgress(done, total) follows the
// bytes; rewrite is planMove's. A refusal leaves everything as it was; a failure on the way
// takes the copy away.
async function moveDataFolder({ dataDir, support, target, movable, rewrite = () => null, onProgress = () => {} }) {
  if (typeof target !== 'string' || !path.isAbsolute(target)) throw refusal('notAbsolute', 400);
  const resolved = physicalPath(target);
  checkTarget(dataDir, resolved);
  const created = [...foldersUpFrom(resolved)].filter((folder) => !fs.existsSync(folder)).reverse();
  try {
    fs.mkdirSync(resolved, { recursive: true });
    fs.accessSync(resolved, fs.constants.W_OK);
  } catch (error) {
    removeSide([], 'to', [...created].reverse());
    throw refusal('notWritable', 422, { detail: error.message });
  }
  let files;
  try {
    files = planMove(dataDir, resolved, movable, rewrite);
    checkSpace(dataDir, resolved, files);
  } catch (error) {
    removeSide([], 'to', [...created].reverse());
    throw error;
  }
  const targetFolders = movable.map((name) => path.join(resolved, name)).filter((folder) => !fs.existsSync(folder));
  const journal = { from: dataDir, to: resolved, files, fromFolders: movable.map((name) => path.join(dataDir, name)), toFolders: [...targetFolders, ...[...created].reverse()] };
  fs.mkdirSync(support, { recursive: true });
  replaceFile(path.join(support, JOURNAL), JSON.stringify(journal), { durable: true });

  const total = files.reduce((sum, file) => sum + file.bytes, 0);
  let done = 0;
  try {
    for (const folder of targetFolders) fs.mkdirSync(folder);
    for (const file of files) {
      await placeFile(file, (bytes) => {
        done += bytes;
        onProgress(done, total);
      });
    }
    for (const folder of new Set(files.map((file) => path.dirname(file.to)))) syncPath(folder);
    replaceFile(path.join(support, 'data-location'), `${resolved}\n`, { durable: true });
  } catch (error) {
    removeSide(files.filter((file) => file.created), 'to', journal.toFolders);
    fs.rmSync(path.join(support, JOURNAL), { force: true });
    if (error.status) throw error;
    const key = error.code === 'ENOSPC' ? 'noSpaceLeft' : 'moveFailed';
    throw refusal(key, error.code === 'ENOSPC' ? 507 : 500, { detail: error.message });
  }
  finishMove(support, journal);
  return resolved;
}

function finishMove(support, journal) {
  removeSide(journal.files, 'from', journal.fromFolders);
  fs.rmSync(path.join(support, JOURNAL), { force: true });
}

// A move that a killed server left half done: finished when the data-location file already
// names its target, taken back otherwise. Returns what was done, for the log, or null.
function recoverMove(support) {
  let journal;
  try {
    journal = JSON.parse(fs.readFileSync(path.join(support, JOURNAL), 'utf8'));
  } catch {
    return null;
  }
  if (trimmedLocation(support) === journal.to) {
    finishMove(support, journal);
    return `finished moving the data folder from ${journal.from} to ${journal.to}`;
  }
  removeSide(journal.files, 'to', journal.toFolders);
  fs.rmSync(path.join(support, JOURNAL), { force: true });
  return `took back an unfinished move of the data folder to ${journal.to}`;
}

module.exports = { moveDataFolder, recoverMove, physicalPath };
