// keshsim's web view: the plant as tiles, a station's panel, and the trace,
// all from the control API of the same server (the cookie carries the token).
// The management statuses come from statuses.js, written at build time from
// the status table that keshctl reads too.
'use strict';

const MAX_TRACE = 4096;  // as many events as keshsim keeps for the stream
const state = {
  stations: new Map(), faultNames: [], selected: null,
  plantEvent: 0,  // the event id the last plant snapshot stands at
  lastId: 0,  // the newest event id seen on the stream
  trace: [],  // the events the trace holds, oldest first
  waiting: [],  // events that came during a pause
  waitingDropped: 0,
  edited: { status: false, key: false },  // what the user changed in the status form
  editing: null,  // the memory counter being edited in place
  totalsFromPlant: false,
  tokenRefused: false,
};
const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

class TokenRefused extends Error {}

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  if (res.status === 401) {
    showRestarted();
    throw new TokenRefused('keshsim refused the access token: it restarted');
  }
  if (path === '/metrics') {
    if (!res.ok) throw new Error(`${res.status} ${res.statusText}`);
    return res.text();
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || `${res.status} ${res.statusText}`);
  return data;
}

// ---- management statuses ----

const STATUS_BY_VALUE = new Map(MNG_STATUSES.map((s) => [s.value, s]));

function statusName(v) {
  const s = STATUS_BY_VALUE.get(v);
  if (!s) return `status ${v}`;
  return s.words.startsWith('status ') ? s.words : `${v} ${s.words}`;
}

function stateText(v) {
  const s = STATUS_BY_VALUE.get(v);
  return s && MNG_STATES[s.state] ? MNG_STATES[s.state] : 'no simplified state';
}

function statusText(s) {
  return statusName(s.mng_status);
}

// The list names every status of the table and, whatever it is, the
// station's own; "other value" takes any number the station program could hold.
function fillStatusSelect(current) {
  const sel = $('status-select');
  const values = MNG_STATUSES.map((s) => s.value);
  if (!values.includes(current)) values.push(current);
  values.sort((a, b) => a - b);
  if (sel.dataset.values !== values.join()) {  // an open list is left alone where it can be
    sel.replaceChildren(...values.map((v) => el('option', { value: String(v) }, statusName(v))),
      el('option', { value: 'other' }, 'other value…'));
    sel.dataset.values = values.join();
  }
  sel.value = String(current);
  $('status-other').hidden = true;
}

// ---- tiles ----

function tile(s) {
  const faults = s.faults.map((f) => el('span', { class: 'badge fault' }, f));
  const b = el('button', {
    type: 'button', class: 'tile' + (s.running ? '' : ' stopped') + (s.faults.length ? ' faulty' : ''),
    'data-station': s.id, 'aria-pressed': state.selected === s.id ? 'true' : 'false',
    'aria-label': `${s.id}, domain ${s.domain} station ${s.number}, ${s.running ? 'running' : 'stopped'}, ` +
      `${statusText(s)}${s.faults.length ? ', faults ' + s.faults.join(' ') : ''}`,
    onclick: () => select(s.id),
  },
  el('span', { class: 'name' }, s.name),
  el('span', { class: 'addr' }, `${s.project} · ${s.domain}/${s.number} · ${s.ip}`),
  el('span', { class: 'badges' },
    el('span', { class: 'badge run' + (s.running ? '' : ' stopped'), 'data-role': 'run' }, s.running ? 'running' : 'stopped'),
    el('span', { class: 'badge status', 'data-role': 'status' }, statusText(s))),
  el('span', { class: 'badges', 'data-role': 'faults' }, faults));
  return b;
}

function renderTiles() {
  const box = $('tiles');
  const focused = document.activeElement && document.activeElement.dataset
    ? document.activeElement.dataset.station : undefined;
  box.replaceChildren(...[...state.stations.values()].map(tile));
  if (focused) {
    const t = box.querySelector(`.tile[data-station="${CSS.escape(focused)}"]`);
    if (t) t.focus();
  }
  renderSummary();
}

