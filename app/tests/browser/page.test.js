'use strict';
// The page in headless Chromium, as a person uses it: connect, record the computer's sound,
// get a document's text, measure a picture, see the files, in another language too.
// Screenshots of each view go to QUORVEL_ARTEFACTS.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { startServer, startSoundServer, call, until, peakFrequency, toneAmplitude, decodedSamples } = require('../server_helpers');

const artefacts = process.env.QUORVEL_ARTEFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'page-artefacts-'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
let sound;
let server;
let browser;

test.before(async () => {
  fs.mkdirSync(artefacts, { recursive: true });
  sound = startSoundServer();
  server = await startServer(sound.env);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // Root may not use the sandbox; the page is the test's own.
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  });
});
test.after(async () => {
  await browser?.close();
  server?.stop();
  sound?.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

async function openPage(locale = 'en-US') {
  const context = await browser.newContext({ locale, viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  await page.goto(`http://localhost:${server.port}/`);
  return { page, context, problems };
}

const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `page-${name}.png`), fullPage: true });

test('the page connects, and the launcher sees it', async () => {
  const { page, context, problems } = await openPage();
  await page.getByText('Connected to Quorvel 0.1.0.').waitFor();
  assert.strictEqual((await call(server, 'GET', '/api/ping')).body.pages, 1);
  await context.close();
  await until(async () => (await call(server, 'GET', '/api/ping')).body.pages === 0);
  assert.deepStrictEqual(problems, []);
});

test('a named Opus recording made on the page, paused and resumed, renamed in Files, plays back', async () => {
  const { page, context, problems } = await openPage();
  const player = sound.playTone(1000);
  await page.getByLabel('Name', { exact: true }).fill('Lecture');
  await page.getByRole('button', { name: 'Record the computer’s sound' }).click();
  await page.locator('#live-state', { hasText: 'Recording' }).waitFor();
  await page.waitForFunction(() => document.getElementById('live-time').textContent >= '0:02');
  assert.ok(Number(await page.locator('#live-level').evaluate((meter) => meter.value)) > 0.1);
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.locator('#live-state', { hasText: 'Paused' }).waitFor();
  const atPause = await page.locator('#live-time').textContent();
  await shot(page, 'record-paused');
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.strictEqual(await page.locator('#live-time').textContent(), atPause, 'the time stands still while paused');
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.waitForFunction((before) => document.getElementById('live-time').textContent > before, atPause);
  await shot(page, 'record');
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('Saved as Lecture.opus.').waitFor();
  player.kill('SIGKILL');

  await page.getByRole('button', { name: 'Files' }).click();
  let item = page.locator('#recording-list li').first();
  assert.strictEqual(await item.getAttribute('data-name'), 'Lecture.opus');
  await item.getByRole('button', { name: 'Rename' }).click();
  await item.getByRole('textbox', { name: 'Rename' }).fill('Week 1');
  await item.getByRole('button', { name: 'Save' }).click();
  item = page.locator('#recording-list li[data-name="Week 1.opus"]');
  await item.waitFor();
  const duration = await item.locator('audio').evaluate((audio) => new Promise((resolve) => {
    if (audio.readyState >= 1) resolve(audio.duration);
    audio.addEventListener('loadedmetadata', () => resolve(audio.duration));
    audio.addEventListener('error', () => resolve(-1));
  }));
  assert.ok(duration > 2.5, `the browser reads ${duration} s`);
  // It plays: the element's clock moves.
  await item.locator('audio').evaluate((audio) => audio.play());
  await page.waitForFunction(() => document.querySelector('#recording-list li[data-name="Week 1.opus"] audio').currentTime > 0.3);
  await shot(page, 'files');
  const samples = decodedSamples(path.join(server.dataDir, 'Recordings', 'Week 1.opus'));
  assert.strictEqual(peakFrequency(samples.subarray(samples.length - 48000, samples.length - 24000), 48000, 500, 2000, 2), 1000);
  await context.close();
  assert.deepStrictEqual(problems, []);
});

test('a recording of one application’s sound, chosen from those playing, holds it alone', async () => {
  const { page, context, problems } = await openPage();
  const left = sound.playTone(1000, 'left-player');
  const right = sound.playTone(600, 'right-player');
  await page.getByLabel('Only these applications').check();
  await page.locator('#app-list li', { hasText: 'right-player' }).waitFor();
  await page.locator('#app-list li', { hasText: 'left-player' }).getByRole('checkbox').check();
  await shot(page, 'record-applications');
  await page.getByLabel('Name', { exact: true }).fill('Left only');
  await page.getByRole('button', { name: 'Record the computer’s sound' }).click();
  await page.locator('#live-state', { hasText: 'Recording' }).waitFor();
  await page.waitForFunction(() => document.getElementById('live-time').textContent >= '0:03');
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('Saved as Left only.opus.').waitFor();
  left.kill('SIGKILL');
  right.kill('SIGKILL');
  const samples = decodedSamples(path.join(server.dataDir, 'Recordings', 'Left only.opus'));
  const middle = samples.subarray(samples.length - 96000, samples.length - 48000);
  assert.ok(toneAmplitude(middle, 48000, 1000) > 0.1, 'the chosen application is heard');
  assert.ok(toneAmplitude(middle, 48000, 600) < 0.01, 'the other one is not');
  await page.getByLabel('Everything the computer plays').check();
  await context.close();
  assert.deepStrictEqual(problems, []);
});

test('a link’s sound is saved with progress; a link that fails says why, its tool’s words behind Details', async (t) => {
  const clip = path.join(work, 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=880:duration=4', '-f', 'lavfi', '-i', 'color=c=green:s=160x120:d=4',
    '-c:a', 'aac', '-c:v', 'mpeg4', '-shortest', '-y', clip]);
  const web = http.createServer((req, res) => {
    if (req.url === '/talk.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<html><head><title>A Talk</title></head><body><video src="clip.mp4"></video></body></html>');
    } else if (req.url === '/clip.mp4') {
      res.writeHead(200, { 'Content-Type': 'video/mp4' });
      res.end(fs.readFileSync(clip));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  t.after(() => web.close());
  const site = `http://127.0.0.1:${web.address().port}`;
  const { page, context, problems } = await openPage();
  await page.getByLabel('Link to a video or a sound').fill(`${site}/talk.html`);
  await page.getByRole('button', { name: 'Save from the link' }).click();
  const saved = await page.locator('#link-message', { hasText: /^Saved as A Talk.* in Recordings\.$/ });
  await saved.waitFor({ timeout: 60000 });
  await shot(page, 'record-link');
  const name = /^Saved as (.*) in Recordings\.$/.exec(await saved.textContent())[1];
  const samples = decodedSamples(path.join(server.dataDir, 'Recordings', name));
  assert.ok(Math.abs(samples.length / 48000 - 4) < 0.1, `${samples.length / 48000} s`);
  await page.getByRole('button', { name: 'Files' }).click();
  await page.locator(`#recording-list li[data-name="${name}"]`).waitFor();

  await page.getByRole('button', { name: 'Record', exact: true }).click();
  await page.getByLabel('Link to a video or a sound').fill(`${site}/nothing-here.html`);
  await page.getByRole('button', { name: 'Save from the link' }).click();
  await page.getByText('Quorvel found no video or sound it can save at that link.').waitFor({ timeout: 60000 });
  assert.strictEqual(await page.locator('#link-message').isVisible(), false, 'the last outcome is gone');
  await page.locator('#link-problem').getByText('Details').click();
  await page.locator('#link-problem-detail', { hasText: /HTTP Error 404/ }).waitFor();
  await context.close();
  assert.deepStrictEqual(problems, []);
});

test('a dropped PDF shows its text page by page; a locked one says so', async () => {
  const scan = path.join(work, 'scan.pdf');
  execFileSync(process.env.QUORVEL_FIXTURE_TOOL, ['scan-en', '2', scan]);
  const locked = path.join(work, 'locked.pdf');
  execFileSync(process.env.QUORVEL_FIXTURE_TOOL, ['text', '1', path.join(work, 'plain.pdf')]);
  execFileSync('qpdf', ['--encrypt', 'secret', 'owner', '256', '--', path.join(work, 'plain.pdf'), locked]);
  const { page, context, problems } = await openPage();
  await page.getByRole('button', { name: 'Document text' }).click();
  // Dropped as a file manager drops it.
  const bytes = fs.readFileSync(scan).toString('base64');
  const transfer = await page.evaluateHandle((data) => {
    const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], 'scan.pdf', { type: 'application/pdf' });
    const dataTransfer = new DataTransfer();
    dataTransfer.items.add(file);
    return dataTransfer;
  }, bytes);
  await page.dispatchEvent('#document-drop', 'drop', { dataTransfer: transfer });
  const job = page.locator('.job', { hasText: 'scan.pdf' });
  await job.locator('.page').nth(1).waitFor({ timeout: 120000 });
  assert.deepStrictEqual(await job.locator('.page h4').allTextContents(), ['Page 1recognised', 'Page 2recognised']);
  const firstWord = fs.readFileSync(`${scan}.txt`, 'utf8').split(/\s+/)[0];
  assert.ok((await job.locator('pre').first().textContent()).includes(firstWord));
  assert.strictEqual(await job.getByRole('link', { name: 'Download as text' }).getAttribute('href'), '/files/texts/scan.txt?download');
  await page.setInputFiles('#document-input', locked);
  await page.getByText('locked.pdf is protected by a password, so its text cannot be read.').waitFor();
  await shot(page, 'documents');
  // After a reload the documents read here are listed, newest first, their texts on request.
  await page.reload();
  await page.getByRole('button', { name: 'Document text' }).click();
  const listed = page.locator('.job', { hasText: 'scan.pdf' });
  await listed.getByText(/^2 pages · read /).waitFor();
  assert.strictEqual(await page.locator('.job', { hasText: 'locked.pdf' }).count(), 0, 'what could not be read is not kept');
  await listed.getByRole('button', { name: 'Show the text' }).click();
  await listed.locator('.page').nth(1).waitFor();
  // Files opens a text in place, with its pages and the document it came from.
  await page.getByRole('button', { name: 'Files' }).click();
  const text = page.locator('#text-list li', { hasText: 'scan.txt' });
  await text.getByRole('button', { name: 'Open' }).click();
  await text.getByRole('link', { name: 'From the document scan.pdf' }).waitFor();
  assert.deepStrictEqual(await text.locator('.page h4').allTextContents(), ['Page 1recognised', 'Page 2recognised']);
  assert.ok((await text.locator('pre').first().textContent()).includes(firstWord));
  assert.strictEqual(await page.locator('#document-list li', { hasText: 'scan.pdf' }).getByRole('link', { name: 'Open' }).getAttribute('href'), '/files/documents/scan.pdf');
  assert.ok(!(await page.locator('#files').textContent()).includes('null'));
  await shot(page, 'files-text');
  await page.getByRole('button', { name: 'Document text' }).click();
  // How the server's views of a queued document and of a long one read (their timing is the
  // server test's).
  await page.evaluate(() => {
    showJob({ id: 'q1', name: 'queued.pdf', state: 'waiting', ahead: 2, progress: [0, 0] });
    showJob({ id: 'q2', name: 'long.pdf', state: 'running', progress: [3, 40], secondsLeft: 150 });
  });
  await page.locator('.job', { hasText: 'queued.pdf' }).getByText('Waiting: 2 documents before this one.').waitFor();
  await page.locator('.job', { hasText: 'long.pdf' }).getByText('Recognising page 4 of 40 · 3 min left').waitFor();
  // A document deleted in Files leaves Document text at once; its text, kept, stays in Files.
  await page.getByRole('button', { name: 'Files' }).click();
  await page.locator('#document-list li', { hasText: 'scan.pdf' }).getByRole('button', { name: 'Delete' }).click();
  await page.locator('#confirm-ok').click();
  await page.locator('#document-list li', { hasText: 'scan.pdf' }).waitFor({ state: 'detached' });
  await page.locator('#text-list li', { hasText: 'scan.txt' }).waitFor();
  await page.getByRole('button', { name: 'Document text' }).click();
  await page.locator('.job', { hasText: 'scan.pdf' }).waitFor({ state: 'detached' });
  await context.close();
  assert.deepStrictEqual(problems, []);
});

