'use strict';
// The documents of the data folder and their texts. Each stored document goes through
// pagelift, one at a time (recognition takes both cores); once read, its text is kept in
// "Texts" (a form feed between pages, as text extractors write them) and a hidden record beside
// the document says what became of it: the hash of its bytes (the same document sent again is
// not read twice), when it was read, its text file and which pages were recognised. A document
// that cannot be read is not kept.

const fs = require('node:fs');
const path = require('node:path');
const { extractText, LIMITS } = require('./tools');
const { freeName, replaceFile, list } = require('./files');

const PAGE_BREAK = '\f';

// The text file of a read document: each page's text on its own lines, a form feed between
// pages. A form feed inside a page's text would split it, so it becomes a line break.
function plainText(document) {
  return (document.pages || []).map((page) => `${page.text.replaceAll(PAGE_BREAK, '\n').trimEnd()}\n`).join(PAGE_BREAK);
}

const languageKey = (languages) => [...languages].sort().join(',');
const recordOf = (documentsDir, name) => path.join(documentsDir, `.${name}.read.json`);

class Documents {
  constructor({ documentsDir, textsDir, pagelift, report, limits = LIMITS.pagelift, languages = () => [] }) {
    this.documentsDir = documentsDir;
    this.textsDir = textsDir;
    this.pagelift = pagelift;
    // The languages documents are written in, as Settings has them when each one is read.
    this.languages = languages;
    this.limits = limits;
    this.report = report;
    this.jobs = new Map();
    this.waiting = [];
    this.running = false;
  }

  // A stored document to read, by its name in the documents folder; its id is that name.
  add(file, name, sha256 = null) {
    const job = { id: name, name, file, sha256, state: 'waiting', progress: [0, 0], result: null, text: null, error: null };
    this.jobs.set(job.id, job);
    this.waiting.push(job);
    this.runNext();
    return job;
  }

  // Whether a document is being read or waits to be.
  get busy() {
    return this.running || this.waiting.length > 0;
  }

  // The document already here with these bytes, read or on its way: its id, or null. One read
  // with other languages than those chosen now is not the same: the user changed them to have
  // it read again.
  same(sha256) {
    for (const job of this.jobs.values()) {
      if (job.sha256 === sha256 && ['waiting', 'running'].includes(job.state)) return job.id;
    }
    const languages = languageKey(this.languages());
    const found = this.stored().find((entry) => entry.record.sha256 === sha256
      && languageKey(entry.record.languages || []) === languages
      && (entry.record.text === null || fs.existsSync(path.join(this.textsDir, entry.record.text))));
    return found ? found.name : null;
  }

  // The documents folder's files, each with its record where it has been read (else null).
  all() {
    return list(this.documentsDir, () => 'document').map((entry) => {
      try {
        return { ...entry, record: JSON.parse(fs.readFileSync(recordOf(this.documentsDir, entry.name), 'utf8')) };
      } catch {
        return { ...entry, record: null };
      }
    });
  }

  // The read documents with their records, newest first.
  stored() {
    return this.all().filter((entry) => entry.record)
      .sort((a, b) => b.record.read.localeCompare(a.record.read) || a.name.localeCompare(b.name));
  }

  // What the page lists of the documents here, newest first, without the pages' texts: those
  // read, those on their way, and any other file the folder holds ("unread").
  summaries() {
    return this.all().map(({ name, bytes, created, record }) => {
      const job = this.jobs.get(name);
      if (job && ['waiting', 'running'].includes(job.state)) return { id: name, name, bytes, state: job.state, read: created };
      if (!record) return { id: name, name, bytes, state: 'unread', read: created };
      return {
        id: name, name, bytes, state: 'done', read: record.read, text: this.textOf(record),
        pages: record.pages.length, recognised: record.pages.filter((page) => page.ocr).length,
      };
    }).sort((a, b) => b.read.localeCompare(a.read) || a.name.localeCompare(b.name));
  }

  // The job of this session, or a document read before, as the page shows it; null if neither.
  get(id) {
    const job = this.jobs.get(id);
    if (job) return this.view(job);
    const entry = this.stored().find((stored) => stored.name === id);
    if (!entry) return null;
    const text = this.textOf(entry.record);
    return {
      id, name: id, state: 'done', progress: [entry.record.pages.length, entry.record.pages.length], text, error: null,
      read: entry.record.read, result: { kind: entry.record.kind, pages: text ? this.pagesOf(text, entry.record) : [] },
    };
  }

