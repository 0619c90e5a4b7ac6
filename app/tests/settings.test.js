'use strict';
// Moving the data folder and installing an update: both end the server with the status that
// tells the launcher what to do next.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, call, until, listen, within } = require('./server_helpers');
const { compareVersions } = require('../server/updates');
const { makeCa, writeBundle, signBundle } = require('./release_fixture');

test('versions compare as dotted numbers', () => {
  const cases = [
    ['1.10', '1.9', 1],
    ['1.0', '1.0.0', 0],
    ['2.0.0', '1.99.99', 1],
    ['1.0.0', '2.0.0', -1],
    ['1.2.1', '1.2', 1],
    ['1.2-beta', '1.2', 0],
  ];
  for (const [a, b, expected] of cases) assert.strictEqual(compareVersions(a, b), expected, `${a} ${b}`);
});


test('the data folder moves with its files, and the server asks to be started again', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'settings-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const support = path.join(root, 'Support');
  const dataDir = path.join(support, 'Data');
  fs.mkdirSync(path.join(dataDir, 'Recordings'), { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'Recordings', 'a.wav'), 'sound');
  fs.writeFileSync(path.join(dataDir, 'server.log'), 'log');
  const server = await startServer({ QUORVEL_SUPPORT: support }, { dataDir });

  const refused = [
    [{ path: 'relative/place' }, 400, 'notAbsolute'],
    [{ path: dataDir }, 400, 'same'],
    [{ path: path.join(dataDir, 'Inner') }, 400, 'inside'],
    [{}, 400, 'notAbsolute'],
  ];
  for (const [body, status, error] of refused) {
    const answer = await call(server, 'POST', '/api/settings/data-folder', body);
    assert.deepStrictEqual([answer.status, answer.body.error], [status, error], JSON.stringify(body));
  }
  assert.ok(!fs.existsSync(path.join(support, 'data-location')));

  const target = path.join(root, 'Elsewhere', 'Quorvel Data');
  const moved = await call(server, 'POST', '/api/settings/data-folder', { path: target });
  assert.strictEqual(moved.status, 200);
  assert.deepStrictEqual(await within(server.exited, 5000), { code: 75, signal: null });
  assert.strictEqual(fs.readFileSync(path.join(support, 'data-location'), 'utf8').trim(), target);
  assert.strictEqual(fs.readFileSync(path.join(target, 'Recordings', 'a.wav'), 'utf8'), 'sound');
  assert.ok(!fs.existsSync(path.join(dataDir, 'Recordings')));
  assert.ok(fs.existsSync(path.join(dataDir, 'server.log')));
});

// CFBundleIdentifier org.quorvel.Quorvel, CFBundleShortVersionString 0.3.0 and
// QuorvelTeamIdentifier TEAMA12345, as a binary property list.
const BINARY_INFO_PLIST = 'YnBsaXN0MDDUAQIDBAUGBwhfEBJDRkJ1bmRsZUV4ZWN1dGFibGVfEBJDRkJ1bmRsZUlkZW50aWZpZXJfEBpDRkJ1bmRsZVNob3J0VmVyc2lvblN0cmluZ18QFVF1b3J2ZWxUZWFtSWRlbnRpZmllcldRdW9ydmVsXxATb3JnLnF1b3J2ZWwuUXVvcnZlbFUwLjMuMFpURUFNQTEyMzQ1CBEmO1hweI6UAAAAAAAAAQEAAAAAAAAACQAAAAAAAAAAAAAAAAAAAJ8=';

