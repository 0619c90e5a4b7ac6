'use strict';
// The applications playing sound now, as the recorder lists them (`sonacap --applications`),
// with their icons from the desktop's icon theme, for the page's choice of whose sound to record.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runTool } = require('./tools');

const LIST_LIMIT_MS = 10000;
const ICON_LIMIT_BYTES = 1 << 20;
const ICON_TYPES = { '.png': 'image/png', '.svg': 'image/svg+xml' };
// The sizes a list row shows best first, then any the theme has.
const ICON_FOLDERS = ['48x48', '64x64', '32x32', '128x128', '256x256', 'scalable'].map((size) => path.join('icons', 'hicolor', size, 'apps'));

function dataFolders() {
  const home = process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
  const system = (process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':').filter(Boolean);
  return [home, ...system];
}

const isFile = (file) => fs.statSync(file, { throwIfNoEntry: false })?.isFile() ?? false;

// The Icon= of the application's desktop file, where it has one by that id.
function desktopFileIcon(id) {
  for (const folder of dataFolders()) {
    let text;
    try {
      text = fs.readFileSync(path.join(folder, 'applications', `${id}.desktop`), 'utf8');
    } catch {
      continue;
    }
    const entry = text.split('[Desktop Entry]')[1] || '';
    const icon = /^Icon=(.+)$/m.exec(entry.split(/^\[/m)[0]);
    return icon ? icon[1].trim() : null;
  }
  return null;
}

// An icon's file: a path given as it is, or a name looked up in the hicolor theme and pixmaps.
function iconFile(name) {
  if (!name) return null;
  if (path.isAbsolute(name)) return ICON_TYPES[path.extname(name).toLowerCase()] && isFile(name) ? name : null;
  if (!/^[\w.+-]+$/.test(name)) return null;
  for (const folder of dataFolders()) {
    for (const sub of [...ICON_FOLDERS, 'pixmaps']) {
      for (const extension of Object.keys(ICON_TYPES)) {
        const file = path.join(folder, sub, name + extension);
        if (isFile(file)) return file;
      }
    }
  }
  return null;
}

// The last listing's icons by application id: the only files the icon route serves.
let icons = new Map();

// Resolves with [{ id, name, icon }] (icon: a URL of this server, or null); rejects with an
// error whose detail is the recorder's own words when it could not list.
async function playingApplications(tool = 'sonacap') {
  const said = [];
  const run = await runTool(tool, ['--applications'], { onLine: (line) => said.push(line), limit: () => LIST_LIMIT_MS });
  let listed = null;
  try {
    listed = run.code === 0 ? JSON.parse(run.output) : null;
  } catch {
    listed = null;
  }
  if (!Array.isArray(listed)) {
    throw Object.assign(new Error('the recorder could not list the applications'), { detail: said.join('\n').trim() || `${tool} ended with ${run.signal || `status ${run.code}`}` });
  }
  const found = new Map();
  const applications = listed.map(({ id, name, icon }) => {
    const file = iconFile(icon) || iconFile(desktopFileIcon(id));
    if (file) found.set(id, file);
    return { id, name, icon: file ? `/api/applications/icon/${encodeURIComponent(id)}` : null };
  });
  icons = found;
  return applications;
}

// Serves the icon of an application of the last listing. An SVG may carry script: it runs
// nowhere, whatever opens it.
function serveIcon(res, id) {
  const file = icons.get(id);
  let bytes = null;
  try {
    if (file && fs.statSync(file).size <= ICON_LIMIT_BYTES) bytes = fs.readFileSync(file);
  } catch {
    bytes = null;
  }
  if (!bytes) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: 'notFound' }));
    return;
  }
  res.writeHead(200, {
    'Content-Type': ICON_TYPES[path.extname(file).toLowerCase()],
    'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'max-age=3600',
  });
  res.end(bytes);
}

module.exports = { playingApplications, serveIcon, iconFile };
