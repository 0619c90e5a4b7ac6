'use strict';
// Moving the data folder never loses a file: other spellings of the same folder are refused,
// a move that cannot finish leaves the old folder whole, and a server killed in the middle is
// followed by one that finishes or takes back the move. Mounts need root, as the tests run.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startServer, call, within } = require('./server_helpers');


// A support folder with a data folder holding recordings, documents and texts of the given
// sizes; returns the places and each file's digest by its path relative to the data folder.
function dataFolder(root, sizes = { Recordings: [300000, 5000], Documents: [20000, 100], Texts: [700, 800, 900] }) {
  const support = path.join(root, 'Support');
  const dataDir = path.join(support, 'Data');
  const digests = {};
  for (const [folder, list] of Object.entries(sizes)) {
    fs.mkdirSync(path.join(dataDir, folder), { recursive: true });
    list.forEach((bytes, i) => {
      const name = `${folder}/file ${i}${folder === 'Recordings' ? '.wav' : '.txt'}`;
      const content = crypto.randomBytes(bytes);
      fs.writeFileSync(path.join(dataDir, name), content);
      digests[name] = crypto.createHash('sha256').update(content).digest('hex');
    });
  }
  fs.writeFileSync(path.join(dataDir, 'Recordings', '.file 0.wav.seconds'), '3.1');
  digests['Recordings/.file 0.wav.seconds'] = crypto.createHash('sha256').update('3.1').digest('hex');
  fs.writeFileSync(path.join(dataDir, 'server.log'), 'log');
  return { support, dataDir, digests };
}

function digestsIn(folder, names) {
  const found = {};
  for (const name of names) {
    const file = path.join(folder, name);
    if (fs.existsSync(file)) found[name] = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  }
  return found;
}

// A folder for the test under /tmp, with mounts in it that go, innermost first, before it does.
function scratch(t, prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const mounts = [];
  t.after(() => {
    for (const folder of mounts.reverse()) execFileSync('umount', [folder]);
    fs.rmSync(root, { recursive: true, force: true });
  });
  return {
    root,
    mount(args, folder) {
      fs.mkdirSync(folder, { recursive: true });
      execFileSync('mount', [...args, folder]);
      mounts.push(folder);
    },
  };
}

const location = (support) => {
  try {
    return fs.readFileSync(path.join(support, 'data-location'), 'utf8').trim();
  } catch {
    return null;
  }
};

test('the same folder under another spelling, a folder inside it or around it is refused, and nothing is touched', async (t) => {
  const { root, mount } = scratch(t, 'move-same-');
  const { support, dataDir, digests } = dataFolder(root);
  const alias = path.join(root, 'alias');
  fs.symlinkSync(dataDir, alias);
  const bound = path.join(root, 'bound');
  mount(['--bind', dataDir], bound);
  const boundParent = path.join(root, 'bound-parent');
  mount(['--bind', support], boundParent);
  const server = await startServer({ QUORVEL_SUPPORT: support }, { dataDir });
  t.after(() => server.stop());

  const cases = [
    ['a link to it', alias, 'same'],
    ['through /proc/self/root', `/proc/self/root${dataDir}`, 'same'],
    ['with a trailing slash and a dot', `${dataDir}/./`, 'same'],
    ['a bind mount of it', bound, 'same'],
    ['a folder inside it, through the link', path.join(alias, 'Inner', 'Deeper'), 'inside'],
    ['a folder inside its bind mount', path.join(bound, 'Texts'), 'inside'],
    ['its parent', support, 'contains'],
    ['its parent, bound elsewhere', boundParent, 'contains'],
    ['the root', '/', 'contains'],
    ['a link, then up and back down', `${alias}/../Data`, 'same'],
  ];
  for (const [name, target, error] of cases) {
    const answer = await call(server, 'POST', '/api/settings/data-folder', { path: target });
    assert.deepStrictEqual([answer.status, answer.body.error], [400, error], name);
  }
  assert.deepStrictEqual(digestsIn(dataDir, Object.keys(digests)), digests);
  assert.strictEqual(location(support), null);
  assert.ok(!fs.existsSync(path.join(dataDir, 'Inner')), 'nothing was created inside');
  assert.strictEqual(await within(server.exited, 300), 'late', 'the server goes on');
});

