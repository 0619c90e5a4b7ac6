'use strict';
// The page: follows the server's event stream, drives the recordings, documents, text size,
// files and settings through the HTTP interface. Texts come from strings.js.

const lang = chooseLanguage(navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]);
const t = (key, ...args) => translate(lang, key, ...args);
const $ = (id) => document.getElementById(id);
document.documentElement.lang = lang;

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'text') node.textContent = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

// A message for the user: a sentence, and where a tool or the system said more, its own words
// behind Details.
function show(node, text, detail) {
  node.replaceChildren();
  node.hidden = !text;
  if (!text) return;
  if (!detail) {
    node.textContent = text;
    return;
  }
  node.append(element('p', { text }),
    element('details', {}, element('summary', { text: t('details') }), element('pre', { text: detail })));
}

// The sentence for a failed request: the server's code chooses it; what the server saw goes
// behind Details (showFailure).
const errorText = (answer) => (answer && answer.error && STRINGS.en[answer.error]
  ? t(answer.error, ...(answer.args || []))
  : t('failedGeneric'));
const errorDetail = (answer) => (answer && (answer.detail || (STRINGS.en[answer.error] ? '' : answer.error))) || '';
const showFailure = (node, answer) => show(node, errorText(answer), errorDetail(answer));
// A new message in its own element.
function message(text, detail) {
  const node = element('div', { class: 'message', role: 'alert' });
  show(node, text, detail);
  return node;
}

async function api(method, url, body, type = 'application/json') {
  const response = await fetch(url, {
    method,
    headers: body === undefined && method === 'GET' ? {} : { 'Content-Type': type },
    body: body === undefined ? (method === 'GET' ? undefined : '{}') : (type === 'application/json' ? JSON.stringify(body) : body),
  });
  let answer = null;
  try {
    answer = await response.json();
  } catch {
    answer = null;
  }
  return { ok: response.ok, status: response.status, answer };
}

for (const node of document.querySelectorAll('[data-text]')) node.textContent = t(node.dataset.text);
document.title = 'Quorvel';

// Views.
for (const button of document.querySelectorAll('nav button')) {
  button.addEventListener('click', () => {
    for (const other of document.querySelectorAll('nav button')) other.classList.toggle('chosen', other === button);
    for (const view of document.querySelectorAll('.view')) view.hidden = view.id !== button.dataset.view;
    if (button.dataset.view === 'files') refreshFiles();
    if (button.dataset.view === 'settings') refreshSettings();
    followApps();
  });
}

// Recording.
let current = null;
let clockTimer = null;

const clock = (seconds) => {
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
};

// The recorder's failure by its code (or the server's own, in text), as a sentence.
const RECORDING_PROBLEMS = { denied: 'recordDenied', nowrite: 'recordNoWrite', nosound: 'recordNoSound', nodesktop: 'recordNoDesktop', recordfailed: 'recordMovieFailed' };

function recordingMessage(summary) {
  const message = summary.message;
  const parts = [];
  if (summary.state === 'cancelled') parts.push(t('stateCancelled'));
  if (message) parts.push(t(RECORDING_PROBLEMS[message.code] || RECORDING_PROBLEMS[message.text] || 'recordError'));
  if (summary.state === 'done') parts.push(message ? t('keptPart', summary.name) : t('stateDone', summary.name));
  else if (summary.state === 'failed') parts.unshift(t('stateFailed'));
  return parts.join(' ');
}

// The meter's peak mark holds the loudest level for a moment, then follows the sound down.
const PEAK_HOLD_MS = 1500;
let heldPeak = { level: 0, at: 0 };

function showLevel(level) {
  $('live-level').value = level;
  const now = Date.now();
  if (level >= heldPeak.level || now - heldPeak.at > PEAK_HOLD_MS) heldPeak = { level, at: now };
  $('live-peak').style.left = `calc(${(heldPeak.level * 100).toFixed(1)}% - 3px)`;
}

