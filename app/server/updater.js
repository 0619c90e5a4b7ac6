'use strict';
// Updates that find the user: the feed is read 10 seconds after start, every 24 hours and when
// the page asks; a newer version is offered with its notes; its archive is downloaded when the
// page asks (or by itself when the user turned on automatic downloads), checked against the
// feed, unpacked and checked as the installer will check it, and only then offered for
// "Install and restart". Every change of state goes to report, for the open pages.

const path = require('node:path');
const { readFeed, download, fault } = require('./feed');
const updates = require('./updates');

const TIMING = { firstCheckMs: 10000, checkEveryMs: 24 * 3600 * 1000 };

// What the page shows of an error: the sentence's key and its arguments, the detail behind
// "Details". An error without a key is a fault of this program, said as one.
const pageError = (error) => ({
  key: error.key || (error.status && error.message) || 'updateCheckFailed',
  detail: error.detail || (error.key ? '' : error.message),
  ...(error.args ? { args: error.args } : {}),
});

// feedUrl: where to look (none: updates are installed by hand); contents: the installed
// bundle's Contents folder; version: the running one; folder: where downloads are kept;
// work: a private folder for the feed and the unpacked update.
function createUpdater({ feedUrl, contents, version, folder, work, autoDownload, report, timing = TIMING }) {
  const installedBundle = contents ? path.dirname(contents) : '';
  const enabled = Boolean(feedUrl && installedBundle);
  let state = { state: enabled ? 'idle' : 'manual' };
  let feed = null; // the feed read last, when it offers a newer version
  let ready = null; // the checked update, once it may be installed
  let checking = null;
  let downloading = null;
  const timers = [];

  const view = () => ({
    ...state,
    current: version,
    feed: feed && { version: feed.version, notes: feed.notes, size: feed.size, date: feed.date },
  });
  const publish = (next) => {
    state = next;
    report(view());
  };
  const busy = () => ['downloading', 'verifying', 'ready', 'installing'].includes(state.state);

  async function readNewer() {
    const read = await readFeed(feedUrl, installedBundle, path.join(work, 'feed'));
    const installed = await updates.bundleFacts(installedBundle);
    if (!installed || read.application !== installed.identifier) {
      throw fault('feedNotOurs', `the feed is for ${read.application}`);
    }
    return updates.compareVersions(read.version, version) > 0 ? read : null;
  }

  // Reads the feed unless a check or a download is under way; resolves once it is read.
  function check() {
    if (!enabled || busy()) return Promise.resolve(view());
    if (checking) return checking;
    publish({ state: 'checking' });
    checking = readNewer()
      .then((newer) => {
        feed = newer;
        publish(newer ? { state: 'available', checkedAt: Date.now() } : { state: 'idle', checkedAt: Date.now(), upToDate: true });
        if (newer && autoDownload()) startDownload();
      })
      .catch((error) => publish({ state: feed ? 'available' : 'idle', checkedAt: Date.now(), error: pageError(error) }))
      .then(() => {
        checking = null;
        return view();
      });
    return checking;
  }

  async function fetchAndCheck(signal) {
    const archive = await download(feed, folder, {
      signal,
      onProgress: (progress) => publish({ state: 'downloading', progress }),
      onTransferred: () => publish({ state: 'verifying' }),
    });
    if (state.state !== 'verifying') publish({ state: 'verifying' });
    const found = await updates.findBundle(archive, path.join(work, 'update'));
    // The installer takes only the version the feed named, signed by the installed bundle's publisher.
    await updates.checkBundle(contents, { ...found, version: feed.version });
    return found;
  }

  // Starts downloading the offered version; its progress and outcome come through report.
  function startDownload() {
    if (!feed || downloading || busy()) return view();
    const controller = new AbortController();
    downloading = controller;
    publish({ state: 'downloading', progress: { received: 0, total: feed.size, speed: 0, secondsLeft: null } });
    fetchAndCheck(controller.signal)
      .then((found) => {
        ready = found;
        publish({ state: 'ready' });
      })
      .catch((error) => {
        publish({ state: 'available', ...(error.key === 'downloadCancelled' ? {} : { error: pageError(error) }) });
      })
      .finally(() => {
        downloading = null;
      });
    return view();
  }

  function cancel() {
    if (downloading) downloading.abort();
    return view();
  }

  // The checked update for the installer, once; the state says it is being installed.
  function takeReady() {
    const found = ready;
    if (found) {
      ready = null;
      publish({ state: 'installing' });
    }
    return found;
  }

  function start() {
    if (!enabled) return;
    timers.push(setTimeout(check, timing.firstCheckMs), setInterval(check, timing.checkEveryMs));
    for (const timer of timers) timer.unref();
  }

  return { view, check, startDownload, cancel, takeReady, start };
}

module.exports = { createUpdater };