test('the documents’ languages are chosen in Settings, kept, and a French scan is read in French', async () => {
  const scan = path.join(work, 'french.pdf');
  execFileSync(process.env.QUORVEL_FIXTURE_TOOL, ['scan-fr', '1', scan]);
  const chosen = async () => (await call(server, 'GET', '/api/settings')).body.documentLanguages.join();
  const { page, context, problems } = await openPage();
  await page.getByRole('button', { name: 'Settings' }).click();
  const languages = page.locator('#document-languages');
  await languages.getByLabel('French').check();
  await languages.getByLabel('German').check();
  await until(async () => (await chosen()) === 'fr-FR,de-DE', 10000);
  await page.reload();
  await page.getByRole('button', { name: 'Settings' }).click();
  await languages.getByLabel('French').waitFor();
  assert.deepStrictEqual([await languages.getByLabel('French').isChecked(), await languages.getByLabel('German').isChecked(),
    await languages.getByLabel('English').isChecked()], [true, true, false]);
  await shot(page, 'settings-languages');
  await page.getByRole('button', { name: 'Document text' }).click();
  await page.setInputFiles('#document-input', scan);
  const job = page.locator('.job', { hasText: 'french.pdf' });
  await job.locator('.page').first().waitFor({ timeout: 120000 });
  const truth = fs.readFileSync(`${scan}.txt`, 'utf8').split('\n')[0];
  assert.ok((await job.locator('pre').first().textContent()).includes(truth), truth);
  // None ticked: automatic again.
  await page.getByRole('button', { name: 'Settings' }).click();
  await languages.getByLabel('French').uncheck();
  await languages.getByLabel('German').uncheck();
  await until(async () => (await chosen()) === '', 10000);
  await context.close();
  assert.deepStrictEqual(problems, []);
});

