'use strict';
// Recordings of the computer's sound through the real sonacap, on a private sound server
// with a null sink that the test plays a tone into.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { execFileSync, spawn } = require('node:child_process');
const { startServer, call, until, listen, peakFrequency, decodedSamples, startSoundServer } = require('./server_helpers');

const sound = startSoundServer();
const soundEnv = sound.env;
const playTone = sound.playTone;
test.after(() => sound.stop());

const current = async (server) => (await call(server, 'GET', '/api/recordings/current')).body;

for (const format of ['opus', 'flac', 'wav']) {
  test(`a recording of the computer’s sound in ${format} carries what played, and Files knows its length`, async (t) => {
    const server = await startServer(soundEnv, { settings: { recordingFormat: format } });
    t.after(() => server.stop());
    const player = playTone(1000);
    const pressed = Date.now();
    const started = await call(server, 'POST', '/api/recordings', { kind: 'audio' });
    assert.strictEqual(started.status, 201);
    assert.match(started.body.name, new RegExp(`^Recording [0-9-]+ [0-9.]+\\.${format}$`));
    assert.strictEqual((await call(server, 'POST', '/api/recordings', { kind: 'audio' })).status, 409);
    const file = path.join(server.dataDir, 'Recordings', started.body.name);
    await until(() => fs.existsSync(file) && fs.statSync(file).size > 2000);
    console.log(`# ${format}: from pressing Record to sound in the file: ${Date.now() - pressed} ms`);
    await until(async () => (await current(server)).seconds > 2);
    const stopped = await call(server, 'POST', '/api/recordings/current/stop');
    assert.strictEqual(stopped.status, 200);
    await until(async () => (await current(server)) === null);
    player.kill('SIGKILL');

    const samples = decodedSamples(file);
    assert.ok(samples.length > 2 * 48000);
    const middle = samples.subarray(samples.length - 48000, samples.length - 24000);
    assert.strictEqual(peakFrequency(middle, 48000, 500, 2000, 2), 1000);
    const listed = (await call(server, 'GET', '/api/recordings')).body;
    assert.deepStrictEqual(listed.map((e) => [e.name, e.kind]), [[started.body.name, 'audio']]);
    assert.ok(Math.abs(listed[0].seconds - samples.length / 48000) < 0.001, `${listed[0].seconds} s listed, ${samples.length / 48000} s decoded`);
    assert.strictEqual((await call(server, 'POST', '/api/recordings/current/stop')).status, 404);
  });
}

