'use strict';
// The update feed: where new releases are announced, read over HTTPS (plain HTTP only on this
// machine's loopback, for tests) with the publisher's signature checked by bundleswap, and the
// download of the archive it names, resumable, checked against the feed's size and SHA-256.

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const tls = require('node:tls');
const crypto = require('node:crypto');
const { Transform } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { runTool } = require('./tools');

const MAX_REDIRECTS = 5;
const SMALL_LIMIT = 1 << 20; // bytes a feed or its signature may hold
const STALL_MS = 30000; // a connection that says nothing for this long is given up
const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant', 'ja'];

// An error the page shows as the sentence of key, with the technical detail behind "Details".
const fault = (key, detail) => Object.assign(new Error(key), { key, detail: String(detail || '') });

const bareHost = (hostname) => hostname.replace(/^\[|\]$/g, '').toLowerCase();

function isLoopback(hostname) {
  const host = bareHost(hostname);
  return host === 'localhost' || host === '::1' || (net.isIPv4(host) && host.startsWith('127.'));
}

// Whether a URL may be fetched: HTTPS anywhere, HTTP only on loopback.
function allowed(url) {
  return url.protocol === 'https:' || (url.protocol === 'http:' && isLoopback(url.hostname));
}

// The proxy for url from HTTPS_PROXY (or https_proxy), unless NO_PROXY (or no_proxy) exempts its
// host: "*", a host name, or a domain that the host lies in (".example.org" or "example.org").
function proxyFor(url, env = process.env) {
  const proxy = url.protocol === 'https:' ? env.HTTPS_PROXY || env.https_proxy : '';
  if (!proxy || isLoopback(url.hostname)) return null;
  const host = bareHost(url.hostname);
  const exempt = (env.NO_PROXY || env.no_proxy || '').split(/[,\s]+/).filter(Boolean);
  for (const entry of exempt) {
    if (entry === '*') return null;
    const name = entry.toLowerCase().replace(/:\d+$/, '').replace(/^\*?\./, '');
    if (host === name || host.endsWith(`.${name}`)) return null;
  }
  return new URL(proxy.includes('://') ? proxy : `http://${proxy}`);
}

// A TLS connection to url's host through the proxy's CONNECT tunnel.
function tunnel(proxy, url, signal) {
  return new Promise((resolve, reject) => {
    const port = url.port || 443;
    const headers = { Host: `${url.hostname}:${port}` };
    if (proxy.username) {
      const credentials = `${decodeURIComponent(proxy.username)}:${decodeURIComponent(proxy.password)}`;
      headers['Proxy-Authorization'] = `Basic ${Buffer.from(credentials).toString('base64')}`;
    }
    const connect = http.request({
      host: bareHost(proxy.hostname),
      port: proxy.port || 80,
      method: 'CONNECT',
      path: `${url.hostname}:${port}`,
      headers,
      signal,
    });
    connect.setTimeout(STALL_MS, () => connect.destroy(new Error(`the proxy ${proxy.host} did not answer`)));
    connect.on('error', reject);
    connect.on('connect', (response, socket) => {
      if (response.statusCode !== 200) {
        socket.destroy();
        reject(new Error(`the proxy ${proxy.host} answered ${response.statusCode}`));
        return;
      }
      resolve(tls.connect({ socket, servername: bareHost(url.hostname) }));
    });
    connect.end();
  });
}

// One GET of url, through the proxy when one applies; resolves with the response.
async function get(url, headers, signal) {
  const proxy = proxyFor(url);
  const socket = proxy ? await tunnel(proxy, url, signal) : null;
  return new Promise((resolve, reject) => {
    const client = url.protocol === 'https:' ? https : http;
    const options = { headers: { 'User-Agent': 'Quorvel', ...headers }, signal };
    // Without an agent, the request goes over the tunnel's connection.
    if (socket) options.createConnection = () => socket;
    const request = client.get(url, options, resolve);
    request.setTimeout(STALL_MS, () => request.destroy(new Error(`${url.host} stopped answering`)));
    request.on('error', reject);
  });
}

// Opens url, following redirects within the rules; resolves with the response and where it
// came from. A URL outside the rules is refused before anything is sent to it; a connection
// that fails is the error failedKey.
async function open(address, { headers = {}, signal, failedKey } = {}) {
  let url = new URL(address);
  for (let hop = 0; ; hop += 1) {
    if (!allowed(url)) throw fault('updateInsecure', url.href);
    const response = await get(url, headers, signal).catch((error) => {
      throw signal && signal.aborted ? fault('downloadCancelled', '') : fault(failedKey, `${url.href}: ${error.message}`);
    });
    const location = response.headers.location;
    if (![301, 302, 303, 307, 308].includes(response.statusCode) || !location) return { response, url };
    response.resume();
    if (hop === MAX_REDIRECTS) throw fault(failedKey, `more than ${MAX_REDIRECTS} redirects from ${address}`);
    url = new URL(location, url);
  }
}

