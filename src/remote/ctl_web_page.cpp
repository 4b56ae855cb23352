// The page of `tarsa_ctl serve`: HTML, style sheet and script, hand-written and
// built into the program so that it works with no file from anywhere else.
//
// Every name and address from the daemon reaches the page through textContent (never
// as markup), and a link is made only of an http(s) address. The task list is asked
// for every two seconds, files and disk every ten; nothing is asked while the page is
// hidden, and a table is rebuilt only when its data changed.
#include "remote/ctl_web_page.h"

// The page served at "/" and "/index.html". The script finds its elements by id (disk-fill,
// disk-text, message, add-form, add-url, add-name, tasks, files, the no-tasks and no-files notes,
// the count spans, updated), so an id renamed here must also be renamed in kCtlWebJs. The task
// table's header columns follow taskRow's cell order: Name, State, Size, Progress, Speed, Time
// left, then the buttons. The script loads with defer, so it runs once the document is parsed and
// every id exists.
const char kCtlWebHtml[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Downloads</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>Downloads</h1>
  <div class="disk" title="Space used on the download disk">
    <div class="bar"><div id="disk-fill" class="fill"></div></div>
    <span id="disk-text">disk: asking&hellip;</span>
  </div>
</header>
<main>
  <div id="message" class="message" role="alert" hidden></div>
  <form id="add-form" autocomplete="off">
    <input id="add-url" type="url" placeholder="Address to download (http, https, ftp)" required>
    <input id="add-name" type="text" placeholder="File name (optional)">
    <button type="submit">Add</button>
  </form>
  <section>
    <h2>Downloads <span id="task-count" class="count"></span></h2>
    <table id="tasks">
      <thead><tr><th>Name</th><th>State</th><th>Size</th><th>Progress</th><th>Speed</th><th>Time left</th><th></th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="no-tasks" class="empty" hidden>No downloads.</p>
  </section>
  <section>
    <h2>Files on the disk <span id="file-count" class="count"></span></h2>
    <table id="files">
      <thead><tr><th>Name</th><th>Size</th><th>Media server link</th><th></th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="no-files" class="empty" hidden>No files.</p>
  </section>
</main>
<footer id="updated"></footer>
</body>
</html>
)PAGE";

