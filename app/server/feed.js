'use strict';
// The update feed: where new releases are announced, with the publisher's signature checked
// by bundleswap, and the download of the archive it names, resumable, checked against the
// feed's size and SHA-256. bundleswap --download does every transfer: HTTPS (plain HTTP only
// on this machine's loopback, for tests), redirects within that rule, the proxy that
// HTTPS_PROXY and NO_PROXY name, a range to go on from a part.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { runTool } = require('./tools');

const SMALL_LIMIT = 1 << 20; // bytes a feed or its signature may hold
const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant', 'ja'];

// An error the page shows as the sentence of key, with the technical detail behind "Details".
const fault = (key, detail) => Object.assign(new Error(key), { key, detail: String(detail || '') });

// Bytes per second over the last few seconds of a download.
function speedometer(windowMs = 3000) {
  const samples = [];
  return (received, now = Date.now()) => {
    samples.push([now, received]);
    while (samples.length > 2 && now - samples[0][0] > windowMs) samples.shift();
    const [then, before] = samples[0];
    return now > then ? ((received - before) * 1000) / (now - then) : 0;
  };
}

// Fetches url into file (going on from what file holds) with bundleswap, at most limit bytes;
// resolves with the whole file's { size, sha256 }. onProgress(received, total) as it comes,
// onTransferred once the bytes are in and are being hashed. failedKey: the page's sentence for
// a transfer that fails, tooLargeKey for a file larger than limit.
async function fetchFile(url, file, { limit, signal, failedKey, tooLargeKey = failedKey, onProgress = () => {}, onTransferred = () => {} }) {
  const run = await runTool('bundleswap', ['--download', url, file, String(limit)], {
    signal,
    onLine: (line) => {
      const progress = /^(\d+) (-?\d+)$/.exec(line);
      if (progress) onProgress(Number(progress[1]), Number(progress[2]));
      else if (line === 'downloaded') onTransferred();
    },
  });
  if (signal && signal.aborted) throw fault('downloadCancelled', '');
  let answer = null;
  try {
    answer = JSON.parse(run.output);
  } catch {
    throw fault(failedKey, `bundleswap --download ended with ${run.signal || `status ${run.code}`}`);
  }
  if (answer.ok) return answer;
  const key = { insecure: 'updateInsecure', noSpace: 'noSpaceForUpdate', tooLarge: tooLargeKey }[answer.code] || failedKey;
  throw fault(key, answer.error);
}

// What a feed must hold; the feed as the updater uses it, archiveUrl resolved against its URL.
function feedFrom(bytes, feedUrl) {
  let feed;
  try {
    feed = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    throw fault('feedUnreadable', `the feed is not JSON: ${error.message}`);
  }
  const problems = [];
  if (typeof feed.application !== 'string' || !feed.application) problems.push('application');
  if (typeof feed.version !== 'string' || !/^\d+(\.\d+)*$/.test(feed.version)) problems.push('version');
  if (typeof feed.archive !== 'string' || !feed.archive) problems.push('archive');
  if (!Number.isSafeInteger(feed.size) || feed.size <= 0) problems.push('size');
  if (typeof feed.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(feed.sha256)) problems.push('sha256');
  if (!feed.notes || typeof feed.notes.en !== 'string') problems.push('notes.en');
  if (problems.length) throw fault('feedUnreadable', `the feed lacks a valid ${problems.join(', ')}`);
  let archiveUrl;
  try {
    archiveUrl = new URL(feed.archive, feedUrl);
  } catch {
    throw fault('feedUnreadable', `the feed's archive ${feed.archive} is not a URL`);
  }
  const notes = {};
  for (const language of LANGUAGES) if (typeof feed.notes[language] === 'string') notes[language] = feed.notes[language];
  return {
    application: feed.application,
    version: feed.version,
    size: feed.size,
    sha256: feed.sha256,
    date: typeof feed.date === 'string' ? feed.date : '',
    notes,
    archiveUrl: archiveUrl.href,
    fileName: path.basename(archiveUrl.pathname) || 'update.tar.gz',
  };
}

// Reads the feed at feedUrl and its signature (the same URL with ".sig" on its path), and has
// bundleswap check that the publisher of the installed bundle signed it. work: a private folder
// for the two files.
async function readFeed(feedUrl, installedBundle, work, signal) {
  let signatureUrl;
  try {
    signatureUrl = new URL(feedUrl);
  } catch {
    throw fault('feedUnreadable', `${feedUrl} is not a URL`);
  }
  signatureUrl.pathname += '.sig';
  await fs.promises.rm(work, { recursive: true, force: true });
  await fs.promises.mkdir(work, { recursive: true, mode: 0o700 });
  const feedFile = path.join(work, 'feed.json');
  const small = { limit: SMALL_LIMIT, signal, failedKey: 'feedUnreadable' };
  await Promise.all([fetchFile(feedUrl, feedFile, small), fetchFile(signatureUrl.href, `${feedFile}.sig`, small)]);
  const run = await runTool('bundleswap', ['--check-feed', feedFile, `${feedFile}.sig`, installedBundle]);
  let answer = null;
  try {
    answer = JSON.parse(run.output);
  } catch {
    // said below
  }
  if (!answer || !answer.ok) throw fault('feedSignature', answer ? answer.error : run.output.trim());
  return feedFrom(await fs.promises.readFile(feedFile), feedUrl);
}

// Whether file is there with the feed's size and SHA-256.
async function matches(file, feed) {
  const stat = await fs.promises.stat(file).catch(() => null);
  if (!stat || stat.size !== feed.size) return false;
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
  return hash.digest('hex') === feed.sha256;
}

// Downloads the feed's archive into folder, going on from a part left by an earlier try;
// onProgress({ received, total, speed, secondsLeft }) as it goes, onTransferred once the bytes
// are in. Resolves with the archive's path once its size and SHA-256 are the feed's; a part
// that cannot be right, or that filled the disk, is removed. Cancelling through signal keeps
// the part for the next try.
async function download(feed, folder, { signal, onProgress = () => {}, onTransferred = () => {} } = {}) {
  const final = path.join(folder, feed.fileName);
  const part = `${final}.part`;
  await fs.promises.mkdir(folder, { recursive: true, mode: 0o700 });
  // What earlier feeds named is of no use now.
  for (const name of await fs.promises.readdir(folder)) {
    if (name !== feed.fileName && name !== `${feed.fileName}.part`) {
      await fs.promises.rm(path.join(folder, name), { recursive: true, force: true });
    }
  }
  if (await matches(final, feed)) return final;
  await fs.promises.rm(final, { force: true });
  const speedOf = speedometer();
  let fetched;
  try {
    fetched = await fetchFile(feed.archiveUrl, part, {
      limit: feed.size,
      signal,
      failedKey: 'downloadFailed',
      tooLargeKey: 'updateDamaged',
      onProgress: (received) => {
        const speed = speedOf(received);
        onProgress({ received, total: feed.size, speed, secondsLeft: speed > 0 ? (feed.size - received) / speed : null });
      },
      onTransferred,
    });
  } catch (error) {
    if (error.key === 'noSpaceForUpdate') await fs.promises.rm(part, { force: true });
    throw error;
  }
  if (fetched.size !== feed.size || fetched.sha256 !== feed.sha256) {
    await fs.promises.rm(part, { force: true });
    throw fault('updateDamaged', `${feed.fileName}: ${fetched.size} bytes with SHA-256 ${fetched.sha256}; the feed says ${feed.size} bytes with SHA-256 ${feed.sha256}`);
  }
  await fs.promises.rename(part, final);
  return final;
}

module.exports = { readFeed, download, fault };
