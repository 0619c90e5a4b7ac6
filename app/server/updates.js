'use strict';
// Updates: the bundle a download holds, and bundleswap started for it; the server then ends
// with status 76 (quit: bundleswap relaunches the application).

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { runTool } = require('./tools');

// What a bundle's Info.plist (XML or binary) says, as bundleswap reads it: { identifier,
// version, team }, or null when it is not a bundle's.
async function bundleFacts(bundle) {
  const run = await runTool('bundleswap', ['--inspect', bundle]).catch(() => null);
  if (!run || run.code !== 0) return null;
  return JSON.parse(run.output);
}

// Compares two versions as dotted numbers: 1.10 is after 1.9, 1.0 is 1.0.0. Whatever follows
// the digits of a part ("2-beta") is not counted. Negative, zero or positive.
function compareVersions(a, b) {
  const parts = (version) => String(version).split('.').map((part) => Number.parseInt(part, 10) || 0);
  const [x, y] = [parts(a), parts(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const difference = (x[i] || 0) - (y[i] || 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

const isArchive = (file) => /\.(tar\.gz|tgz|tar\.xz|tar)$/i.test(file);

// Runs tar to unpack archive into folder without holding up the event loop; resolves with its
// exit status and what it said on standard error.
function unpack(archive, folder) {
  return new Promise((resolve) => {
    const child = spawn('tar', ['-x', '-f', archive, '-C', folder, '--no-same-owner'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let said = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { said = (said + chunk).slice(-4000); });
    child.on('error', (error) => resolve({ status: -1, said: error.message }));
    child.on('close', (status) => resolve({ status, said }));
  });
}

// The bundle a downloaded update holds: the folder itself when it is a bundle, the one
// bundle inside it or inside its one folder (a release archive unpacks into Quorvel-VERSION/),
// or the same in an archive, unpacked into work.
async function findBundle(download, work) {
  if (typeof download !== 'string' || !path.isAbsolute(download)) {
    throw Object.assign(new Error('notAbsolute'), { status: 400 });
  }
  let stat;
  try {
    stat = fs.statSync(download);
  } catch {
    throw Object.assign(new Error('missing'), { status: 404 });
  }
  let folder = download;
  let unpacked = null;
  if (stat.isFile()) {
    if (!isArchive(download)) throw Object.assign(new Error('notBundle'), { status: 422 });
    await fs.promises.rm(work, { recursive: true, force: true });
    await fs.promises.mkdir(work, { recursive: true, mode: 0o700 });
    const run = await unpack(download, work);
    if (run.status !== 0) {
      await fs.promises.rm(work, { recursive: true, force: true });
      throw Object.assign(new Error('notBundle'), { status: 422, detail: run.said.trim() });
    }
    folder = work;
    unpacked = work;
  }
  const isBundle = (dir) => fs.existsSync(path.join(dir, 'Contents', 'Info.plist'));
  let bundle = isBundle(folder) ? folder : null;
  const bundleIn = (dir) => {
    const inner = fs.readdirSync(dir).filter((name) => name.endsWith('.app') && isBundle(path.join(dir, name)));
    return inner.length === 1 ? path.join(dir, inner[0]) : null;
  };
  if (!bundle) bundle = bundleIn(folder);
  if (!bundle) {
    const entries = fs.readdirSync(folder, { withFileTypes: true });
    if (entries.length === 1 && entries[0].isDirectory()) bundle = bundleIn(path.join(folder, entries[0].name));
  }
  if (!bundle) {
    if (unpacked) await fs.promises.rm(unpacked, { recursive: true, force: true });
    throw Object.assign(new Error('notBundle'), { status: 422 });
  }
  const facts = await bundleFacts(bundle);
  if (!facts) {
    if (unpacked) await fs.promises.rm(unpacked, { recursive: true, force: true });
    throw Object.assign(new Error('notBundle'), { status: 422 });
  }
  return { bundle, unpacked, version: facts.version, identifier: facts.identifier };
}

// The page's sentence for each failure code of the installer, whether it refused the update
// when checking it or when installing it.
const INSTALLER_FAILURES = {
  verify: 'updateUnsigned',
  gatekeeper: 'updateNotNotarised',
  version: 'updateWrongVersion',
  older: 'notNewer',
  busy: 'updateBusy',
  copy: 'updateNoCopy',
  swap: 'updateNoSwap',
};

// Has bundleswap check the found update as the installation will (signature by the installed
// bundle's publisher, notarisation, identifier and version, newer than the installed one), so
// that a refusal is known before the application quits. Throws the refusal.
async function checkBundle(contents, update) {
  const app = path.dirname(contents);
  const installed = (await bundleFacts(app)) || { identifier: '', team: '' };
  const run = await runTool('bundleswap', [
    '--check', '--app', app, '--new', update.bundle, '--version', update.version,
    '--bundle-id', installed.identifier, '--team', installed.team,
  ]);
  let answer = null;
  try {
    answer = JSON.parse(run.output);
  } catch {
    // said below
  }
  if (answer && answer.ok) return;
  const key = (answer && INSTALLER_FAILURES[answer.code]) || 'updateUnchecked';
  throw Object.assign(new Error(key), {
    status: 422,
    key,
    detail: answer ? answer.error : run.output.trim(),
    ...(key === 'notNewer' ? { status: 409, args: [update.version] } : {}),
  });
}

// Starts bundleswap for the found update, in a session of its own so that it outlives the
// server and the launcher it waits for. pingPort: where the relaunched application will answer
// (this server's port, which the launcher keeps).
async function startInstaller({ contents, dataDir, update, launcherPid, pingPort, launchArgs = [] }) {
  const installed = (await bundleFacts(path.dirname(contents))) || { identifier: '', team: '' };
  const folder = path.join(dataDir, 'Updates');
  fs.mkdirSync(folder, { recursive: true });
  const args = [
    '--app', path.dirname(contents),
    '--new', update.bundle,
    '--version', update.version,
    '--bundle-id', installed.identifier,
    '--team', installed.team,
    '--wait', String(launcherPid),
    '--wait', String(process.pid),
    '--result', path.join(folder, 'result.json'),
    '--log', path.join(folder, 'update.log'),
    // The relaunched application answers here, as the new version, or the old one comes back.
    '--ping-port', String(pingPort),
  ];
  if (update.unpacked) args.push('--cleanup', update.unpacked);
  // The application comes back as it was started: same port, same folders.
  for (const arg of launchArgs) args.push('--relaunch-arg', arg);
  const child = spawn('bundleswap', args, { detached: true, stdio: 'ignore' });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('spawn', () => {
      child.unref();
      resolve(child.pid);
    });
  });
}

// The last installation's result, once: it is moved aside when read. A failed one carries the
// page's sentence for its reason (reason, with reasonArgs).
function takeResult(dataDir) {
  const file = path.join(dataDir, 'Updates', 'result.json');
  let result;
  try {
    result = JSON.parse(fs.readFileSync(file, 'utf8'));
    fs.renameSync(file, path.join(dataDir, 'Updates', 'last-result.json'));
  } catch {
    return null;
  }
  if (!result || typeof result !== 'object') return null;
  if (!result.ok) {
    result.reason = INSTALLER_FAILURES[result.code] || 'updateInstallerFailed';
    result.reasonArgs = result.code === 'older' ? [result.to] : [];
  }
  return result;
}

module.exports = { INSTALLER_FAILURES, bundleFacts, compareVersions, findBundle, checkBundle, startInstaller, takeResult };
