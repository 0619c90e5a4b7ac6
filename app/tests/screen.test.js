'use strict';
// A screen recording driven through the server, on the headless desktop with the screen-cast
// portal that the recorder's own tests use; the server runs in that desktop's session.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { startServer, call, until, listen } = require('./server_helpers');

const rig = process.env.QUORVEL_SCREEN_RIG;
const rigDir = fs.mkdtempSync(path.join(os.tmpdir(), 'screen-rig-'));
const helpers = [];
const inSession = (...command) => ['bash', rig, 'run', rigDir, ...command];

test.before(() => execFileSync('bash', [rig, 'start', rigDir], { stdio: 'ignore' }));
test.after(() => {
  for (const helper of helpers) helper.kill('SIGKILL');
  execFileSync('bash', [rig, 'stop', rigDir], { stdio: 'ignore' });
  fs.rmSync(rigDir, { recursive: true, force: true });
});

// The desktop's user writes into the data folder.
async function serverInSession() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'screen-data-'));
  fs.chmodSync(dataDir, 0o777);
  return startServer({}, { dataDir, via: inSession() });
}

test('a screen recording started and stopped through the server ends in the list', async (t) => {
  const server = await serverInSession();
  t.after(() => server.stop());
  const page = listen(server);
  t.after(() => page.close());
  const [command, ...args] = inSession('gst-launch-1.0', '-q', 'videotestsrc', 'pattern=ball', '!', 'video/x-raw,width=640,height=360,framerate=10/1', '!', 'waylandsink');
  helpers.push(spawn(command, args, { stdio: 'ignore' }));
  execFileSync('bash', [rig, 'answer', rigDir, 'HEADLESS-1']);

  const started = await call(server, 'POST', '/api/recordings', { kind: 'screen' });
  assert.strictEqual(started.status, 201);
  assert.match(started.body.name, /^Screen .*\.mp4$/);
  const states = () => page.seen.filter((e) => e.event === 'recording').map((e) => e.data.state);
  await until(() => states().includes('recording'), 20000);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await wait(2500);
  // Two seconds paused: one movie, without them.
  assert.strictEqual((await call(server, 'POST', '/api/recordings/current/pause')).body.paused, true);
  await wait(2000);
  assert.strictEqual((await call(server, 'POST', '/api/recordings/current/resume')).body.paused, false);
  await wait(1000);
  assert.strictEqual((await call(server, 'POST', '/api/recordings/current/stop')).status, 200);
  await until(() => states().includes('done'), 30000);
  const seen = [...new Set(states())];
  assert.deepStrictEqual(seen.filter((s) => s !== 'starting'), ['picking', 'recording', 'stopping', 'done']);
  const listed = (await call(server, 'GET', '/api/recordings')).body;
  assert.strictEqual(listed.length, 1);
  assert.strictEqual(listed[0].kind, 'screen');
  assert.ok(listed[0].seconds > 3 && listed[0].seconds < 4.5, JSON.stringify(listed[0]));
  const probed = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=duration', '-of', 'csv=p=0', path.join(server.dataDir, 'Recordings', listed[0].name)], { encoding: 'utf8' });
  const [videoSeconds, soundSeconds] = probed.trim().split('\n').map(Number);
  assert.ok(Math.abs(videoSeconds - listed[0].seconds) < 0.2 && Math.abs(soundSeconds - videoSeconds) < 0.05, probed);
  const movie = await fetch(`http://127.0.0.1:${server.port}/files/recordings/${encodeURIComponent(listed[0].name)}`, { headers: { Range: 'bytes=0-11' } });
  assert.strictEqual(movie.status, 206);
  assert.strictEqual(movie.headers.get('content-type'), 'video/mp4');
  assert.strictEqual(Buffer.from(await movie.arrayBuffer()).subarray(4, 8).toString(), 'ftyp');

  // The duration outlives the server; deleting the movie leaves nothing of it behind.
  const again = await startServer({}, { dataDir: server.dataDir });
  t.after(() => again.stop());
  assert.strictEqual((await call(again, 'GET', '/api/recordings')).body[0].seconds, listed[0].seconds);
  assert.strictEqual((await call(again, 'DELETE', `/api/recordings/${encodeURIComponent(listed[0].name)}`)).status, 200);
  assert.deepStrictEqual(fs.readdirSync(path.join(server.dataDir, 'Recordings')), []);
});