function renderSummary() {
  const all = [...state.stations.values()];
  const stopped = all.filter((s) => !s.running).length;
  const faulty = all.filter((s) => s.faults.length).length;
  $('summary').textContent = `${all.length} stations · ${all.length - stopped} running · ${stopped} stopped · ${faulty} with faults`;
}

function updateStation(s) {
  state.stations.set(s.id, s);
  const old = document.querySelector(`.tile[data-station="${CSS.escape(s.id)}"]`);
  if (old) {
    const focused = document.activeElement === old;
    const t = tile(s);
    t.classList.add('flash');
    old.replaceWith(t);
    if (focused) t.focus();
  }
  renderSummary();
  if (state.selected === s.id) loadPanel();
}

async function loadPlant() {
  const plant = await api('GET', '/api/plant');
  state.faultNames = plant.fault_names;
  state.stations = new Map(plant.stations.map((s) => [s.id, s]));
  state.plantEvent = plant.last_event || 0;
  renderTiles();
  if (plant.totals && typeof plant.totals === 'object') {
    state.totalsFromPlant = true;
    renderTotals(plant.totals);
  } else {
    loadTotals();
  }
  if (state.selected) loadPanel();
}

// ---- plant-wide counters ----

// The plant answer's totals where keshsim gives them, else the stations'
// request counters summed from /metrics (one request for the whole plant).
function totalsFromMetrics(text) {
  const t = { requests: 0, mng_requests: 0, bus_requests: 0, failed_answers: 0, file_request_errors: 0 };
  for (const line of text.split('\n')) {
    const m = /^(keshsim_[a-z_]+)(?:\{([^}]*)\})? ([0-9.e+]+)$/.exec(line);
    if (!m) continue;
    const n = Number(m[3]);
    if (m[1] === 'keshsim_requests_total') {
      t.requests += n;
      const ch = /channel="(mng|bus)"/.exec(m[2] || '');
      if (ch) t[ch[1] + '_requests'] += n;
    } else if (m[1] === 'keshsim_failed_answers_total') {
      t.failed_answers += n;
    } else if (m[1] === 'keshsim_file_request_errors_total') {
      t.file_request_errors += n;
    }
  }
  return t;
}

// Whatever counters the totals hold, each by its name: {"a_b": 3} shows as
// "a b 3", {"a": {"b": 3}} as "a b 3".
function renderTotals(t) {
  const flat = [];
  for (const [k, v] of Object.entries(t)) {
    if (typeof v === 'number') flat.push([k, v]);
    else if (v && typeof v === 'object') {
      // Requests by channel also show their sum, the figure a user looks for first.
      if (k === 'requests') flat.push([k, Object.values(v).reduce((a, b) => a + (Number(b) || 0), 0)]);
      for (const [k2, v2] of Object.entries(v)) if (typeof v2 === 'number') flat.push([`${k} ${k2}`, v2]);
    }
  }
  let requests = t.requests;
  if (requests && typeof requests === 'object') requests = Object.values(requests).reduce((a, b) => a + (Number(b) || 0), 0);
  const box = $('totals');
  if (typeof requests === 'number') box.dataset.requests = String(requests);
  box.replaceChildren(...flat.map(([k, v]) =>
    el('span', { class: 'total', 'data-total': k }, `${k.replace(/_/g, ' ')} `, el('b', {}, v.toLocaleString('en')))));
}

let totalsBusy = false;
let totalsTimer = null;
async function loadTotals() {
  if (totalsBusy || state.tokenRefused) return;
  totalsBusy = true;
  try {
    if (state.totalsFromPlant) {
      const plant = await api('GET', '/api/plant');
      if (plant.totals) renderTotals(plant.totals);
    } else {
      renderTotals(totalsFromMetrics(await api('GET', '/metrics')));
    }
  } catch (e) {
    if (!(e instanceof TokenRefused)) $('totals').title = 'plant counters: ' + String(e.message || e);
  } finally {
    totalsBusy = false;
  }
}

// Traffic changes the counters: read them again at most once a second.
function totalsSoon() {
  if (totalsTimer) return;
  totalsTimer = setTimeout(() => { totalsTimer = null; loadTotals(); }, 1000);
}

