'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { STRINGS, chooseLanguage, translate } = require('../server/page/strings');

test('every text exists in all four languages, with the same placeholders', () => {
  assert.deepStrictEqual(Object.keys(STRINGS).sort(), ['en', 'ja', 'zh-Hans', 'zh-Hant']);
  const count = (text) => (text.match(/%@/g) || []).length;
  for (const [lang, table] of Object.entries(STRINGS)) {
    assert.deepStrictEqual(Object.keys(table).sort(), Object.keys(STRINGS.en).sort(), lang);
    for (const [key, text] of Object.entries(table)) {
      assert.ok(text.trim() !== '', `${lang} ${key} is empty`);
      assert.strictEqual(count(text), count(STRINGS.en[key]), `${lang} ${key}`);
    }
  }
});

test('the page speaks the first preferred language it knows, as the launcher does', () => {
  const cases = [
    [['fr-FR', 'ja-JP', 'en-US'], 'ja'],
    [['de-DE'], 'en'],
    [['en-GB', 'ja'], 'en'],
    [['zh-HK'], 'zh-Hant'],
    [['zh-TW'], 'zh-Hant'],
    [['zh-Hant-TW'], 'zh-Hant'],
    [['zh-Hans-CN'], 'zh-Hans'],
    [['zh-SG'], 'zh-Hans'],
    [['zh-CN'], 'zh-Hans'],
    [[], 'en'],
    [undefined, 'en'],
  ];
  for (const [preferred, lang] of cases) assert.strictEqual(chooseLanguage(preferred), lang, String(preferred));
});

test('texts take their arguments in order and fall back to English, then to the key', () => {
  assert.strictEqual(translate('en', 'docProgress', 3, 12), 'Recognising page 3 of 12');
  assert.strictEqual(translate('ja', 'docProgress', 3, 12), '3 / 12 ページを認識しています');
  assert.strictEqual(translate('xx', 'stop'), 'Stop');
  assert.strictEqual(translate('en', 'no such key %@', 'x'), 'no such key x');
  assert.strictEqual(translate('en', 'stateDone'), 'Saved as %@.');
});

test('every error the server can answer with has a sentence on the page', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const serverDir = path.join(__dirname, '..', 'server');
  const sources = fs.readdirSync(serverDir).filter((name) => name.endsWith('.js'))
    .map((name) => fs.readFileSync(path.join(serverDir, name), 'utf8')).join('\n');
  const keys = new Set();
  const patterns = [
    /fault\('(\w+)'/g, // the update feed's errors
    /failure\(res, \d+, '(\w+)'/g, // answers given directly
    /new Error\('(\w+)'\), \{[^}]*status/g, // errors that carry their answer's status
    /refusal\('(\w+)', \d+/g, // the data folder move's refusals
    /key: error\.key \|\| \([^)]*\) \|\| '(\w+)'/g, // the updater's fallback
    /\|\| '(update\w+)'/g,
  ];
  for (const pattern of patterns) for (const match of sources.matchAll(pattern)) keys.add(match[1]);
  for (const key of Object.values(require('../server/updates').INSTALLER_FAILURES)) keys.add(key);
  assert.ok(keys.size > 20, [...keys].join(' '));
  const missing = [...keys].filter((key) => !(key in STRINGS.en));
  assert.deepStrictEqual(missing, []);
});

// The page turns the recorder's failure codes into sentences by a table of its own; the server
// gives the installer's result with its sentence.
test('every failure code of the recorder and the installer has a sentence', () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const updates = require('../server/updates');
  const source = path.join(__dirname, '..', '..');
  const page = fs.readFileSync(path.join(source, 'app', 'server', 'page', 'app.js'), 'utf8');
  const recording = Object.fromEntries([...(/const RECORDING_PROBLEMS = \{([^}]*)\}/.exec(page)[1])
    .matchAll(/(\w+): '(\w+)'/g)].map((match) => [match[1], match[2]]));
  const recorderCodes = ['server/link.h', 'server/screen_source.h']
    .map((file) => fs.readFileSync(path.join(source, file), 'utf8'))
    .flatMap((text) => [...text.matchAll(/inline constexpr const char\* \w+ = "(\w+)"/g)].map((match) => match[1]));
  assert.ok(recorderCodes.includes('nosound') && recorderCodes.includes('denied'), recorderCodes.join(' '));
  for (const code of recorderCodes) assert.ok(recording[code] in STRINGS.en, `recorder code ${code}`);

  // The installer's result codes, as the next server reads them from its result file.
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-result-'));
  fs.mkdirSync(path.join(dataDir, 'Updates'));
  const resultOf = (code) => {
    fs.writeFileSync(path.join(dataDir, 'Updates', 'result.json'), JSON.stringify({ ok: false, from: '0.2.0', to: '0.1.5', code }));
    return updates.takeResult(dataDir);
  };
  try {
    for (const code of ['busy', 'copy', 'verify', 'gatekeeper', 'version', 'swap', 'older', 'somethingNew']) {
      const result = resultOf(code);
      assert.ok(result.reason in STRINGS.en, `installer code ${code}: ${result.reason}`);
      if (code !== 'somethingNew') assert.notStrictEqual(result.reason, 'updateInstallerFailed', `installer code ${code}`);
    }
    const older = resultOf('older');
    assert.deepStrictEqual([older.reason, older.reasonArgs], ['notNewer', ['0.1.5']]);
    assert.strictEqual(resultOf('somethingNew').reason, 'updateInstallerFailed');
    // A result file that holds no result is none.
    fs.writeFileSync(path.join(dataDir, 'Updates', 'result.json'), '"done"');
    assert.strictEqual(updates.takeResult(dataDir), null);
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
