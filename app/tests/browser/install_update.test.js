'use strict';
// Quorvel installed on a person's desktop finds its update: two signed and notarised releases
// of versions 1.0.0 and 1.1.0 are made with a throw-away certificate authority, both naming a
// feed on 127.0.0.1 where the second is published with its signed feed. The first is installed
// by a user without root (made by the test when it runs as root) in a private home and started
// with the quorvel command; on the page the user checks for updates, sees 1.1.0 offered with its
// notes, downloads it and installs it. The open page must come back by itself showing version
// 1.1.0, and the relaunched launcher must answer ping with it. Each state is photographed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { chromium } = require('playwright-core');
const { until, freePort } = require('../server_helpers');
const { serveFolder } = require('../release_fixture');

const source = process.env.QUORVEL_SOURCE;
const artefacts = process.env.QUORVEL_ARTEFACTS || fs.mkdtempSync('/tmp/quorvel-artefacts-');
const asRoot = process.getuid() === 0;
const user = asRoot ? 'quorvel-home' : require('node:os').userInfo().username;

function userEnvironment(home) {
  return [`HOME=${home}`, `PATH=${home}/.local/bin:/usr/bin:/bin`, 'LANG=C.UTF-8', 'LANGUAGE=en'];
}

// argv as the user, with only what a login would give it.
function asUser(home, argv) {
  const command = ['env', '-i', ...userEnvironment(home), ...argv];
  return asRoot ? ['runuser', '-u', user, '--', ...command] : command;
}

async function ping(port) {
  try {
    return await (await fetch(`http://127.0.0.1:${port}/api/ping`)).json();
  } catch {
    return null;
  }
}

test('an installed Quorvel finds its update in the feed, downloads it and installs it from the page', async (t) => {
  const root = fs.mkdtempSync('/tmp/quorvel-update-e2e-');
  fs.chmodSync(root, 0o755);
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  if (asRoot) {
    try {
      execFileSync('id', [user], { stdio: 'ignore' });
    } catch {
      execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/bin/sh', user]);
    }
    execFileSync('chown', [user, home]);
  }
  t.after(() => {
    try {
      execFileSync('pkill', ['-KILL', '-f', root]);
    } catch {}
    fs.rmSync(root, { recursive: true, force: true });
  });

  const ca = path.join(root, 'ca');
  execFileSync('bash', [path.join(source, 'bundleswap', 'tests', 'make-test-ca.sh'), ca], { stdio: 'ignore' });
  const trust = path.join(root, 'trust');
  fs.mkdirSync(trust);
  fs.copyFileSync(path.join(ca, 'root.pem'), path.join(trust, 'publisher-roots.pem'));
  fs.copyFileSync(path.join(ca, 'notary-root.pem'), path.join(trust, 'notary-roots.pem'));
  const signing = {
    ...process.env,
    QUORVEL_TRUST_DIR: trust,
    QUORVEL_SIGN_KEY: path.join(ca, 'leaf.key'),
    QUORVEL_SIGN_CERT: path.join(ca, 'leaf.pem'),
    QUORVEL_SIGN_CHAIN: path.join(ca, 'intermediate.pem'),
    QUORVEL_NOTARY_KEY: path.join(ca, 'notary.key'),
    QUORVEL_NOTARY_CERT: path.join(ca, 'notary.pem'),
  };
  const site = path.join(root, 'site');
  fs.mkdirSync(site);
  const host = await serveFolder(site);
  t.after(() => host.close());
  const notes = path.join(root, 'notes');
  fs.mkdirSync(notes);
  fs.writeFileSync(path.join(notes, 'en'), 'Recordings start faster.');
  fs.writeFileSync(path.join(notes, 'ja'), '録音の開始が速くなりました。');
  const release = (version, out) =>
    execFileSync('bash', [
      path.join(source, 'scripts', 'release.sh'), '--version', version, '--team', 'TEAMA12345', '--out', out,
      '--feed', host.url('feed.json'), '--notes', `en=${path.join(notes, 'en')}`, '--notes', `ja=${path.join(notes, 'ja')}`,
    ], { env: signing })
      .toString()
      .trim()
      .split('\n');
  const [older] = release('1.0.0', root);
  const [newer, feed] = release('1.1.0', site);
  assert.match(path.basename(newer), /^Quorvel-1\.1\.0-linux-.+\.tar\.gz$/);
  assert.strictEqual(feed, path.join(site, 'feed.json'));
  assert.ok(fs.existsSync(`${feed}.sig`));
  fs.chmodSync(older, 0o644);

  const unpacked = path.join(root, 'unpacked');
  fs.mkdirSync(unpacked, { mode: 0o755 });
  execFileSync('tar', ['-C', unpacked, '-xzf', older]);
  execFileSync('chmod', ['-R', 'a+rX', unpacked]);
  // The archive unpacks into one folder, Quorvel-VERSION/.
  assert.deepStrictEqual(fs.readdirSync(unpacked), ['Quorvel-1.0.0']);
  const [installer, ...installArgs] = asUser(home, ['sh', path.join(unpacked, 'Quorvel-1.0.0', 'install.sh')]);
  execFileSync(installer, installArgs, { stdio: 'ignore' });

  const port = await freePort();
  const [program, ...args] = asUser(home, ['quorvel', '--no-browser', '--port', String(port)]);
  const launcher = spawn(program, args, { stdio: 'ignore' });
  t.after(() => fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"force":true}' }).catch(() => {}));
  t.after(() => launcher.kill('SIGKILL'));
  await until(async () => (await ping(port))?.version === '1.0.0', 30000);

  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`http://localhost:${port}/`);
  await page.getByText('Connected to Quorvel 1.0.0.').waitFor();
  const shot = (name) => page.screenshot({ path: path.join(artefacts, `update-${name}.png`), fullPage: true });
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await page.getByText(/^Version 1\.1\.0 is available \(.+ MB\)\.$/).waitFor({ timeout: 30000 });
  await page.getByText('Recordings start faster.').waitFor();
  await shot('1-available');
  await page.getByRole('button', { name: 'Download and install' }).click();
  await page.getByRole('button', { name: 'Install and restart' }).waitFor({ timeout: 60000 });
  await shot('2-ready');
  const asked = [...new Set(host.requests.map((r) => path.basename(r.path)))].sort();
  assert.deepStrictEqual(asked, ['feed.json', 'feed.json.sig', path.basename(newer)].sort());
  const clicked = Date.now();
  await page.getByRole('button', { name: 'Install and restart' }).click();
  await shot('3-installing');
  await page.getByText('Connected to Quorvel 1.1.0.').waitFor({ timeout: 120000 });
  const seconds = (Date.now() - clicked) / 1000;
  console.log(`update from Install and restart to the page showing 1.1.0: ${seconds.toFixed(1)} s`);
  await page.getByText('Quorvel was updated from version 1.0.0 to 1.1.0.').first().waitFor({ timeout: 10000 });
  await shot('4-updated');
  const answer = await ping(port);
  assert.strictEqual(answer.version, '1.1.0');
  assert.strictEqual(answer.pages, 1);
  const installed = fs.readFileSync(path.join(home, '.local', 'lib', 'quorvel', 'Quorvel.app', 'Contents', 'Info.plist'), 'utf8');
  assert.match(installed, /<string>1\.1\.0<\/string>/);
});
