'use strict';
// Sound and video saved from a link through the real yt-dlp, from a small web server on
// 127.0.0.1 that serves a clip, a page holding it in a <video> element, and ways to fail.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startServer, call, until, freePort, peakFrequency, decodedSamples } = require('./server_helpers');

const site = fs.mkdtempSync(path.join(os.tmpdir(), 'link-site-'));
const clip = path.join(site, 'clip.mp4');
let web;
let base;
let server;

test.before(async () => {
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=880:duration=3', '-f', 'lavfi', '-i', 'color=c=blue:s=160x120:d=3',
    '-c:a', 'aac', '-c:v', 'mpeg4', '-shortest', '-y', clip]);
  const bytes = fs.readFileSync(clip);
  web = http.createServer((req, res) => {
    if (req.url === '/clip.mp4') {
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': bytes.length });
      res.end(bytes);
    } else if (req.url === '/lecture.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<html><head><title>Lecture on Sound</title></head><body><video src="clip.mp4" controls></video></body></html>');
    } else if (req.url === '/slow.mp4') {
      // Far more than is ever sent, a little at a time: a download to cancel.
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': 100 * bytes.length });
      const drip = setInterval(() => res.write(bytes.subarray(0, 2048)), 50);
      res.on('close', () => clearInterval(drip));
    } else if (req.url === '/members.mp4') {
      res.writeHead(403);
      res.end();
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${web.address().port}`;
  // The bundle's own yt-dlp when there is a bundle, as the launcher puts it on the PATH.
  const bundled = process.env.QUORVEL_APP && path.join(process.env.QUORVEL_APP, 'Contents', 'Resources', 'yt-dlp');
  server = await startServer(bundled ? { PATH: `${bundled}:/usr/bin:/bin` } : {});
});

test.after(() => {
  server?.stop();
  web?.close();
  fs.rmSync(site, { recursive: true, force: true });
});

const recordings = () => (fs.existsSync(path.join(server.dataDir, 'Recordings')) ? fs.readdirSync(path.join(server.dataDir, 'Recordings')) : []);
const workLeft = () => (fs.existsSync(path.join(server.dataDir, '.work')) ? fs.readdirSync(path.join(server.dataDir, '.work')).filter((name) => name.startsWith('link-')) : []);

async function saved(body) {
  const asked = await call(server, 'POST', '/api/links', body);
  assert.strictEqual(asked.status, 202, JSON.stringify(asked.body));
  return until(async () => {
    const { body: view } = await call(server, 'GET', '/api/links/current');
    return !['starting', 'downloading', 'converting'].includes(view.state) && view;
  }, 60000);
}

test('a page holding a video gives its sound, named by its title; a direct link its video too', async () => {
  const sound = await saved({ url: `${base}/lecture.html` });
  assert.strictEqual(sound.state, 'done', JSON.stringify(sound.problem));
  // yt-dlp numbers what it finds on a page it reads by its generic reader.
  assert.match(sound.name, /^Lecture on Sound( \(1\))?\.opus$/);
  const samples = decodedSamples(path.join(server.dataDir, 'Recordings', sound.name));
  assert.ok(Math.abs(samples.length / 48000 - 3) < 0.1, `${samples.length / 48000} s`);
  assert.strictEqual(peakFrequency(samples.subarray(24000, 72000), 48000, 500, 2000, 2), 880);

  const again = await saved({ url: `${base}/lecture.html` });
  assert.strictEqual(again.name, sound.name.replace(/\.opus$/, ' 2.opus'), 'never over another file');

  const movie = await saved({ url: `${base}/clip.mp4`, video: true });
  assert.strictEqual(movie.state, 'done', JSON.stringify(movie.problem));
  assert.match(movie.name, /^clip\.mp4$/);
  const streams = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', path.join(server.dataDir, 'Recordings', movie.name)], { encoding: 'utf8' });
  assert.deepStrictEqual(streams.trim().split('\n').sort(), ['audio', 'video']);
  assert.deepStrictEqual(workLeft(), []);
});

test('a link that fails says why in a sentence key, with yt-dlp’s words as its detail, and leaves nothing', async () => {
  const closed = await freePort();
  const before = recordings();
  for (const [url, key] of [
    [`http://127.0.0.1:${closed}/clip.mp4`, 'linkNoNetwork'],
    [`${base}/gone.html`, 'linkUnreadable'],
    [`${base}/members.mp4`, 'linkPrivate'],
  ]) {
    const view = await saved({ url });
    assert.deepStrictEqual([view.state, view.problem.key], ['failed', key], `${url}: ${view.problem.detail}`);
    assert.match(view.problem.detail, /ERROR/);
  }
  for (const url of ['', 'file:///etc/passwd', 'not a link']) {
    const refused = await call(server, 'POST', '/api/links', { url });
    assert.deepStrictEqual([refused.status, refused.body.error], [400, 'badLink'], url);
  }
  assert.deepStrictEqual(recordings(), before);
  assert.deepStrictEqual(workLeft(), []);
});

test('a cancelled download leaves no partial file', async () => {
  const before = recordings();
  const asked = await call(server, 'POST', '/api/links', { url: `${base}/slow.mp4` });
  assert.strictEqual(asked.status, 202);
  const downloading = await until(async () => {
    const { body } = await call(server, 'GET', '/api/links/current');
    return body.state === 'downloading' && body.progress.done > 0 && body;
  }, 30000);
  assert.ok(downloading.progress.total > downloading.progress.done);
  assert.strictEqual((await call(server, 'POST', '/api/links', { url: `${base}/clip.mp4` })).status, 409, 'one at a time');
  const cancelled = await call(server, 'POST', '/api/links/current/cancel');
  assert.strictEqual(cancelled.body.state, 'cancelled');
  await until(() => workLeft().length === 0);
  assert.deepStrictEqual(recordings(), before);
});
