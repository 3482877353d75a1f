'use strict';
let SYSTEM_MENUS = [];    // the server's menu-bar order
const MAX_LOG_LINES = 500;
const token = new URLSearchParams(location.search).get('token') || '';
const authHeaders = token ? {'Authorization': 'Bearer ' + token} : {};
let views = [];           // by component index in the last snapshot; null when not shown
let onDashboard = true;
let model = [];           // the last snapshot's components, kept current by the updates
let mainName = '';
let showAll = false;
const opened = new Set(); // names of the panels the operator opened

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, '');
    else if (v !== false && v != null) e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);  // text is appended as text, never as markup
  return e;
}

function formatValue(v) {
  // No value yet (a feed that never received): a dash, not "NaN".
  if (v === null || v === undefined || Number.isNaN(v)) return '\u2013';
  return v.toLocaleString('en-US', {maximumFractionDigits: 4});
}

function apiPath(component, kind, item) {
  return '/api/components/' + encodeURIComponent(component) + '/' + kind + '/' + encodeURIComponent(item);
}

async function post(path, body) {
  try {
    const res = await fetch(path, {method: 'POST', body: JSON.stringify(body),
                                   headers: Object.assign({'Content-Type': 'application/json'}, authHeaders)});
    let data = {};
    try { data = await res.json(); } catch (e) { /* not JSON */ }
    return {status: res.status, data};
  } catch (e) {
    return {status: 0, data: {error: 'console unreachable'}};
  }
}

// A snapshot may have rebuilt the panel while a request was out: answer on the panel shown now.
function current(v) { return views.find((x) => x && x.comp.name === v.comp.name) || v; }

function say(v, text, error) {
  v = current(v);
  v.message.textContent = text;
  v.message.className = error ? 'message error' : 'message';
}

function report(v, r, okText) {
  v = current(v);
  if (r.status === 200) {
    if (r.data.component) applyComponent(v, r.data.component);
    say(v, okText, false);
  } else {
    say(v, r.data.error || ('request failed (' + r.status + ')'), true);
  }
}

async function toggle(v, k, box) {
  const s = v.comp.switches[k];
  const r = await post(apiPath(v.comp.name, 'switches', s.name), {value: box.checked});
  if (r.status !== 200) box.checked = !box.checked;
  report(v, r, s.name + (box.checked ? ' on' : ' off'));
}

async function editField(v, k, input) {
  const f = v.comp.fields[k];
  const r = await post(apiPath(v.comp.name, 'fields', f.name), {value: input.value});
  v.dirty[k] = false;
  if (r.status !== 200) input.value = v.shown[k];
  report(v, r, f.name + ' set');
}

async function runCommand(v, k, confirmed) {
  const name = v.comp.commands[k].name;
  const r = await post(apiPath(v.comp.name, 'commands', name), confirmed ? {confirmed: true} : {});
  if (r.status === 409 && typeof r.data.confirm === 'string') {
    askConfirm(v, r.data.confirm || (name + '?'), () => runCommand(v, k, true));
    return;
  }
  report(v, r, name + ' done');
}

function askConfirm(v, question, yes) {
  const box = el('div', {class: 'confirm', role: 'alertdialog'}, el('span', {}, question),
                 el('button', {type: 'button', class: 'yes', onclick: () => { box.remove(); yes(); }}, 'Yes'),
                 el('button', {type: 'button', class: 'no', onclick: () => box.remove()}, 'No'));
  v.confirmArea.replaceChildren(box);
  box.querySelector('button').focus();
}

function section(title, body) {
  return el('div', {class: title.toLowerCase()}, el('h3', {}, title), body);
}

