// keshsim's web view: the plant as tiles, a station's panel, and the trace,
// all from the control API of the same server (the cookie carries the token).
'use strict';

const state = { stations: new Map(), faultNames: [], selected: null, lastEvent: 0, traceCount: 0 };
const $ = (id) => document.getElementById(id);
const MAX_TRACE = 400;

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

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || `${res.status} ${res.statusText}`);
  return data;
}

function statusText(s) {
  return s.mng_status_name ? `${s.mng_status} ${s.mng_status_name}` : `status ${s.mng_status}`;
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
  renderTiles();
  if (state.selected) loadPanel();
}

// ---- panel ----

function select(id) {
  state.selected = state.selected === id ? null : id;
  document.querySelectorAll('.tile').forEach((t) =>
    t.setAttribute('aria-pressed', t.dataset.station === state.selected ? 'true' : 'false'));
  $('panel').hidden = !state.selected;
  document.querySelector('.layout').classList.toggle('no-panel', !state.selected);
  if (state.selected) {
    loadPanel().then(() => $('panel-title').focus());
  }
}

function table(headers, rows, emptyText) {
  if (!rows.length) return el('p', { class: 'empty' }, emptyText);
  return el('table', {},
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, r.map((c) =>
      typeof c === 'number' ? el('td', { class: 'num' }, c) : el('td', {}, c))))));
}

function when(t) {
  if (!t) return '';
  const d = new Date(t > 1e11 ? t : t * 1000);
  return d.toISOString().replace('T', ' ').replace(/\.\d+Z$/, 'Z');
}

function fieldsText(f) {
  return f ? Object.entries(f).map(([k, v]) => `${k}=${v}`).join(' ') : '—';
}

