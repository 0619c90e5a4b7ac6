'use strict';
// Document jobs: each stored document goes through pagelift, one at a time (recognition
// takes both cores), and its text is kept in "Texts" once the document is read.

const fs = require('node:fs');
const path = require('node:path');
const { extractText, plainText, LIMITS } = require('./tools');
const { freeName, replaceFile } = require('./files');

class Documents {
  constructor({ textsDir, pagelift, report, limits = LIMITS.pagelift }) {
    this.textsDir = textsDir;
    this.pagelift = pagelift;
    this.limits = limits;
    this.report = report;
    this.jobs = new Map();
    this.waiting = [];
    this.running = false;
    this.nextId = 1;
  }

  add(file, name) {
    const job = { id: String(this.nextId++), name, file, state: 'waiting', progress: [0, 0], result: null, text: null, error: null };
    this.jobs.set(job.id, job);
    this.waiting.push(job);
    this.runNext();
    return job;
  }

  // Whether a document is being read or waits to be.
  get busy() {
    return this.running || this.waiting.length > 0;
  }

  get(id) {
    return this.jobs.get(id) || null;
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
    try {
      const document = await extractText(this.pagelift, job.file, (done, total) => {
        job.progress = [done, total];
        this.report(this.view(job));
      }, this.limits);
      job.result = document;
      if (document.error) {
        job.state = 'failed';
        job.error = document.error;
      } else {
        job.text = this.keepText(job.name, document);
        job.state = 'done';
      }
    } catch (error) {
      job.state = 'failed';
      job.error = error.key || error.message;
    }
    this.report(this.view(job));
    this.running = false;
    this.runNext();
  }

  // The text file beside the others, written whole under a temporary name first; none when
  // the document holds no text at all.
  keepText(documentName, document) {
    const text = plainText(document);
    if (text.trim() === '') return null;
    fs.mkdirSync(this.textsDir, { recursive: true });
    const stem = path.basename(documentName, path.extname(documentName));
    const name = freeName(this.textsDir, `${stem}.txt`);
    replaceFile(path.join(this.textsDir, name), text);
    return name;
  }
}

module.exports = { Documents };