// ---- panel ----

function select(id) {
  state.selected = state.selected === id ? null : id;
  state.edited = { status: false, key: false };
  state.editing = null;
  markEdited();
  document.querySelectorAll('.tile').forEach((t) =>
    t.setAttribute('aria-pressed', t.dataset.station === state.selected ? 'true' : 'false'));
  $('panel').hidden = !state.selected;
  document.querySelector('.layout').classList.toggle('no-panel', !state.selected);
  if (state.selected) {
    loadPanel().then(() => $('panel-title').focus());
  }
}

// A cell: text, a number (right-aligned) or {content, class, lang}.
function cell(c) {
  if (typeof c === 'number') return el('td', { class: 'num' }, c);
  if (c && typeof c === 'object' && !(c instanceof Node)) return el('td', { class: c.class, lang: c.lang }, c.content);
  return el('td', {}, c);
}

function table(headers, rows, emptyText) {
  if (!rows.length) return el('p', { class: 'empty' }, emptyText);
  return el('table', {},
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, r.map(cell)))));
}

function when(t) {
  if (!t) return '';
  const d = new Date(t > 1e11 ? t : t * 1000);
  return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, 'Z');
}

function fieldsText(f) {
  return f ? Object.entries(f).map(([k, v]) => `${k}=${v}`).join(' ') : '—';
}

const COUNTERS = [['reads', 'reads', 0xFFFFFFFF], ['writes', 'writes', 0xFFFFFFFF],
  ['read_errors', 'read errors', 0xFFFF], ['write_errors', 'write errors', 0xFFFF]];

// A memory counter, edited in place: a click opens a field, Enter sets the
// one counter through the API, Escape (or leaving the field) keeps the value.
function counterCell(item, key, label, max) {
  const name = `${item.tag}.${item.item}`;
  const value = item[key];
  const b = el('button', {
    type: 'button', class: 'cell-edit', 'data-item': item.index, 'data-counter': key,
    'aria-label': `${label} of ${name}: ${value}; press to change`, title: 'Change this counter',
  }, String(value));
  b.addEventListener('click', () => {
    const input = el('input', {
      type: 'number', min: 0, max, step: 1, value, class: 'cell-input',
      'data-item': item.index, 'data-counter': key, 'aria-label': `${label} of ${name}`,
    });
    let done = false;
    const finish = () => {
      done = true;
      state.editing = null;
      loadPanel();
    };
    input.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();  // Escape leaves the field, not the panel
        finish();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        const n = Number(input.value);
        if (input.value.trim() === '' || !Number.isInteger(n) || n < 0 || n > max) {
          showError(new Error(`${label} of ${name} must be a whole number 0..${max}`));
          return;
        }
        if (await change('PUT', `/memory/items/${item.index}`, { [key]: n }, false)) finish();
      }
    });
    input.addEventListener('blur', () => { if (!done) finish(); });
    state.editing = { index: item.index, key };
    b.replaceWith(input);
    input.focus();
    input.select();
  });
  return { content: b, class: 'num' };
}