test('a move onto a disk without room is refused up front, and one that runs out of room leaves the old folder whole', async (t) => {
  const { root, mount } = scratch(t, 'move-space-');
  const { support, dataDir, digests } = dataFolder(root);
  const small = path.join(root, 'small');
  mount(['-t', 'tmpfs', '-o', 'size=3m', 'tmpfs'], small);
  fs.writeFileSync(path.join(dataDir, 'Recordings', 'big.wav'), Buffer.alloc(4 * 1024 * 1024, 1));
  const server = await startServer({ QUORVEL_SUPPORT: support }, { dataDir });
  t.after(() => server.stop());

  const refused = await call(server, 'POST', '/api/settings/data-folder', { path: path.join(small, 'Quorvel') });
  assert.strictEqual(refused.status, 507);
  assert.strictEqual(refused.body.error, 'noSpace');
  assert.strictEqual(refused.body.args.length, 2, 'how much is free and how much is needed');
  assert.deepStrictEqual(fs.readdirSync(small), [], 'nothing was created on the small disk');

  // Room enough on the disk the target lies on, but its Documents folder is a disk of its own
  // too small for them: the recordings are copied, then the documents run out of room.
  fs.rmSync(path.join(dataDir, 'Recordings', 'big.wav'));
  const target = path.join(small, 'Quorvel');
  mount(['-t', 'tmpfs', '-o', 'size=16k', 'tmpfs'], path.join(target, 'Documents'));
  const failed = await call(server, 'POST', '/api/settings/data-folder', { path: target });
  assert.deepStrictEqual([failed.status, failed.body.error], [507, 'noSpaceLeft'], JSON.stringify(failed.body));
  assert.deepStrictEqual(fs.readdirSync(target), ['Documents'], 'the copied recordings are gone again');
  assert.deepStrictEqual(fs.readdirSync(path.join(target, 'Documents')), [], 'and so is the partial copy');
  assert.deepStrictEqual(digestsIn(dataDir, Object.keys(digests)), digests, 'every old file is there');
  assert.strictEqual(location(support), null);
  assert.ok(!fs.existsSync(path.join(support, 'data-move.json')));
  const listed = await call(server, 'GET', '/api/recordings');
  assert.ok(listed.body.some((entry) => entry.name === 'file 0.wav'), 'the server still lists the old folder');
});

test('a move across disks copies, checks and then removes; a killed move is finished or taken back by the next start', async (t) => {
  const { root, mount } = scratch(t, 'move-kill-');
  const other = path.join(root, 'other');
  mount(['-t', 'tmpfs', '-o', 'size=600m', 'tmpfs'], other);
  const many = { Recordings: Array(40).fill(4 * 1024 * 1024), Documents: [1000], Texts: Array(30).fill(2000) };
  const { support, dataDir, digests } = dataFolder(root, many);
  const names = Object.keys(digests);
  const target = path.join(other, 'Quorvel Data');

  // Killed as soon as the copy has begun: the old folder keeps everything and the next start
  // takes the copy away.
  const first = await startServer({ QUORVEL_SUPPORT: support }, { dataDir });
  const moving = call(first, 'POST', '/api/settings/data-folder', { path: target }).catch(() => null);
  while (!fs.existsSync(path.join(target, 'Recordings'))) await new Promise((resolve) => setTimeout(resolve, 2));
  first.kill('SIGKILL');
  await first.exited;
  await moving;
  const named = location(support);
  const holder = named === target ? target : dataDir;
  assert.deepStrictEqual(digestsIn(holder, names), digests, 'the named folder holds every file');
  const second = await startServer({ QUORVEL_SUPPORT: support }, { dataDir: holder });
  t.after(() => second.stop());
  assert.ok(!fs.existsSync(path.join(support, 'data-move.json')), 'the journal is done with');
  if (holder === dataDir) assert.ok(!fs.existsSync(target) || fs.readdirSync(target).length === 0, 'the partial copy is gone');
  assert.deepStrictEqual(digestsIn(holder, names), digests);

  if (holder === dataDir) {
    // An undisturbed move: every file in the new place, checked, the old ones gone.
    const moved = await call(second, 'POST', '/api/settings/data-folder', { path: target });
    assert.strictEqual(moved.status, 200, JSON.stringify(moved.body));
    assert.deepStrictEqual(await within(second.exited, 5000), { code: 75, signal: null });
    assert.strictEqual(location(support), target);
    assert.deepStrictEqual(digestsIn(target, names), digests);
    assert.deepStrictEqual(digestsIn(dataDir, names), {});
    assert.ok(fs.existsSync(path.join(dataDir, 'server.log')));
  }
});