test('a picture gets its text size in plain words', async () => {
  const picture = path.join(work, 'page');
  execFileSync(process.env.QUORVEL_FIXTURE_TOOL, ['scan-en', '1', `${picture}.pdf`]);
  execFileSync('pdftoppm', ['-png', '-r', '100', '-singlefile', `${picture}.pdf`, picture]);
  const { page, context, problems } = await openPage();
  await page.getByRole('button', { name: 'Text size' }).click();
  await page.setInputFiles('#measure-input', `${picture}.png`);
  const row = page.locator('#measure-results tbody tr', { hasText: 'page.png' });
  await row.getByText(/^(Large enough|Small):/).waitFor({ timeout: 60000 });
  assert.ok(Number(await row.locator('td').nth(1).textContent()) >= 20);
  await shot(page, 'measure');
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('#data-now', { hasText: server.dataDir }).waitFor();
  await shot(page, 'settings');
  await context.close();
  assert.deepStrictEqual(problems, []);
});

test('the page speaks the browser’s language', async () => {
  for (const [locale, record] of [['ja-JP', 'コンピュータの音を録音'], ['zh-TW', '錄下電腦的聲音'], ['zh-CN', '录下电脑的声音'], ['fr-FR', 'Record the computer’s sound']]) {
    const { page, context } = await openPage(locale);
    await page.getByRole('button', { name: record }).waitFor();
    if (locale === 'ja-JP') await shot(page, 'record-ja');
    await context.close();
  }
});