let panelSeq = 0;
async function loadPanel() {
  const id = state.selected;
  if (!id || state.tokenRefused) return;
  const seq = ++panelSeq;
  let d;
  try {
    d = await api('GET', stationPath(''));
  } catch (e) {
    showError(e);
    return;
  }
  if (seq !== panelSeq || state.selected !== id) return;
  $('panel-title').textContent = d.id;
  $('panel-title').tabIndex = -1;
  $('panel-sub').textContent = `domain ${d.domain} station ${d.number} · ${d.channels.join(' · ')} · ` +
    `${d.running ? 'running' : 'stopped'} · ${statusText(d)} (${stateText(d.mng_status)}) · key code ${d.key_code}`;
  const run = $('run-toggle');
  run.textContent = d.running ? 'Stop the station program' : 'Start the station program';
  run.dataset.running = d.running ? '1' : '0';
  // What the user has changed but not yet set stays as the user left it;
  // the rest follows the station, focused or not.
  if (!state.edited.status) fillStatusSelect(d.mng_status);
  if (!state.edited.key) $('key-input').value = d.key_code;

  const active = new Set(d.faults.map((f) => f.split('=')[0]));
  $('fault-buttons').replaceChildren(...state.faultNames.map((f) => el('button', {
    type: 'button', 'data-fault': f.name, 'aria-pressed': active.has(f.name) ? 'true' : 'false',
    title: f.help, onclick: () => toggleFault(f, active.has(f.name)),
  }, (active.has(f.name) ? '✓ ' : '') + f.name + (f.takes_value ? '=N' : ''))));

  if (state.editing) return;  // the tables wait until the counter is set or left
  const stores = Object.entries(d.stores).flatMap(([store, files]) =>
    files.map((f) => [store, f.name, f.size, when(f.time)]));
  const logs = d.memory.programs.flatMap((p) => p.log.map((e) =>
    [p.name, `${e.func} ${e.func_name}`, e.error, { content: (e.detail || '').trim() || '—', lang: 'ja', class: 'detail' },
      e.count, when(e.time)]));
  const items = d.memory.items.map((i) =>
    [`${i.tag}.${i.item}`, i.block, ...COUNTERS.map(([k, label, max]) => counterCell(i, k, label, max))]);
  const counters = d.counters.map((c) => [c.channel, c.command, c.requests]);
  const journal = d.journal_tail.slice().reverse().map((j) =>
    [j.seq, when(j.time), j.channel, j.command, j.peer, fieldsText(j.answer)]);
  const files = d.file_requests.slice().reverse().map((r) =>
    [r.seq, when(r.time), r.command, r.name, r.result, r.mng_status]);
  $('panel-body').replaceChildren(
    el('h3', {}, 'Stores'), table(['store', 'file', 'bytes', 'written'], stores, 'No files stored.'),
    el('h3', {}, 'Loaded UCAs'), d.loaded_ucas.length ? el('p', {}, d.loaded_ucas.join(', ')) : el('p', { class: 'empty' }, 'None loaded.'),
    el('h3', { id: 'error-logs' }, 'Error logs'), table(['program', 'function', 'error', 'detail', 'count', 'time'], logs, 'No error log entries.'),
    el('h3', {}, `Memory records (${d.memory.items_total})`),
    items.length ? el('p', { class: 'hint' }, 'Press a counter to change it; Enter sets it, Escape keeps it.') : null,
    table(['item', 'block', 'reads', 'writes', 'read errors', 'write errors'], items, 'No access records.'),
    el('h3', {}, 'Requests by command'), table(['channel', 'command', 'requests'], counters, 'No requests yet.'),
    el('div', { class: 'h3-row' }, el('h3', {}, 'Journal (latest first)'),
      el('button', { type: 'button', id: 'station-journal-save', onclick: () => saveJournal(d.id) }, 'Save the journal')),
    table(['#', 'time', 'channel', 'command', 'from', 'answer'], journal, 'No requests yet.'),
    el('h3', {}, 'File requests (latest first)'), table(['#', 'time', 'command', 'name', 'result', 'status'], files, 'No file requests.'));
}

function showError(e) {
  const p = $('panel-error');
  p.textContent = e ? String(e.message || e) : '';
  p.hidden = !e;
}

function stationPath(suffix) {
  return '/api/stations/' + state.selected.split('/').map(encodeURIComponent).join('/') + suffix;
}

async function change(method, suffix, body, reload = true) {
  try {
    const s = await api(method, stationPath(suffix), body);
    showError(null);
    if (s && s.id) updateStation(s);
    else if (reload) loadPanel();
    return true;
  } catch (e) {
    showError(e);
    return false;
  }
}

function toggleFault(f, on) {
  if (on) return change('DELETE', '/faults/' + encodeURIComponent(f.name), {});
  const fault = f.takes_value ? `${f.name}=${$('fault-value').value || 0}` : f.name;
  return change('POST', '/faults', { fault });
}