  // A text file's pages: its texts between form feeds, with the numbers and recognition marks
  // of the record of the document it came from, where there is one.
  pagesOf(textName, record = this.recordOfText(textName)?.record) {
    const texts = fs.readFileSync(path.join(this.textsDir, textName), 'utf8').split(PAGE_BREAK).map((text) => text.trimEnd());
    const known = record && record.pages.length === texts.length ? record.pages : null;
    return texts.map((text, index) => ({ n: known ? known[index].n : index + 1, ocr: known ? known[index].ocr : false, text }));
  }

  // The document a text came from: {name, record}, or null.
  recordOfText(textName) {
    const entry = this.stored().find((stored) => stored.record.text === textName);
    return entry ? { name: entry.name, record: entry.record } : null;
  }

  textOf(record) {
    return record.text && fs.existsSync(path.join(this.textsDir, record.text)) ? record.text : null;
  }

  // Removes a read document and its record, and its text when asked. False when the document
  // is being read or waits to be.
  remove(name, withText) {
    const job = this.jobs.get(name);
    if (job && ['waiting', 'running'].includes(job.state)) return false;
    const record = this.stored().find((stored) => stored.name === name)?.record;
    if (withText && record?.text) fs.rmSync(path.join(this.textsDir, record.text), { force: true });
    fs.rmSync(path.join(this.documentsDir, name), { force: true });
    fs.rmSync(recordOf(this.documentsDir, name), { force: true });
    this.jobs.delete(name);
    return true;
  }

  // What the page shows of a job: a waiting one's place in the queue (the documents before it),
  // a running one's time left once two pages have shown the pace.
  view(job) {
    const view = { id: job.id, name: job.name, state: job.state, progress: job.progress, result: job.result, text: job.text, error: job.error };
    if (job.state === 'waiting') view.ahead = this.waiting.indexOf(job) + (this.running ? 1 : 0);
    const [done, total] = job.progress;
    if (job.state === 'running' && done >= 2 && total > done) {
      view.secondsLeft = Math.round(((Date.now() - job.startedAt) / 1000 / done) * (total - done));
    }
    return view;
  }

  async runNext() {
    if (this.running || this.waiting.length === 0) return;
    this.running = true;
    const job = this.waiting.shift();
    job.state = 'running';
    job.startedAt = Date.now();
    this.report(this.view(job));
    // Everyone behind it moved up a place.
    for (const waiting of this.waiting) this.report(this.view(waiting));
    job.languages = this.languages();
    try {
      const document = await extractText(this.pagelift, job.file, (done, total) => {
        job.progress = [done, total];
        this.report(this.view(job));
      }, this.limits, job.languages);
      job.result = document;
      if (document.error) {
        job.state = 'failed';
        job.error = document.error;
      } else {
        job.text = this.keep(job, document);
        job.state = 'done';
      }
    } catch (error) {
      job.state = 'failed';
      job.error = error.key || error.message;
    }
    // What could not be read stays nowhere: the page says why, and the user still has it.
    if (job.state === 'failed') fs.rmSync(job.file, { force: true });
    this.report(this.view(job));
    this.running = false;
    this.runNext();
  }

  // The text file beside the others (none when the document holds no text at all), then the
  // document's record, each written whole under a temporary name first.
  keep(job, document) {
    let textName = null;
    const text = plainText(document);
    if (text.replaceAll(PAGE_BREAK, '').trim() !== '') {
      fs.mkdirSync(this.textsDir, { recursive: true });
      const stem = path.basename(job.name, path.extname(job.name));
      textName = freeName(this.textsDir, `${stem}.txt`);
      replaceFile(path.join(this.textsDir, textName), text);
    }
    const record = {
      sha256: job.sha256, read: new Date().toISOString(), kind: document.kind, text: textName, languages: job.languages,
      pages: document.pages.map((page) => ({ n: page.n, ocr: Boolean(page.ocr) })),
    };
    replaceFile(recordOf(this.documentsDir, job.name), JSON.stringify(record));
    return textName;
  }
}

// A document's record as its copy should read after a data-folder move that renamed its text
// (the target held a text of the same name): the same record naming the renamed text. Null for
// any other file, and for a record whose text kept its name.
function recordAfterMove(file, renamedTexts) {
  if (!/^\..+\.read\.json$/.test(path.basename(file))) return null;
  let record;
  try {
    record = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
  const renamed = typeof record?.text === 'string' ? renamedTexts?.get(record.text) : undefined;
  if (renamed === undefined || renamed === record.text) return null;
  return JSON.stringify({ ...record, text: renamed });
}

module.exports = { Documents, plainText, recordAfterMove };