test('a named recording, silent for a while, paused and resumed, then renamed', async (t) => {
  const server = await startServer(soundEnv);
  t.after(() => server.stop());
  const page = listen(server);
  t.after(() => page.close());
  const recordings = path.join(server.dataDir, 'Recordings');
  fs.mkdirSync(recordings);
  fs.writeFileSync(path.join(recordings, 'Lecture.opus'), 'another file');
  for (const name of ['../Lecture', '.hidden', 'a/b', 7]) {
    assert.strictEqual((await call(server, 'POST', '/api/recordings', { kind: 'audio', name })).status, 400, String(name));
  }
  const pressed = Date.now();
  const started = await call(server, 'POST', '/api/recordings', { kind: 'audio', name: ' Lecture ' });
  assert.strictEqual(started.body.name, 'Lecture 2.opus', 'a taken name gets a number');

  // Nothing plays: after ten seconds the page hears that only silence is recorded.
  const silentAt = await until(async () => (await current(server)).silent === true && (await current(server)).seconds);
  assert.ok(silentAt >= 10, `silent after ${silentAt} s`);
  assert.strictEqual((await current(server)).output, 'cap0', 'the output the sentence names');
  const player = playTone(1000);
  t.after(() => player.kill('SIGKILL'));
  await until(async () => (await current(server)).silent === false);

  const paused = await call(server, 'POST', '/api/recordings/current/pause');
  assert.strictEqual(paused.body.paused, true);
  const atPause = (await current(server)).seconds;
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const stillPaused = await current(server);
  assert.strictEqual(stillPaused.seconds, atPause, 'no time is counted while paused');
  assert.strictEqual(stillPaused.state, 'recording');
  assert.strictEqual((await call(server, 'POST', '/api/recordings/current/resume')).body.paused, false);
  await until(async () => (await current(server)).seconds > atPause + 1);
  await call(server, 'POST', '/api/recordings/current/stop');
  await until(async () => (await current(server)) === null);
  const [listed] = (await call(server, 'GET', '/api/recordings')).body.filter((e) => e.name === 'Lecture 2.opus');
  const samples = decodedSamples(path.join(recordings, 'Lecture 2.opus'));
  assert.ok(Math.abs(listed.seconds - samples.length / 48000) < 0.001);
  assert.ok(Math.abs(listed.seconds - (await until(() => page.seen.filter((e) => e.event === 'recording').pop().data)).seconds) < 0.2);

  const rename = (from, to) => call(server, 'POST', '/api/recordings/rename', { from, to });
  assert.deepStrictEqual((await rename('Lecture 2.opus', 'Lecture')).status, 409, 'never over another file');
  for (const to of ['', '../x', '.x', 'a/b']) assert.strictEqual((await rename('Lecture 2.opus', to)).status, 400, to);
  assert.strictEqual((await rename('Nothing.opus', 'x')).status, 404);
  assert.deepStrictEqual((await rename('Lecture 2.opus', 'Week 1')).body, { name: 'Week 1.opus' });
  assert.deepStrictEqual(fs.readdirSync(recordings).filter((name) => !name.startsWith('.')).sort(), ['Lecture.opus', 'Week 1.opus']);
  assert.strictEqual(fs.readFileSync(path.join(recordings, 'Lecture.opus'), 'utf8'), 'another file');
  // Listed by when it began, which its pause does not move.
  const [renamed] = (await call(server, 'GET', '/api/recordings')).body.filter((e) => e.name === 'Week 1.opus');
  assert.ok(Math.abs(new Date(renamed.started).getTime() - pressed) < 1000, `began ${renamed.started}`);
});

test('quitting during a recording needs the user’s word; the forced quit finishes the file', async (t) => {
  const server = await startServer(soundEnv);
  t.after(() => server.stop());
  const player = playTone(700);
  t.after(() => player.kill('SIGKILL'));
  const started = await call(server, 'POST', '/api/recordings', { kind: 'audio' });
  await until(async () => (await current(server)).seconds > 1.5);
  assert.strictEqual((await call(server, 'POST', '/api/quit', {})).status, 409);
  assert.strictEqual((await current(server)).state, 'recording');
  assert.strictEqual((await call(server, 'POST', '/api/quit', { force: true })).status, 200);
  const ended = await Promise.race([server.exited, new Promise((resolve) => setTimeout(() => resolve('late'), 5000))]);
  assert.deepStrictEqual(ended, { code: 0, signal: null });
  const samples = decodedSamples(path.join(server.dataDir, 'Recordings', started.body.name));
  assert.ok(samples.length >= 1.5 * 48000);
  assert.strictEqual(peakFrequency(samples.subarray(samples.length - 24000), 48000, 500, 2000, 2), 700);
});

