'use strict';
// The Quorvel server component: serves the page on 127.0.0.1 at PORT, keeps one live
// connection per open page, answers the launcher's ping and quit requests, and runs the
// tools for the page: recordings, document text, text size, updates.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { refusal, STATE_CHANGING } = require('./guard');
const files = require('./files');
const { Recording, OUT_RATE, finishCutOff, cutMarker } = require('./recorder');
const { HEADER_BYTES } = require('./wav');
const { FORMATS, DEFAULT_FORMAT, encodedSeconds, isEncoded } = require('./encoder');
const { Documents, recordAfterMove } = require('./documents');
const { measureText } = require('./tools');
const { playingApplications, serveIcon } = require('./applications');
const { LinkDownload } = require('./links');
const updates = require('./updates');
const { moveDataFolder, recoverMove } = require('./datamove');
const { createUpdater } = require('./updater');

const port = Number(process.env.PORT || 5177);
const version = process.env.QUORVEL_VERSION || '';
const dataDir = process.env.QUORVEL_DATA || path.join(process.cwd(), 'Data');
const support = process.env.QUORVEL_SUPPORT || path.dirname(dataDir);
// The screen chosen last, kept by the recorder, one for each data folder.
const screenChoiceFile = path.join(support, `screen-choice-${crypto.createHash('sha256').update(dataDir).digest('hex').slice(0, 16)}.json`);
const contents = process.env.QUORVEL_BUNDLE || '';
const pageDir = path.join(__dirname, 'page');
const launchArgs = (() => {
  try {
    const parsed = JSON.parse(process.env.QUORVEL_LAUNCH_ARGS || '[]');
    return Array.isArray(parsed) ? parsed.map(String) : [];
  } catch {
    return [];
  }
})();

const folders = {
  recordings: path.join(dataDir, 'Recordings'),
  documents: path.join(dataDir, 'Documents'),
  texts: path.join(dataDir, 'Texts'),
  work: path.join(dataDir, '.work'),
};
const MOVABLE = ['Recordings', 'Documents', 'Texts'];
// A folder named on the launcher's command line wins over the data-location file, so a move
// would only take the files away from the folder the next start uses.
const dataFixed = launchArgs.includes('--data');
const { serverExit, liveRecordingStates } = require('./contract.json');

const EXIT_RESTART = serverExit.restart;
const EXIT_QUIT = serverExit.quit;

// Open pages, each holding one event stream.
const pages = new Set();
let recording = null;
let quitting = false;
// While the data folder moves, nothing may be added to it or taken from it.
let moving = false;
const updateResult = updates.takeResult(dataDir);

// The languages pagelift can be told that documents are written in; none chosen, it tells
// each page's language itself.
const DOCUMENT_LANGUAGES = ['en-US', 'fr-FR', 'de-DE', 'es-ES', 'it-IT', 'pt-BR', 'nl-NL', 'ja-JP', 'zh-Hans', 'zh-Hant', 'ko-KR'];
const isLanguageList = (list) => Array.isArray(list) && list.every((language) => DOCUMENT_LANGUAGES.includes(language)) &&
  new Set(list).size === list.length;

// What the user chose in Settings, kept beside the data folder's location.
const settingsFile = path.join(support, 'settings.json');
const userSettings = (() => {
  try {
    const read = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    return {
      autoDownload: read.autoDownload === true,
      recordingFormat: Object.hasOwn(FORMATS, read.recordingFormat) ? read.recordingFormat : DEFAULT_FORMAT,
      documentLanguages: isLanguageList(read.documentLanguages) ? read.documentLanguages : [],
    };
  } catch {
    return { autoDownload: false, recordingFormat: DEFAULT_FORMAT, documentLanguages: [] };
  }
})();

const updaterOptions = {
  contents,
  version,
  folder: path.join(dataDir, 'Updates', 'Downloads'),
  work: path.join(folders.work, 'updater'),
  autoDownload: () => userSettings.autoDownload,
  report: (view) => broadcast('update', view),
};
// No feed until the installed bundle has said where its feed is.
let updater = createUpdater({ ...updaterOptions, feedUrl: '' });
(async () => {
  const installed = contents ? await updates.bundleFacts(path.dirname(contents)) : null;
  const feedUrl = process.env.QUORVEL_UPDATE_FEED || (installed && installed.feed) || '';
  updater = createUpdater({ ...updaterOptions, feedUrl });
  updater.start();
})();

