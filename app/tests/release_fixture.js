'use strict';
// Releases as a publisher makes them, for the update tests: a throw-away certificate authority
// (the installer tests' own), bundles signed and notarised with it, archives with their signed
// feed, and a small HTTP server on 127.0.0.1 that serves them as a release host does.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');

const toolsDir = process.env.QUORVEL_TOOLS || '';
const caScript = path.join(__dirname, '..', '..', 'bundleswap', 'tests', 'make-test-ca.sh');
const IDENTIFIER = 'org.quorvel.Quorvel';
const TEAM = 'TEAMA12345';

function makeCa(folder) {
  execFileSync('bash', [caScript, folder], { stdio: 'ignore' });
  return folder;
}

// A bundle of version that pins the CA's roots and whose launcher runs script.
function writeBundle(folder, version, ca, script = '#!/bin/sh\n') {
  const contents = path.join(folder, 'Contents');
  fs.mkdirSync(path.join(contents, 'MacOS'), { recursive: true });
  fs.mkdirSync(path.join(contents, 'Resources', 'trust'), { recursive: true });
  fs.writeFileSync(path.join(contents, 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>${IDENTIFIER}</string>
<key>CFBundleExecutable</key><string>Quorvel</string>
<key>CFBundleShortVersionString</key><string>${version}</string>
<key>QuorvelTeamIdentifier</key><string>${TEAM}</string>
</dict></plist>
`);
  fs.writeFileSync(path.join(contents, 'MacOS', 'Quorvel'), script, { mode: 0o755 });
  fs.copyFileSync(path.join(ca, 'root.pem'), path.join(contents, 'Resources', 'trust', 'publisher-roots.pem'));
  fs.copyFileSync(path.join(ca, 'notary-root.pem'), path.join(contents, 'Resources', 'trust', 'notary-roots.pem'));
  return folder;
}

const bundlesign = (args) => execFileSync(path.join(toolsDir, 'bundlesign'), args, { stdio: 'pipe' });

const signingArgs = (ca, who) => ['--key', path.join(ca, `${who}.key`), '--cert', path.join(ca, `${who}.pem`), '--chain', path.join(ca, 'intermediate.pem')];

// Signs the bundle as the CA's publisher ("leaf"; "other" is another team) and notarises it.
function signBundle(bundle, ca, who = 'leaf') {
  bundlesign(['sign', ...signingArgs(ca, who), bundle]);
  bundlesign(['notarize', '--key', path.join(ca, 'notary.key'), '--cert', path.join(ca, 'notary.pem'), bundle]);
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// A release in folder: Quorvel-VERSION.tar.gz of a signed bundle, and feed.json naming it,
// signed by signer ("leaf" is the publisher; "other" another team). change(feed) may alter the
// feed before it is signed.
function makeRelease(folder, version, ca, { signer = 'leaf', script, change = () => {} } = {}) {
  const stage = fs.mkdtempSync(path.join(folder, '.stage-'));
  const bundle = writeBundle(path.join(stage, 'Quorvel.app'), version, ca, script);
  // Enough that a download takes several reads.
  fs.writeFileSync(path.join(bundle, 'Contents', 'Resources', 'payload.bin'), crypto.randomBytes(256 * 1024));
  signBundle(bundle, ca);
  const archive = path.join(folder, `Quorvel-${version}.tar.gz`);
  execFileSync('tar', ['-C', stage, '-czf', archive, 'Quorvel.app']);
  fs.rmSync(stage, { recursive: true, force: true });
  const feed = {
    application: IDENTIFIER,
    version,
    archive: path.basename(archive),
    size: fs.statSync(archive).size,
    sha256: sha256(archive),
    date: '2026-12-13T09:00:00Z',
    notes: { en: `What is new in ${version}.`, ja: `${version} の新機能。` },
  };
  change(feed);
  const feedFile = path.join(folder, 'feed.json');
  fs.writeFileSync(feedFile, JSON.stringify(feed));
  bundlesign(['sign-feed', ...signingArgs(ca, signer), feedFile]);
  return { archive, feed, feedFile };
}

// Serves folder on 127.0.0.1 with byte ranges, as a release host does. rules.cutAfter: the
// next download of an archive ends after that many bytes; rules.slow: archive bytes come a
// little at a time; rules.status: answer every request with this status. Every request's
// path and Range header is kept in requests. /moved/NAME redirects to NAME, /away/NAME to plain
// HTTP elsewhere. With tls ({ key, cert }), over HTTPS.
async function serveFolder(folder, rules = {}, tls = null) {
  const requests = [];
  const serve = (req, res) => {
    requests.push({ path: req.url, range: req.headers.range || null });
    if (rules.status) {
      res.writeHead(rules.status);
      res.end();
      return;
    }
    if (req.url.startsWith('/moved/')) {
      res.writeHead(302, { Location: req.url.slice('/moved'.length) });
      res.end();
      return;
    }
    if (req.url.startsWith('/away/')) {
      res.writeHead(301, { Location: `http://updates.example.org${req.url.slice('/away'.length)}` });
      res.end();
      return;
    }
    const file = path.join(folder, decodeURIComponent(req.url.split('?')[0]));
    if (!file.startsWith(folder) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const size = fs.statSync(file).size;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    const start = range ? Number(range[1]) : 0;
    if (start >= size && range) {
      res.writeHead(416, { 'Content-Range': `bytes */${size}` });
      res.end();
      return;
    }
    res.writeHead(range ? 206 : 200, {
      'Content-Length': size - start,
      'Accept-Ranges': 'bytes',
      ...(range ? { 'Content-Range': `bytes ${start}-${size - 1}/${size}` } : {}),
    });
    const stream = fs.createReadStream(file, { start, highWaterMark: rules.slow ? 1024 : 65536 });
    const isArchive = file.endsWith('.tar.gz');
    let sent = 0;
    stream.on('data', (chunk) => {
      const cut = rules.cutAfter;
      if (isArchive && cut !== undefined && sent + chunk.length > cut) {
        delete rules.cutAfter;
        stream.destroy();
        // The connection breaks once these bytes are on their way.
        res.write(chunk.subarray(0, cut - sent), () => res.socket.end());
        return;
      }
      sent += chunk.length;
      res.write(chunk);
      if (isArchive && rules.slow) {
        stream.pause();
        setTimeout(() => stream.resume(), 50);
      }
    });
    stream.on('end', () => res.end());
  };
  const server = tls ? https.createServer(tls, serve) : http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: () => server.address().port,
    url: (file) => `http://127.0.0.1:${server.address().port}/${file}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

module.exports = { IDENTIFIER, TEAM, makeCa, writeBundle, signBundle, makeRelease, serveFolder };
