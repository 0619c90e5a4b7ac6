'use strict';
// Who may talk to the server: its own page and the launcher, on this machine. Any web page
// the user visits can send requests to localhost too, and a name that a foreign DNS server
// points at 127.0.0.1 reaches it with a foreign Host; both are refused here.
//
// A page of another site may also embed our files (audio, video, pictures) or send a form:
// such requests carry no Origin and the right Host, but browsers mark where every request
// comes from (Fetch Metadata), so anything marked as another site's is refused, except a
// plain visit to the page itself (a link or a bookmark). The launcher sends no such header.

const STATE_CHANGING = new Set(['POST', 'PUT', 'PATCH', 'DELETE']);
// The types a page of another site may send without asking first (CORS-safelisted); none at
// all is sent that way too.
const SENT_WITHOUT_PREFLIGHT = new Set(['', 'text/plain', 'application/x-www-form-urlencoded', 'multipart/form-data']);

const OWN_SITE = new Set(['same-origin', 'none']);
const PAGE_PATHS = new Set(['/', '/index.html']);

// Whether a browser says the request comes from another site's page, other than a visit to
// the page itself in a window of its own.
function fromAnotherSite(req) {
  const site = req.headers['sec-fetch-site'];
  if (site === undefined || OWN_SITE.has(site)) return false;
  const visit = req.method === 'GET' && req.headers['sec-fetch-mode'] === 'navigate' &&
    req.headers['sec-fetch-dest'] === 'document' && PAGE_PATHS.has(req.url.split('?')[0]);
  return !visit;
}

// The answer for a request that may not go on, or null when it may.
function refusal(req, port) {
  const hosts = [`localhost:${port}`, `127.0.0.1:${port}`];
  const host = String(req.headers.host || '').toLowerCase();
  if (!hosts.includes(host)) return { status: 403, error: 'unknown host' };
  if (fromAnotherSite(req)) return { status: 403, error: 'another site' };
  const origin = req.headers.origin;
  if (origin !== undefined && !hosts.some((h) => origin === `http://${h}`)) {
    return { status: 403, error: 'foreign origin' };
  }
  // A cross-site page can send a form or plain text without asking first, but JSON or a
  // file with its own type (an upload) only after a preflight, which this server never grants.
  if (STATE_CHANGING.has(req.method)) {
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (SENT_WITHOUT_PREFLIGHT.has(type)) return { status: 415, error: 'requests must be JSON or a file of its own type' };
  }
  return null;
}

module.exports = { refusal, STATE_CHANGING };