test('a recorder that fails says why, and leaves no empty file', async (t) => {
  const server = await startServer({ PULSE_SERVER: `${soundEnv.PULSE_SERVER}-nothing-here` });
  t.after(() => server.stop());
  const page = listen(server);
  t.after(() => page.close());
  await until(() => page.seen.length > 0);
  const started = await call(server, 'POST', '/api/recordings', { kind: 'audio' });
  assert.strictEqual(started.status, 201);
  const listed = await until(async () => {
    const { body } = await call(server, 'GET', '/api/recordings');
    return (await current(server)) === null && body;
  });
  assert.deepStrictEqual(listed, []);
  const last = page.seen.filter((e) => e.event === 'recording').pop().data;
  assert.strictEqual(last.state, 'failed');
  assert.match(last.message.detail, /^pa_context_connect: /);
  assert.deepStrictEqual(fs.readdirSync(path.join(server.dataDir, 'Recordings')), [], 'nothing kept beside it either');
  const listing = await call(server, 'GET', '/api/applications');
  assert.strictEqual(listing.status, 503);
  assert.strictEqual(listing.body.error, 'applicationsUnlisted');
  assert.match(listing.body.detail, /^pa_context_connect: /);
});

test('the applications playing are listed with their icons; a choice of them is checked', async (t) => {
  // The player tells the sound server no icon: its desktop file names one of the theme's.
  const share = fs.mkdtempSync(path.join(os.tmpdir(), 'share-'));
  t.after(() => fs.rmSync(share, { recursive: true, force: true }));
  fs.mkdirSync(path.join(share, 'applications'));
  fs.writeFileSync(path.join(share, 'applications', 'tone-player.desktop'), '[Desktop Entry]\nType=Application\nName=Tone\nIcon=tone-icon\n');
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
  fs.mkdirSync(path.join(share, 'icons', 'hicolor', '48x48', 'apps'), { recursive: true });
  fs.writeFileSync(path.join(share, 'icons', 'hicolor', '48x48', 'apps', 'tone-icon.png'), png);
  const server = await startServer({ ...soundEnv, XDG_DATA_HOME: share });
  t.after(() => server.stop());
  const player = sound.playTone(700, 'tone-player');
  t.after(() => player.kill('SIGKILL'));
  const listed = await until(async () => {
    const { body } = await call(server, 'GET', '/api/applications');
    return Array.isArray(body) && body.find((application) => application.id === 'tone-player');
  });
  assert.strictEqual(listed.icon, '/api/applications/icon/tone-player');
  const icon = await fetch(`http://127.0.0.1:${server.port}${listed.icon}`);
  assert.strictEqual(icon.headers.get('content-type'), 'image/png');
  assert.match(icon.headers.get('content-security-policy'), /default-src 'none'/);
  assert.deepStrictEqual(Buffer.from(await icon.arrayBuffer()), png);
  assert.strictEqual((await call(server, 'GET', '/api/applications/icon/not-listed')).status, 404);
  for (const [kind, applications] of [['audio', 'tone-player'], ['audio', []], ['audio', ['']], ['audio', ['a,b']], ['screen', ['tone-player']]]) {
    const refused = await call(server, 'POST', '/api/recordings', { kind, applications });
    assert.deepStrictEqual([refused.status, refused.body.error], [400, 'badApplications'], JSON.stringify(applications));
  }
});

// A private bus standing for both the system bus (logind) and the session bus (the portal),
// with stand-ins that log every inhibitor asked for and released.
async function inhibitorBus(t) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => daemon.kill('SIGTERM'));
  const address = await new Promise((resolve) => daemon.stdout.once('data', (chunk) => resolve(String(chunk).trim())));
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'inhibit-')), 'log');
  const standIn = spawn('/usr/bin/python3', [path.join(process.env.QUORVEL_SOURCE, 'server/testing/inhibit_stand_in.py'), address, log], { stdio: 'ignore' });
  t.after(() => standIn.kill('SIGTERM'));
  const lines = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
  await until(() => lines().includes('ready'));
  return { env: { DBUS_SYSTEM_BUS_ADDRESS: address, DBUS_SESSION_BUS_ADDRESS: address }, lines };
}