function broadcast(event, data) {
  const text = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
  for (const res of pages) res.write(text);
}

const documents = new Documents({
  documentsDir: folders.documents,
  textsDir: folders.texts,
  pagelift: 'pagelift',
  languages: () => userSettings.documentLanguages,
  report: (job) => {
    broadcast('document', job);
    if (job.state === 'done') broadcast('files', {});
  },
});

const liveRecording = () => (recording && recording.live ? recording : null);

function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

// An answer for a failure the page shows: key names the sentence, args fill it in, detail is
// for the curious.
const failure = (res, status, key, detail, args) =>
  sendJson(res, status, { error: key, ...(detail ? { detail } : {}), ...(args ? { args } : {}) });

function readJson(req, limit = 65536) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > limit) {
        reject(Object.assign(new Error('badRequest'), { status: 413, detail: 'request body too large' }));
        req.destroy();
      }
    });
    req.on('end', () => {
      try {
        resolve(body.trim() === '' ? {} : JSON.parse(body));
      } catch {
        reject(Object.assign(new Error('badRequest'), { status: 400, detail: 'not JSON' }));
      }
    });
    req.on('error', reject);
  });
}

function openEventStream(req, res) {
  res.writeHead(200, {
    'Content-Type': 'text/event-stream',
    'Cache-Control': 'no-cache',
    'Connection': 'keep-alive',
  });
  // Reconnect soon after a restart of the server, well within the launcher's patience.
  res.write('retry: 500\n\n');
  const live = liveRecording();
  res.write(`event: hello\ndata: ${JSON.stringify({ version, recording: live ? live.summary() : null, update: updateResult })}\n\n`);
  pages.add(res);
  // Comments keep idle proxies and browsers from dropping the stream.
  const keepAlive = setInterval(() => res.write(': keep-alive\n\n'), 15000);
  req.on('close', () => {
    clearInterval(keepAlive);
    pages.delete(res);
  });
}

async function quit(req, res) {
  let force = false;
  try {
    force = (await readJson(req)).force === true;
  } catch (error) {
    failure(res, error.status || 400, 'badRequest', error.detail);
    return;
  }
  const live = liveRecording();
  if (live && !force) {
    console.log('quorvel server: quit refused, a recording is live');
    sendJson(res, 409, { recording: true });
    return;
  }
  console.log(`quorvel server: quit requested${force ? ' (forced)' : ''}`);
  sendJson(res, 200, { quitting: true });
  // The launcher waits five seconds for the server to end: the recording gets most of them.
  if (live) await live.stopWithin(4000);
  shutDown(0);
}

// Application ids as the recorder lists them, or names a person typed: a few, each a word
// without the comma that separates them on the recorder's command line.
const isApplicationList = (list) => Array.isArray(list) && list.length >= 1 && list.length <= 32
  && list.every((id) => typeof id === 'string' && id.trim() !== '' && id.length <= 256 && !id.includes(','));

// The one download from a link at a time.
let link = null;

async function saveLink(req, res) {
  const body = await readJson(req);
  let url = null;
  try {
    url = new URL(String(body.url ?? '').trim());
  } catch {
    url = null;
  }
  if (!url || !['http:', 'https:'].includes(url.protocol)) return failure(res, 400, 'badLink');
  if (link?.live) return failure(res, 409, 'linkBusy');
  if (quitting) return failure(res, 503, 'quitting');
  link = new LinkDownload({
    url: url.href, video: body.video === true, recordings: folders.recordings, work: folders.work,
    report: (view) => {
      broadcast('link', view);
      if (view.state === 'done') broadcast('files', {});
    },
  });
  link.start();
  return sendJson(res, 202, link.view());
}

async function listApplications(res) {
  try {
    return sendJson(res, 200, await playingApplications());
  } catch (error) {
    return failure(res, 503, 'applicationsUnlisted', error.detail);
  }
}

