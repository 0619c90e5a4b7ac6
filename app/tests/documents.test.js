'use strict';
// Documents and pictures through the real pagelift and glyphgauge, by way of the server.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startServer, call, until } = require('./server_helpers');

const fixtureTool = process.env.QUORVEL_FIXTURE_TOOL;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'documents-test-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

function fixture(kind, pages) {
  const file = path.join(work, `${kind}-${pages}.pdf`);
  if (!fs.existsSync(file)) execFileSync(fixtureTool, [kind, String(pages), file]);
  return file;
}

async function extract(server, name, bytes) {
  const added = await call(server, 'POST', `/api/documents?name=${encodeURIComponent(name)}`, bytes, 'application/octet-stream');
  assert.strictEqual(added.status, 201, JSON.stringify(added.body));
  const progress = [];
  const job = await until(async () => {
    const { body } = await call(server, 'GET', `/api/documents/${added.body.id}`);
    progress.push(body.progress.join('/'));
    return !['waiting', 'running'].includes(body.state) && body;
  }, 120000);
  return { job, progress };
}

test('a document gives its text, kept as a text file with its page breaks; the same bytes again are not read twice; a failed one is not kept', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const texts = path.join(server.dataDir, 'Texts');

  const scan = fixture('scan-en', 2);
  const { job, progress } = await extract(server, 'scan.pdf', fs.readFileSync(scan));
  assert.strictEqual(job.state, 'done', JSON.stringify(job));
  assert.deepStrictEqual(job.progress, [2, 2]);
  assert.ok(progress.every((p) => /^\d+\/\d+$/.test(p)));
  assert.deepStrictEqual(job.result.pages.map((p) => [p.n, p.ocr]), [[1, true], [2, true]]);
  const words = fs.readFileSync(`${scan}.txt`, 'utf8').split(/\s+/).filter(Boolean);
  const text = fs.readFileSync(path.join(texts, job.text), 'utf8');
  const found = words.filter((w) => text.includes(w)).length;
  assert.ok(found / words.length > 0.9, `${found} of ${words.length} words`);
  assert.strictEqual(job.text, 'scan.txt');
  // One form feed between the two pages, and nothing that is not the document's.
  assert.strictEqual(text.split('\f').length, 2);
  assert.deepStrictEqual(text.split('\f').map((page) => page.trim()), job.result.pages.map((page) => page.text));

  // The same bytes under another name: the text already made, no second copy.
  const same = await call(server, 'POST', '/api/documents?name=copy.pdf', fs.readFileSync(scan), 'application/octet-stream');
  assert.deepStrictEqual([same.status, same.body.id, same.body.same], [200, 'scan.pdf', true]);
  assert.deepStrictEqual(fs.readdirSync(path.join(server.dataDir, 'Documents')).filter((n) => !n.startsWith('.')), ['scan.pdf']);
  assert.deepStrictEqual(fs.readdirSync(texts), ['scan.txt']);

  // A text opens with its pages, their recognition marks and the document it came from.
  const opened = await call(server, 'GET', '/api/texts/scan.txt');
  assert.strictEqual(opened.body.document, 'scan.pdf');
  assert.deepStrictEqual(opened.body.pages.map((p) => [p.n, p.ocr, p.text]), job.result.pages.map((p) => [p.n, p.ocr, p.text]));

  // A second document of the same name gets a text file of its own.
  const again = await extract(server, 'scan.pdf', fs.readFileSync(fixture('text', 1)));
  assert.strictEqual(again.job.text, 'scan 2.txt');
  assert.strictEqual(again.job.result.pages[0].ocr, false);

  const locked = path.join(work, 'locked.pdf');
  execFileSync('qpdf', ['--encrypt', 'secret', 'owner', '256', '--', fixture('text', 1), locked]);
  const cases = [
    ['locked.pdf', fs.readFileSync(locked), 'locked'],
    ['broken.pdf', Buffer.from('%PDF-1.4\nnot really'), 'unreadable'],
    ['notes.png', Buffer.from('not a picture'), 'unreadable'],
  ];
  for (const [name, bytes, error] of cases) {
    const failed = await extract(server, name, bytes);
    assert.strictEqual(failed.job.state, 'failed', name);
    assert.strictEqual(failed.job.error, error, name);
    assert.strictEqual(failed.job.text, null, name);
  }
  assert.deepStrictEqual(fs.readdirSync(texts).sort(), ['scan 2.txt', 'scan.txt']);
  const listed = await call(server, 'GET', '/api/texts');
  assert.deepStrictEqual(listed.body.map((e) => e.name).sort(), ['scan 2.txt', 'scan.txt']);
  // What could not be read is not kept.
  assert.deepStrictEqual(fs.readdirSync(path.join(server.dataDir, 'Documents')).filter((n) => !n.startsWith('.')).sort(), ['scan 2.pdf', 'scan.pdf']);

  // The next server lists the documents read here, newest first, and gives their texts.
  server.kill('SIGTERM');
  await server.exited;
  const next = await startServer({}, { dataDir: server.dataDir });
  t.after(() => next.stop());
  const documents = await call(next, 'GET', '/api/documents');
  assert.deepStrictEqual(documents.body.map((d) => [d.name, d.text, d.pages, d.recognised]), [['scan 2.pdf', 'scan 2.txt', 1, 0], ['scan.pdf', 'scan.txt', 2, 2]]);
  const reread = await call(next, 'GET', '/api/documents/scan.pdf');
  assert.deepStrictEqual(reread.body.result.pages.map((p) => [p.n, p.ocr, p.text]), job.result.pages.map((p) => [p.n, p.ocr, p.text]));
  // A document deleted with its text takes both; without, the text stays.
  assert.strictEqual((await call(next, 'DELETE', '/api/documents/scan.pdf?withText')).status, 200);
  assert.strictEqual((await call(next, 'DELETE', '/api/documents/scan%202.pdf')).status, 200);
  assert.deepStrictEqual(fs.readdirSync(path.join(next.dataDir, 'Documents')), []);
  assert.deepStrictEqual(fs.readdirSync(texts), ['scan 2.txt']);
  assert.strictEqual((await call(next, 'GET', '/api/texts/scan%202.txt')).body.document, null);
});