test('a cancelled picker records nothing and says so', async (t) => {
  const server = await serverInSession();
  t.after(() => server.stop());
  const page = listen(server);
  t.after(() => page.close());
  execFileSync('bash', [rig, 'answer', rigDir, 'CANCEL']);
  await call(server, 'POST', '/api/recordings', { kind: 'screen' });
  const last = await until(() => page.seen.filter((e) => e.event === 'recording').map((e) => e.data).find((d) => !['starting', 'picking'].includes(d.state)), 20000);
  assert.strictEqual(last.state, 'cancelled');
  assert.deepStrictEqual((await call(server, 'GET', '/api/recordings')).body, []);
});

test('the screen chosen is remembered: the next recording shows no picker until the user chooses again', async (t) => {
  const support = fs.mkdtempSync(path.join(os.tmpdir(), 'screen-support-'));
  fs.chmodSync(support, 0o777);
  t.after(() => fs.rmSync(support, { recursive: true, force: true }));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'screen-data-'));
  fs.chmodSync(dataDir, 0o777);
  const server = await startServer({ QUORVEL_SUPPORT: support }, { dataDir, via: inSession() });
  t.after(() => server.stop());
  const page = listen(server);
  t.after(() => page.close());
  // The desktop sends a picture only when something on it moves.
  const [command, ...args] = inSession('gst-launch-1.0', '-q', 'videotestsrc', 'pattern=ball', '!', 'video/x-raw,width=320,height=240,framerate=10/1', '!', 'waylandsink');
  helpers.push(spawn(command, args, { stdio: 'ignore' }));
  execFileSync('bash', [rig, 'answer', rigDir, 'HEADLESS-1']);
  const pickerLog = path.join(rigDir, 'run', 'chooser.log');
  const pickers = () => (fs.existsSync(pickerLog) ? fs.readFileSync(pickerLog, 'utf8').trim().split('\n').length : 0);
  const record = async (body) => {
    const seen = page.seen.length;
    assert.strictEqual((await call(server, 'POST', '/api/recordings', { kind: 'screen', ...body })).status, 201);
    const states = () => page.seen.slice(seen).filter((e) => e.event === 'recording').map((e) => e.data.state);
    await until(() => states().includes('recording'), 20000);
    await call(server, 'POST', '/api/recordings/current/stop');
    await until(() => states().includes('done'), 30000);
  };
  const before = pickers();
  await record({});
  assert.strictEqual(pickers(), before + 1);
  assert.strictEqual((await call(server, 'GET', '/api/settings')).body.screenChosen, true);
  await record({});
  assert.strictEqual(pickers(), before + 1, 'the second recording restored the choice');
  // What the token brought back is checked against what was chosen (its kind and size): a
  // kept choice that no longer matches what comes back (here, the size) shows the picker.
  const [kept] = fs.readdirSync(support).filter((name) => name.startsWith('screen-choice-')).map((name) => path.join(support, name));
  fs.writeFileSync(kept, JSON.stringify({ ...JSON.parse(fs.readFileSync(kept, 'utf8')), size: [640, 480] }));
  await record({});
  assert.strictEqual(pickers(), before + 2, 'another source came back: the picker was shown');
  await record({ chooseAgain: true });
  assert.strictEqual(pickers(), before + 3, 'choosing again shows the picker');
  assert.strictEqual((await call(server, 'GET', '/api/recordings')).body.length, 4);
});