function startRecording(req, res) {
  return readJson(req).then((body) => {
    if (body.kind !== 'audio' && body.kind !== 'screen') return failure(res, 400, 'badKind');
    if (body.applications !== undefined && (body.kind !== 'audio' || !isApplicationList(body.applications))) {
      return failure(res, 400, 'badApplications');
    }
    const asked = typeof body.name === 'string' ? body.name.trim() : '';
    const name = asked ? files.safeName(asked) : null;
    if ((asked && !name) || (body.name !== undefined && typeof body.name !== 'string')) return failure(res, 400, 'badName');
    if (liveRecording()) return failure(res, 409, 'busy');
    if (quitting) return failure(res, 503, 'quitting');
    fs.mkdirSync(folders.recordings, { recursive: true });
    if (body.kind === 'screen' && body.chooseAgain === true) fs.rmSync(screenChoiceFile, { force: true });
    const options = { format: userSettings.recordingFormat, name, applications: (body.applications || []).map((id) => id.trim()), screenChoice: screenChoiceFile };
    recording = new Recording(body.kind, folders.recordings, 'sonacap', (summary) => {
      broadcast('recording', summary);
      if (!liveRecordingStates.includes(summary.state)) {
        if (!fs.existsSync(path.join(folders.recordings, summary.name))) fs.rmSync(startedFile(summary.name), { force: true });
        if (summary.kind === 'screen' && recording?.recordedSeconds) keepMovieSeconds(summary.name, recording.recordedSeconds);
        broadcast('files', {});
      }
    }, options);
    recording.start();
    try {
      fs.writeFileSync(startedFile(recording.name), new Date(recording.began).toISOString());
    } catch {
      // Files then takes its end less its length
    }
    sendJson(res, 201, { id: recording.id, name: recording.name });
  });
}

// A movie written in fragments carries no duration in its header; the recorder's own figure
// is kept beside it.
const movieSecondsFile = (name) => path.join(folders.recordings, `.${name}.seconds`);
// When a recording began, which neither its file's times nor its length tell once it was paused.
const startedFile = (name) => path.join(folders.recordings, `.${name}.started`);
// Every file kept beside a recording, by the recording's name: moved and removed with it.
const COMPANIONS = [movieSecondsFile, startedFile, (name) => cutMarker(path.join(folders.recordings, name))];

function recordingStarted(entry, seconds) {
  try {
    const kept = new Date(fs.readFileSync(startedFile(entry.name), 'utf8').trim());
    if (!Number.isNaN(kept.getTime())) return kept.toISOString();
  } catch {
    // recorded before starts were kept: its end less its length
  }
  return new Date(new Date(entry.created).getTime() - (seconds || 0) * 1000).toISOString();
}

function keepMovieSeconds(name, seconds) {
  try {
    fs.writeFileSync(movieSecondsFile(name), String(seconds));
  } catch {
    // the list shows no duration then
  }
}

function movieSeconds(name) {
  try {
    return Number(fs.readFileSync(movieSecondsFile(name), 'utf8')) || null;
  } catch {
    return null;
  }
}

function soundSeconds(entry) {
  if (isEncoded(entry.name)) return encodedSeconds(path.join(folders.recordings, entry.name));
  return Math.max(0, entry.bytes - HEADER_BYTES) / (OUT_RATE * 4);
}

function listRecordings() {
  return files.list(folders.recordings, (name) => (name.toLowerCase().endsWith('.mp4') ? 'screen' : 'audio'))
    .map((entry) => {
      const seconds = entry.kind === 'audio' ? soundSeconds(entry) : movieSeconds(entry.name);
      return {
        ...entry,
        seconds,
        started: recordingStarted(entry, seconds),
        live: liveRecording()?.name === entry.name,
        cutOff: fs.existsSync(cutMarker(path.join(folders.recordings, entry.name))),
      };
    })
    .sort((a, b) => b.started.localeCompare(a.started) || a.name.localeCompare(b.name));
}

async function addDocument(req, res, query) {
  const name = files.safeName(query.get('name') || '');
  if (!name) return failure(res, 400, 'badName');
  const { name: stored, sha256 } = await files.receiveUpload(req, folders.documents, name);
  // The same bytes again: the document already here, and its text, instead of a second copy.
  const same = documents.same(sha256);
  if (same) {
    fs.rmSync(path.join(folders.documents, stored), { force: true });
    return sendJson(res, 200, { id: same, name: same, same: true });
  }
  const job = documents.add(path.join(folders.documents, stored), stored, sha256);
  return sendJson(res, 201, { id: job.id, name: stored });
}