// A computer without a sound service or a desktop session, after an update the installer
// refused: each failure is a sentence in the page's language, the tools' words behind Details.
test('failures are sentences in the page’s language, with what the tools said behind Details', async (t) => {
  const dataDir = fs.mkdtempSync(path.join(work, 'bare-'));
  fs.mkdirSync(path.join(dataDir, 'Updates'));
  const refusal = '签名不对（6）anchor apple generic: not signed by a publisher';
  fs.writeFileSync(path.join(dataDir, 'Updates', 'result.json'), JSON.stringify({
    ok: false, from: '0.1.0', to: '0.2.0', at: '2026-12-13T10:00:00Z', code: 'verify', error: refusal,
  }));
  const bare = await startServer({
    PULSE_SERVER: `unix:${work}/no-sound/native`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${work}/no-bus`,
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
  }, { dataDir });
  t.after(() => bare.stop());
  const cases = [
    { locale: 'en-US', connected: 'Connected to Quorvel 0.1.0.', record: 'Record the computer’s sound', screen: 'Record the screen', settings: 'Settings',
      noSound: 'No sound service is running. Start your desktop’s sound, then try again.',
      noDesktop: 'Screen recording needs a desktop session. Start Quorvel from your desktop, then try again.',
      refused: "The update to version 0.2.0 was not installed: This update is not signed by Quorvel's publisher, so it cannot be installed. Quorvel kept the version it had." },
    { locale: 'ja-JP', connected: 'Quorvel 0.1.0 に接続しました。', record: 'コンピュータの音を録音', screen: '画面を録画', settings: '設定',
      noSound: 'サウンドサービスが動いていません。デスクトップのサウンドを起動してから、もう一度お試しください。',
      noDesktop: '画面の録画にはデスクトップのセッションが必要です。デスクトップから Quorvel を起動してから、もう一度お試しください。',
      refused: null },
  ];
  const { STRINGS, translate } = require('../../server/page/strings');
  cases[1].refused = translate('ja', 'updateFailed', '0.2.0', STRINGS.ja.updateUnsigned);
  for (const c of cases) {
    const context = await browser.newContext({ locale: c.locale, viewport: { width: 1100, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(`http://localhost:${bare.port}/`);
    await page.getByText(c.connected).waitFor();
    const tag = c.locale.slice(0, 2);
    // The sentence is what shows; the tool's words wait behind Details.
    const said = async (box, sentence, internals) => {
      await page.locator(`${box} > p`, { hasText: sentence }).waitFor();
      const shown = await page.locator(`${box} > p`).textContent();
      assert.ok(shown.endsWith(sentence), shown);
      const details = page.locator(`${box} details`);
      assert.strictEqual(await details.locator('pre').isVisible(), false);
      await details.locator('summary').click();
      assert.match(await details.locator('pre').textContent(), internals);
    };
    await page.getByRole('button', { name: c.record }).click();
    await said('#record-message', c.noSound, /pa_context_connect: Connection refused/);
    await shot(page, `failure-no-sound-${tag}`);
    await page.getByRole('button', { name: c.screen, exact: true }).click();
    await said('#record-message', c.noDesktop, /session bus/);
    await shot(page, `failure-no-desktop-${tag}`);
    await page.getByRole('button', { name: c.settings }).click();
    await said('#update-message', c.refused, /签名不对/);
    await shot(page, `failure-update-refused-${tag}`);
  }
});

test('with the data folder set by --data, Settings says so and offers no move', async (t) => {
  const fixed = await startServer({ QUORVEL_LAUNCH_ARGS: JSON.stringify(['--data', '/some/folder']) });
  t.after(() => fixed.stop());
  const context = await browser.newContext({ locale: 'en-US' });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`http://localhost:${fixed.port}/`);
  await page.getByText('Connected to Quorvel 0.1.0.').waitFor();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByText('Quorvel was started with --data, which sets the data folder').waitFor();
  assert.strictEqual(await page.getByRole('button', { name: 'Move the data folder' }).isVisible(), false);
  await shot(page, 'settings-data-fixed');
});
