'use strict';
// Updates from the publisher's feed: found, downloaded with progress, checked and installed,
// and every refusal said before anything is replaced. All traffic stays on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { startServer, call, until, within, listen } = require('./server_helpers');
const { makeCa, writeBundle, makeRelease, serveFolder } = require('./release_fixture');

const ca = makeCa(fs.mkdtempSync(path.join(os.tmpdir(), 'update-ca-')));
process.on('exit', () => fs.rmSync(ca, { recursive: true, force: true }));

// An installed Quorvel 0.1.0 whose server reads the feed at feedUrl; the site folder to put
// releases in, and the server.
async function installed(t, { feedUrl, feedPath = 'feed.json', rules = {}, env = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'update-feed-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const app = writeBundle(path.join(root, 'Apps', 'Quorvel.app'), '0.1.0', ca);
  const site = path.join(root, 'site');
  fs.mkdirSync(site);
  const host = await serveFolder(site, rules);
  t.after(() => host.close());
  const server = await startServer({
    QUORVEL_BUNDLE: path.join(app, 'Contents'),
    QUORVEL_UPDATE_FEED: feedUrl || host.url(feedPath),
    XDG_DATA_HOME: path.join(root, 'share'),
    QUORVEL_SUPPORT: path.join(root, 'Support'),
    ...env,
  }, { parent: true });
  t.after(() => server.stop());
  return { root, app, site, host, server };
}

const stateOf = async (server) => (await call(server, 'GET', '/api/update')).body;
const settled = (server, states) => until(async () => {
  const view = await stateOf(server);
  return states.includes(view.state) ? view : null;
});

// The state once a download has failed: offered again, with the error.
const failed = (server) => until(async () => {
  const view = await stateOf(server);
  return view.state === 'available' && view.error ? view : null;
});

async function find(server) {
  assert.strictEqual((await call(server, 'POST', '/api/update/find')).status, 202);
  return settled(server, ['idle', 'available']);
}

test('a newer version is found, downloaded with progress, checked and installed', async (t) => {
  const { site, server, root } = await installed(t);
  const page = listen(server);
  t.after(() => page.close());
  const { feed } = makeRelease(site, '0.2.0', ca);
  const found = await find(server);
  assert.strictEqual(found.state, 'available');
  assert.deepStrictEqual(found.feed, { version: '0.2.0', notes: feed.notes, size: feed.size, date: feed.date });

  assert.strictEqual((await call(server, 'POST', '/api/update/download')).status, 202);
  const ready = await settled(server, ['ready', 'available']);
  assert.strictEqual(ready.state, 'ready', JSON.stringify(ready.error));
  const progress = page.seen.filter((e) => e.event === 'update' && e.data.state === 'downloading').map((e) => e.data.progress);
  assert.ok(progress.length > 0);
  assert.deepStrictEqual(progress.at(-1).received, feed.size);
  assert.ok(page.seen.some((e) => e.event === 'update' && e.data.state === 'verifying'));

  const installing = await call(server, 'POST', '/api/update/install-ready');
  assert.strictEqual(installing.status, 202);
  assert.deepStrictEqual(installing.body, { installing: '0.2.0' });
  assert.deepStrictEqual(await within(server.exited, 5000), { code: 76, signal: null });
  // bundleswap puts 0.2.0 in place of 0.1.0, relaunches it, and once its server answers on
  // this port as 0.2.0, removes 0.1.0.
  const plist = path.join(root, 'Apps', 'Quorvel.app', 'Contents', 'Info.plist');
  await until(() => fs.readFileSync(plist, 'utf8').includes('<string>0.2.0</string>'), 30000);
  const relaunched = await startServer({ QUORVEL_BUNDLE: path.join(root, 'Apps', 'Quorvel.app', 'Contents'), QUORVEL_VERSION: '0.2.0' }, { dataDir: server.dataDir, port: server.port });
  t.after(() => relaunched.stop());
  const log = path.join(server.dataDir, 'Updates', 'update.log');
  await until(() => fs.readFileSync(log, 'utf8').includes('新版本应答了'), 30000);
  await until(() => fs.readdirSync(path.join(root, 'Apps')).length === 1, 10000);
  assert.deepStrictEqual(fs.readdirSync(path.join(root, 'Apps')), ['Quorvel.app']);
});

test('a new version that does not start makes way for the old one, and the page says so', async (t) => {
  const { site, server, root } = await installed(t);
  // The new version's launcher gives up at once, as it does when its server cannot start.
  makeRelease(site, '0.2.0', ca, { script: '#!/bin/sh\nexit 1\n' });
  await find(server);
  await call(server, 'POST', '/api/update/download');
  assert.strictEqual((await settled(server, ['ready', 'available'])).state, 'ready');
  assert.strictEqual((await call(server, 'POST', '/api/update/install-ready')).status, 202);
  assert.deepStrictEqual(await within(server.exited, 5000), { code: 76, signal: null });
  const results = path.join(server.dataDir, 'Updates', 'result.json');
  const result = await until(() => {
    try {
      const read = JSON.parse(fs.readFileSync(results, 'utf8'));
      return read.ok === false ? read : null;
    } catch {
      return null;
    }
  }, 30000);
  assert.deepStrictEqual([result.code, result.from, result.to], ['didNotStart', '0.1.0', '0.2.0']);
  const app = path.join(root, 'Apps', 'Quorvel.app');
  assert.match(fs.readFileSync(path.join(app, 'Contents', 'Info.plist'), 'utf8'), /<string>0\.1\.0<\/string>/);
  await until(() => fs.readdirSync(path.join(root, 'Apps')).length === 1, 10000);

  const old = await startServer({ QUORVEL_BUNDLE: path.join(app, 'Contents') }, { dataDir: server.dataDir });
  t.after(() => old.stop());
  const page = listen(old);
  t.after(() => page.close());
  const hello = await until(() => page.seen.find((e) => e.event === 'hello'));
  assert.deepStrictEqual([hello.data.update.ok, hello.data.update.code, hello.data.update.to], [false, 'didNotStart', '0.2.0']);
});

test('with automatic downloads on, a check fetches what it finds; off, it never does', async (t) => {
  const { site, server, host, root } = await installed(t);
  makeRelease(site, '0.2.0', ca);
  assert.strictEqual((await find(server)).state, 'available');
  assert.ok(!host.requests.some((r) => r.path.endsWith('.tar.gz')), 'nothing downloaded unasked');
  const saved = await call(server, 'POST', '/api/settings/updates', { autoDownload: true });
  assert.strictEqual(saved.body.autoDownload, true);
  assert.strictEqual((await call(server, 'GET', '/api/settings')).body.autoDownload, true);
  assert.strictEqual(JSON.parse(fs.readFileSync(path.join(root, 'Support', 'settings.json'), 'utf8')).autoDownload, true);
  await call(server, 'POST', '/api/update/find');
  assert.strictEqual((await settled(server, ['ready'])).state, 'ready');
  assert.strictEqual((await call(server, 'POST', '/api/settings/updates', { autoDownload: 'yes' })).status, 400);
});

test('a download cut off halfway goes on from where it stopped', async (t) => {
  const rules = {};
  const { site, server, host } = await installed(t, { rules });
  const { feed } = makeRelease(site, '0.2.0', ca);
  rules.cutAfter = Math.floor(feed.size / 2);
  await find(server);
  await call(server, 'POST', '/api/update/download');
  const cut = await failed(server);
  assert.strictEqual(cut.error.key, 'downloadFailed', JSON.stringify(cut.error));
  await call(server, 'POST', '/api/update/download');
  const ready = await settled(server, ['ready', 'available']);
  assert.strictEqual(ready.state, 'ready', JSON.stringify(ready.error));
  const ranges = host.requests.filter((r) => r.path.endsWith('.tar.gz')).map((r) => r.range);
  assert.strictEqual(ranges.length, 2);
  assert.strictEqual(ranges[0], null);
  const from = Number(/^bytes=(\d+)-$/.exec(ranges[1])?.[1]);
  assert.ok(from > 0 && from <= feed.size / 2, ranges[1]);
});

test('a slow download leaves the page free and can be cancelled, keeping what came', async (t) => {
  const { site, server } = await installed(t, { rules: { slow: true } });
  makeRelease(site, '0.2.0', ca);
  await find(server);
  await call(server, 'POST', '/api/update/download');
  await until(async () => (await stateOf(server)).progress?.received > 0);
  const ping = await call(server, 'GET', '/api/ping');
  assert.strictEqual(ping.status, 200);
  assert.strictEqual((await stateOf(server)).state, 'downloading');
  await call(server, 'POST', '/api/update/cancel');
  const cancelled = await settled(server, ['available']);
  assert.strictEqual(cancelled.error, undefined);
  const downloads = path.join(server.dataDir, 'Updates', 'Downloads');
  assert.deepStrictEqual(fs.readdirSync(downloads), ['Quorvel-0.2.0.tar.gz.part']);
  assert.ok(fs.statSync(path.join(downloads, 'Quorvel-0.2.0.tar.gz.part')).size > 0);
});

test('what the feed says is checked: its publisher, its version, its archive', async (t) => {
  const cases = [
    {
      name: 'a feed signed by another team',
      release: (site) => makeRelease(site, '0.2.0', ca, { signer: 'other' }),
      error: 'feedSignature',
    },
    {
      name: 'an archive that is not the one the feed describes',
      release: (site) => {
        const { archive } = makeRelease(site, '0.2.0', ca);
        fs.appendFileSync(archive, 'tampered');
      },
      download: true,
      error: 'updateDamaged',
    },
    {
      name: 'an archive whose bundle is not signed by the publisher',
      release: (site) => {
        makeRelease(site, '0.2.0', ca, { change: (feed) => Object.assign(feed, unsignedArchive(site, '0.2.0')) });
      },
      download: true,
      error: 'updateUnsigned',
    },
    { name: 'a feed that is not there', release: () => {}, error: 'feedUnreadable' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const { server, site } = await installed(t2);
      c.release(site);
      let view = await find(server);
      if (c.download) {
        assert.strictEqual(view.state, 'available');
        await call(server, 'POST', '/api/update/download');
        view = await failed(server);
      }
      assert.strictEqual(view.error?.key, c.error, JSON.stringify(view));
      assert.ok(view.error.detail, 'the technical detail is kept for "Details"');
      assert.notStrictEqual(view.state, 'ready');
    });
  }
});