function buildPanel(c, index) {
  const isMain = c.name === mainName;
  const v = {comp: c, counters: [], switches: [], fields: [], shown: [], dirty: [], commands: [], logs: [], lines: [], added: [], realPaths: []};
  const head = el('header', {}, el('h2', {}, c.title || c.name),
                  el('span', {class: 'where'}, c.menu ? c.menu + ' \u203a ' + (c.entry || c.title) : ''));
  if (!isMain) head.append(el('button', {type: 'button', class: 'close', title: 'Close',
                                         onclick: () => { opened.delete(c.name); showPanels(); }}, '\u00d7'));
  v.panel = el('section', {class: isMain ? 'panel main' : 'panel', id: 'panel-' + index, 'data-component': c.name}, head);
  v.message = el('div', {class: 'message', role: 'status'});
  v.confirmArea = el('div');

  if (c.switches.length) {
    const list = el('div');
    c.switches.forEach((s, k) => {
      const box = el('input', {type: 'checkbox', 'data-switch': s.name});
      box.checked = box.defaultChecked = s.value;
      box.disabled = !s.enabled;
      box.addEventListener('change', () => toggle(v, k, box));
      v.switches.push(box);
      list.append(el('label', {}, box, ' ' + s.name));
    });
    v.panel.append(section('Switches', list));
  }
  if (c.fields.length) {
    const table = el('table');
    c.fields.forEach((f, k) => {
      // A read-only field wraps, so a long status is read whole, not cut at the box's edge.
      const input = f.readOnly ? el('textarea', {'data-field': f.name, readonly: true, rows: 1})
                               : el('input', {type: 'text', 'data-field': f.name});
      input.value = input.defaultValue = f.value;
      v.shown.push(f.value);
      v.dirty.push(false);
      if (!f.readOnly) {
        input.addEventListener('input', () => { v.dirty[k] = true; });
        input.addEventListener('change', () => editField(v, k, input));
      }
      v.fields.push(input);
      // Where a path in the system's own form lies on disk.
      const real = el('div', {class: 'realpath', 'data-realpath': f.name}, f.realPath || '');
      real.hidden = !f.realPath;
      v.realPaths.push(real);
      table.append(el('tr', {}, el('td', {}, f.name), el('td', {}, input, real)));
    });
    v.panel.append(section('Fields', table));
  }
  if (c.counters.length) {
    const table = el('table');
    c.counters.forEach((n) => {
      const cell = el('td', {class: 'value', 'data-counter': n.name}, formatValue(n.value));
      v.counters.push(cell);
      table.append(el('tr', {}, el('td', {}, n.label || n.name), cell));
    });
    v.panel.append(section('Counters', table));
  }
  if (c.commands.length) {
    const list = el('div');
    c.commands.forEach((m, k) => {
      const button = el('button', {type: 'button', 'data-command': m.name, onclick: () => runCommand(v, k, false)},
                        m.name + (m.confirm ? '\u2026' : ''));
      button.disabled = !m.enabled;
      v.commands.push(button);
      list.append(button);
    });
    v.panel.append(section('Commands', list));
  }
  v.panel.append(v.confirmArea, v.message);
  v.tables = (c.tables || []).map((t) => {
    const grid = makeGrid(t.columns, t.columns.map(() => true));
    grid.table.setAttribute('data-table', t.name);
    v.panel.append(section(t.name, el('div', {class: 'scroll'}, grid.table)));
    grid.set(t.rows);
    return grid;
  });
  c.logs.forEach((log) => {
    const pre = el('pre', {class: 'log', 'data-log': log.name});
    v.logs.push(pre);
    v.lines.push([]);
    const tools = el('span', {class: 'logtools'},
                     el('button', {type: 'button', 'data-clear': log.name, onclick: () => clearLog(v, log.name)}, 'Clear'),
                     el('button', {type: 'button', 'data-save': log.name, onclick: () => saveLog(c.name, log.name)}, 'Save'));
    const box = section(log.name, pre);
    box.firstChild.append(tools);
    v.panel.append(box);
  });
  c.logs.forEach((log, k) => setLog(v, k, true, log.lines, log.added));
  markStopped(v);
  return v;
}

async function clearLog(v, name) {
  const r = await post('/api/components/' + encodeURIComponent(v.comp.name) + '/logs/' + encodeURIComponent(name), {clear: true});
  report(v, r, name + ' cleared');
}