test('a picture gets its text lines and the height of its largest text', async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  execFileSync('pdftoppm', ['-png', '-r', '100', '-singlefile', fixture('scan-en', 1), path.join(work, 'page')]);
  const measured = await call(server, 'POST', '/api/measure?name=page.png', fs.readFileSync(path.join(work, 'page.png')), 'application/octet-stream');
  assert.strictEqual(measured.status, 200);
  assert.strictEqual(measured.body.name, 'page.png');
  assert.ok(measured.body.lines >= 20, JSON.stringify(measured.body));
  assert.ok(measured.body.big > 0.01 && measured.body.big < 0.05, JSON.stringify(measured.body));
  const blank = await call(server, 'POST', '/api/measure?name=x.png', Buffer.from('nothing'), 'application/octet-stream');
  assert.deepStrictEqual(blank.body, { name: 'x.png', lines: 0, big: 0 });
  const pdf = await call(server, 'POST', '/api/measure?name=scan.png', fs.readFileSync(fixture('scan-en', 1)), 'application/octet-stream');
  assert.deepStrictEqual([pdf.status, pdf.body.error], [422, 'measurePdf'], 'a PDF is not a picture, whatever its name');
  // Nothing of the pictures stays behind.
  assert.deepStrictEqual(fs.readdirSync(path.join(server.dataDir, '.work')), []);
});

test('a text that the disk has no room for leaves no hidden file; leftovers of an earlier server go at start', async (t) => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'documents-full-'));
  const texts = path.join(dataDir, 'Texts');
  fs.mkdirSync(texts);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=16k', 'tmpfs', texts]);
  t.after(() => execFileSync('umount', [texts]));
  const documents = path.join(dataDir, 'Documents');
  fs.mkdirSync(documents);
  fs.writeFileSync(path.join(texts, '.scan.txt.part'), 'half');
  fs.writeFileSync(path.join(texts, 'kept.txt'), 'kept');
  fs.writeFileSync(path.join(documents, '.upload-0123456789abcdef'), 'half');
  fs.mkdirSync(path.join(dataDir, '.work', 'measure-x'), { recursive: true });
  // A work folder an earlier server set aside and did not live to remove.
  fs.mkdirSync(path.join(dataDir, '.work-leftover-0123abcd', 'updater', 'Quorvel.app'), { recursive: true });

  const server = await startServer({}, { dataDir });
  t.after(() => server.stop());
  assert.deepStrictEqual(fs.readdirSync(texts), ['kept.txt']);
  assert.deepStrictEqual(fs.readdirSync(documents), []);
  assert.ok(!fs.existsSync(path.join(dataDir, '.work')));
  await until(() => fs.readdirSync(dataDir).every((name) => !name.startsWith('.work')));

  // The rest of the disk taken by a file as large as it allows.
  const filler = fs.openSync(path.join(texts, 'filler'), 'w');
  try {
    for (;;) fs.writeSync(filler, Buffer.alloc(1024, 1));
  } catch (error) {
    assert.strictEqual(error.code, 'ENOSPC');
  }
  fs.closeSync(filler);
  const { job } = await extract(server, 'scan.pdf', fs.readFileSync(fixture('text', 1)));
  assert.strictEqual(job.state, 'failed', JSON.stringify(job));
  assert.deepStrictEqual(fs.readdirSync(texts).sort(), ['filler', 'kept.txt']);
});