test('an update is checked before the restart, handed to bundleswap, and its outcome reaches the page after the relaunch', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'update-test-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const ca = makeCa(path.join(root, 'ca'));
  const dataDir = path.join(root, 'Data');
  fs.mkdirSync(dataDir);
  const relaunched = path.join(root, 'relaunched');
  const recordArgs = `#!/bin/sh\necho "$@" > '${relaunched}'\n`;
  const app = writeBundle(path.join(root, 'Apps', 'Quorvel.app'), '0.1.0', ca, recordArgs);
  const download = writeBundle(path.join(root, 'Download', 'Quorvel.app'), '0.2.0', ca, recordArgs);
  signBundle(download, ca);
  const env = {
    QUORVEL_BUNDLE: path.join(app, 'Contents'),
    XDG_DATA_HOME: path.join(root, 'share'),
    QUORVEL_LAUNCH_ARGS: JSON.stringify(['--port', '6123', '--data', '/a place/with spaces']),
  };
  const server = await startServer(env, { dataDir, parent: true });
  t.after(() => server.stop());

  const cases = [
    [{ path: 'Download/Quorvel.app' }, 400, 'notAbsolute'],
    [{ path: path.join(root, 'nothing') }, 404, 'missing'],
    [{ path: root + '/Apps/Quorvel.app/Contents/Info.plist' }, 422, 'notBundle'],
  ];
  for (const [body, status, error] of cases) {
    const answer = await call(server, 'POST', '/api/update/check', body);
    assert.deepStrictEqual([answer.status, answer.body.error], [status, error], JSON.stringify(body));
  }
  for (const older of ['0.1.0', '0.1', '0.0.9']) {
    const same = writeBundle(path.join(root, `Older ${older}`, 'Quorvel.app'), older, ca);
    signBundle(same, ca);
    for (const step of ['check', 'install']) {
      const answer = await call(server, 'POST', `/api/update/${step}`, { path: same });
      assert.deepStrictEqual([answer.status, answer.body.error, answer.body.args], [409, 'notNewer', [older]], `${step} ${older}`);
    }
  }
  // What the installer would refuse after the restart is refused now, and the server stays.
  const unsigned = writeBundle(path.join(root, 'Unsigned', 'Quorvel.app'), '0.2.0', ca);
  const other = writeBundle(path.join(root, 'Other', 'Quorvel.app'), '0.2.0', ca);
  signBundle(other, ca, 'other');
  for (const [bundle, error] of [[unsigned, 'updateUnsigned'], [other, 'updateUnsigned']]) {
    for (const step of ['check', 'install']) {
      const answer = await call(server, 'POST', `/api/update/${step}`, { path: bundle });
      assert.deepStrictEqual([answer.status, answer.body.error], [422, error], `${step} ${bundle}`);
      assert.ok(answer.body.detail, 'the installer\'s reason is kept for "Details"');
    }
  }
  assert.strictEqual(await within(server.exited, 500), 'late');

  const checked = await call(server, 'POST', '/api/update/check', { path: path.dirname(download) });
  assert.deepStrictEqual(checked.body, { version: '0.2.0', identifier: 'org.quorvel.Quorvel', current: '0.1.0', matches: true });
  // A bundle whose Info.plist is binary, version 0.3.0, as packaging tools may write it.
  const binary = writeBundle(path.join(root, 'Binary', 'Quorvel.app'), '0', ca);
  fs.writeFileSync(path.join(binary, 'Contents', 'Info.plist'), Buffer.from(BINARY_INFO_PLIST, 'base64'));
  signBundle(binary, ca);
  const binaryChecked = await call(server, 'POST', '/api/update/check', { path: binary });
  assert.deepStrictEqual(binaryChecked.body, { version: '0.3.0', identifier: 'org.quorvel.Quorvel', current: '0.1.0', matches: true });

  const installing = await call(server, 'POST', '/api/update/install', { path: download });
  assert.strictEqual(installing.status, 202);
  assert.deepStrictEqual(await within(server.exited, 5000), { code: 76, signal: null });
  // bundleswap waits for both to end, installs and starts the application again.
  await until(() => fs.existsSync(relaunched), 30000);
  assert.strictEqual(fs.readFileSync(relaunched, 'utf8').trim(), '--port 6123 --data /a place/with spaces --after-update');
  const log = fs.readFileSync(path.join(dataDir, 'Updates', 'update.log'), 'utf8');
  assert.match(log, /Z /);

  // The relaunched application's server, on the port the installer waits for it on.
  const after = await startServer({ ...env, QUORVEL_VERSION: '0.2.0' }, { dataDir, port: server.port });
  t.after(() => after.stop());
  const page = listen(after);
  t.after(() => page.close());
  const hello = await until(() => page.seen.find((e) => e.event === 'hello'));
  assert.deepStrictEqual([hello.data.update.ok, hello.data.update.from, hello.data.update.to], [true, '0.1.0', '0.2.0'], JSON.stringify(hello.data.update));
  assert.match(fs.readFileSync(path.join(app, 'Contents', 'Info.plist'), 'utf8'), /<string>0\.2\.0<\/string>/);
});