function markEdited() {
  $('status-select').classList.toggle('edited', state.edited.status);
  $('status-other').classList.toggle('edited', state.edited.status);
  $('key-input').classList.toggle('edited', state.edited.key);
  const off = !state.edited.status && !state.edited.key;
  // A button that goes off under the keyboard would drop the focus to the page.
  if (off && document.activeElement === $('status-set')) $('status-select').focus();
  $('status-set').disabled = off;
}

function word(text, what) {
  const n = Number(text);
  if (String(text).trim() === '' || !Number.isInteger(n) || n < 0 || n > 65535) {
    throw new Error(`the ${what} must be a whole number 0..65535`);
  }
  return n;
}

// Set sends what the user changed and nothing else: a status left alone is
// not sent back, whatever the list can show.
async function setStatus() {
  const body = {};
  try {
    if (state.edited.status) {
      const sel = $('status-select');
      body.mng_status = word(sel.value === 'other' ? $('status-other').value : sel.value, 'status');
    }
    if (state.edited.key) body.key_code = word($('key-input').value, 'key code');
  } catch (e) {
    showError(e);
    return;
  }
  if (!Object.keys(body).length) return;
  if (await change('PUT', '/status', body)) {
    state.edited = { status: false, key: false };
    markEdited();
    loadPanel();
  }
}

// ---- trace ----

// The trace holds up to MAX_TRACE events; the list shows the newest of those
// the filter lets through, ROWS at a time, so a page opened on a busy plant
// stays quick. A note (a gap, a restart) is held among the events, not saved.
const ROWS = 500;
let rowLimit = ROWS;
let filterTimer = null;
const texts = new WeakMap();

function searchText(ev) {
  let t = texts.get(ev);
  if (t === undefined) {
    t = `${ev.station} ${ev.command} ${ev.peer} ${fieldsText(ev.fields)} ${ev.text}`.toLowerCase();
    texts.set(ev, t);
  }
  return t;
}

function passes(ev) {
  if (ev.note) return true;
  const q = $('trace-filter').value.trim().toLowerCase();
  const text = searchText(ev);
  return (ev.channel === 'mng' ? $('trace-mng').checked : $('trace-bus').checked) &&
    (!q || q.split(/\s+/).every((w) => text.includes(w)));
}

function traceRow(ev) {
  if (ev.note) return el('li', { class: 'note' }, ev.note);
  const fields = Object.entries(ev.fields || {}).map(([k, v]) => el('span', { class: 'field' }, `${k} `, el('b', {}, v)));
  const t = new Date(ev.time).toISOString().slice(11, 23);
  // The full text is made when the row is opened.
  const details = el('details', {},
    el('summary', {}, `${t} `, el('span', { class: 'dir ' + ev.dir }, ev.dir), ` ${ev.channel} ${ev.station || ev.where} `,
      el('b', {}, ev.command || '—'), ` ${ev.peer}`, fields));
  details.addEventListener('toggle', () => {
    if (details.open && !details.querySelector('pre')) details.append(el('pre', {}, ev.text));
  });
  return el('li', { 'data-id': ev.id, 'data-channel': ev.channel }, details);
}

function renderMore() {
  let matching = 0;
  for (const ev of state.trace) if (!ev.note && passes(ev)) matching += 1;
  const shown = $('trace-list').querySelectorAll('li[data-id]').length;
  const more = $('trace-more');
  more.hidden = shown >= matching;
  $('trace-more-text').textContent = `The latest ${shown.toLocaleString('en')} of ${matching.toLocaleString('en')} events shown.`;
}

// The list anew from what the trace holds (after a filter change).
function renderTrace() {
  rowBatch = [];
  const rows = [];
  for (let i = state.trace.length - 1; i >= 0 && rows.length < rowLimit; --i) {
    if (passes(state.trace[i])) rows.push(traceRow(state.trace[i]));
  }
  $('trace-list').replaceChildren(...rows);
  renderMore();
}

function hold(ev) {
  state.trace.push(ev);
  if (state.trace.length > MAX_TRACE) state.trace.splice(0, state.trace.length - MAX_TRACE);
}

// Rows are added in batches: a stream that resumes brings thousands at once.
let rowBatch = [];
function showEvent(ev) {
  hold(ev);
  if (!passes(ev)) return;
  rowBatch.push(ev);
  if (rowBatch.length === 1) setTimeout(flushRows, 0);
}