let panelSeq = 0;
async function loadPanel() {
  const id = state.selected;
  if (!id) return;
  const seq = ++panelSeq;
  let d;
  try {
    d = await api('GET', '/api/stations/' + id.split('/').map(encodeURIComponent).join('/'));
  } catch (e) {
    showError(e);
    return;
  }
  if (seq !== panelSeq || state.selected !== id) return;
  $('panel-title').textContent = d.id;
  $('panel-title').tabIndex = -1;
  $('panel-sub').textContent = `domain ${d.domain} station ${d.number} · ${d.channels.join(' · ')} · ` +
    `${d.running ? 'running' : 'stopped'} · ${statusText(d)} · key code ${d.key_code}`;
  const run = $('run-toggle');
  run.textContent = d.running ? 'Stop the station program' : 'Start the station program';
  run.dataset.running = d.running ? '1' : '0';
  if (document.activeElement !== $('status-select')) $('status-select').value = String(d.mng_status);
  if (document.activeElement !== $('key-input')) $('key-input').value = d.key_code;

  const active = new Set(d.faults.map((f) => f.split('=')[0]));
  $('fault-buttons').replaceChildren(...state.faultNames.map((f) => el('button', {
    type: 'button', 'data-fault': f.name, 'aria-pressed': active.has(f.name) ? 'true' : 'false',
    title: f.help, onclick: () => toggleFault(f, active.has(f.name)),
  }, (active.has(f.name) ? '✓ ' : '') + f.name + (f.takes_value ? '=N' : ''))));

  const stores = Object.entries(d.stores).flatMap(([store, files]) =>
    files.map((f) => [store, f.name, f.size, when(f.time)]));
  const logs = d.memory.programs.flatMap((p) => p.log.map((e) =>
    [p.name, `${e.func} ${e.func_name}`, e.error, e.detail || '—', e.count, when(e.time)]));
  const items = d.memory.items.map((i) =>
    [`${i.tag}.${i.item}`, i.block, i.reads, i.writes, i.read_errors, i.write_errors]);
  const counters = d.counters.map((c) => [c.channel, c.command, c.requests]);
  const journal = d.journal_tail.slice().reverse().map((j) =>
    [j.seq, when(j.time), j.channel, j.command, j.peer, fieldsText(j.answer)]);
  const files = d.file_requests.slice().reverse().map((r) =>
    [r.seq, when(r.time), r.command, r.name, r.result, r.mng_status]);
  $('panel-body').replaceChildren(
    el('h3', {}, 'Stores'), table(['store', 'file', 'bytes', 'written'], stores, 'No files stored.'),
    el('h3', {}, 'Loaded UCAs'), d.loaded_ucas.length ? el('p', {}, d.loaded_ucas.join(', ')) : el('p', { class: 'empty' }, 'None loaded.'),
    el('h3', {}, 'Error logs'), table(['program', 'function', 'error', 'detail', 'count', 'time'], logs, 'No error log entries.'),
    el('h3', {}, `Memory records (${d.memory.items_total})`), table(['item', 'block', 'reads', 'writes', 'read errors', 'write errors'], items, 'No access records.'),
    el('h3', {}, 'Requests by command'), table(['channel', 'command', 'requests'], counters, 'No requests yet.'),
    el('h3', {}, 'Journal (latest first)'), table(['#', 'time', 'channel', 'command', 'from', 'answer'], journal, 'No requests yet.'),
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

async function change(method, suffix, body) {
  try {
    const s = await api(method, stationPath(suffix), body);
    showError(null);
    if (s && s.id) updateStation(s);
    else loadPanel();
  } catch (e) {
    showError(e);
  }
}

function toggleFault(f, on) {
  if (on) return change('DELETE', '/faults/' + encodeURIComponent(f.name), {});
  const fault = f.takes_value ? `${f.name}=${$('fault-value').value || 0}` : f.name;
  return change('POST', '/faults', { fault });
}

// ---- trace ----

function traceRow(type, ev) {
  const fields = Object.entries(ev.fields || {}).map(([k, v]) => el('span', { class: 'field' }, `${k} `, el('b', {}, v)));
  const t = new Date(ev.time).toISOString().slice(11, 23);
  const li = el('li', { 'data-channel': ev.channel, 'data-text': `${ev.station} ${ev.command} ${ev.peer} ${fieldsText(ev.fields)} ${ev.text}`.toLowerCase() },
    el('details', {},
      el('summary', {}, `${t} `, el('span', { class: 'dir ' + ev.dir }, ev.dir), ` ${ev.channel} ${ev.station || ev.where} `,
        el('b', {}, ev.command || '—'), ` ${ev.peer}`, fields),
      el('pre', {}, ev.text)));
  return li;
}

function applyFilter(li) {
  const q = $('trace-filter').value.trim().toLowerCase();
  const ch = li.dataset.channel;
  const shown = (ch === 'mng' ? $('trace-mng').checked : $('trace-bus').checked) &&
    (!q || q.split(/\s+/).every((w) => li.dataset.text.includes(w)));
  li.hidden = !shown;
}

function addTrace(type, ev) {
  if ($('trace-pause').checked) return;
  const list = $('trace-list');
  const li = traceRow(type, ev);
  applyFilter(li);
  list.prepend(li);
  while (list.children.length > MAX_TRACE) list.lastElementChild.remove();
}

// ---- stream ----

let panelTimer = null;
function connect() {
  const es = new EventSource('/api/events');
  es.onopen = () => {
    $('live').textContent = 'live';
    $('live').className = 'live on';
    loadPlant().catch(showError);
  };
  es.onerror = () => {
    $('live').textContent = 'reconnecting';
    $('live').className = 'live off';
  };
  es.addEventListener('station', (m) => updateStation(JSON.parse(m.data).station));
  for (const type of ['frame', 'bus']) {
    es.addEventListener(type, (m) => {
      const ev = JSON.parse(m.data);
      addTrace(type, ev);
      if (state.selected && ev.station === state.selected && !panelTimer) {
        panelTimer = setTimeout(() => { panelTimer = null; loadPanel(); }, 400);
      }
    });
  }
  es.addEventListener('gap', () => loadPlant().catch(showError));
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
  $('status-set').addEventListener('click', () => change('PUT', '/status', {
    mng_status: Number($('status-select').value), key_code: Number($('key-input').value || 0),
  }));
  $('faults-clear').addEventListener('click', () => change('DELETE', '/faults', {}));
  for (const id of ['trace-filter', 'trace-mng', 'trace-bus']) {
    $(id).addEventListener('input', () => document.querySelectorAll('#trace-list li').forEach(applyFilter));
  }
  $('trace-clear').addEventListener('click', () => $('trace-list').replaceChildren());
  document.querySelector('.layout').classList.add('no-panel');
  loadPlant().catch((e) => { $('summary').textContent = String(e.message || e); });
  connect();
});