function showRecording(summary) {
  current = summary;
  const live = summary && ['starting', 'picking', 'recording', 'stopping'].includes(summary.state);
  $('record-audio').disabled = live;
  $('record-screen').disabled = live;
  $('record-screen-again').disabled = live;
  if (summary && !live) refreshScreenChoice();
  $('record-name').disabled = live;
  $('record-stop').disabled = !live || summary.state === 'stopping';
  $('record-pause').disabled = !live || summary.state !== 'recording';
  $('record-pause').textContent = t(live && summary.paused ? 'resume' : 'pause');
  $('live').hidden = !live;
  const silence = live && summary.silent ? (summary.output ? t('recordSilent', summary.output) : t('recordSilentAny')) : '';
  show($('record-silence'), silence);
  if (!summary) return;
  const stateKey = { starting: 'stateStarting', picking: 'statePicking', recording: 'stateRecording', stopping: 'stateStopping' }[summary.state];
  if (live) {
    $('live-state').textContent = t(summary.paused && summary.state === 'recording' ? 'statePaused' : stateKey);
    showLevel(summary.level || 0);
    $('live-time').textContent = clock(summary.seconds || 0);
    const notice = summary.notice ? t('restarted', Number(summary.notice.gap || 0).toFixed(1)) : '';
    show($('record-message'), [notice, summary.message ? recordingMessage({ ...summary, state: 'live' }) : ''].filter(Boolean).join(' '),
      summary.message && summary.message.detail);
  } else {
    show($('record-message'), recordingMessage(summary), summary.message && summary.message.detail);
  }
  clearInterval(clockTimer);
  if (live && summary.kind === 'screen' && summary.state === 'recording' && !summary.paused) {
    const since = Date.now() - (summary.seconds || 0) * 1000;
    clockTimer = setInterval(() => { $('live-time').textContent = clock((Date.now() - since) / 1000); }, 250);
  }
}