function flushRows() {
  const batch = rowBatch.slice(-rowLimit);
  rowBatch = [];
  const list = $('trace-list');
  const rows = document.createDocumentFragment();
  for (let i = batch.length - 1; i >= 0; --i) rows.append(traceRow(batch[i]));
  list.prepend(rows);
  while (list.children.length > rowLimit) list.lastElementChild.remove();
  renderMore();
}

function note(text) {
  showEvent({ note: text });
}

// During a pause the events wait; they are shown when the pause ends.
function addTrace(ev) {
  if (!$('trace-pause').checked) return showEvent(ev);
  state.waiting.push(ev);
  if (state.waiting.length > MAX_TRACE) {
    state.waiting.shift();
    state.waitingDropped += 1;
  }
  renderWaiting();
}

function renderWaiting() {
  const w = $('trace-waiting');
  const n = state.waiting.length;
  w.hidden = !$('trace-pause').checked;
  w.textContent = `${n} waiting` + (state.waitingDropped ? ` (${state.waitingDropped} older ones not kept)` : '');
  w.dataset.count = String(n);
}

function resume() {
  const list = state.waiting;
  state.waiting = [];
  state.waitingDropped = 0;
  for (const ev of list) showEvent(ev);
  renderWaiting();
}

// ---- saving ----

function stamp() {
  return new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
}