async function measure(req, res, query) {
  const name = files.safeName(query.get('name') || '');
  if (!name) return failure(res, 400, 'badName');
  fs.mkdirSync(folders.work, { recursive: true });
  const work = fs.mkdtempSync(path.join(folders.work, 'measure-'));
  let entry = null;
  try {
    const { name: stored } = await files.receiveUpload(req, work, name);
    // A PDF would measure as a picture without text; it is a document, for Document text.
    const file = path.join(work, stored);
    if (!files.startsWith(file, '%PDF-')) [entry] = await measureText('glyphgauge', [file]);
  } finally {
    // Gone before the answer, so nothing of the picture outlives the request.
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (!entry) return failure(res, 422, 'measurePdf');
  return sendJson(res, 200, { name, lines: entry.lines, big: entry.big });
}

// Renames a recording that has ended, with its companion files; the extension stays, and a
// name that is taken is refused rather than written over (the link fails if it exists).
async function renameRecording(req, res) {
  const body = await readJson(req);
  const file = files.inside(folders.recordings, body.from);
  if (!file || !fs.existsSync(file)) return failure(res, 404, 'notFound');
  if (liveRecording()?.file === file) return failure(res, 409, 'busy');
  const extension = path.extname(file);
  const stem = typeof body.to === 'string' ? body.to.trim() : '';
  const wanted = stem.toLowerCase().endsWith(extension.toLowerCase()) ? stem : `${stem}${extension}`;
  const target = stem && !wanted.startsWith('.') ? files.inside(folders.recordings, wanted) : null;
  if (!target) return failure(res, 400, 'badName');
  if (target === file) return sendJson(res, 200, { name: path.basename(file) });
  try {
    fs.linkSync(file, target);
  } catch (error) {
    return failure(res, error.code === 'EEXIST' ? 409 : 500, error.code === 'EEXIST' ? 'nameTaken' : 'internal');
  }
  fs.unlinkSync(file);
  for (const companion of COMPANIONS) {
    const from = companion(path.basename(file));
    if (fs.existsSync(from)) fs.renameSync(from, companion(path.basename(target)));
  }
  broadcast('files', {});
  return sendJson(res, 200, { name: path.basename(target) });
}

function deleteFile(res, folder, name) {
  const file = files.inside(folder, name);
  if (!file) return failure(res, 400, 'badName');
  if (liveRecording()?.file === file) return failure(res, 409, 'busy');
  try {
    fs.unlinkSync(file);
  } catch {
    return failure(res, 404, 'notFound');
  }
  if (folder === folders.recordings) {
    for (const companion of COMPANIONS) fs.rmSync(companion(path.basename(file)), { force: true });
  }
  broadcast('files', {});
  return sendJson(res, 200, { deleted: name });
}

// A text with its pages, and the document it came from where that is known.
function openText(res, name) {
  const file = files.inside(folders.texts, name);
  if (!file) return failure(res, 400, 'badName');
  if (!fs.existsSync(file)) return failure(res, 404, 'notFound');
  const from = documents.recordOfText(name);
  const document = from && fs.existsSync(path.join(folders.documents, from.name)) ? from.name : null;
  return sendJson(res, 200, { name, document, pages: documents.pagesOf(name, from?.record) });
}

function deleteDocument(res, name, withText) {
  const file = files.inside(folders.documents, name);
  if (!file) return failure(res, 400, 'badName');
  if (!fs.existsSync(file)) return failure(res, 404, 'notFound');
  if (!documents.remove(name, withText)) return failure(res, 409, 'documentReading');
  broadcast('files', {});
  return sendJson(res, 200, { deleted: name });
}

async function moveData(req, res) {
  const body = await readJson(req);
  if (dataFixed) return failure(res, 409, 'dataFixed');
  if (liveRecording()) return failure(res, 409, 'busy');
  if (documents.busy) return failure(res, 409, 'documentsBusy');
  // A second move meanwhile is refused by handle(), like every state-changing request.
  moving = true;
  let target;
  try {
    target = await moveDataFolder({
      dataDir, support, target: body.path, movable: MOVABLE,
      // A text renamed for a same-named one in the target stays its document's text.
      rewrite: (folderName, file, renamedIn) => (folderName === 'Documents' ? recordAfterMove(file, renamedIn.get('Texts')) : null),
      onProgress: (done, total) => broadcast('move', { done, total }),
    });
  } catch (error) {
    moving = false;
    throw error;
  }
  // Still moving: nothing may go into the old folder before the server ends.
  sendJson(res, 200, { dataDir: target, restarting: true });
  console.log(`quorvel server: data folder moved to ${target}, restarting`);
  setTimeout(() => shutDown(EXIT_RESTART), 100);
  return undefined;
}

// The update last checked, kept unpacked so that installing it right after does not unpack
// the archive a second time: the download as it was then, and what was found in it.
let checked = null;

function downloadStamp(download) {
  try {
    const stat = fs.statSync(download);
    return `${download}\0${stat.size}\0${stat.mtimeMs}`;
  } catch {
    return null;
  }
}

async function update(req, res, install) {
  const body = await readJson(req);
  const stamp = typeof body.path === 'string' ? downloadStamp(body.path) : null;
  const reused = install && checked && stamp && checked.stamp === stamp && fs.existsSync(checked.found.bundle);
  const found = reused ? checked.found : await updates.findBundle(body.path, path.join(folders.work, 'update'));
  checked = install ? null : { stamp, found };
  const current = contents ? (await updates.bundleFacts(path.dirname(contents)))?.identifier : undefined;
  // Only a newer version is an update; bundleswap refuses any other one as well.
  if (version && updates.compareVersions(found.version, version) <= 0) {
    throw Object.assign(new Error('notNewer'), { status: 409, args: [found.version] });
  }
  // What the installation would refuse is said now, before the application quits for it.
  if (contents) await updates.checkBundle(contents, found);
  if (!install) {
    return sendJson(res, 200, { version: found.version, identifier: found.identifier, current: version, matches: found.identifier === current });
  }
  if (liveRecording()) return failure(res, 409, 'busy');
  if (!contents) return failure(res, 409, 'noBundle');
  return installUpdate(res, found);
}

async function installUpdate(res, found) {
  await updates.startInstaller({ contents, dataDir, update: found, launcherPid: process.ppid, pingPort: port, launchArgs });
  sendJson(res, 202, { installing: found.version });
  console.log(`quorvel server: installing ${found.version}, quitting for the installer`);
  setTimeout(() => shutDown(EXIT_QUIT), 100);
  return undefined;
}

// The update that the feed offered, downloaded and checked.
function installReady(res) {
  if (liveRecording()) return failure(res, 409, 'busy');
  const found = updater.takeReady();
  if (!found) return failure(res, 409, 'nothingReady');
  return installUpdate(res, found);
}

async function saveSettings(req, res) {
  const body = await readJson(req);
  const valid = (body.autoDownload === undefined || typeof body.autoDownload === 'boolean') &&
    (body.recordingFormat === undefined || Object.hasOwn(FORMATS, body.recordingFormat)) &&
    (body.documentLanguages === undefined || isLanguageList(body.documentLanguages)) &&
    (body.autoDownload !== undefined || body.recordingFormat !== undefined || body.documentLanguages !== undefined);
  if (!valid) return failure(res, 400, 'badRequest');
  if (body.autoDownload !== undefined) userSettings.autoDownload = body.autoDownload;
  if (body.recordingFormat !== undefined) userSettings.recordingFormat = body.recordingFormat;
  if (body.documentLanguages !== undefined) userSettings.documentLanguages = body.documentLanguages;
  await fs.promises.mkdir(support, { recursive: true });
  await files.replaceFile(settingsFile, `${JSON.stringify(userSettings)}\n`, { durable: true });
  return sendJson(res, 200, userSettings);
}

const STATIC = { 'app.js': 'text/javascript', 'style.css': 'text/css', 'strings.js': 'text/javascript' };

function servePage(res, name) {
  const type = name === 'index.html' ? 'text/html' : STATIC[name];
  if (!type) return failure(res, 404, 'notFound');
  res.writeHead(200, {
    'Content-Type': `${type}; charset=utf-8`,
    'Cache-Control': 'no-cache',
    'X-Content-Type-Options': 'nosniff',
    'Content-Security-Policy': "default-src 'self'; img-src 'self' blob: data:; media-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'",
  });
  return res.end(fs.readFileSync(path.join(pageDir, name)));
}

// A name from the request's path; a malformed escape is the client's fault.
function decodedName(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw Object.assign(new Error('badName'), { status: 400 });
  }
}