// Names as the server's own: "Recording 2026-12-13 14.05.09", in the page's language.
function stamp(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}.${two(date.getMinutes())}.${two(date.getSeconds())}`;
}

// Whose sound: the whole output, or chosen applications from the list of those playing now
// (refreshed while it is shown; a chosen one that stops playing stays chosen) and one by name.
const chosenApps = new Map();
let appsTimer = null;
const onlyApps = () => document.querySelector('input[name="whose"]:checked').value === 'only';

async function refreshApps() {
  const { ok, answer } = await api('GET', '/api/applications');
  if (ok) show($('apps-message'), '');
  else showFailure($('apps-message'), answer);
  const playing = ok ? answer : [];
  const rows = [...playing, ...[...chosenApps.values()].filter((chosen) => !playing.some((app) => app.id === chosen.id))];
  // Two programs that call themselves alike (two scripts of one interpreter) are told apart.
  const alike = (app) => rows.filter((other) => other.name === app.name).length > 1;
  $('app-list').replaceChildren(...rows.map((app) => {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = app.id;
    box.checked = chosenApps.has(app.id);
    box.addEventListener('change', () => (box.checked ? chosenApps.set(app.id, app) : chosenApps.delete(app.id)));
    const label = document.createElement('label');
    label.append(box);
    if (app.icon) {
      const icon = document.createElement('img');
      icon.src = app.icon;
      icon.alt = '';
      label.append(icon);
    }
    label.append(alike(app) ? ` ${app.name} (${app.id})` : ` ${app.name}`);
    label.title = app.id;
    const row = document.createElement('li');
    row.append(label);
    return row;
  }));
  $('apps-none').hidden = !ok || rows.length > 0;
}

function followApps() {
  const open = onlyApps() && !$('record').hidden;
  $('app-choice').hidden = !onlyApps();
  clearInterval(appsTimer);
  appsTimer = null;
  if (!open) return;
  refreshApps();
  appsTimer = setInterval(refreshApps, 2000);
}
for (const choice of document.querySelectorAll('input[name="whose"]')) choice.addEventListener('change', followApps);

// A screen chosen before is recorded again without the picker; "Choose again" shows it.
async function refreshScreenChoice() {
  const { ok, answer } = await api('GET', '/api/settings');
  if (ok) $('record-screen-again').hidden = !answer.screenChosen;
}

async function startRecording(kind, chooseAgain = false) {
  show($('record-message'), '');
  const name = $('record-name').value.trim() || t(kind === 'screen' ? 'screenNameDefault' : 'recordNameDefault', stamp(new Date()));
  const asked = { kind, name };
  if (chooseAgain) asked.chooseAgain = true;
  if (kind === 'audio' && onlyApps()) {
    asked.applications = [...chosenApps.keys()];
    const other = $('app-other').value.trim();
    if (other) asked.applications.push(other);
    if (asked.applications.length === 0) return show($('record-message'), t('chooseApplication'));
  }
  const { ok, answer } = await api('POST', '/api/recordings', asked);
  if (ok) $('record-name').value = '';
  else showFailure($('record-message'), answer);
}

$('record-name').placeholder = t('recordNameDefault', stamp(new Date()));
setInterval(() => { $('record-name').placeholder = t('recordNameDefault', stamp(new Date())); }, 1000);
$('record-pause').addEventListener('click', async () => {
  $('record-pause').disabled = true;
  await api('POST', `/api/recordings/current/${current && current.paused ? 'resume' : 'pause'}`);
});

$('record-audio').addEventListener('click', () => startRecording('audio'));
$('record-screen').addEventListener('click', () => startRecording('screen'));
$('record-screen-again').addEventListener('click', () => startRecording('screen', true));
$('record-stop').addEventListener('click', async () => {
  $('record-stop').disabled = true;
  await api('POST', '/api/recordings/current/stop');
});

// Sound or video saved from a link.
function showLink(view) {
  const live = Boolean(view) && ['starting', 'downloading', 'converting'].includes(view.state);
  $('link-save').disabled = live;
  $('link-progress').hidden = !live;
  if (live) {
    const progress = view.progress || {};
    if (view.state === 'downloading' && progress.total) {
      $('link-bar').value = progress.done / progress.total;
      $('link-progress-text').textContent = t('linkProgress', Math.floor((100 * progress.done) / progress.total),
        size(progress.speed || 0), progress.eta == null ? '…' : seconds(progress.eta));
    } else {
      $('link-bar').removeAttribute('value');
      $('link-progress-text').textContent = t(view.state === 'converting' ? 'linkConverting' : 'linkStarting');
    }
  }
  const said = { done: view && t('linkSaved', view.name), cancelled: t('linkCancelled') }[view && view.state];
  show($('link-message'), said || '');
  $('link-problem').hidden = !(view && view.state === 'failed');
  if (view && view.state === 'failed') {
    $('link-problem-text').textContent = t(STRINGS.en[view.problem.key] ? view.problem.key : 'linkFailed');
    $('link-problem-detail').textContent = view.problem.detail || '';
  }
}

$('link-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  showLink(null);
  const { ok, answer } = await api('POST', '/api/links', { url: $('link-url').value.trim(), video: $('link-video').checked });
  if (!ok) showFailure($('link-message'), answer);
});
$('link-cancel').addEventListener('click', () => api('POST', '/api/links/current/cancel'));

// Documents.
const jobs = new Map();
let uploadLimit = 512 * 1024 * 1024;

function jobView(id) {
  let view = jobs.get(id);
  if (!view) {
    view = element('article', { class: 'job' });
    jobs.set(id, view);
    $('document-jobs').prepend(view);
  }
  return view;
}

function showJob(job) {
  const view = jobView(job.id);
  view.dataset.state = job.state;
  view.dataset.text = job.text || '';
  view.replaceChildren(element('h3', { text: job.name }));
  if (job.state === 'waiting') {
    const place = { 0: t('docWaiting'), 1: t('docAheadOne') }[job.ahead] || t('docAheadMany', job.ahead);
    view.append(element('progress'), element('p', { class: 'quiet', text: place }));
    return;
  }
  if (job.state === 'running') {
    const [done, total] = job.progress || [0, 0];
    const said = [total > 0 ? t('docProgress', Math.min(done + 1, total), total) : t('docReading')];
    if (job.secondsLeft != null) said.push(seconds(job.secondsLeft));
    view.append(element('progress', total > 0 ? { max: String(total), value: String(done) } : {}),
      element('p', { class: 'quiet', text: said.join(' · ') }));
    return;
  }
  if (job.state === 'failed') {
    const keys = { locked: 'docLocked', unreadable: 'docUnreadable', tooLong: 'docTooLong' };
    const key = keys[job.error] || null;
    view.append(message(key ? t(key, job.name) : t('docFailed', job.name), key ? '' : job.error));
    return;
  }
  const download = job.text ? element('a', { class: 'button', href: `/files/texts/${encodeURIComponent(job.text)}?download`, text: t('downloadText') }) : null;
  if (!job.result) {
    // Read before: what it is, and its text on request.
    const more = element('button', { type: 'button', text: t('showText'), onclick: async () => {
      const { ok, answer } = await api('GET', `/api/documents/${encodeURIComponent(job.id)}`);
      if (ok) showJob(answer);
    } });
    view.append(element('p', { class: 'quiet', text: t('docSummary', job.pages, when(job.read)) }),
      element('div', { class: 'actions' }, job.text ? more : null, download));
    return;
  }
  const pages = job.result.pages || [];
  view.append(element('div', { class: 'actions' }, copyButton(pages), download));
  if (pages.every((page) => page.text.trim() === '')) view.append(element('p', { class: 'quiet', text: t('noTextFound') }));
  view.append(...pageSections(pages));
}

// A text's pages as the page shows them: numbered, marked where they were recognised.
const pageSections = (pages) => pages.map((page) => element('section', { class: 'page' },
  element('h4', { text: t('pageLabel', page.n) }, page.ocr ? element('span', { class: 'mark', text: t('recognised') }) : null),
  element('pre', { text: page.text })));

function copyButton(pages) {
  const copy = element('button', { type: 'button', text: t('copy') });
  copy.addEventListener('click', async () => {
    await navigator.clipboard.writeText(pages.map((page) => page.text).join('\n\n'));
    copy.textContent = t('copied');
  });
  return copy;
}

// The documents read in this data folder, newest first, as the page opens and whenever the
// files change: a read document deleted in Files leaves, and one whose text was deleted
// shows that it has none.
async function refreshDocuments() {
  const { ok, answer } = await api('GET', '/api/documents');
  if (!ok) return;
  const read = new Map(answer.filter((summary) => summary.state === 'done').map((summary) => [summary.id, summary]));
  for (const [id, view] of jobs) {
    if (view.dataset.state !== 'done') continue;
    const summary = read.get(id);
    if (!summary) {
      view.remove();
      jobs.delete(id);
    } else if ((summary.text || '') !== view.dataset.text) {
      showJob(summary);
    }
  }
  for (const summary of [...read.values()].reverse()) {
    if (!jobs.has(summary.id)) showJob(summary);
  }
}

async function upload(url, file, onFailed) {
  if (file.size > uploadLimit) {
    onFailed(t('uploadTooLarge', file.name, Math.round(uploadLimit / 1048576)));
    return null;
  }
  try {
    const { ok, answer } = await api('POST', `${url}?name=${encodeURIComponent(file.name)}`, file, 'application/octet-stream');
    if (!ok) {
      onFailed(errorText(answer), errorDetail(answer));
      return null;
    }
    return answer;
  } catch (error) {
    onFailed(t('uploadFailed', file.name, t('failedGeneric')), error.message);
    return null;
  }
}

async function addDocuments(list) {
  for (const file of list) {
    const placeholder = element('article', { class: 'job' }, element('h3', { text: file.name }), element('progress'));
    $('document-jobs').prepend(placeholder);
    const answer = await upload('/api/documents', file, (text, detail) => placeholder.replaceChildren(element('h3', { text: file.name }), message(text, detail)));
    if (!answer) continue;
    if (jobs.has(answer.id)) {
      placeholder.remove();
      $('document-jobs').prepend(jobs.get(answer.id));
    } else {
      jobs.set(answer.id, placeholder);
    }
    const { ok, answer: job } = await api('GET', `/api/documents/${encodeURIComponent(answer.id)}`);
    if (ok) showJob(job);
    if (answer.same) jobs.get(answer.id).querySelector('h3').after(element('p', { class: 'quiet', text: t('sameDocument') }));
  }
}

// Text size.
function verdict(entry) {
  if (!entry.lines) return t('verdictNone');
  return entry.big >= 1 / 40 ? t('verdictBig') : t('verdictSmall');
}

async function measurePictures(list) {
  $('measure-results').hidden = false;
  const body = $('measure-results').querySelector('tbody');
  // Every picture gets its row at once; each shows that it is being measured until it is.
  const rows = list.map((file) => element('tr', {}, element('td', { text: file.name }),
    element('td', { colspan: '3', class: 'quiet' }, element('progress'), ` ${t('measureRunning')}`)));
  body.prepend(...rows);
  const count = (done) => show($('measure-status'), list.length > 1 && done < list.length ? t('measureCount', done, list.length) : '');
  count(0);
  for (const [index, file] of list.entries()) {
    const row = rows[index];
    const answer = await upload('/api/measure', file, (text, detail) => row.replaceChildren(element('td', { text: file.name }), element('td', { colspan: '3' }, message(text, detail))));
    if (answer) {
      row.replaceChildren(element('td', { text: file.name }), element('td', { text: String(answer.lines) }),
        element('td', { text: answer.big > 0 ? t('ofHeight', `${(answer.big * 100).toFixed(1)} %`) : '—' }),
        element('td', { text: verdict(answer) }));
    }
    count(index + 1);
  }
}

function dropZone(zone, input, onFiles) {
  input.addEventListener('change', () => {
    onFiles([...input.files]);
    input.value = '';
  });
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('over');
    onFiles([...event.dataTransfer.files]);
  });
}
dropZone($('document-drop'), $('document-input'), addDocuments);
dropZone($('measure-drop'), $('measure-input'), measurePictures);

// Files.
const size = (bytes) => (bytes >= 1048576 ? `${(bytes / 1048576).toFixed(1)} MB` : `${Math.max(1, Math.round(bytes / 1024))} KB`);
// One date and time format for every file, in the page's language.
const dateFormat = new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' });
const when = (iso) => dateFormat.format(new Date(iso));

// Asks before deleting; option: the text of a box to tick for something that may go with it.
// Resolves with whether to delete and whether the box was ticked.
function confirmDelete(name, option = '') {
  return new Promise((resolve) => {
    const dialog = $('confirm');
    $('confirm-text').textContent = t('confirmDelete', name);
    $('confirm-option').hidden = !option;
    $('confirm-option-text').textContent = option;
    $('confirm-check').checked = false;
    dialog.addEventListener('close', () => resolve({ ok: dialog.returnValue === 'ok', ticked: Boolean(option) && $('confirm-check').checked }), { once: true });
    dialog.showModal();
  });
}

function fileItem(folder, entry) {
  const url = `/files/${folder}/${encodeURIComponent(entry.name)}`;
  const details = [size(entry.bytes), when(entry.started || entry.created)];
  if (entry.seconds) details.unshift(clock(entry.seconds));
  if (entry.live) details.push(t('live'));
  if (entry.cutOff) details.push(t('cutOff'));
  const remove = element('button', { type: 'button', class: 'quiet-button', text: t('delete') });
  remove.disabled = Boolean(entry.live);
  remove.addEventListener('click', async () => {
    const answer = await confirmDelete(entry.name, entry.text ? t('deleteTextToo', entry.text) : '');
    if (!answer.ok) return;
    await api('DELETE', `/api/${folder}/${encodeURIComponent(entry.name)}${answer.ticked ? '?withText' : ''}`);
    refreshFiles();
  });
  let player = null;
  if (!entry.live && entry.kind === 'audio') player = element('audio', { controls: '', preload: 'metadata', src: url });
  if (!entry.live && entry.kind === 'screen') player = element('video', { controls: '', preload: 'metadata', src: url });
  const title = element('strong', { text: entry.name });
  const rename = folder === 'recordings' && !entry.live
    ? element('button', { type: 'button', class: 'quiet-button', text: t('rename'), onclick: () => renameForm(entry, title) })
    : null;
  const item = element('li', { 'data-name': entry.name });
  const open = {
    documents: () => element('a', { class: 'button', href: url, target: '_blank', rel: 'noopener', text: t('open') }),
    texts: () => element('button', { type: 'button', text: t('open'), onclick: (event) => openText(item, entry.name, event.target) }),
  }[folder];
  item.append(...[element('div', { class: 'file-head' }, title, element('span', { class: 'quiet', text: details.join(' · ') })),
    player,
    element('div', { class: 'actions' }, open ? open() : null, element('a', { class: 'button', href: `${url}?download`, text: t('download') }), rename, remove)].filter(Boolean));
  return item;
}

// A text opened in place in Files: the document it came from, its pages, a copy button.
async function openText(item, name, button) {
  const shown = item.querySelector('.text-view');
  if (shown) {
    shown.remove();
    button.textContent = t('open');
    return;
  }
  const { ok, answer } = await api('GET', `/api/texts/${encodeURIComponent(name)}`);
  if (!ok) return;
  const from = answer.document
    ? element('p', { class: 'quiet' }, element('a', { href: `/files/documents/${encodeURIComponent(answer.document)}`, target: '_blank', rel: 'noopener', text: t('fromDocument', answer.document) }))
    : null;
  item.append(element('div', { class: 'text-view' }, from, element('div', { class: 'actions' }, copyButton(answer.pages)), ...pageSections(answer.pages)));
  button.textContent = t('close');
}

// Renames in place: the name without its extension in a field, saved with Return or Save.
function renameForm(entry, title) {
  const extension = entry.name.includes('.') ? entry.name.slice(entry.name.lastIndexOf('.')) : '';
  const field = element('input', { type: 'text', value: entry.name.slice(0, entry.name.length - extension.length), 'aria-label': t('rename'), spellcheck: 'false' });
  const problem = element('div', { class: 'message', role: 'alert', hidden: '' });
  const form = element('form', { class: 'rename' }, field, ` ${extension} `,
    element('button', { type: 'submit', text: t('save') }),
    element('button', { type: 'button', text: t('cancel'), onclick: () => form.replaceWith(title) }), problem);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const { ok, answer } = await api('POST', '/api/recordings/rename', { from: entry.name, to: field.value });
    if (ok) refreshFiles();
    else showFailure(problem, answer);
  });
  title.replaceWith(form);
  field.focus();
  field.select();
}

async function refreshFiles() {
  const [recordings, documentList, texts] = await Promise.all([api('GET', '/api/recordings'), api('GET', '/api/documents'), api('GET', '/api/texts')]);
  const lists = {
    recording: recordings.ok ? recordings.answer : [],
    document: documentList.ok ? documentList.answer.map((entry) => ({ ...entry, created: entry.read })) : [],
    text: texts.ok ? texts.answer : [],
  };
  // An open text stays open when the list is drawn again.
  const open = [...$('text-list').querySelectorAll('li')].filter((item) => item.querySelector('.text-view')).map((item) => item.dataset.name);
  $('recording-list').replaceChildren(...lists.recording.map((entry) => fileItem('recordings', entry)));
  $('document-list').replaceChildren(...lists.document.map((entry) => fileItem('documents', entry)));
  $('text-list').replaceChildren(...lists.text.map((entry) => fileItem('texts', entry)));
  for (const item of $('text-list').querySelectorAll('li')) {
    if (open.includes(item.dataset.name)) openText(item, item.dataset.name, item.querySelector('.actions button'));
  }
  $('recordings-empty').hidden = lists.recording.length > 0;
  $('documents-empty').hidden = lists.document.length > 0;
  $('texts-empty').hidden = lists.text.length > 0;
}

// Settings.
async function refreshSettings() {
  const { ok, answer } = await api('GET', '/api/settings');
  if (!ok) return;
  $('data-now').textContent = answer.dataDir;
  $('data-form').hidden = answer.dataFixed;
  if (answer.dataFixed) show($('data-message'), t('dataFixed'));
  $('version-now').textContent = answer.version;
  $('update-auto').checked = answer.autoDownload;
  $('record-format').value = answer.recordingFormat;
  showDocumentLanguages(answer.languageChoices, answer.documentLanguages);
  $('record-screen-again').hidden = !answer.screenChosen;
  uploadLimit = answer.uploadLimit;
  const { ok: known, answer: update } = await api('GET', '/api/update');
  if (known) showUpdate(update);
}

// The move's progress comes on the event stream and its answer on its own request, in no fixed
// order: progress that arrives after the answer is stale.
let moveAnswered = false;
// Where a move took the data, said once the page is connected to the server that uses it.
let movedTo = null;
$('data-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  show($('data-message'), '');
  moveAnswered = false;
  const { ok, answer } = await api('POST', '/api/settings/data-folder', { path: $('data-path').value.trim() });
  moveAnswered = true;
  if (ok) movedTo = answer.dataDir;
  if (ok) show($('data-message'), t('dataMoving'));
  else showFailure($('data-message'), answer);
});

// Updates from the publisher's feed: what the server found, its download and its checks.
const seconds = (value) => (value >= 3600 ? t('hoursLeft', Math.ceil(value / 3600)) : value >= 60 ? t('minutesLeft', Math.ceil(value / 60)) : t('secondsLeft', Math.max(1, Math.round(value))));

function showProblem(problem) {
  $('update-problem').hidden = !problem;
  if (!problem) return;
  $('update-problem-text').textContent = STRINGS.en[problem.key] ? t(problem.key, ...(problem.args || [])) : t('updateCheckFailed');
  $('update-problem-detail').textContent = problem.detail || '';
  $('update-problem').querySelector('details').hidden = !problem.detail;
}

function showUpdate(view) {
  const manual = view.state === 'manual';
  $('update-controls').hidden = manual;
  $('update-find').disabled = ['checking', 'downloading', 'verifying', 'installing'].includes(view.state);
  const status = {
    manual: t('updateManual'),
    checking: t('updateChecking'),
    idle: view.upToDate ? t('updateUpToDate', view.current) : '',
    installing: t('updateInstalling'),
    ready: view.feed ? t('updateReady', view.feed.version) : '',
  };
  $('update-status').textContent = status[view.state] || '';
  const offered = view.feed && ['available', 'downloading', 'verifying', 'ready'].includes(view.state);
  $('update-offer').hidden = !offered;
  if (offered) {
    $('update-offer-title').textContent = t('updateAvailable', view.feed.version, size(view.feed.size));
    $('update-notes').textContent = view.feed.notes[lang] || view.feed.notes.en;
  }
  $('update-download').hidden = view.state !== 'available';
  $('update-progress').hidden = !['downloading', 'verifying'].includes(view.state);
  $('update-cancel').hidden = view.state !== 'downloading';
  if (view.state === 'downloading') {
    const { received, total, speed, secondsLeft } = view.progress;
    $('update-bar').value = total ? received / total : 0;
    $('update-progress-text').textContent = t('updateProgress', size(received), size(total), size(speed), secondsLeft == null ? '…' : seconds(secondsLeft));
  } else if (view.state === 'verifying') {
    $('update-bar').removeAttribute('value');
    $('update-progress-text').textContent = t('updateVerifying');
  }
  $('update-install-ready').hidden = view.state !== 'ready';
  showProblem(view.error);
}

const updateAction = (id, url) => $(id).addEventListener('click', async () => {
  showProblem(null);
  show($('update-message'), '');
  if (id === 'update-find') $('update-status').textContent = t('updateChecking');
  const { ok, answer } = await api('POST', url);
  if (ok && answer && answer.state) showUpdate(answer);
  else if (!ok) showProblem({ key: answer && answer.error, detail: answer && answer.detail, args: answer && answer.args });
});
updateAction('update-find', '/api/update/find');
updateAction('update-download', '/api/update/download');
updateAction('update-cancel', '/api/update/cancel');
$('update-install-ready').addEventListener('click', async () => {
  const { ok, answer } = await api('POST', '/api/update/install-ready');
  if (ok) showUpdate({ state: 'installing' });
  else showProblem({ key: answer && answer.error, detail: answer && answer.detail });
});
$('update-auto').addEventListener('change', async () => {
  const { ok } = await api('POST', '/api/settings/updates', { autoDownload: $('update-auto').checked });
  if (!ok) $('update-auto').checked = !$('update-auto').checked;
});

$('record-format').addEventListener('change', async () => {
  const { ok, answer } = await api('POST', '/api/settings/recording', { recordingFormat: $('record-format').value });
  if (!ok) refreshSettings();
  else $('record-format').value = answer.recordingFormat;
});

// The languages documents are written in, each named in the page's language; none ticked,
// each page's language is told when it is read.
const languageNames = new Intl.DisplayNames([lang], { type: 'language' });

function showDocumentLanguages(choices, chosen) {
  $('document-languages').replaceChildren(...choices.map((language) => {
    const box = Object.assign(document.createElement('input'), { type: 'checkbox', value: language, checked: chosen.includes(language) });
    box.addEventListener('change', saveDocumentLanguages);
    const label = document.createElement('label');
    label.append(box, ` ${languageNames.of(language.startsWith('zh-') ? language : language.split('-')[0])}`);
    return label;
  }));
}

async function saveDocumentLanguages() {
  const documentLanguages = [...$('document-languages').querySelectorAll('input:checked')].map((box) => box.value);
  const { ok } = await api('POST', '/api/settings/documents', { documentLanguages });
  if (!ok) refreshSettings();
}

// An update installed by hand, from a downloaded archive or folder.
let foundUpdate = null;
$('update-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('update-found').hidden = true;
  showProblem(null);
  show($('update-message'), '');
  foundUpdate = $('update-path').value.trim();
  // Unpacking and checking an archive takes a moment.
  show($('update-message'), t('checking'));
  const { ok, answer } = await api('POST', '/api/update/check', { path: foundUpdate });
  show($('update-message'), '');
  if (!ok) {
    showProblem({ key: answer && answer.error, detail: answer && answer.detail, args: answer && answer.args });
    return;
  }
  if (!answer.matches) {
    show($('update-message'), t('updateNotOurs'));
    return;
  }
  $('update-found-text').textContent = t('updateFound', answer.version);
  $('update-found').hidden = false;
});
$('update-install').addEventListener('click', async () => {
  const { ok, answer } = await api('POST', '/api/update/install', { path: foundUpdate });
  $('update-found').hidden = true;
  if (ok) show($('update-message'), t('updateInstalling'));
  else showProblem({ key: answer && answer.error, detail: answer && answer.detail, args: answer && answer.args });
});

// What became of the last installation, said once by the server that started after it, with
// the sentence for the installer's reason.
function updateOutcome(u) {
  if (u.ok) return t('updateDone', u.from, u.to);
  if (u.code === 'didNotStart') return t('updateDidNotStart', u.to, u.from);
  return t('updateFailed', u.to, t(u.reason || 'updateInstallerFailed', ...(u.reasonArgs || [])));
}

// The event stream: reconnects by itself after the server restarts.
function connect() {
  const events = new EventSource('/api/events');
  events.addEventListener('hello', (event) => {
    const hello = JSON.parse(event.data);
    $('connection').textContent = t('connected', hello.version);
    $('connection').classList.remove('lost');
    showRecording(hello.recording);
    if (hello.update) {
      const outcome = updateOutcome(hello.update);
      show($('update-message'), outcome, hello.update.ok ? '' : hello.update.error);
      $('connection').textContent += ` ${outcome}`;
    }
    refreshFiles();
    refreshSettings();
    refreshDocuments();
    if (movedTo) {
      show($('data-message'), t('dataMoved', movedTo));
      movedTo = null;
    }
  });
  events.addEventListener('recording', (event) => showRecording(JSON.parse(event.data)));
  events.addEventListener('document', (event) => showJob(JSON.parse(event.data)));
  events.addEventListener('files', () => {
    refreshFiles();
    refreshDocuments();
  });
  events.addEventListener('update', (event) => showUpdate(JSON.parse(event.data)));
  events.addEventListener('link', (event) => showLink(JSON.parse(event.data)));
  events.addEventListener('move', (event) => {
    if (moveAnswered) return;
    const { done, total } = JSON.parse(event.data);
    show($('data-message'), t('dataMovingProgress', size(done), size(total)));
  });
  events.onerror = () => {
    $('connection').textContent = t('reconnecting');
    $('connection').classList.add('lost');
  };
}
connect();