test('a recording keeps the computer awake until it ends, whatever ends it', async (t) => {
  const bus = await inhibitorBus(t);
  const server = await startServer({ ...soundEnv, ...bus.env });
  t.after(() => server.stop());
  const asked = ['logind sleep:idle|Quorvel|Recording|block', 'portal 12|Recording'];
  const released = ['logind released', 'portal released'];
  const count = (line) => bus.lines().filter((seen) => seen === line).length;
  for (const [round, end] of [[1, 'stop'], [2, 'kill']]) {
    await call(server, 'POST', '/api/recordings', { kind: 'audio' });
    await until(() => asked.every((line) => count(line) === round));
    await until(async () => (await current(server)).state === 'recording');
    assert.ok(released.every((line) => count(line) === round - 1), 'held while recording');
    if (end === 'stop') await call(server, 'POST', '/api/recordings/current/stop');
    else process.kill(Number(execFileSync('pgrep', ['-P', String(server.pid), '-x', 'sonacap'], { encoding: 'utf8' })), 'SIGKILL');
    await until(() => released.every((line) => count(line) === round));
    await until(async () => (await current(server)) === null);
  }
});

// What is killed, and in which format: the server alone (its encoder then ends the file), the
// server and its encoder together, the recorder.
const kills = [
  { format: 'wav', kill: 'server' },
  { format: 'opus', kill: 'server' },
  { format: 'opus', kill: 'server and encoder' },
  { format: 'flac', kill: 'server and encoder' },
  { format: 'opus', kill: 'recorder' },
];
for (const { format, kill } of kills) {
  test(`a recording in ${format} whose ${kill} is killed keeps all but its last two seconds, and Files has its length`, async (t) => {
    const server = await startServer(soundEnv, { settings: { recordingFormat: format } });
    t.after(() => server.stop());
    const player = playTone(1000);
    t.after(() => player.kill('SIGKILL'));
    const started = await call(server, 'POST', '/api/recordings', { kind: 'audio' });
    const file = path.join(server.dataDir, 'Recordings', started.body.name);
    const moment = 1.5 + Math.random() * 2.5;
    const recorded = await until(async () => {
      const { seconds } = await current(server);
      return seconds > moment && seconds;
    });
    const children = (program) => execFileSync('pgrep', ['-P', String(server.pid), '-x', program], { encoding: 'utf8' }).trim().split('\n').map(Number);
    if (kill === 'recorder') {
      process.kill(children('sonacap')[0], 'SIGKILL');
      await until(async () => (await current(server)) === null);
    } else {
      const encoder = format === 'wav' ? [] : children('ffmpeg');
      server.kill('SIGKILL');
      if (kill === 'server and encoder') for (const pid of encoder) process.kill(pid, 'SIGKILL');
      await server.exited;
    }
    const next = kill === 'recorder' ? server : await startServer(soundEnv, { dataDir: server.dataDir });
    if (next !== server) t.after(() => next.stop());
    const samples = await until(() => {
      try {
        return decodedSamples(file);
      } catch {
        return null; // an encoder still finishing the file
      }
    });
    assert.ok(samples.length / 48000 >= recorded - 2, `${samples.length / 48000} s kept of ${recorded} s`);
    assert.strictEqual(peakFrequency(samples.subarray(samples.length - 24000), 48000, 500, 2000, 2), 1000);
    const [listed] = (await call(next, 'GET', '/api/recordings')).body;
    assert.strictEqual(listed.name, started.body.name);
    assert.strictEqual(listed.cutOff, kill !== 'recorder');
    assert.ok(Math.abs(listed.seconds - samples.length / 48000) < 0.001, `${listed.seconds} s listed, ${samples.length / 48000} s decoded`);
    if (format === 'wav') assert.strictEqual(samples.length * 4 + 58, fs.statSync(file).size, 'the header counts every whole sample on disk');
    assert.strictEqual((await call(next, 'DELETE', `/api/recordings/${encodeURIComponent(started.body.name)}`)).status, 200);
    assert.deepStrictEqual(fs.readdirSync(path.join(server.dataDir, 'Recordings')), []);
  });
}