async function route(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const parts = url.pathname.split('/').slice(1);
  const method = req.method;
  const at = (m, p) => method === m && url.pathname === p;
  if (at('GET', '/api/ping')) return sendJson(res, 200, { service: 'quorvel', version, pages: pages.size });
  if (at('POST', '/api/quit')) return quit(req, res);
  if (at('GET', '/api/events')) return openEventStream(req, res);
  if (at('GET', '/') || at('GET', '/index.html')) return servePage(res, 'index.html');
  if (method === 'GET' && parts[0] === 'page' && parts.length === 2) return servePage(res, parts[1]);
  if (at('POST', '/api/recordings')) return startRecording(req, res);
  if (at('POST', '/api/recordings/current/stop')) {
    const live = liveRecording();
    if (!live) return failure(res, 404, 'notRecording');
    live.stop();
    return sendJson(res, 200, live.summary());
  }
  if (at('POST', '/api/recordings/current/pause') || at('POST', '/api/recordings/current/resume')) {
    const live = liveRecording();
    if (!live) return failure(res, 404, 'notRecording');
    live.pause(url.pathname.endsWith('/pause'));
    return sendJson(res, 200, live.summary());
  }
  if (at('POST', '/api/recordings/rename')) return renameRecording(req, res);
  if (at('GET', '/api/recordings')) return sendJson(res, 200, listRecordings());
  if (at('GET', '/api/recordings/current')) return sendJson(res, 200, liveRecording()?.summary() ?? null);
  if (at('GET', '/api/applications')) return listApplications(res);
  if (at('POST', '/api/links')) return saveLink(req, res);
  if (at('GET', '/api/links/current')) return sendJson(res, 200, link?.view() ?? null);
  if (at('POST', '/api/links/current/cancel')) {
    link?.cancel();
    return sendJson(res, 200, link?.view() ?? null);
  }
  if (method === 'GET' && parts[0] === 'api' && parts[1] === 'applications' && parts[2] === 'icon' && parts.length === 4) {
    return serveIcon(res, decodedName(parts[3]));
  }
  if (at('GET', '/api/texts')) return sendJson(res, 200, files.list(folders.texts, () => 'text'));
  if (method === 'GET' && parts[0] === 'api' && parts[1] === 'texts' && parts.length === 3) return openText(res, decodedName(parts[2]));
  if (method === 'DELETE' && parts[0] === 'api' && parts[1] === 'documents' && parts.length === 3) {
    return deleteDocument(res, decodedName(parts[2]), url.searchParams.has('withText'));
  }
  if (method === 'DELETE' && parts[0] === 'api' && parts.length === 3 && ['recordings', 'texts'].includes(parts[1])) {
    return deleteFile(res, folders[parts[1]], decodedName(parts[2]));
  }
  if (method === 'GET' && parts[0] === 'files' && parts.length === 3 && ['recordings', 'documents', 'texts'].includes(parts[1])) {
    const file = files.inside(folders[parts[1]], decodedName(parts[2]));
    if (!file) return failure(res, 400, 'badName');
    return files.serveFile(req, res, file, url.searchParams.has('download'));
  }
  if (at('POST', '/api/documents')) return addDocument(req, res, url.searchParams);
  if (at('GET', '/api/documents')) return sendJson(res, 200, documents.summaries());
  if (method === 'GET' && parts[0] === 'api' && parts[1] === 'documents' && parts.length === 3) {
    const view = documents.get(decodedName(parts[2]));
    return view ? sendJson(res, 200, view) : failure(res, 404, 'notFound');
  }
  if (at('POST', '/api/measure')) return measure(req, res, url.searchParams);
  if (at('GET', '/api/settings')) {
    return sendJson(res, 200, { dataDir, dataFixed, support, version, canUpdate: Boolean(contents), uploadLimit: files.UPLOAD_LIMIT, screenChosen: fs.existsSync(screenChoiceFile), languageChoices: DOCUMENT_LANGUAGES, ...userSettings });
  }
  if (at('POST', '/api/settings/data-folder')) return moveData(req, res);
  if (at('POST', '/api/settings/updates') || at('POST', '/api/settings/recording') || at('POST', '/api/settings/documents')) {
    return saveSettings(req, res);
  }
  if (at('POST', '/api/update/check')) return update(req, res, false);
  if (at('POST', '/api/update/install')) return update(req, res, true);
  if (at('GET', '/api/update')) return sendJson(res, 200, updater.view());
  if (at('POST', '/api/update/find')) {
    updater.check();
    return sendJson(res, 202, updater.view());
  }
  if (at('POST', '/api/update/download')) return sendJson(res, 202, updater.startDownload());
  if (at('POST', '/api/update/cancel')) return sendJson(res, 200, updater.cancel());
  if (at('POST', '/api/update/install-ready')) return installReady(res);
  return failure(res, 404, 'notFound');
}