test('a text renamed for a same-named one in the target stays its document\'s, and the other text is never touched', async (t) => {
  const { root } = scratch(t, 'move-names-');
  const support = path.join(root, 'Support');
  const dataDir = path.join(support, 'Data');
  const target = path.join(root, 'Target');
  const record = { sha256: 'ab', read: '2026-12-01T10:00:00.000Z', kind: 'pdf', text: 'report.txt', languages: [], pages: [{ n: 1, ocr: false }] };
  const files = {
    [`${dataDir}/Documents/report.pdf`]: '%PDF-1.4 moved',
    [`${dataDir}/Documents/.report.pdf.read.json`]: JSON.stringify(record),
    [`${dataDir}/Texts/report.txt`]: 'the moved text',
    [`${target}/Texts/report.txt`]: 'a text already there',
  };
  for (const [file, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  const first = await startServer({ QUORVEL_SUPPORT: support }, { dataDir });
  const moved = await call(first, 'POST', '/api/settings/data-folder', { path: target });
  assert.strictEqual(moved.status, 200, JSON.stringify(moved.body));
  assert.deepStrictEqual(await within(first.exited, 5000), { code: 75, signal: null });
  const movedRecord = JSON.parse(fs.readFileSync(path.join(target, 'Documents', '.report.pdf.read.json'), 'utf8'));
  assert.deepStrictEqual(movedRecord, { ...record, text: 'report 2.txt' });
  assert.strictEqual(fs.readFileSync(path.join(target, 'Texts', 'report 2.txt'), 'utf8'), 'the moved text');
  assert.ok(!fs.existsSync(path.join(dataDir, 'Documents')), 'the old record went with its document');

  // Deleting the document with its text takes its own text, not the one that was there.
  const second = await startServer({ QUORVEL_SUPPORT: support }, { dataDir: target });
  t.after(() => second.stop());
  const deleted = await call(second, 'DELETE', `/api/documents/report.pdf?withText`);
  assert.strictEqual(deleted.status, 200, JSON.stringify(deleted.body));
  assert.deepStrictEqual(fs.readdirSync(path.join(target, 'Texts')), ['report.txt']);
  assert.strictEqual(fs.readFileSync(path.join(target, 'Texts', 'report.txt'), 'utf8'), 'a text already there');
});

test('with the folder set by --data the page offers no move, and a move is refused', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'move-fixed-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const { support, dataDir, digests } = dataFolder(root);
  const server = await startServer({ QUORVEL_SUPPORT: support, QUORVEL_LAUNCH_ARGS: JSON.stringify(['--data', dataDir]) }, { dataDir });
  t.after(() => server.stop());
  assert.strictEqual((await call(server, 'GET', '/api/settings')).body.dataFixed, true);
  const target = path.join(root, 'Elsewhere');
  const refused = await call(server, 'POST', '/api/settings/data-folder', { path: target });
  assert.deepStrictEqual([refused.status, refused.body.error], [409, 'dataFixed']);
  assert.ok(!fs.existsSync(target));
  assert.strictEqual(location(support), null);
  assert.deepStrictEqual(digestsIn(dataDir, Object.keys(digests)), digests);
});