// The whole body of a small document; anything but 200 is an error.
async function fetchSmall(address, signal) {
  const { response, url } = await open(address, { signal, failedKey: 'feedUnreadable' });
  if (response.statusCode !== 200) {
    response.resume();
    throw fault('feedUnreadable', `HTTP ${response.statusCode} from ${url.href}`);
  }
  const chunks = [];
  let size = 0;
  for await (const chunk of response) {
    size += chunk.length;
    if (size > SMALL_LIMIT) {
      response.destroy();
      throw fault('feedUnreadable', `${url.href} is larger than ${SMALL_LIMIT} bytes`);
    }
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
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
  if (!allowed(archiveUrl)) throw fault('updateInsecure', archiveUrl.href);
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
  const signatureUrl = new URL(feedUrl);
  signatureUrl.pathname += '.sig';
  const [bytes, signature] = await Promise.all([fetchSmall(feedUrl, signal), fetchSmall(signatureUrl.href, signal)]);
  await fs.promises.mkdir(work, { recursive: true, mode: 0o700 });
  const feedFile = path.join(work, 'feed.json');
  await fs.promises.writeFile(feedFile, bytes);
  await fs.promises.writeFile(`${feedFile}.sig`, signature);
  const run = await runTool('bundleswap', ['--check-feed', feedFile, `${feedFile}.sig`, installedBundle]);
  let answer = null;
  try {
    answer = JSON.parse(run.output);
  } catch {
    // said below
  }
  if (!answer || !answer.ok) throw fault('feedSignature', answer ? answer.error : run.output.trim());
  return feedFrom(bytes, feedUrl);
}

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

// The SHA-256 of the first bytes of file, with the hash left open to take what follows.
async function hashOf(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
  return hash;
}

// Whether file is there with the feed's size and SHA-256.
async function matches(file, feed) {
  const stat = await fs.promises.stat(file).catch(() => null);
  return Boolean(stat && stat.size === feed.size && (await hashOf(file)).digest('hex') === feed.sha256);
}

const diskFault = (error) => (error.code === 'ENOSPC' || error.code === 'EDQUOT'
  ? fault('noSpaceForUpdate', error.message)
  : fault('downloadFailed', error.message));

// Downloads the feed's archive into folder, going on from a part left by an earlier try
// (an HTTP range); onProgress({ received, total, speed, secondsLeft }) as it goes. Resolves
// with the archive's path once its size and SHA-256 are the feed's; a part that cannot be
// right is removed. Cancelling through signal keeps the part for the next try.
async function download(feed, folder, { signal, onProgress = () => {} } = {}) {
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
  let have = 0;
  try {
    have = (await fs.promises.stat(part)).size;
  } catch {
    have = 0;
  }
  if (have > feed.size) {
    await fs.promises.rm(part, { force: true });
    have = 0;
  }
  let hash = have > 0 ? await hashOf(part) : crypto.createHash('sha256');
  const { response, url } = await open(feed.archiveUrl, {
    headers: have > 0 ? { Range: `bytes=${have}-` } : {},
    signal,
    failedKey: 'downloadFailed',
  });
  if (response.statusCode === 416 && have === feed.size) {
    response.resume();
  } else {
    if (response.statusCode === 200 && have > 0) {
      // The server sends the whole file again: start over.
      have = 0;
      hash = crypto.createHash('sha256');
    } else if (response.statusCode === 206) {
      const range = /^bytes (\d+)-/.exec(response.headers['content-range'] || '');
      if (!range || Number(range[1]) !== have) {
        response.destroy();
        throw fault('downloadFailed', `${url.href} sent another range than bytes ${have}- asked for`);
      }
    } else if (response.statusCode !== 200) {
      response.resume();
      throw fault('downloadFailed', `HTTP ${response.statusCode} from ${url.href}`);
    }
    await receive(response, part, have, feed, hash, { signal, onProgress }).catch(async (error) => {
      // A part that filled the disk would leave no room for a recording: it goes.
      if (error.key === 'noSpaceForUpdate') await fs.promises.rm(part, { force: true });
      throw error;
    });
  }
  const digest = hash.digest('hex');
  const size = (await fs.promises.stat(part)).size;
  if (size !== feed.size || digest !== feed.sha256) {
    await fs.promises.rm(part, { force: true });
    throw fault('updateDamaged', `${feed.fileName}: ${size} bytes with SHA-256 ${digest}; the feed says ${feed.size} bytes with SHA-256 ${feed.sha256}`);
  }
  await fs.promises.rename(part, final);
  return final;
}

// Appends the response's body to part (from byte have), hashing and counting on the way. Not
// synced to the disk: whatever a crash leaves of the part, the hash of the whole archive decides
// whether it is taken.
async function receive(response, part, have, feed, hash, { signal, onProgress }) {
  const speedOf = speedometer();
  let received = have;
  let reported = 0;
  const meter = new Transform({
    transform(chunk, encoding, done) {
      if (received + chunk.length > feed.size) {
        done(fault('updateDamaged', `${feed.fileName} is larger than the ${feed.size} bytes the feed says`));
        return;
      }
      hash.update(chunk);
      received += chunk.length;
      const now = Date.now();
      if (now - reported >= 250 || received === feed.size) {
        reported = now;
        const speed = speedOf(received, now);
        onProgress({ received, total: feed.size, speed, secondsLeft: speed > 0 ? (feed.size - received) / speed : null });
      }
      done(null, chunk);
    },
  });
  const file = fs.createWriteStream(part, { flags: have > 0 ? 'a' : 'w', mode: 0o600, highWaterMark: 1 << 20 });
  file.on('error', (error) => Object.assign(error, { onDisk: true }));
  try {
    await pipeline(response, meter, file);
    if (received !== feed.size && signal && signal.aborted) throw new Error('cancelled');
  } catch (error) {
    if (signal && signal.aborted) throw fault('downloadCancelled', '');
    if (error.key) throw error;
    if (error.onDisk) throw diskFault(error);
    throw fault('downloadFailed', error.message);
  }
}

module.exports = { allowed, proxyFor, readFeed, download, fault, LANGUAGES };