test('the languages chosen in Settings reach pagelift as each document is read, none when none is chosen, and the same bytes read with others are read again', async (t) => {
  const { Documents } = require('../server/documents');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'documents-languages-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  // A pagelift whose one page is its own command line.
  const tool = path.join(folder, 'pagelift');
  fs.writeFileSync(tool, `#!/bin/sh
shift
printf '{"pages":[{"n":1,"text":"[%s]","ocr":true}]}' "$*"
`, { mode: 0o755 });
  let chosen = ['fr-FR', 'de-DE'];
  const documents = new Documents({
    documentsDir: folder, textsDir: path.join(folder, 'Texts'), pagelift: tool, report: () => {}, languages: () => chosen,
  });
  const readText = async (name) => {
    fs.writeFileSync(path.join(folder, name), name);
    const job = documents.add(path.join(folder, name), name, `sha-${name}`);
    await until(() => job.state === 'done' || job.state === 'failed', 10000);
    return fs.readFileSync(path.join(folder, 'Texts', job.text), 'utf8').trim();
  };
  assert.strictEqual(await readText('first.pdf'), '[--languages fr-FR,de-DE]');
  assert.strictEqual(documents.same('sha-first.pdf'), 'first.pdf');
  chosen = [];
  assert.strictEqual(await readText('second.pdf'), '[]');
  // Read with other languages than those now chosen, the same bytes are read again.
  assert.strictEqual(documents.same('sha-first.pdf'), null);
  chosen = ['de-DE', 'fr-FR'];
  assert.strictEqual(documents.same('sha-first.pdf'), 'first.pdf');
});

test('a tool that never ends is stopped with everything it started, and the queue goes on, each waiting document knowing its place', async (t) => {
  const { Documents } = require('../server/documents');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'documents-stuck-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  // A pagelift that hangs, with a child of its own, on documents named "stuck", and reads
  // the others at once; it reports two of three pages first, so its limit is three pages'
  // allowance.
  const tool = path.join(folder, 'pagelift');
  fs.writeFileSync(tool, `#!/bin/sh
case "$(basename "$1")" in
*stuck*) echo 1/3 >&2; echo 2/3 >&2; sleep 600 & echo $! > "$1.child"; wait ;;
*) echo '{"pages":[{"n":1,"text":"read","ocr":false}]}' ;;
esac
`, { mode: 0o755 });
  const reports = [];
  const documents = new Documents({
    documentsDir: folder,
    textsDir: path.join(folder, 'Texts'),
    pagelift: tool,
    report: (job) => reports.push(job),
    limits: { floorMs: 2000, perItemMs: 1500 },
  });
  const started = Date.now();
  const stuck = documents.add(path.join(folder, 'stuck.pdf'), 'stuck.pdf');
  const next = documents.add(path.join(folder, 'next.pdf'), 'next.pdf');
  const last = documents.add(path.join(folder, 'last.pdf'), 'last.pdf');
  assert.deepStrictEqual([documents.view(next).ahead, documents.view(last).ahead], [1, 2]);
  // Two pages done show the pace: the time left for the third.
  await until(() => documents.view(stuck).secondsLeft !== undefined, 10000);
  assert.ok(documents.view(stuck).secondsLeft >= 0);
  await until(() => last.state === 'done' || last.state === 'failed', 30000);
  assert.deepStrictEqual([stuck.state, stuck.error], ['failed', 'tooLong']);
  // As the stuck one ended, the last moved up to one document before it.
  assert.ok(reports.some((view) => view.id === last.id && view.state === 'waiting' && view.ahead === 1));
  assert.ok(Date.now() - started >= 3000, 'the limit grew with the pages reported');
  assert.deepStrictEqual([next.state, next.text], ['done', 'next.txt'], next.error);
  const child = Number(fs.readFileSync(path.join(folder, 'stuck.pdf.child'), 'utf8'));
  await until(() => {
    try {
      process.kill(child, 0);
      return false;
    } catch {
      return true;
    }
  }, 5000);
});