// The whole view as the server holds it, not only the lines the page kept.
async function saveLog(component, name) {
  const res = await fetch('/api/components/' + encodeURIComponent(component), {headers: authHeaders});
  if (!res.ok) return;
  const c = await res.json();
  const log = c.logs.find((l) => l.name === name);
  if (!log) return;
  const link = el('a', {href: URL.createObjectURL(new Blob([log.lines.join('\n') + '\n'], {type: 'text/plain'})),
                        download: (component + ' ' + name).replace(/[^A-Za-z0-9._-]+/g, '_') + '.txt'});
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

// A table that keeps its row elements and rewrites only the cells that
// changed, sorted by the column the operator clicked.
function makeGrid(columns, sortable) {
  const table = el('table', {class: 'grid'});
  const body = el('tbody');
  const g = {table, rows: [], sortBy: -1, up: true, classify: null, heads: []};
  const head = el('tr');
  columns.forEach((name, k) => {
    const th = el('th', {class: sortable[k] ? 'sortable' : '', 'data-column': name}, name);
    if (sortable[k]) th.addEventListener('click', () => {
      if (g.sortBy === k) g.up = !g.up; else { g.sortBy = k; g.up = true; }
      g.heads.forEach((h, i) => { h.classList.toggle('sorted', i === g.sortBy); h.classList.toggle('up', i === g.sortBy && g.up); });
      g.set(g.rows);
    });
    g.heads.push(th);
    head.append(th);
  });
  table.append(el('thead', {}, head), body);
  g.set = (rows) => {
    g.rows = rows;
    let shown = rows;
    if (g.sortBy >= 0) {
      const k = g.sortBy, dir = g.up ? 1 : -1;
      shown = rows.slice().sort((a, b) => {
        const x = a[k], y = b[k], nx = Number(x), ny = Number(y);
        const cmp = (x !== '' && y !== '' && !isNaN(nx) && !isNaN(ny)) ? nx - ny : String(x).localeCompare(String(y));
        return cmp * dir;
      });
    }
    while (body.rows.length > shown.length) body.lastChild.remove();
    shown.forEach((row, r) => {
      let tr = body.rows[r];
      if (!tr) { tr = el('tr'); body.append(tr); }
      while (tr.cells.length < row.length) tr.append(el('td'));
      row.forEach((cell, k) => {
        const td = tr.cells[k];
        const raw = String(cell);
        // Long whole numbers (sequence numbers, bytes) read better grouped; sorting keeps the raw value.
        const text = /^-?\d{5,}$/.test(raw) ? Number(raw).toLocaleString('en-US') : raw;
        if (td.textContent !== text) td.textContent = text;
        const num = raw !== '' && !isNaN(Number(raw));
        if (td.classList.contains('num') !== num) td.classList.toggle('num', num);
      });
      const cls = g.classify ? g.classify(row) : '';
      if (tr.className !== cls) tr.className = cls;
    });
  };
  return g;
}

function setCounter(v, k, value) { if (v.counters[k]) v.counters[k].textContent = formatValue(value); }

function setSwitch(v, k, value, enabled) {
  const box = v.switches[k];
  if (!box) return;
  box.checked = box.defaultChecked = value;
  box.disabled = !enabled;
}

function setField(v, k, value, realPath) {
  const input = v.fields[k];
  if (!input) return;
  v.shown[k] = value;
  const real = v.realPaths[k];
  if (real.textContent !== (realPath || '')) real.textContent = realPath || '';
  real.hidden = !realPath;
  // Leave what the operator is typing alone.
  if (document.activeElement === input && v.dirty[k]) return;
  input.value = input.defaultValue = value;
}

// added: the lines the view has taken in all, counted by the server. A command's
// reply and the live updates race each other, so either may bring lines the
// page already holds: only newer ones are kept, and an older whole view is dropped.
function setLog(v, k, reset, lines, added) {
  const pre = v.logs[k];
  if (!pre) return;
  if (typeof added === 'number' && typeof v.added[k] === 'number') {
    const fresh = added - v.added[k];
    if (reset ? fresh < 0 : fresh <= 0) return;
    if (!reset) lines = lines.slice(Math.max(0, lines.length - fresh));
  }
  v.added[k] = added;
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const kept = reset ? lines.slice() : v.lines[k].concat(lines);
  v.lines[k] = kept.slice(Math.max(0, kept.length - MAX_LOG_LINES));
  pre.textContent = v.lines[k].join('\n');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

// A stopped fan-out or client server stays in sight on its button until started again.
function markStopped(v) {
  v.commands.forEach((button) => {
    const name = button.getAttribute('data-command');
    const stopped = name === 'Stop Timer' ? field(v.comp, 'Fan-out timer') === 'stopped'
                                          : /^Stop\b/.test(name) && button.disabled;
    button.classList.toggle('stopped', stopped);
    if (stopped) button.title = 'Stopped: start it again to serve clients';
    else button.removeAttribute('title');
    const label = name + (v.comp.commands.find((m) => m.name === name).confirm ? '\u2026' : '') + (stopped ? ' (stopped)' : '');
    if (button.textContent !== label) button.textContent = label;
  });
}

function applyComponent(v, c) {
  c.switches.forEach((s, k) => setSwitch(v, k, s.value, s.enabled));
  c.fields.forEach((f, k) => setField(v, k, f.value, f.realPath));
  c.counters.forEach((n, k) => setCounter(v, k, n.value));
  c.commands.forEach((m, k) => { if (v.commands[k]) v.commands[k].disabled = !m.enabled; });
  c.logs.forEach((log, k) => setLog(v, k, true, log.lines, log.added));
  markStopped(v);
}

// The model follows every update, shown or not: the dashboard reads it.
function updateModel(changes) {
  for (const ch of changes) {
    const c = model[ch.c];
    if (!c) continue;
    for (const [k, value] of ch.counters || []) if (c.counters[k]) c.counters[k].value = value;
    for (const [k, value, enabled] of ch.switches || []) if (c.switches[k]) { c.switches[k].value = value; c.switches[k].enabled = enabled; }
    for (const [k, value, realPath] of ch.fields || []) if (c.fields[k]) { c.fields[k].value = value; c.fields[k].realPath = realPath; }
    for (const [k, h] of ch.histograms || []) if (c.histograms && c.histograms[k]) c.histograms[k] = h;
    for (const [k, count, rows] of ch.tables || []) {
      const t = c.tables[k];
      if (!t) continue;
      t.rows.length = Math.min(t.rows.length, count);
      for (const [r, cells] of rows) t.rows[r] = cells;
      t.dirty = true;
    }
  }
}

function applyUpdate(changes) {
  updateModel(changes);
  for (const ch of changes) {
    const v = views[ch.c];
    if (!v) continue;
    for (const [k] of ch.tables || []) if (v.tables[k]) v.tables[k].set(model[ch.c].tables[k].rows);
    for (const [k, value] of ch.counters || []) setCounter(v, k, value);
    for (const [k, value, enabled] of ch.switches || []) setSwitch(v, k, value, enabled);
    for (const [k, value, realPath] of ch.fields || []) setField(v, k, value, realPath);
    for (const [k, enabled] of ch.commands || []) if (v.commands[k]) v.commands[k].disabled = !enabled;
    for (const [k, reset, lines, added] of ch.logs || []) setLog(v, k, reset, lines, added);
    markStopped(v);
  }
  refreshHealth();
}

function refreshHealth() {
  const h = byName('Health');
  const box = document.getElementById('health');
  if (!h) { box.hidden = true; return; }
  box.hidden = false;
  const state = field(h, 'State') || 'unknown';
  box.setAttribute('data-state', state);
  document.getElementById('health-state').textContent = state;
  const reasons = field(h, 'Reasons').split('\n').filter((r) => r);
  document.getElementById('health-reasons').replaceChildren(...reasons.map((r) => el('span', {}, r)));
  document.getElementById('health-clock').textContent = field(h, 'Server clock') || '\u2013';
  document.getElementById('health-uptime').textContent = field(h, 'Uptime') || '\u2013';
  document.getElementById('health-version').textContent = field(h, 'Version') || '\u2013';
}

function showView(dashboard) {
  onDashboard = dashboard;
  document.getElementById('dashboard').hidden = !dashboard;
  document.getElementById('panels').hidden = dashboard;
  document.getElementById('show-all').hidden = dashboard;
  document.getElementById('to-dashboard').textContent = dashboard ? 'Main window' : 'Dashboard';
  if (dashboard) refreshDashboard();
}

function showPanels() {
  for (const v of views) {
    if (v) v.panel.hidden = !(showAll || v.comp.name === mainName || opened.has(v.comp.name));
  }
  document.getElementById('show-all').textContent = showAll ? 'Opened only' : 'Show all';
}

function openPanel(index) {
  const v = views[index];
  if (!v) return;
  opened.add(v.comp.name);
  showView(false);
  showPanels();
  if (document.activeElement) document.activeElement.blur();
  v.panel.scrollIntoView({block: 'nearest'});
  v.panel.classList.add('flash');
  setTimeout(() => v.panel.classList.remove('flash'), 800);
}

function buildMenus(components) {
  const menus = new Map(SYSTEM_MENUS.map((m) => [m, []]));
  components.forEach((c, i) => {
    if (!c.visible || !c.menu) return;
    if (!menus.has(c.menu)) menus.set(c.menu, []);
    menus.get(c.menu).push(i);
  });
  const bar = document.getElementById('menubar');
  for (const [name, items] of menus) {
    if (!items.length) continue;
    const list = el('div', {class: 'menu-list', role: 'menu'});
    for (const i of items) {
      const c = components[i];
      list.append(el('button', {type: 'button', role: 'menuitem', onclick: () => openPanel(i)}, c.entry || c.title || c.name));
    }
    bar.append(el('div', {class: 'menu', 'data-menu': name},
                  el('button', {type: 'button', 'aria-haspopup': 'true'}, name), list));
  }
}

function render(state) {
  mainName = state.main || '';
  SYSTEM_MENUS = state.menus || SYSTEM_MENUS;
  model = state.components;
  seedHistory();
  resetDashboard();
  const panels = document.getElementById('panels');
  document.getElementById('menubar').replaceChildren();
  panels.replaceChildren();
  // A new shape (a log view made on first use, say) rebuilds the panels; what
  // they last told the operator stays.
  const said = new Map(views.filter((v) => v && v.message.textContent).map((v) => [v.comp.name, v.message]));
  views = state.components.map((c, i) => (c.visible ? buildPanel(c, i) : null));
  for (const v of views) if (v && said.has(v.comp.name)) v.message.replaceWith(v.message = said.get(v.comp.name));
  const shown = views.filter((v) => v);
  // The main window's panel comes first, the rest in creation order.
  shown.sort((a, b) => (b.comp.name === mainName) - (a.comp.name === mainName));
  for (const v of shown) panels.append(v.panel);
  buildMenus(state.components);
  showPanels();
  const main = state.components.find((c) => c.name === mainName);
  document.title = main ? 'Tickora \u2013 ' + (main.title || main.name) : 'Tickora console';
  refreshHealth();
  if (onDashboard) refreshDashboard();
}

// --- dashboard: the server works out the rates once a second and keeps their last ten minutes ---
const HISTORY = 600;      // one sample a second: ten minutes
// [label, component, rate counter, unit]
const SERIES = [['Ticks in', 'KeyDataCBNew', 'Ticks In/s', '/s'], ['Changes stored', 'KeyDataCBNew', 'Stored/s', '/s'],
                ['Bytes out', 'TCP Server', 'Bytes out/s', ' B/s']];
// A parser's counters that count blocks or messages it could not decode, and codes it does not know.
const DECODE_ERRORS = ['Rejected', 'DecompressFailures', 'Decompression failures', 'ShortMessages'];
const UNKNOWN_CODES = ['Unknown codes', 'UnknownCodes'];
const history = SERIES.map(() => []);
let sampled = false;
let feedsGrid = null, clientsGrid = null;

function counter(c, name) {
  if (!c) return NaN;
  const n = c.counters.find((x) => x.name === name);
  return n && n.value !== null ? n.value : NaN;
}
function field(c, name) { const f = c && c.fields.find((x) => x.name === name); return f ? f.value : ''; }
function switchOn(c, name) { const s = c && c.switches.find((x) => x.name === name); return !!(s && s.value); }
function byName(name) { return model.find((c) => c.name === name); }
function sumOf(c, names) {
  const found = c ? c.counters.filter((n) => names.includes(n.name)) : [];
  return found.length ? found.reduce((a, n) => a + (n.value || 0), 0) : NaN;
}
function fmt(x, digits) {
  if (isNaN(x)) return '\u2013';
  return x.toLocaleString('en-US', {maximumFractionDigits: digits || 0});
}
function fmtBytes(x) {
  if (isNaN(x)) return '\u2013';
  const units = ['B', 'KB', 'MB', 'GB'];
  let u = 0;
  while (x >= 1024 && u < units.length - 1) { x /= 1024; ++u; }
  return x.toFixed(u ? 1 : 0) + ' ' + units[u];
}
function fmtUs(us) {
  if (us >= 1e6) return fmt(us / 1e6, 2) + ' s';
  if (us >= 1000) return fmt(us / 1000, 1) + ' ms';
  return fmt(us) + ' \u00b5s';
}
function feeds() { return model.filter((c) => c.kind === 'TFormSocketConnection' && c.visible); }
function clientsTable() {
  for (const c of model) for (const t of c.tables || []) if (t.name === 'Clients') return t;
  return null;
}

function resetDashboard() {
  feedsGrid = makeGrid(['Connection', 'State', 'Packets/s', 'Bytes/s', 'Last packet', 'Flow', 'Kernel drops',
                        'Wrong source', 'Decode errors', 'Unknown codes'], Array(10).fill(true));
  feedsGrid.classify = (row) => (row[5] === 'ALARM' ? 'alarm' : '');
  document.getElementById('feeds').replaceWith(feedsGrid.table);
  feedsGrid.table.id = 'feeds';
  const t = clientsTable();
  const columns = t ? t.columns : ['Slot'];
  clientsGrid = makeGrid(columns, columns.map(() => true));
  const state = columns.indexOf('State'), behind = columns.indexOf('Behind');
  clientsGrid.classify = (row) => ((state >= 0 && (row[state] === 'backed up' || row[state] === 'SLOW')) || (behind >= 0 && Number(row[behind]) > 0) ? 'behind' : '');
  document.getElementById('clients').replaceWith(clientsGrid.table);
  clientsGrid.table.id = 'clients';
  if (t) t.dirty = true;
}

function svgEl(tag, attrs) {
  const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}

function sparkline(values) {
  const w = 300, h = 36, max = Math.max(1, ...values);
  const step = w / (HISTORY - 1), start = HISTORY - values.length;
  const pts = values.map((v, i) => ((start + i) * step).toFixed(1) + ',' + (h - 2 - (v / max) * (h - 4)).toFixed(1));
  const svg = svgEl('svg', {viewBox: '0 0 ' + w + ' ' + h, preserveAspectRatio: 'none'});
  svg.append(svgEl('polyline', {points: pts.join(' '), fill: 'none', stroke: '#1f5fbf', 'stroke-width': '1.5',
                                'vector-effect': 'non-scaling-stroke'}));
  return svg;
}

// The broadcast latency histogram, else the first one any component has: [component, histogram].
function latencyHistogram() {
  let first = null;
  for (const c of model) for (const h of c.histograms || []) {
    if (/latency/i.test(h.name)) return [c, h];
    first = first || [c, h];
  }
  return first || [null, null];
}

// One bar per bucket, its share of all observations; the label under it is the bucket's upper bound.
function histogramChart(h) {
  const counts = h.buckets.map((b) => b.count).concat([h.over || 0]);
  const labels = h.buckets.map((b) => fmtUs(b.le_us).replace(' ', '')).concat(['>' + fmtUs(h.buckets[h.buckets.length - 1].le_us).replace(' ', '')]);
  const total = Math.max(1, h.count), tallest = Math.max(1, ...counts);
  const bw = 40, gap = 4, top = 16, plot = 110, w = counts.length * bw, ht = top + plot + 18;
  const svg = svgEl('svg', {viewBox: '0 0 ' + w + ' ' + ht, class: 'histogram', role: 'img',
                            'aria-label': 'Latency histogram, ' + h.count + ' observations'});
  svg.append(svgEl('line', {x1: 0, x2: w, y1: top + plot + 0.5, y2: top + plot + 0.5, stroke: '#98a2b3'}));
  counts.forEach((n, i) => {
    const bh = n ? Math.max(1, (plot * n) / tallest) : 0, x = i * bw + gap / 2;
    const g = svgEl('g', {'data-bucket': labels[i], 'data-count': n});
    const title = svgEl('title');
    title.textContent = (i < h.buckets.length ? '\u2264 ' : '') + labels[i] + ': ' + n.toLocaleString('en-US');
    const rect = svgEl('rect', {x, y: top + plot - bh, width: bw - gap, height: bh,
                                fill: i >= 9 ? '#b42318' : i >= 6 ? '#dc6803' : '#1f5fbf'});
    g.append(title, rect);
    if (n) {
      const pct = svgEl('text', {x: x + (bw - gap) / 2, y: top + plot - bh - 3, 'text-anchor': 'middle', 'font-size': 9, fill: '#344054'});
      const share = (100 * n) / total;
      pct.textContent = share >= 10 ? Math.round(share) + '%' : share >= 0.1 ? share.toFixed(1) + '%' : '<0.1%';
      g.append(pct);
    }
    const label = svgEl('text', {x: x + (bw - gap) / 2, y: ht - 4, 'text-anchor': 'middle', 'font-size': 9, fill: '#667085'});
    label.textContent = labels[i];
    g.append(label);
    svg.append(g);
  });
  return svg;
}

// A snapshot carries each rate's history: a page opened mid-day draws it at once.
function seedHistory() {
  SERIES.forEach(([, comp, name], i) => {
    const c = byName(comp), n = c && c.counters.find((x) => x.name === name);
    if (n && Array.isArray(n.history)) history[i] = n.history.slice(-HISTORY);
  });
}

function sample() {
  sampled = true;
  SERIES.forEach(([, comp, name], i) => {
    const v = counter(byName(comp), name);
    history[i].push(isNaN(v) ? 0 : v);
    if (history[i].length > HISTORY) history[i].shift();
  });
  if (onDashboard) refreshDashboard();
}

// The server keeps each connection's last packet time, so a page opened late knows the age at once.
function lastPacket(f) {
  const age = counter(f, 'SecondsSinceLastPacket');
  if (isNaN(age)) return 'never';
  if (age < 2 || counter(f, 'Packets/s') > 0) return 'now';
  if (age < 120) return age + ' s ago';
  if (age < 7200) return Math.floor(age / 60) + ' min ago';
  if (age < 172800) return Math.floor(age / 3600) + ' h ' + Math.floor((age % 3600) / 60) + ' min ago';
  return Math.floor(age / 86400) + ' days ago';
}

// The silence watch's word on a feed: "ALARM", "ok", "outside market hours" or "not configured".
function watchState(name) {
  const w = byName('FeedWatch'), t = w && (w.tables || []).find((x) => x.name === 'Feeds');
  const row = t && t.rows.find((r) => r[0] === name);
  return row ? row[4] : '';
}

function refreshDashboard() {
  if (!feedsGrid || !sampled) return;
  const unconfigured = [];
  const rows = [];
  for (const f of feeds()) {
    const open = [];
    if (counter(f, 'Connected') > 0) open.push('TCP');
    if (switchOn(f, 'UDP Connect ?')) open.push('UDP');
    if (switchOn(f, 'MCast Connect ?')) open.push('MCast');
    if (switchOn(f, 'Send ?')) open.push('Send');
    // Nothing open: a connection nobody set up, listed apart rather than as a closed feed that is fine.
    if (!open.length) { unconfigured.push(f.name); continue; }
    const parser = f.decodedBy ? byName(f.decodedBy) : null;
    const watched = watchState(f.name);
    const flow = watched || (counter(f, 'Flow Alarm') > 0 ? 'ALARM' : 'ok');
    rows.push([f.title || f.name, open.join(' + '), fmt(counter(f, 'Packets/s'), 1),
               fmtBytes(counter(f, 'Bytes/s')) + '/s', lastPacket(f), flow,
               fmt(counter(f, 'KernelDrops')), fmt(counter(f, 'WrongSource')), fmt(sumOf(parser, DECODE_ERRORS)),
               fmt(sumOf(parser, UNKNOWN_CODES))]);
  }
  feedsGrid.set(rows);
  document.getElementById('not-configured').textContent = unconfigured.length ? 'Not configured: ' + unconfigured.join(', ') : '';

  const main = byName(mainName), mem = byName('KeyDataMem');
  const lastSent = counter(main, 'SeqNo'), logged = counter(mem, 'SeqNo');
  // The same figure as the "Changes stored" line, so the two never disagree.
  const kv = [['SeqNo (LastSent)', fmt(lastSent)], ['Logged SeqNo', fmt(logged)], ['LastSent lag', fmt(logged - lastSent)],
              ['Changes stored/s', fmt(counter(byName('KeyDataCBNew'), 'Stored/s'), 1)], ['Bytes out/s', fmtBytes(counter(byName('TCP Server'), 'Bytes out/s')) + '/s'],
              ['Clients (B / C users)', fmt(counter(main, 'BUsers')) + ' / ' + fmt(counter(main, 'CUsers'))],
              ['Total sent', fmt(counter(main, 'TotalMB'), 1) + ' MB']];
  const why = {'SeqNo (LastSent)': 'A day numbers on from the tick clock (seconds since 1 Dec 1998) at its start, above every earlier day, so a restart never gives a number twice.'};
  document.getElementById('datalog').replaceChildren(...kv.flatMap(([k, v]) => [el('span', why[k] ? {title: why[k]} : {}, k), el('span', {'data-stat': k}, v)]));

  document.getElementById('sparks').replaceChildren(...SERIES.map(([name, , , unit], i) => {
    const h = history[i], now = h.length ? h[h.length - 1] : 0;
    return el('div', {class: 'spark', 'data-series': name}, el('span', {class: 'label'}, name), sparkline(h),
              el('span', {class: 'now'}, unit === ' B/s' ? fmtBytes(now) + '/s' : fmt(now, 1) + unit));
  }));

  const [owner, h] = latencyHistogram();
  const card = document.getElementById('latency-card');
  card.hidden = !h;
  if (h) {
    document.getElementById('latency-title').textContent = h.name;
    // The server's own quantiles (bucket bounds), as /metrics gives them.
    const stats = [['Observed', fmt(h.count)], ['p50 \u2264', h.count ? fmtUs(counter(owner, h.name + ' p50 us')) : '\u2013'],
                   ['p99 \u2264', h.count ? fmtUs(counter(owner, h.name + ' p99 us')) : '\u2013'],
                   ['Max', h.count ? fmtUs(h.max_us) : '\u2013']];
    document.getElementById('latency').replaceChildren(
        el('div', {class: 'histo-stats'}, ...stats.map(([k, v]) => el('span', {'data-stat': k}, k + ' ', el('b', {}, v)))),
        histogramChart(h));
  }

  const t = clientsTable();
  if (t && t.dirty) {
    t.dirty = false;
    clientsGrid.set(t.rows);
    document.getElementById('client-count').textContent = t.rows.length + ' connected';
  }
}

let retryMs = 500;
function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const ws = new WebSocket(scheme + location.host + '/ws' + (token ? '?token=' + encodeURIComponent(token) : ''));
  const status = document.getElementById('status');
  ws.onopen = () => {
    status.textContent = 'live';
    status.className = 'live';
    document.body.classList.remove('stale');
    retryMs = 500;
  };
  ws.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (x) { return; }
    if (m.type === 'snapshot') render(m);
    else if (m.type === 'update') applyUpdate(m.changes || []);
  };
  ws.onclose = () => {
    // Every value on the page is now old: grey it and say since when.
    if (!document.body.classList.contains('stale')) {
      document.body.classList.add('stale');
      status.textContent = 'connection lost at ' + new Date().toTimeString().slice(0, 8) + ', reconnecting';
      status.className = 'stale';
    }
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  };
}

document.getElementById('show-all').addEventListener('click', () => { showAll = !showAll; showPanels(); });
document.getElementById('to-dashboard').addEventListener('click', () => showView(!onDashboard));
setInterval(sample, 1000);
render(JSON.parse(document.getElementById('state').textContent));
sample();
showView(location.hash !== '#panels');
connect();