function download(name, lines) {
  const text = lines.map((o) => JSON.stringify(o)).join('\n') + (lines.length ? '\n' : '');
  const url = URL.createObjectURL(new Blob([text], { type: 'application/x-ndjson' }));
  const a = el('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function saveTrace() {
  const events = state.trace.concat(state.waiting).filter((ev) => !ev.note && passes(ev));
  download(`keshsim-trace-${stamp()}.jsonl`, events);
}

// The journal window by window: the newest first, then the older ones by
// the `next` cursor the server hands out, until it says none are left.
async function fetchJournal(station) {
  const pages = [];
  let before = null;
  for (let page = 0; page < 1000; ++page) {
    const q = new URLSearchParams({ limit: '20000' });
    if (before !== null) q.set('before', String(before));
    if (station) q.set('station', station);
    const answer = await api('GET', '/api/journal?' + q);
    pages.unshift(answer.entries || []);
    if (answer.next === null || answer.next === undefined) break;
    before = answer.next;
  }
  return pages.flat();
}

async function saveJournal(station) {
  try {
    const entries = await fetchJournal(station);
    download(`keshsim-journal${station ? '-' + station.replace(/\//g, '-') : ''}-${stamp()}.jsonl`, entries);
  } catch (e) {
    if (station) showError(e);
    else note('The journal could not be saved: ' + String(e.message || e));
  }
}

// ---- stream ----

function setLive(text, on) {
  $('live').textContent = text;
  $('live').className = 'live ' + (on ? 'on' : 'off');
}

// A 401 means the keshsim that made this page's token is gone: a new one has
// another token, and nothing this page holds will open it again.
function showRestarted() {
  if (state.tokenRefused) return;
  state.tokenRefused = true;
  if (source) source.close();
  source = null;
  setLive('token refused', false);
  $('restart-address').textContent = `http://${location.host}/`;
  $('restart-port').textContent = location.port || '80';
  $('restart-port2').textContent = location.port || '80';
  $('restart').hidden = false;
  document.body.classList.add('stale');  // what shows is from the keshsim before
  $('restart-token').focus();
}

let source = null;
let failures = 0;
function connect(since, resumed) {
  const es = new EventSource('/api/events' + (since === undefined ? '' : '?since=' + since));
  source = es;
  let opened = Boolean(resumed);
  es.onopen = () => {
    failures = 0;
    setLive('live', true);
    if (opened) loadPlant().catch(showError);  // back after a break: what changed meanwhile
    opened = true;
  };
  es.onerror = () => {
    if (state.tokenRefused || source !== es) return;
    failures += 1;
    setLive(failures > 4 ? `keshsim does not answer at ${location.host}: reconnecting` : 'reconnecting', false);
    // EventSource gives up on an answer other than 200 (a 401 from a new
    // keshsim, a 503): ask the server why.
    if (es.readyState === EventSource.CLOSED || failures % 5 === 0) probe(es);
  };
  es.addEventListener('station', (m) => {
    const d = JSON.parse(m.data);
    seen(d.id);
    if (d.id > state.plantEvent) updateStation(d.station);  // older ones are in the snapshot
  });
  for (const type of ['frame', 'bus']) {
    es.addEventListener(type, (m) => {
      const ev = JSON.parse(m.data);
      seen(ev.id);
      addTrace(ev);
      totalsSoon();
      if (state.selected && ev.station === state.selected && !panelTimer) {
        panelTimer = setTimeout(() => { panelTimer = null; loadPanel(); }, 400);
      }
    });
  }
  es.addEventListener('gap', (m) => {
    const g = JSON.parse(m.data);
    // Opened from the start, older events are simply no longer kept.
    if (state.lastId) note(`Events ${g.missed_from}–${g.missed_to} went by while the page was away.`);
    loadPlant().catch(showError);
  });
}

// Event numbers only grow while one keshsim runs: one that comes again is
// from a new keshsim that kept the token (and the stream resumed at its start).
function seen(id) {
  if (id <= state.lastId) {
    note('keshsim restarted: the events below are from the keshsim before.');
    state.plantEvent = 0;
    loadPlant().catch(showError);
  }
  state.lastId = id;
}

let panelTimer = null;
async function probe(es) {
  let status = 0;
  try {
    status = (await fetch('/api/plant', { credentials: 'same-origin' })).status;
  } catch (e) {
    status = 0;  // nobody listens
  }
  if (source !== es || state.tokenRefused) return;
  if (status === 401) return showRestarted();
  if (es.readyState === EventSource.CLOSED) {
    setTimeout(() => { if (source === es && !state.tokenRefused) connect(state.lastId, true); }, status === 200 ? 0 : 2000);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('panel-close').addEventListener('click', () => select(state.selected));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.selected) {
      const id = state.selected;
      select(id);
      const t = document.querySelector(`.tile[data-station="${CSS.escape(id)}"]`);
      if (t) t.focus();
    }
  });
  $('run-toggle').addEventListener('click', () =>
    change('PUT', '/run', { running: $('run-toggle').dataset.running !== '1' }));
  $('status-select').addEventListener('change', () => {
    state.edited.status = true;
    $('status-other').hidden = $('status-select').value !== 'other';
    if (!$('status-other').hidden) $('status-other').focus();
    markEdited();
  });
  $('key-input').addEventListener('input', () => { state.edited.key = true; markEdited(); });
  $('status-set').addEventListener('click', setStatus);
  $('faults-clear').addEventListener('click', () => change('DELETE', '/faults', {}));
  for (const id of ['trace-filter', 'trace-mng', 'trace-bus']) {
    $(id).addEventListener('input', () => {
      rowLimit = ROWS;
      clearTimeout(filterTimer);  // one redraw for a word typed, not one a letter
      filterTimer = setTimeout(renderTrace, 120);
    });
  }
  $('trace-older').addEventListener('click', () => { rowLimit += ROWS; renderTrace(); });
  $('trace-pause').addEventListener('change', () => ($('trace-pause').checked ? renderWaiting() : resume()));
  $('trace-clear').addEventListener('click', () => {
    state.trace = [];
    rowLimit = ROWS;
    renderTrace();
  });
  $('trace-save').addEventListener('click', saveTrace);
  $('journal-save').addEventListener('click', () => saveJournal(null));
  $('restart-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const token = $('restart-token').value.trim();
    if (token) location.assign('/?token=' + encodeURIComponent(token));
  });
  document.querySelector('.layout').classList.add('no-panel');
  // The plant first, then the stream from the oldest event keshsim keeps, so
  // the trace shows what came before the page opened.
  loadPlant().then(() => connect(0), (e) => {
    if (!(e instanceof TokenRefused)) {
      $('summary').textContent = String(e.message || e);
      connect(0);
    }
  });
});