const char kCtlWebCss[] = R"PAGE(* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: #1d232a; background: #f3f5f7; }
header { display: flex; flex-wrap: wrap; align-items: center; justify-content: space-between; gap: 8px 24px;
  padding: 12px 20px; background: #1f4e79; color: #fff; }
h1 { margin: 0; font-size: 22px; }
h2 { font-size: 17px; margin: 24px 0 8px; }
main { padding: 0 20px 20px; max-width: 1100px; margin: 0 auto; }
.count { color: #687480; font-weight: normal; }
.disk { display: flex; align-items: center; gap: 10px; min-width: 240px; }
.disk .bar { width: 160px; background: #5b7fa3; }
.disk .fill { background: #e9f1f8; }
.bar { height: 10px; border-radius: 5px; background: #dde3e8; overflow: hidden; }
.fill { height: 100%; width: 0; background: #2f80c8; }
.finished .fill { background: #3c9a5f; }
.failed .fill, .nodisk .fill { background: #c8493a; }
.message { margin: 16px 0 0; padding: 10px 14px; border-radius: 6px; background: #fbe4e1; color: #8a1f12;
  border: 1px solid #e7a59b; cursor: pointer; }
.message.ok { background: #e3f4e8; color: #1d5c33; border-color: #9fd3b0; }
form { display: flex; flex-wrap: wrap; gap: 8px; margin-top: 16px; }
input { flex: 3 1 280px; padding: 8px 10px; font: inherit; border: 1px solid #b9c3cc; border-radius: 6px; }
#add-name { flex: 1 1 160px; }
button { padding: 7px 14px; font: inherit; border: 1px solid #1f4e79; border-radius: 6px; background: #1f4e79;
  color: #fff; cursor: pointer; }
button.small { padding: 3px 10px; margin: 2px 4px 2px 0; font-size: 13px; background: #fff; color: #1f4e79; }
button.danger { border-color: #b03a2e; color: #b03a2e; }
table { width: 100%; border-collapse: collapse; background: #fff; border-radius: 6px; overflow: hidden; }
th, td { padding: 8px 10px; text-align: left; border-bottom: 1px solid #e6eaee; vertical-align: middle; }
th { font-size: 13px; color: #687480; font-weight: 600; background: #fafbfc; }
td.name { word-break: break-all; }
td.num { white-space: nowrap; }
td.progress { min-width: 140px; }
td.progress .pct { font-size: 12px; color: #687480; }
td.actions { white-space: nowrap; text-align: right; }
.state-failed, .state-nodisk { color: #b03a2e; }
.state-finished { color: #3c9a5f; }
.empty { color: #687480; }
footer { padding: 8px 20px 20px; color: #8b96a0; font-size: 12px; text-align: center; }
@media (max-width: 700px) {
  header { padding: 10px 14px; }
  main { padding: 0 12px 12px; }
  thead { display: none; }
  table, tbody, tr, td { display: block; width: 100%; }
  tr { border-bottom: 6px solid #f3f5f7; }
  td { border: 0; padding: 4px 12px; }
  td:empty { display: none; }
  td[data-label]::before { content: attr(data-label) ": "; color: #687480; font-size: 13px; }
  td.name { font-weight: 600; padding-top: 10px; }
  td.actions { text-align: left; padding-bottom: 10px; }
}
)PAGE";

// The page's script. api() sends a POST with a JSON body only when a body is given, and it throws
// the server's `error` text on a non-2xx status. refreshAll runs at load; every() schedules its
// next refresh only after the previous one has settled, so the polls of one timer never overlap,
// and refresh asks nothing while the page is hidden. tasksSeen and filesSeen hold the last list as
// JSON text, and a table is rebuilt only when that text changes; a failed file fetch clears
// filesSeen, so the next success redraws. Example: 10240 KiB left at 512 KiB/s gives duration(20),
// "20 s".
const char kCtlWebJs[] = R"PAGE('use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  let tasksSeen = null;
  let filesSeen = null;
  let refreshError = false;

  function el(tag, cls, text, label) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    if (label) e.dataset.label = label;
    return e;
  }

  function size(kib) {
    if (!(kib > 0)) return '0 KiB';
    if (kib < 1024) return Math.round(kib) + ' KiB';
    if (kib < 1024 * 1024) return (kib / 1024).toFixed(1) + ' MiB';
    return (kib / 1024 / 1024).toFixed(1) + ' GiB';
  }

  function duration(s) {
    s = Math.round(s);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
    return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
  }

  async function api(path, body) {
    const init = body === undefined ? {} :
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    let resp;
    try {
      resp = await fetch(path, init);
    } catch (e) {
      throw new Error('The router\'s web page server does not answer (is "tarsa_ctl serve" still running?).');
    }
    let data = null;
    try { data = await resp.json(); } catch (e) { data = null; }
    if (!resp.ok) throw new Error(data && data.error ? data.error : 'The router answered with status ' + resp.status + '.');
    return data;
  }

  function say(text, ok) {
    const m = $('message');
    m.textContent = text;
    m.className = ok ? 'message ok' : 'message';
    m.hidden = false;
    if (ok) setTimeout(() => { if (m.textContent === text) unsay(); }, 4000);
  }

  function unsay() { $('message').hidden = true; }

  function bar(ratio, cls) {
    const b = el('div', 'bar ' + (cls || ''));
    const f = el('div', 'fill');
    f.style.width = Math.max(0, Math.min(100, ratio * 100)).toFixed(1) + '%';
    b.appendChild(f);
    return b;
  }

  function button(text, cls, action) {
    const b = el('button', 'small ' + (cls || ''), text);
    b.type = 'button';
    b.addEventListener('click', action);
    return b;
  }

  async function act(path, body, done) {
    try {
      await api(path, body);
      if (done) say(done, true);
      refreshAll();
    } catch (e) {
      say(e.message);
    }
  }

  function taskRow(t) {
    const tr = el('tr');
    tr.title = t.key;
    const cls = t.state.replace(' ', '');
    const ratio = t.sizeKiB > 0 ? t.doneKiB / t.sizeKiB : 0;
    tr.appendChild(el('td', 'name', t.name || t.key));
    tr.appendChild(el('td', 'state-' + cls, t.state + (t.state === 'failed' && t.errorCode ? ' (' + t.errorCode + ')' : ''), 'State'));
    tr.appendChild(el('td', 'num', t.sizeKiB > 0 ? size(t.sizeKiB) : '?', 'Size'));
    const p = el('td', 'progress ' + cls, undefined, 'Progress');
    p.appendChild(bar(ratio, cls));
    p.appendChild(el('span', 'pct', t.sizeKiB > 0 ? Math.floor(Math.min(ratio, 1) * 100) + '% of ' + size(t.sizeKiB) : size(t.doneKiB)));
    tr.appendChild(p);
    const downloading = t.state === 'downloading';
    tr.appendChild(el('td', 'num', downloading ? size(t.speedKiB) + '/s' : '', 'Speed'));
    const left = downloading && t.speedKiB > 0 && t.sizeKiB > t.doneKiB ? duration((t.sizeKiB - t.doneKiB) / t.speedKiB) : '';
    tr.appendChild(el('td', 'num', left, 'Time left'));
    const a = el('td', 'actions');
    // A waiting task has not been handed to the downloader yet: only a running one pauses.
    if (downloading) {
      a.appendChild(button('Pause', '', () => act('/api/pause', { key: t.key })));
    } else if (t.state !== 'finished' && t.state !== 'deleted' && t.state !== 'waiting') {
      a.appendChild(button('Start', '', () => act('/api/start', { key: t.key })));
    }
    a.appendChild(button('Remove', 'danger', () => {
      if (confirm('Remove the download "' + (t.name || t.key) + '"?')) act('/api/remove', { key: t.key });
    }));
    tr.appendChild(a);
    return tr;
  }

  function fileRow(f) {
    const tr = el('tr');
    tr.appendChild(el('td', 'name', f.name));
    tr.appendChild(el('td', 'num', size(f.sizeKiB), 'Size'));
    const link = el('td', 'name', undefined, 'Link');
    if (/^https?:\/\//i.test(f.dlna)) {
      const a = el('a', '', f.dlna);
      a.href = f.dlna;
      a.rel = 'noopener noreferrer';
      link.appendChild(a);
    } else {
      link.textContent = f.dlna;
    }
    tr.appendChild(link);
    const a = el('td', 'actions');
    a.appendChild(button('Delete', 'danger', () => {
      if (confirm('Delete the file "' + f.name + '" from the disk?')) act('/api/delete-file', { name: f.name }, 'Deleting "' + f.name + '".');
    }));
    tr.appendChild(a);
    return tr;
  }

  function fill(table, rows, empty, count) {
    const body = $(table).tBodies[0];
    body.replaceChildren(...rows);
    $(table).hidden = rows.length === 0;
    $(empty).hidden = rows.length !== 0;
    $(count).textContent = rows.length ? '(' + rows.length + ')' : '';
  }

  async function refreshTasks() {
    const data = await api('/api/tasks');
    const text = JSON.stringify(data.tasks);
    if (text === tasksSeen) return;
    tasksSeen = text;
    fill('tasks', data.tasks.map(taskRow), 'no-tasks', 'task-count');
  }

  async function refreshFiles() {
    let data;
    try {
      data = await api('/api/files');
    } catch (e) {
      filesSeen = null;
      fill('files', [], 'no-files', 'file-count');
      throw e;
    }
    const text = JSON.stringify(data.files);
    if (text === filesSeen) return;
    filesSeen = text;
    fill('files', data.files.map(fileRow), 'no-files', 'file-count');
  }

  async function refreshDisk() {
    try {
      const d = await api('/api/disk');
      $('disk-fill').style.width = (d.totalMiB > 0 ? Math.min(100, d.usedMiB / d.totalMiB * 100) : 0).toFixed(1) + '%';
      $('disk-text').textContent = 'disk ' + d.disk + ': ' + size(d.usedMiB * 1024) + ' of ' + size(d.totalMiB * 1024) + ' used';
    } catch (e) {
      $('disk-fill').style.width = '0';
      $('disk-text').textContent = 'disk: not available';
      throw e;
    }
  }

  async function refresh(parts) {
    if (document.hidden) return;
    const results = await Promise.allSettled(parts.map((f) => f()));
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) {
      say(failed.reason.message);
      refreshError = true;
    } else if (refreshError) {
      unsay();
      refreshError = false;
    }
    if (!failed) $('updated').textContent = 'Updated ' + new Date().toLocaleTimeString();
  }

  function refreshAll() { return refresh([refreshTasks, refreshFiles, refreshDisk]); }

  function every(ms, parts) {
    const tick = async () => {
      await refresh(parts);
      setTimeout(tick, ms);
    };
    setTimeout(tick, ms);
  }

  $('message').addEventListener('click', unsay);
  $('add-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const url = $('add-url').value.trim();
    const name = $('add-name').value.trim();
    api('/api/add', name ? { url: url, name: name } : { url: url }).then(() => {
      $('add-url').value = '';
      $('add-name').value = '';
      say('Added ' + (name || url) + '.', true);
      refreshAll();
    }, (e) => say(e.message));
  });
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshAll(); });

  refreshAll();
  every(2000, [refreshTasks]);
  every(10000, [refreshFiles, refreshDisk]);
})();
)PAGE";