// An archive of an unsigned bundle beside the release, as feed fields naming it.
function unsignedArchive(site, version) {
  const stage = fs.mkdtempSync(path.join(site, '.unsigned-'));
  writeBundle(path.join(stage, 'Quorvel.app'), version, ca);
  const archive = path.join(site, `Unsigned-${version}.tar.gz`);
  require('node:child_process').execFileSync('tar', ['-C', stage, '-czf', archive, 'Quorvel.app']);
  fs.rmSync(stage, { recursive: true, force: true });
  const bytes = fs.readFileSync(archive);
  return { archive: path.basename(archive), size: bytes.length, sha256: require('node:crypto').createHash('sha256').update(bytes).digest('hex') };
}

test('a version that is not newer is never offered', async (t) => {
  for (const version of ['0.1.0', '0.0.9']) {
    const { server, site } = await installed(t);
    makeRelease(site, version, ca);
    const view = await find(server);
    assert.deepStrictEqual([view.state, view.upToDate, view.feed], ['idle', true, null], version);
  }
});

test('only HTTPS, or HTTP on this machine, redirects included', async (t) => {
  const cases = [
    [{ feedUrl: 'http://updates.example.org/feed.json' }, 'updateInsecure'],
    [{ feedUrl: 'ftp://updates.example.org/feed.json' }, 'updateInsecure'],
    [{ feedPath: 'away/feed.json' }, 'updateInsecure'],
    [{ feedPath: 'moved/feed.json' }, null],
  ];
  for (const [where, error] of cases) {
    await t.test(JSON.stringify(where), async (t2) => {
      const { server, site } = await installed(t2, where);
      makeRelease(site, '0.2.0', ca);
      const view = await find(server);
      assert.deepStrictEqual([view.state, view.error?.key ?? null], [error ? 'idle' : 'available', error], JSON.stringify(view.error));
    });
  }
});