function handle(req, res) {
  const refused = refusal(req, port);
  if (refused) {
    req.resume();
    sendJson(res, refused.status, { error: refused.error });
    return;
  }
  if (moving && STATE_CHANGING.has(req.method) && req.url !== '/api/quit') {
    req.resume();
    failure(res, 409, 'moving');
    return;
  }
  let handled;
  try {
    handled = Promise.resolve(route(req, res));
  } catch (error) {
    handled = Promise.reject(error);
  }
  handled.catch((error) => {
    if (res.headersSent) {
      res.destroy();
      return;
    }
    if (!error.status) console.error(`quorvel server: ${req.method} ${req.url}: ${error.stack || error}`);
    failure(res, error.status || 500, error.status ? error.message : 'internal', error.detail || (error.status ? undefined : error.message), error.args);
  });
}

// A request without Host is refused by the guard, with the same answer as a foreign one.
const server = http.createServer({ requireHostHeader: false }, handle);

function shutDown(status) {
  quitting = true;
  liveRecording()?.abandon();
  link?.cancel();
  for (const res of pages) res.end();
  server.close();
  process.exit(status);
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    console.log(`quorvel server: ${signal}, shutting down`);
    shutDown(0);
  });
}

server.on('error', (error) => {
  console.error(`quorvel server: ${error.message}`);
  process.exit(1);
});

