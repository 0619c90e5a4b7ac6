'use strict';
// Another web site open in the same browser gets nothing of the server: not a recording as
// media, not a picture probe, not a fetch or a form; the page itself keeps working.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startServer, freePort } = require('../server_helpers');
const { WavWriter } = require('../../server/wav');

test('a page of another origin on 127.0.0.2 reaches no file and changes nothing', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const recordings = path.join(server.dataDir, 'Recordings');
  fs.mkdirSync(recordings);
  const name = 'Recording 2026-12-13 03.51.34.wav';
  const wav = new WavWriter(path.join(recordings, name), 48000);
  const tone = Buffer.alloc(2 * 48000 * 4);
  for (let i = 0; i < tone.length / 4; i += 1) tone.writeFloatLE(0.3 * Math.sin(i / 10), i * 4);
  wav.write(tone);
  wav.close();
  const own = `http://localhost:${server.port}`;
  const file = `${own}/files/recordings/${encodeURIComponent(name)}`;

  const foreignPort = await freePort();
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><body>
<audio id="audio" preload="metadata" src="${file}"></audio>
<video id="video" preload="metadata" src="${file}"></video>
<img id="image" src="${file}">
<form id="form" method="post" action="${own}/api/recordings/current/stop" enctype="text/plain" target="sink"><input name="x" value="y"></form>
<iframe name="sink"></iframe>
<a id="link" href="${own}/">Quorvel</a>
<script>
const settle = (element, ok, bad) => new Promise((resolve) => {
  element.addEventListener(ok, () => resolve(ok));
  element.addEventListener(bad, () => resolve(bad));
  setTimeout(() => resolve('nothing'), 5000);
});
window.probes = Promise.all([
  settle(document.getElementById('audio'), 'loadedmetadata', 'error').then((r) => ['audio', r, document.getElementById('audio').duration]),
  settle(document.getElementById('video'), 'loadedmetadata', 'error').then((r) => ['video', r]),
  (() => {
    const image = document.getElementById('image');
    if (image.complete) return ['image', image.naturalWidth > 0 ? 'load' : 'error'];
    return settle(image, 'load', 'error').then((r) => ['image', r]);
  })(),
  fetch('${file}', { mode: 'no-cors' }).then(() => ['fetch', 'answered'], () => ['fetch', 'failed']),
]);
</script></body>`);
  });
  await new Promise((resolve) => foreign.listen(foreignPort, '127.0.0.2', resolve));
  t.after(() => foreign.close());

  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  t.after(() => browser.close());
  const page = await browser.newPage();
  const answers = [];
  page.on('response', (response) => {
    if (response.url().startsWith(own)) answers.push([new URL(response.url()).pathname, response.status()]);
  });
  await page.goto(`http://127.0.0.2:${foreignPort}/`);
  const probes = await page.evaluate(() => window.probes);
  const outcome = Object.fromEntries(probes.map(([what, result]) => [what, result]));
  assert.deepStrictEqual(outcome, { audio: 'error', video: 'error', image: 'error', fetch: 'answered' });
  assert.ok(Number.isNaN(probes[0][2]), 'no duration is learnt');
  await page.evaluate(() => document.getElementById('form').submit());
  await page.waitForResponse((response) => response.url().endsWith('/api/recordings/current/stop'));
  assert.ok(answers.length >= 2, JSON.stringify(answers));
  for (const [where, status] of answers) assert.strictEqual(status, 403, where);

  // A link to the page itself opens it, and the page works as usual.
  answers.length = 0;
  await Promise.all([page.waitForURL(`${own}/`), page.click('#link')]);
  await page.getByText('Connected to Quorvel 0.1.0.').waitFor();
  const played = await page.evaluate(async (url) => {
    const audio = new Audio(url);
    await new Promise((resolve, reject) => {
      audio.onloadedmetadata = resolve;
      audio.onerror = reject;
    });
    return audio.duration;
  }, file);
  assert.ok(played > 1, `${played} s`);
  assert.ok(answers.every(([, status]) => status < 400), JSON.stringify(answers));
});