test('over HTTPS through the proxy that HTTPS_PROXY names', async (t) => {
  const tls = fs.mkdtempSync(path.join(os.tmpdir(), 'update-tls-'));
  t.after(() => fs.rmSync(tls, { recursive: true, force: true }));
  const [key, cert] = [path.join(tls, 'key.pem'), path.join(tls, 'cert.pem')];
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=updates.quorvel.test', '-addext', 'subjectAltName=DNS:updates.quorvel.test'], { stdio: 'ignore' });
  const site = fs.mkdtempSync(path.join(os.tmpdir(), 'update-site-'));
  t.after(() => fs.rmSync(site, { recursive: true, force: true }));
  const secure = await serveFolder(site, {}, { key: fs.readFileSync(key), cert: fs.readFileSync(cert) });
  t.after(() => secure.close());
  // A proxy that takes every tunnel to the secure host, as a proxy resolves the name.
  const tunnels = [];
  const open = new Set();
  const proxy = http.createServer();
  proxy.on('connect', (req, socket, head) => {
    tunnels.push(req.url);
    open.add(socket);
    const upstream = net.connect(secure.port(), '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    for (const socket of open) socket.destroy();
    proxy.close(resolve);
  }));
  makeRelease(site, '0.2.0', ca);
  const { server } = await installed(t, {
    feedUrl: 'https://updates.quorvel.test/feed.json',
    env: { HTTPS_PROXY: `http://127.0.0.1:${proxy.address().port}`, NO_PROXY: 'example.org', SSL_CERT_FILE: cert },
  });
  const found = await find(server);
  assert.strictEqual(found.state, 'available', JSON.stringify(found.error));
  await call(server, 'POST', '/api/update/download');
  const ready = await settled(server, ['ready', 'available']);
  assert.strictEqual(ready.state, 'ready', JSON.stringify(ready.error));
  assert.ok(tunnels.length >= 3 && tunnels.every((to) => to === 'updates.quorvel.test:443'), tunnels.join(' '));
});

test('a full disk is said as such, and the part that filled it goes', { skip: process.getuid() !== 0 && 'mounting a small disk needs root' }, async (t) => {
  const { site, server } = await installed(t);
  makeRelease(site, '0.2.0', ca);
  const downloads = path.join(server.dataDir, 'Updates', 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=128k', 'tmpfs', downloads]);
  try {
    await find(server);
    await call(server, 'POST', '/api/update/download');
    const full = await failed(server);
    assert.strictEqual(full.error.key, 'noSpaceForUpdate', JSON.stringify(full.error));
    assert.deepStrictEqual(fs.readdirSync(downloads), []);
  } finally {
    execFileSync('umount', ['-l', downloads]);
  }
});