// What an earlier server left half written when it ended: text files and uploads under their
// temporary names, pictures being measured, an update checked and never installed. The work
// folder can hold an unpacked update of thousands of files, so it is only renamed aside here
// and removed once the server answers (removeSetAside), which a relaunch after an update waits for.
const SET_ASIDE = /^\.work-leftover-[0-9a-f]+$/;
function removeLeftovers() {
  const temporary = [[folders.texts, /^\..+\.part$/], [folders.documents, /^\.upload-[0-9a-f]+$/]];
  for (const [folder, pattern] of temporary) {
    let names = [];
    try {
      names = fs.readdirSync(folder).filter((name) => pattern.test(name));
    } catch {
      // no folder, nothing left
    }
    for (const name of names) fs.rmSync(path.join(folder, name), { force: true });
  }
  try {
    fs.renameSync(folders.work, path.join(dataDir, `.work-leftover-${crypto.randomBytes(6).toString('hex')}`));
  } catch (error) {
    if (error.code !== 'ENOENT') fs.rmSync(folders.work, { recursive: true, force: true });
  }
  // An installation was tried since the last start: its download has served.
  if (updateResult) fs.rmSync(updaterOptions.folder, { recursive: true, force: true });
}

removeLeftovers();
for (const name of finishCutOff(folders.recordings)) console.log(`quorvel server: ${name} was cut off; its file is finished`);
const recovered = recoverMove(support);
if (recovered) console.log(`quorvel server: ${recovered}`);

// Also what an earlier server set aside and was stopped before removing.
async function removeSetAside() {
  const names = (await fs.promises.readdir(dataDir).catch(() => [])).filter((name) => SET_ASIDE.test(name));
  for (const name of names) {
    await fs.promises.rm(path.join(dataDir, name), { recursive: true, force: true }).catch((error) => {
      console.error(`quorvel server: ${name} could not be removed: ${error.message}`);
    });
  }
}

server.listen(port, '127.0.0.1', () => {
  console.log(`quorvel server ${version} listening on http://127.0.0.1:${port} (data ${dataDir})`);
  removeSetAside();
});
