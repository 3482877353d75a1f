#include "console/ConsolePage.h"

namespace {

constexpr std::string_view kHead = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tickora console</title>
<style>
:root { --bg: #f4f5f7; --panel: #fff; --ink: #1d2330; --muted: #667085; --line: #d9dde3;
        --accent: #1f5fbf; --bad: #b42318; --good: #067647; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; background: var(--bg); color: var(--ink); }
#bar { position: sticky; top: 0; z-index: 10; display: flex; align-items: center; gap: 2px;
       background: #1d2330; color: #fff; padding: 0 8px; }
#bar .brand { font-weight: 600; margin-right: 12px; }
#menubar { display: flex; flex-wrap: wrap; gap: 2px; flex: 1; }
.menu { position: relative; }
.menu > button, #bar > button { background: none; border: 0; color: inherit; font: inherit; padding: 8px 10px; cursor: pointer; }
.menu > button:hover, .menu:focus-within > button, #bar > button:hover { background: #344054; }
.menu-list { display: none; position: absolute; left: 0; top: 100%; min-width: 220px; flex-direction: column;
             background: var(--panel); border: 1px solid var(--line); box-shadow: 0 4px 12px #0003; }
.menu:hover .menu-list, .menu:focus-within .menu-list { display: flex; }
.menu-list button { text-align: left; background: none; border: 0; padding: 7px 12px; font: inherit; color: var(--ink); cursor: pointer; }
.menu-list button:hover, .menu-list button:focus { background: #e8eefa; }
#status { font-size: 12px; padding: 2px 8px; border-radius: 10px; background: var(--bad); }
#status.live { background: var(--good); }
#panels { display: grid; grid-template-columns: repeat(auto-fill, minmax(420px, 1fr)); gap: 12px; padding: 12px; }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px; min-width: 0; }
.panel.main { grid-column: 1 / -1; }
.panel.flash { outline: 2px solid var(--accent); }
.panel header { display: flex; align-items: baseline; gap: 8px; }
.panel h2 { font-size: 16px; margin: 0; flex: 1; }
.panel .where { color: var(--muted); font-size: 12px; }
.panel .close { border: 0; background: none; font-size: 18px; cursor: pointer; color: var(--muted); }
.panel h3 { font-size: 12px; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); margin: 10px 0 4px; }
.switches label { display: block; }
table { border-collapse: collapse; width: 100%; }
td { padding: 2px 4px; border-bottom: 1px solid #eef0f3; }
td.value { text-align: right; font-variant-numeric: tabular-nums; font-family: ui-monospace, monospace; }
td input { width: 100%; font: inherit; }
td input[readonly] { border: 0; background: none; }
.commands button { margin: 0 6px 6px 0; padding: 4px 10px; font: inherit; cursor: pointer; }
.confirm { background: #fffaeb; border: 1px solid #fec84b; padding: 6px 8px; margin: 4px 0; border-radius: 4px; }
.confirm button { margin-left: 8px; }
.message { font-size: 12px; min-height: 1em; color: var(--good); }
.message.error { color: var(--bad); }
pre.log { margin: 0; max-height: 260px; overflow: auto; background: #0f1419; color: #d7dde5; padding: 6px 8px;
          font: 12px/1.35 ui-monospace, monospace; border-radius: 4px; white-space: pre-wrap; word-break: break-all; }
</style>
</head>
<body>
<div id="bar"><span class="brand">Tickora</span><nav id="menubar" aria-label="Menus"></nav>
<button id="show-all" type="button">Show all</button><span id="status">offline</span></div>
<main id="panels"></main>
<script id="state" type="application/json">)page";

constexpr std::string_view kTail = R"page(</script>
<script>
'use strict';
const SYSTEM_MENUS = ['NSE-CM', 'NSE-FO', 'NSE-CF', 'BSE', 'MCX', 'NCDEX', 'Receive', 'Processing', 'Sending', 'Software'];
const MAX_LOG_LINES = 500;
const token = new URLSearchParams(location.search).get('token') || '';
const authHeaders = token ? {'Authorization': 'Bearer ' + token} : {};
let views = [];           // by component index in the last snapshot; null when not shown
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
  if (v === null || v === undefined) return 'NaN';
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

function say(v, text, error) {
  v.message.textContent = text;
  v.message.className = error ? 'message error' : 'message';
}

function report(v, r, okText) {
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
  input.dataset.dirty = '';
  if (r.status !== 200) input.value = input.dataset.shown || '';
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
  const v = {comp: c, counters: [], switches: [], fields: [], commands: [], logs: [], lines: []};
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
      box.checked = s.value;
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
      const input = el('input', {type: 'text', 'data-field': f.name, readonly: f.readOnly});
      input.value = input.dataset.shown = f.value;
      if (!f.readOnly) {
        input.addEventListener('input', () => { input.dataset.dirty = '1'; });
        input.addEventListener('change', () => editField(v, k, input));
      }
      v.fields.push(input);
      table.append(el('tr', {}, el('td', {}, f.name), el('td', {}, input)));
    });
    v.panel.append(section('Fields', table));
  }
  if (c.counters.length) {
    const table = el('table');
    c.counters.forEach((n) => {
      const cell = el('td', {class: 'value', 'data-counter': n.name}, formatValue(n.value));
      v.counters.push(cell);
      table.append(el('tr', {}, el('td', {}, n.name), cell));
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
  c.logs.forEach((log) => {
    const pre = el('pre', {class: 'log', 'data-log': log.name});
    v.logs.push(pre);
    v.lines.push([]);
    v.panel.append(section(log.name, pre));
  });
  c.logs.forEach((log, k) => setLog(v, k, true, log.lines));
  return v;
}

function setCounter(v, k, value) { if (v.counters[k]) v.counters[k].textContent = formatValue(value); }

function setSwitch(v, k, value, enabled) {
  const box = v.switches[k];
  if (!box) return;
  box.checked = value;
  box.disabled = !enabled;
}

function setField(v, k, value) {
  const input = v.fields[k];
  if (!input) return;
  input.dataset.shown = value;
  // Leave what the operator is typing alone.
  if (document.activeElement === input && input.dataset.dirty) return;
  input.value = value;
}

function setLog(v, k, reset, lines) {
  const pre = v.logs[k];
  if (!pre) return;
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const kept = reset ? lines.slice() : v.lines[k].concat(lines);
  v.lines[k] = kept.slice(Math.max(0, kept.length - MAX_LOG_LINES));
  pre.textContent = v.lines[k].join('\n');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function applyComponent(v, c) {
  c.switches.forEach((s, k) => setSwitch(v, k, s.value, s.enabled));
  c.fields.forEach((f, k) => setField(v, k, f.value));
  c.counters.forEach((n, k) => setCounter(v, k, n.value));
  c.commands.forEach((m, k) => { if (v.commands[k]) v.commands[k].disabled = !m.enabled; });
  c.logs.forEach((log, k) => setLog(v, k, true, log.lines));
}

function applyUpdate(changes) {
  for (const ch of changes) {
    const v = views[ch.c];
    if (!v) continue;
    for (const [k, value] of ch.counters || []) setCounter(v, k, value);
    for (const [k, value, enabled] of ch.switches || []) setSwitch(v, k, value, enabled);
    for (const [k, value] of ch.fields || []) setField(v, k, value);
    for (const [k, enabled] of ch.commands || []) if (v.commands[k]) v.commands[k].disabled = !enabled;
    for (const [k, reset, lines] of ch.logs || []) setLog(v, k, reset, lines);
  }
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
  const panels = document.getElementById('panels');
  document.getElementById('menubar').replaceChildren();
  panels.replaceChildren();
  views = state.components.map((c, i) => (c.visible ? buildPanel(c, i) : null));
  const shown = views.filter((v) => v);
  // The main window's panel comes first, the rest in creation order.
  shown.sort((a, b) => (b.comp.name === mainName) - (a.comp.name === mainName));
  for (const v of shown) panels.append(v.panel);
  buildMenus(state.components);
  showPanels();
  const main = state.components.find((c) => c.name === mainName);
  document.title = main ? 'Tickora \u2013 ' + (main.title || main.name) : 'Tickora console';
}

let retryMs = 500;
function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const ws = new WebSocket(scheme + location.host + '/ws' + (token ? '?token=' + encodeURIComponent(token) : ''));
  const status = document.getElementById('status');
  ws.onopen = () => { status.textContent = 'live'; status.className = 'live'; retryMs = 500; };
  ws.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (x) { return; }
    if (m.type === 'snapshot') render(m);
    else if (m.type === 'update') applyUpdate(m.changes || []);
  };
  ws.onclose = () => {
    status.textContent = 'offline';
    status.className = '';
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  };
}

document.getElementById('show-all').addEventListener('click', () => { showAll = !showAll; showPanels(); });
render(JSON.parse(document.getElementById('state').textContent));
connect();
</script>
</body>
</html>
)page";

}  // namespace

std::string ConsolePageHtml(std::string_view state_json) {
  std::string page(kHead);
  page.reserve(kHead.size() + state_json.size() + kTail.size() + 64);
  // '<' only occurs inside JSON strings; escaping it keeps "</script>" in a
  // log line from ending the script element.
  for (char ch : state_json) {
    if (ch == '<') page += "\\u003c";
    else page += ch;
  }
  page += kTail;
  return page;
}
