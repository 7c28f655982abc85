/*
 * Serves the simulator's single-page dashboard as one embedded HTML document. The page's script
 * polls the agent and thing endpoints once a second and redraws one card per thing, with channel
 * values grouped by module. For the selected thing it shows a detail panel whose forms post
 * writes, configuration, channel settings, actions and deletion back to the same HTTP API. The
 * result of each request is shown as its status and raw JSON.
 */
#include "dashboard_page.h"

namespace gatewaysim {

namespace {

// The selection lives in the address as #thing=N, so a reload shows it again. The detail forms are
// rebuilt only when the selected id changes, so typed input survives the one-second refresh while
// the tables below are replaced. A written value is parsed as JSON when it can be: "true" becomes
// a boolean, "12" a number, and "on" stays text. Channel types come from the module name: _DUP_
// gives input/output/universal, _AV_ gives voltages, and anything else gives currents. moduleOf
// maps "module_2.channel_5" to 2, and maps names of any other form to -1.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessil gateway simulator</title>
<style>
  :root { --bg:#f4f6f8; --card:#fff; --ink:#1d2733; --muted:#6b7785; --line:#dde3ea;
          --on:#22a55b; --off:#c9d1da; --warn:#e0a100; --err:#d64545; --accent:#2c6fbb; }
  * { box-sizing: border-box; }
  body { margin:0; font:14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif;
         background:var(--bg); color:var(--ink); }
  header { display:flex; align-items:center; gap:16px; padding:12px 20px; background:#1d2733;
           color:#fff; }
  header h1 { font-size:17px; margin:0; font-weight:600; }
  header .meta { color:#b8c4d0; font-size:13px; }
  .pill { padding:2px 10px; border-radius:10px; font-size:12px; font-weight:600; }
  .pill.ok { background:var(--on); color:#fff; } .pill.bad { background:var(--err); color:#fff; }
  main { display:flex; gap:16px; padding:16px 20px; align-items:flex-start; }
  #things { flex:1; display:grid; grid-template-columns:repeat(auto-fill, minmax(330px, 1fr));
            gap:14px; }
  .card { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:12px 14px;
          cursor:pointer; }
  .card.selected { outline:2px solid var(--accent); }
  .card h2 { font-size:15px; margin:0 0 4px; display:flex; justify-content:space-between; gap:8px; }
  .state { font-size:12px; padding:1px 8px; border-radius:9px; color:#fff; background:var(--muted);
           align-self:flex-start; white-space:nowrap; }
  .state.online { background:var(--on); } .state.offline { background:#7d8896; }
  .state.warning { background:var(--warn); } .state.error { background:var(--err); }
  .row { color:var(--muted); font-size:12px; margin:2px 0; overflow-wrap:anywhere; }
  .row b { color:var(--ink); font-weight:500; }
  .module { display:flex; align-items:center; gap:6px; margin:6px 0 0; font-size:12px; }
  .module .mname { width:112px; color:var(--muted); flex:none; }
  .led { width:15px; height:15px; border-radius:3px; background:var(--off); display:inline-block;
         font-size:0; }
  .led.on { background:var(--on); }
  .num { min-width:48px; padding:1px 4px; background:#eef2f6; border-radius:3px; text-align:right;
         font-variant-numeric:tabular-nums; }
  .abnormal { outline:2px solid var(--err); }
  #detail { width:540px; flex:none; background:var(--card); border:1px solid var(--line);
            border-radius:8px; padding:12px 14px; position:sticky; top:12px;
            max-height:calc(100vh - 24px); overflow:auto; }
  #detail h3 { font-size:13px; margin:14px 0 6px; text-transform:uppercase; color:var(--muted); }
  table { border-collapse:collapse; width:100%; font-size:11px; }
  td { overflow-wrap:anywhere; }
  td, th { border-bottom:1px solid var(--line); padding:3px 4px; text-align:left; vertical-align:top; }
  form { display:flex; flex-wrap:wrap; gap:6px; align-items:center; margin:4px 0; }
  input, select, textarea, button { font:inherit; font-size:12px; }
  input[type=text], input[type=number] { width:110px; }
  textarea { width:100%; min-height:64px; font-family:ui-monospace, monospace; }
  button { border:1px solid var(--accent); background:var(--accent); color:#fff; border-radius:4px;
           padding:3px 9px; cursor:pointer; }
  button.danger { background:var(--err); border-color:var(--err); }
  button.plain { background:#fff; color:var(--accent); }
  #result { white-space:pre-wrap; font-family:ui-monospace, monospace; font-size:11px;
            background:#eef2f6; padding:6px; border-radius:4px; min-height:20px; }
  .empty { color:var(--muted); padding:30px; }
</style>
</head>
<body>
<header>
  <h1>Tessil gateway simulator</h1>
  <span id="agent" class="pill bad">agent: not connected</span>
  <span id="summary" class="meta"></span>
</header>
<main>
  <section id="things"><div class="empty">No things yet. Start devices and the agent.</div></section>
  <aside id="detail" hidden></aside>
</main>
<script>
"use strict";
const CURRENT_TYPES = ["UNKNOWN_CHANNELTYPE","ANCHOFF","AN_0_20mA","AN_4_20mA","AN_20_20mA",
                       "AN_0_24mA","AN_24_24mA"];
const VOLTAGE_TYPES = ["UNKNOWN_CHANNELTYPE","ANCHOFF","AN_0_10V","AN_10_10V","AN_0_5V","AN_5_5V"];
const DUP_TYPES = ["INPUT","OUTPUT","UNIVERSAL"];
const ACTIONS = ["connect","disconnect","erase_logic","fota_update","manual_configuration"];
let selected = null;       // id of the thing shown in the detail panel
let detailBuiltFor = null; // id the detail forms were built for

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null) e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}
function text(v) {
  if (v === null || v === undefined) return "";
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}
function time(ms) { return ms ? new Date(ms).toLocaleTimeString() : ""; }
function moduleOf(name) { const m = /^module_(\d+)\.channel_(\d+)$/.exec(name); return m ? +m[1] : -1; }
function channelOf(name) { const m = /^module_(\d+)\.channel_(\d+)$/.exec(name); return m ? +m[2] : -1; }

async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (method !== "GET") { opts.headers["Content-Type"] = "application/json";
                          opts.body = JSON.stringify(body || {}); }
  const res = await fetch(path, opts);
  let data = null;
  try { data = await res.json(); } catch (e) { data = { error: "no JSON answer" }; }
  return { status: res.status, data };
}

function renderValues(thing) {
  const box = el("div", { class: "values" });
  const values = thing.values || {};
  const modules = Array.isArray(thing.modules) ? thing.modules : [];
  const abnormal = (values.channel_status && typeof values.channel_status === "object")
                   ? values.channel_status : {};
  modules.forEach((mod, m) => {
    const row = el("div", { class: "module" }, el("span", { class: "mname" }, `${m} ${text(mod)}`));
    const names = Object.keys(values).filter(n => moduleOf(n) === m)
                        .sort((a, b) => channelOf(a) - channelOf(b));
    for (const name of names) {
      const v = values[name];
      const bad = Object.prototype.hasOwnProperty.call(abnormal, name);
      if (v === null || v === undefined) {
        row.append(el("span", { class: "num", "data-property": name, "data-value": "",
                                title: `${name}: no value yet` }, "–"));
      } else if (typeof v === "boolean") {
        row.append(el("span", { class: "led" + (v ? " on" : "") + (bad ? " abnormal" : ""),
                                "data-property": name, "data-value": String(v),
                                title: `${name}: ${v}${bad ? " " + abnormal[name] : ""}` }, String(v)));
      } else {
        row.append(el("span", { class: "num" + (bad ? " abnormal" : ""), "data-property": name,
                                "data-value": text(v), title: name }, text(v)));
      }
    }
    box.append(row);
  });
  if ("CSQ" in values) {
    box.append(el("div", { class: "module" }, el("span", { class: "mname" }, "signal (CSQ)"),
                  el("span", { class: "num", "data-property": "CSQ", "data-value": text(values.CSQ) },
                     text(values.CSQ))));
  }
  return box;
}

function renderCard(thing) {
  const state = thing.state ? thing.state.status : "unknown";
  const card = el("div", { class: "card" + (thing.id === selected ? " selected" : ""),
                           "data-thing-id": thing.id, "data-state": state,
                           onclick: () => select(thing.id) },
    el("h2", {}, el("span", { class: "title" }, text(thing.title) || `Thing ${thing.id}`),
       el("span", { class: "state " + state, title: thing.state ? thing.state.reason : "" }, state)),
    el("div", { class: "row" }, "id ", el("b", {}, thing.id), " · identifiers ",
       el("b", { class: "identifiers" }, (thing.identifiers || []).join(", "))),
    el("div", { class: "row" }, "firmware ", el("b", {}, text(thing.firmware)), " · interval ",
       el("b", {}, text(thing.interval)), " ms · auto.delivery ", el("b", {}, text(thing.autoDelivery))),
    thing.state && thing.state.reason ? el("div", { class: "row" }, "reason ",
                                           el("b", {}, thing.state.reason)) : null,
    el("div", { class: "row" }, "last event ",
       el("b", { class: "last-event" }, thing.lastEvent
          ? `${thing.lastEvent.name} ${text(thing.lastEvent.value)} (${time(thing.lastEvent.timestamp)})`
          : "none")),
    renderValues(thing));
  return card;
}

async function refresh() {
  try {
    const [agent, things] = await Promise.all([api("GET", "/api/agent"),
                                               api("GET", "/api/things?values=true")]);
    const a = agent.data || {};
    const pill = document.getElementById("agent");
    pill.className = "pill " + (a.connected ? "ok" : "bad");
    pill.textContent = a.connected ? `agent ${text(a.id)} connected` : "agent: not connected";
    const list = (things.data && things.data.things) || [];
    const online = list.filter(t => t.state && t.state.status === "online").length;
    const c = a.counters || {};
    document.getElementById("summary").textContent =
      `${list.length} things, ${online} online · ${text(c.valueUpdates)} value updates, ` +
      `${text(c.events)} events`;
    const box = document.getElementById("things");
    box.replaceChildren(...(list.length ? list.map(renderCard)
      : [el("div", { class: "empty" }, "No things yet. Start devices and the agent.")]));
    document.body.dataset.loaded = "true";
    if (selected !== null) await refreshDetail();
  } catch (e) {
    document.getElementById("summary").textContent = "simulator not reachable";
  }
}

function select(id) {
  selected = id;
  // The address keeps the selection, so a reload (or a link) shows it again.
  history.replaceState(null, "", `#thing=${id}`);
  refresh();
}

function show(result) {
  const box = document.getElementById("result");
  if (box) box.textContent = `HTTP ${result.status}\n${JSON.stringify(result.data, null, 2)}`;
}

function buildDetail(thing) {
  const d = document.getElementById("detail");
  d.hidden = false;
  const id = thing.id;
  const writable = thing.properties.filter(p => !(p.attributes && p.attributes.readOnly) &&
                                                moduleOf(p.name) >= 0);
  const valueInput = el("input", { type: "text", name: "value", placeholder: "true / 12" });
  const propSelect = el("select", { name: "property" },
                        ...writable.map(p => el("option", { value: p.name }, p.name)));
  const writeForm = el("form", { onsubmit: async ev => {
      ev.preventDefault();
      let v = valueInput.value.trim();
      try { v = JSON.parse(v); } catch (e) { /* a plain text */ }
      show(await api("POST", `/api/things/${id}/write`, { property: propSelect.value, value: v }));
    } }, propSelect, valueInput, el("button", { type: "submit" }, "Write"));

  const interval = el("input", { type: "number", name: "interval", value: text(thing.interval) });
  const auto = el("input", { type: "checkbox", name: "auto.delivery" });
  auto.checked = thing.autoDelivery === true;
  const idents = el("input", { type: "text", name: "identifiers",
                               value: (thing.identifiers || []).join(",") });
  const configForm = el("form", { onsubmit: async ev => {
      ev.preventDefault();
      const body = { "interval": Number(interval.value), "auto.delivery": auto.checked,
                     "identifiers": idents.value.split(",").map(s => s.trim()).filter(s => s) };
      show(await api("POST", `/api/things/${id}/config`, body));
    } }, "interval", interval, el("label", {}, auto, " auto.delivery"), "identifiers", idents,
    el("button", { type: "submit" }, "Apply"));

  const analog = thing.properties.filter(p => p.attributes && typeof p.attributes.module === "string" &&
                                              (/_A[IV]_/.test(p.attributes.module) ||
                                               /_DUP_/.test(p.attributes.module)));
  const chanSelect = el("select", { name: "channel" },
                        ...analog.map(p => el("option", { value: p.name }, p.name)));
  const typeSelect = el("select", { name: "channelType" });
  const deadband = el("input", { type: "number", name: "deadband", placeholder: "deadband" });
  const minimum = el("input", { type: "number", name: "minimum", placeholder: "minimum" });
  const maximum = el("input", { type: "number", name: "maximum", placeholder: "maximum" });
  function fillTypes() {
    const p = analog.find(q => q.name === chanSelect.value);
    const mod = p ? p.attributes.module : "";
    const types = /_DUP_/.test(mod) ? DUP_TYPES : /_AV_/.test(mod) ? VOLTAGE_TYPES : CURRENT_TYPES;
    typeSelect.replaceChildren(...types.map(t => el("option", { value: t }, t)));
    if (p) typeSelect.value = p.attributes.channelType;
  }
  chanSelect.addEventListener("change", fillTypes);
  fillTypes();
  const propForm = el("form", { onsubmit: async ev => {
      ev.preventDefault();
      const body = { attributes: { channelType: typeSelect.value } };
      if (deadband.value !== "") body.attributes.deadband = Number(deadband.value);
      if (minimum.value !== "") body.minimum = Number(minimum.value);
      if (maximum.value !== "") body.maximum = Number(maximum.value);
      show(await api("POST", `/api/things/${id}/properties/${encodeURIComponent(chanSelect.value)}`,
                     body));
    } }, chanSelect, typeSelect, deadband, minimum, maximum, el("button", { type: "submit" }, "Set"));

  const logic = el("textarea", { name: "logic_list",
                                 placeholder: "module_0.channel_0-(=)-module_1.channel_0" });
  const raw = el("input", { type: "text", name: "raw_list", placeholder: "0,0,0,0" });
  async function run(name, input) {
    const body = input === undefined ? {} : { input };
    show({ status: "…", data: `running ${name}` });
    show(await api("POST", `/api/things/${id}/actions/${name}`, body));
  }
  const actionButtons = el("form", {}, ...ACTIONS.map(a =>
    el("button", { type: "button", class: "plain", onclick: () => run(a) }, a)));
  const logicForm = el("form", { onsubmit: ev => { ev.preventDefault();
      run("logic_image", { logic_list: logic.value.split("\n").map(s => s.trim()).filter(s => s) }); } },
    logic, el("button", { type: "submit" }, "logic_image"));
  const rawForm = el("form", { onsubmit: ev => { ev.preventDefault();
      run("raw_logic", { raw_list: raw.value.split(",").map(s => Number(s.trim())) }); } },
    raw, el("button", { type: "submit" }, "raw_logic"));
  const del = el("button", { type: "button", class: "danger", onclick: async () => {
      if (!confirm(`Delete thing ${id}?`)) return;
      show(await api("DELETE", `/api/things/${id}`));
      selected = null; detailBuiltFor = null;
      history.replaceState(null, "", "#");
      document.getElementById("detail").hidden = true;
      refresh();
    } }, "Delete thing");

  d.replaceChildren(
    el("h2", {}, text(thing.title) || `Thing ${id}`),
    el("h3", {}, "Write a property"), writeForm,
    el("h3", {}, "Configuration"), configForm,
    el("h3", {}, "Channel settings"), propForm,
    el("h3", {}, "Actions"), actionButtons, logicForm, rawForm,
    el("h3", {}, "Result"), el("div", { id: "result" }),
    el("h3", {}, "Properties"), el("div", { id: "props" }),
    el("h3", {}, "Events"), el("div", { id: "events" }),
    el("h3", {}, "Action history"), el("div", { id: "actions" }),
    el("h3", {}, "Danger zone"), del);
}

async function refreshDetail() {
  const r = await api("GET", `/api/things/${selected}`);
  if (r.status !== 200) { selected = null; detailBuiltFor = null;
                          document.getElementById("detail").hidden = true; return; }
  const thing = r.data;
  if (detailBuiltFor !== thing.id) { buildDetail(thing); detailBuiltFor = thing.id; }
  const rows = thing.properties.map(p => el("tr", {},
    el("td", {}, p.name), el("td", {}, text(p.attributes && p.attributes.title)),
    el("td", {}, p.dataType), el("td", { "data-property": p.name }, text(p.value)),
    el("td", {}, text(p.attributes && p.attributes.channelType)), el("td", {}, time(p.updated))));
  document.getElementById("props").replaceChildren(el("table", {},
    el("tr", {}, ...["name", "title", "type", "value", "channel type", "updated"].map(h => el("th", {}, h))),
    ...rows));
  document.getElementById("events").replaceChildren(el("table", {}, ...thing.events.slice(0, 12).map(e =>
    el("tr", {}, el("td", {}, time(e.timestamp)), el("td", {}, e.name), el("td", {}, text(e.value))))));
  document.getElementById("actions").replaceChildren(el("table", {}, ...thing.actions.map(a =>
    el("tr", {}, el("td", {}, time(a.requested)), el("td", {}, a.name), el("td", {}, a.status),
       el("td", {}, text(a.output))))));
}

const preselected = /^#thing=(\d+)$/.exec(location.hash);
if (preselected) selected = Number(preselected[1]);
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)HTML";

}  // namespace

// Returns a view of a constant with static storage, so the caller may keep it for the life of the
// program.
std::string_view DashboardPage() { return kPage; }

}  // namespace gatewaysim
