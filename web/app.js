// The popover page: its state, the panel switch, the storage readers, the shared small operations
// and the bridge wrapper. All page scripts share one global scope; the panel scripts that load
// after this one use these names directly.
"use strict";

// ---- bridge ----------------------------------------------------------------------------------
// Outside the shell there is no bridge: commands resolve to nothing and subscriptions do nothing,
// so the page still loads.
function bridgeApi() {
  const k = window.korvana;
  return k && typeof k.invoke === "function" ? k : null;
}

function invoke(command, args) {
  const k = bridgeApi();
  if (!k) return Promise.resolve(undefined);
  try {
    return Promise.resolve(k.invoke(command, args === undefined ? {} : args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function listen(event, handler) {
  const k = bridgeApi();
  if (!k || typeof k.listen !== "function") return Promise.resolve(() => {});
  try {
    return Promise.resolve(k.listen(event, handler)).catch(() => () => {});
  } catch (e) {
    return Promise.resolve(() => {});
  }
}

// The page's one logging path; the native side writes "ui: " and the message.
function rlog(message) {
  invoke("log", { message: String(message) }).catch(() => {});
}

// ---- escaping and numbers --------------------------------------------------------------------
const HTML_ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeHtml(text) {
  if (text === null || text === undefined) return "";
  return String(text).replace(/[&<>"']/g, (c) => HTML_ENTITIES[c]);
}

// Numbers are written with the grouping of the web view's default locale.
function formatCount(n) {
  return Number(n).toLocaleString();
}

// ---- page state ------------------------------------------------------------------------------
// The account service of this build, for an open whose payload names none; the packer writes the
// build's URL here (and the page tests the dev service's).
const BUILTIN_BACKEND_URL = "__KORVANA_BACKEND_URL__";

const VIEWS = ["menu", "result", "share", "error", "secret", "receipts", "wallet", "signin", "settings", "upgrade"];

// The context of the current open; the open reads the payload into it.
let ctx = {
  selectedText: "",
  clipboardText: "",
  clipboardImage: false,
  clipboardImagePixels: 0,
  hasSelection: false,
  deviceId: "",
  backendUrl: "",
  apiKey: "",
  apiToken: "",
  replaceable: false,
  updateVersion: null,
  theme: "dark",
  appLang: "en",
  actionConfig: {},
  preferLocal: false,
  monX: 0, monY: 0, monW: 0, monH: 0,
};
let view = "menu";

let rawActions = [];
let actions = [];
let filtered = [];
let sel = 0;
let actionsFresh = false;
let contentSignals = null;
let quotes = {};

let completing = false;
let signingIn = false;
let pendingRun = null;
let account = null;
let creditBalance = null;

let lastRun = null;
let lastResult = null;
let pipeRunId = null;
let resultReady = false;
let destClipboard = false;
let diffOn = false;
let diffAvailable = false;
let audioResult = null;  // the result view's audio player while one plays

let share = null;
let installedAgents = [];
let openedAt = 0;
let hoverArmed = false;
let kfocus = 0;

// Placement of the window (all of it reset by every open, except the run's room). Positions are
// physical pixels, sizes logical.
const layoutState = {
  anchorP: null,         // the selection (or pointer) rectangle; only chooses the screen
  waP: null,             // work area of the chosen monitor
  scaleF: 1,
  pinnedY: null,         // the top edge, fixed once per open
  floorH: 0,             // a growing result may not drop below this
  lastW: 0, lastH: 0,    // the last size asked for
  lastX: null, lastY: null,
  movedByUser: false,    // the user pressed on a drag region: the page stops placing the window
  sizeOwner: "layout",   // "user" once the user resized the window, for the rest of the open
  runW: 400, runMaxH: 440,
  layoutQueue: Promise.resolve(),
  layoutRunning: false,
  layoutPending: null,   // {grow} of the latest request not yet taken by a pass
  dragUntil: 0,          // a blur before this time is a window move, not a departure
  streamTimer: null,
};
// The page's own size requests, so a resize event can tell them from the user's hand.
const sizeTracker = typeof WinSize !== "undefined" ? WinSize.tracker() : null;
let pendingSettings = false;

// Generation counters: late asynchronous work compares the value it saw with the current one.
let openGen = 0;
let runGen = 0;
let layoutGen = 0;

// Outside a page (the pure parts loaded under Node) there is no document: nothing is looked up or started.
const HAS_DOCUMENT = typeof document !== "undefined";

// Every element with an id, under its id in camel case (menu-sub → els.menuSub).
const els = {};
if (HAS_DOCUMENT) {
  for (const el of document.querySelectorAll("[id]")) {
    els[el.id.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase())] = el;
  }
}

// ---- local storage ---------------------------------------------------------------------------
// Reads fall back to the default on a missing or ill-shaped value (or a storage that throws);
// writes ignore failures.
function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, text) {
  try {
    window.localStorage.setItem(key, text);
  } catch (e) { /* a full or disabled storage costs only the memory */ }
}

function loadJson(key, fallback) {
  const text = storageGet(key);
  if (text === null) return fallback;
  try {
    const v = JSON.parse(text);
    return v === null ? fallback : v;
  } catch (e) {
    return fallback;
  }
}

function saveJson(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch (e) {
    return;
  }
  storageSet(key, text);
}

const KEY_USAGE = "korvana_usage_v1";
const KEY_ACTIONS = "korvana_actions_v1";
const KEY_ACTIONS_AT = "korvana_actions_at_v1";
const KEY_ACCOUNT = "korvana_account_v1";
const KEY_PINS = "korvana_pins_v1";
const KEY_INSTANT = "korvana_instant_v1";
const KEY_DIFF = "korvana_diff_v1";
const KEY_SHARE_INTRO = "korvana_share_intro_v1";

function isPlainObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function plainObjectOr(v, fallback) {
  return isPlainObject(v) ? v : fallback;
}

function readUsage() { return plainObjectOr(loadJson(KEY_USAGE, {}), {}); }
function readInstant() { return plainObjectOr(loadJson(KEY_INSTANT, {}), {}); }
function readDiffPrefs() { return plainObjectOr(loadJson(KEY_DIFF, {}), {}); }

function readPins() {
  const v = loadJson(KEY_PINS, []);
  return Array.isArray(v) ? v.slice(0, 3) : [];
}

function readActionCache() {
  const v = loadJson(KEY_ACTIONS, []);
  return Array.isArray(v) ? v : [];
}

// The fetch time in milliseconds, or null (counts as stale) when absent or not a number.
function readActionsAt() {
  const text = storageGet(KEY_ACTIONS_AT);
  if (text === null || !/^\s*\d+\s*$/.test(text)) return null;
  return Number(text);
}

function readAccountCache() {
  const v = loadJson(KEY_ACCOUNT, null);
  return isPlainObject(v) ? v : null;
}

function readShareIntroSeen() {
  const text = storageGet(KEY_SHARE_INTRO);
  return typeof text === "string" && text !== "";
}

// ---- the input and the caption ---------------------------------------------------------------
// The text an action runs on: the selection when there is one and it is not blank, else the
// clipboard text when it is not blank, else empty.
function shareSourceText() {
  const selected = typeof ctx.selectedText === "string" ? ctx.selectedText : "";
  if (ctx.hasSelection && selected.trim() !== "") return selected;
  const clip = typeof ctx.clipboardText === "string" ? ctx.clipboardText : "";
  if (clip.trim() !== "") return clip;
  return "";
}

function hasSelectionText() {
  return Boolean(ctx.hasSelection) && typeof ctx.selectedText === "string" && ctx.selectedText.trim() !== "";
}

function contextLine(withDest = true) {
  if (!hasSelectionText() && shareSourceText() !== "") {
    return fill(t("share_clip_sub"), { n: formatCount(ctx.clipboardText.length) });
  }
  const n = typeof ctx.selectedText === "string" ? ctx.selectedText.length : 0;
  if (n === 0) return "";
  let line = fill(t("sel_chars"), { n: formatCount(n) });
  if (withDest) line += " · " + t(ctx.replaceable ? "dest_replace" : "dest_clipboard");
  return line;
}

// ---- panels ----------------------------------------------------------------------------------
// The keyboard ring back at rest: no control carries the ring.
function resetKFocus() {
  kfocus = 0;
  for (const el of document.querySelectorAll(".kfocus")) el.classList.remove("kfocus");
  document.body.classList.remove("k-off-list");
  markActive();
}

// Screen readers follow the virtual focus: what holds the real focus (the list's filter, else the
// visible panel) names the ring's stop, or on the list the highlighted row, as its active descendant.
function markActive() {
  const holder = view === "menu" ? els.filter : document.getElementById(view);
  for (const el of document.querySelectorAll("[aria-activedescendant]")) {
    if (el !== holder) el.removeAttribute("aria-activedescendant");
  }
  if (!holder) return;
  const stop = kfocus > 0 && typeof kring === "function" ? kring()[kfocus] : null;
  let target = stop && stop.id && !needsRealFocus(stop) ? stop : null;
  if (!target && kfocus === 0 && view === "menu" && els.list) target = els.list.querySelectorAll("li.item")[sel] || null;
  if (target) holder.setAttribute("aria-activedescendant", target.id);
  else holder.removeAttribute("aria-activedescendant");
}

// The real focus rests inside the page: in the panel's text field when its ring starts with one,
// else on the visible panel itself. Keys reach the document's handlers from either; the body would
// leave a screen reader nowhere.
function parkFocus() {
  const ring = typeof kring === "function" ? kring() : [];
  if (ring[0] && isTextField(ring[0])) {
    ring[0].focus();
    return;
  }
  const panel = document.getElementById(view);
  if (panel && !panel.classList.contains("hidden") && typeof panel.focus === "function") panel.focus({ preventScroll: true });
}

// The one polite live region: the end of a run, an error, a copy. A run's start empties it, so the
// next words are a change and are spoken even when they repeat.
function announce(text) {
  if (els.announce) els.announce.textContent = typeof text === "string" ? text : "";
}

function showView(v, reading = false) {
  const readingNow = document.body.classList.contains("reading");
  // A re-show of the same panel in the same mode keeps the floor, so a retry holds the frame still.
  if (v !== view || Boolean(reading) !== readingNow) layoutState.floorH = 0;
  view = v;
  document.body.classList.toggle("reading", Boolean(reading));
  for (const id of VIEWS) {
    const panel = document.getElementById(id);
    if (panel) panel.classList.toggle("hidden", id !== v);
  }
  // A menu left over from the list would act on a row that is no longer on screen.
  closeCtxMenu();
  resetKFocus();
  parkFocus();
  return layout({ grow: layoutState.floorH > 0 });
}

function applyTheme(theme) {
  if (window.korvanaTheme) window.korvanaTheme.apply(theme);
}

function setText(el, text) {
  if (el) el.textContent = text;
}

function setTitle(el, text) {
  if (el) el.title = text;
}

// The chrome's fixed texts in the current language.
function applyStaticI18n() {
  if (els.filter) els.filter.placeholder = t("filter_placeholder");
  setTitle(els.settingsBtn, t("settings"));
  if (els.settingsBtn) els.settingsBtn.setAttribute("aria-label", t("settings"));
  setTitle(els.backBtn, t("back_to_actions"));
  if (els.backBtn) els.backBtn.setAttribute("aria-label", t("back_to_actions"));
  setText(els.menuSub, contextLine());
  setText(els.signinGoogle, t("continue_google"));
  setText(els.signinGithub, t("continue_github"));
  setText(els.upgradeHint, t("upgrade_hint"));
  setTitle(els.retryBtn, t("result_retry"));
  setTitle(els.diffBtn, t("diff_btn_title"));
  // Icon buttons are named by their words, not their glyphs.
  if (els.retryBtn) els.retryBtn.setAttribute("aria-label", t("result_retry"));
  if (els.diffBtn) els.diffBtn.setAttribute("aria-label", t("diff_btn_title"));
  if (els.list) els.list.setAttribute("aria-label", t("action_list"));
  setLabel(els.replaceBtn, t("result_replace"));
  setLabel(els.shareResultBtn, t("share_action_label"));
  setText(els.errorTitle, "⚠ " + t("heads_up"));
  setText(els.errorKeys, t("esc_back"));
  setText(els.noselectionTitle, t("empty_no_selection_title"));
  setText(els.noselectionMsg, t("empty_no_selection_msg"));
}

// Stops and releases an audio result, if one is loaded.
function releaseAudio() {
  const a = audioResult;
  audioResult = null;
  if (!a) return;
  try {
    if (typeof a.stop === "function") a.stop();
  } catch (e) { /* already stopped */ }
}

// Leaves any page for the action list; the list, its highlight and the filter text stay.
function backToMenu() {
  pipeRunId = null;
  if (typeof clearWait === "function") clearWait();
  invoke("pipeline_cancel").catch(() => {});
  releaseAudio();
  cancelStreamResize();
  resultReady = false;
  showView("menu");
  setTimeout(() => { if (els.filter) els.filter.focus(); }, 0);
}

// ---- account-service requests ----------------------------------------------------------------
// Every request the page sends to the account service takes its identity and venue headers here.
const ACTIONS_TIMEOUT_MS = 5000;

function signedIn() {
  return typeof ctx.apiToken === "string" && ctx.apiToken !== "";
}

// identity: "key" (token, else the client key), "device" (token, else the client key and the device
// id) or "token" (the token only). venue: add where this device prefers plan steps to run.
function serviceHeaders(identity, venue, json) {
  const h = {};
  if (signedIn()) {
    h["Authorization"] = "Bearer " + ctx.apiToken;
  } else if (identity !== "token") {
    h["x-api-key"] = ctx.apiKey;
    if (identity === "device") h["x-device-id"] = ctx.deviceId;
  }
  if (venue) {
    h["x-korvana-local"] = ctx.preferLocal ? "1" : "0";
    if (installedAgents.length > 0) h["x-korvana-agents"] = installedAgents.join(",");
  }
  if (json) h["content-type"] = "application/json";
  return h;
}

// The parsed JSON answer of a 2xx response, or null for any failure (network, abort, status, body).
// With a timeout the whole request, body included, is aborted after that many milliseconds.
async function serviceJson(path, { method = "GET", body, identity = "device", venue = false, timeoutMs = 0 } = {}) {
  const abort = timeoutMs > 0 && typeof AbortController === "function" ? new AbortController() : null;
  const timer = abort ? setTimeout(() => abort.abort(), timeoutMs) : null;
  try {
    const res = await fetch(ctx.backendUrl + path, {
      method,
      headers: serviceHeaders(identity, venue, body !== undefined),
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: abort ? abort.signal : undefined,
      credentials: "omit",
    });
    if (!res.ok) return null;
    return await res.json();
  } catch (e) {
    return null;
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

// ---- action list -----------------------------------------------------------------------------
const ACTIONS_TTL_MS = 15 * 60 * 1000;
const MAX_PINS = 3;
const NAME_KEYS = {
  friendly: "m_friendly", formal: "m_formal", fix: "m_fix", summarize: "m_summarize", email: "m_email",
  simplify: "m_simplify", translate_en: "m_translate", improve_prompt: "m_improve_prompt", gist: "m_gist",
  share_doc: "m_share_doc", as_table: "m_as_table",
};
let verdictMemo = new Map();

function ownValue(obj, key) {
  return isPlainObject(obj) && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
}

// Only records the rows can be built from: an object with a non-empty text id, not pending. A
// stray null or id-less record would otherwise break the expansion and leave the open unrevealed.
function usableActions(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((a) => isPlainObject(a) && typeof a.id === "string" && a.id !== "" && a.status !== "pending");
}

function cachedActions() {
  return usableActions(readActionCache());
}

function actionsStale() {
  const at = readActionsAt();
  const now = Date.now();
  return at === null || !Number.isFinite(at) || at <= 0 || at > now || now - at > ACTIONS_TTL_MS;
}

async function fetchActionsNet() {
  actionsFresh = false;
  const answer = await serviceJson("/v1/actions", { identity: "key", venue: true, timeoutMs: ACTIONS_TIMEOUT_MS });
  if (!isPlainObject(answer) || !Array.isArray(answer.actions)) return null;
  const list = usableActions(answer.actions);
  actionsFresh = true;
  saveJson(KEY_ACTIONS, list);
  storageSet(KEY_ACTIONS_AT, String(Date.now()));
  return list;
}

async function fetchActions() {
  const answered = await fetchActionsNet();
  if (answered !== null) return answered;
  return cachedActions();
}

async function refreshActions(gen, force) {
  if (!force && !actionsStale()) return;
  const list = await fetchActionsNet();
  if (list === null || gen !== openGen) return;
  if (JSON.stringify(list) === JSON.stringify(rawActions)) return;
  rawActions = list;
  actions = buildActionList(rawActions);
  applyFilter();
}

function textOr(v, fallback) {
  return typeof v === "string" ? v : fallback;
}

function pickerRow(a, name, variant) {
  const key = variant ? a.id + "#" + String(variant.value) : a.id;
  return {
    id: a.id,
    icon: textOr(a.icon, "•"),
    name,
    variant,
    key,
    label: variant ? name + " → " + String(variant.value) : name,
    plan: Array.isArray(a.plan) ? a.plan : null,
    defHash: textOr(a.def_hash, null),
    author: textOr(a.author, ""),
    pack: textOr(a.pack_name, ""),
    config_schema: Array.isArray(a.config_schema) ? a.config_schema : [],
    artifactFilename: textOr(a.artifact_filename, null),
    render: textOr(a.render, "plain"),
    resultWidth: textOr(a.result_width, "normal"),
    resultHeight: textOr(a.result_height, "normal"),
    primaryAction: textOr(a.primary_action, "replace"),
    autoClose: Boolean(a.auto_close),
    needsModel: Boolean(a.needs_model),
    hooks: Array.isArray(a.hooks) ? a.hooks : null,
    sortOrder: typeof a.sort_order === "number" && Number.isFinite(a.sort_order) ? a.sort_order : null,
    autoOrder: Boolean(a.auto_order),
  };
}

function expandActions(list) {
  const rows = [];
  for (const a of usableActions(list)) {
    const name = NAME_KEYS[a.id] && Object.prototype.hasOwnProperty.call(NAME_KEYS, a.id) ? t(NAME_KEYS[a.id]) : textOr(a.name, a.id);
    const schema = Array.isArray(a.config_schema) ? a.config_schema : [];
    const fan = schema.find((f) => isPlainObject(f) && f.type === "fanout");
    let values = null;
    if (fan) {
      const configured = ownValue(ownValue(ctx.actionConfig, a.id), fan.key);
      if (Array.isArray(configured) && configured.length > 0) values = configured;
      else if (Array.isArray(fan.default)) values = fan.default;
    }
    if (fan && values && values.length > 0) {
      const max = Number.isInteger(fan.max_items) && fan.max_items > 0 ? fan.max_items : 3;
      for (const value of values.slice(0, max)) rows.push(pickerRow(a, name, { key: fan.key, value }));
    } else {
      rows.push(pickerRow(a, name, null));
    }
  }
  return rows;
}

// One verdict per row key and open; the ranking asks for it many times.
function hookVerdict(row, signals) {
  if (!row.hooks || typeof Hooks === "undefined" || !signals) return { show: true, boost: 0 };
  let v = verdictMemo.get(row.key);
  if (!v) {
    v = Hooks.evaluate(row.hooks, signals);
    verdictMemo.set(row.key, v);
  }
  return v;
}

function usageBucket(usage, key) {
  const count = Number(ownValue(ownValue(usage, key), "count"));
  return Number.isFinite(count) && count >= 1 ? Math.floor(Math.log2(count + 1)) : 0;
}

// The five layers in turn: pin slot, the user's arrangement, the hook boost (only for packs allowed
// to order by content), the usage bucket, the service's order. Never recency: two opens over the
// same text list the same rows in the same order.
function compareRanks(a, b) {
  if (a.pin !== b.pin) return a.pin - b.pin;
  if (a.order !== b.order) {
    if (a.order === null) return 1;
    if (b.order === null) return -1;
    return a.order - b.order;
  }
  if (a.boost !== b.boost) return b.boost - a.boost;
  if (a.bucket !== b.bucket) return b.bucket - a.bucket;
  return a.index - b.index;
}

function sortStable(rows, signals) {
  const pins = readPins();
  const usage = readUsage();
  const ranked = rows.map((row, index) => {
    const slot = pins.indexOf(row.key);
    return {
      row,
      pin: slot === -1 ? 99 : slot,
      order: row.sortOrder,
      boost: row.autoOrder && signals ? hookVerdict(row, signals).boost : 0,
      bucket: usageBucket(usage, row.key),
      index,
    };
  });
  ranked.sort(compareRanks);
  return ranked.map((r) => r.row);
}

function buildActionList(list) {
  if (shareSourceText() === "") return [];
  return sortStable(expandActions(list), contentSignals);
}

function menuHeader() {
  return els.menu ? els.menu.querySelector(".query") : null;
}

function applyFilter() {
  const query = els.filter ? els.filter.value.trim().toLowerCase() : "";
  const header = menuHeader();
  if (header) header.classList.toggle("empty-query", query === "");
  if (query !== "") {
    filtered = actions.filter((r) => r.label.toLowerCase().includes(query) || r.id.toLowerCase().includes(query) ||
      r.pack.toLowerCase().includes(query));
  } else {
    filtered = actions.filter((r) => !contentSignals || hookVerdict(r, contentSignals).show);
  }
  if (sel >= filtered.length) sel = Math.max(0, filtered.length - 1);
  renderList();
}

function quoteFor(row) {
  const q = ownValue(quotes, row.id);
  return isPlainObject(q) ? q : null;
}

function finiteOrNull(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function quoteP50(q) {
  if (!q) return null;
  const p50 = finiteOrNull(q.p50);
  return p50 !== null ? p50 : finiteOrNull(q.credits);
}

function priceText(q) {
  const p50 = quoteP50(q);
  if (p50 === null) return null;
  const ceiling = finiteOrNull(q.ceiling);
  if (ceiling !== null && ceiling > p50) return formatCount(p50) + "–" + formatCount(ceiling);
  if (p50 === 0) return t("free");
  return formatCount(p50);
}

function rowTooltip(row, q, price, instant, pinned) {
  const parts = [];
  if (row.pack) parts.push(row.pack);
  if (row.author) parts.push(fill(t("by_author"), { author: row.author }));
  const ceiling = q ? finiteOrNull(q.ceiling) : null;
  if (ceiling !== null) {
    const p50 = quoteP50(q);
    const p95 = finiteOrNull(q.p95);
    parts.push(fill(t("cost_triple_title"), {
      p50: p50 === null ? "?" : formatCount(p50),
      p95: p95 === null ? "?" : formatCount(p95),
      ceiling: formatCount(ceiling),
    }));
    if (typeof creditBalance === "number" && Number.isFinite(creditBalance)) {
      parts.push(fill(t("cost_balance_after"), { n: formatCount(Math.max(0, creditBalance - ceiling)) }));
    }
  } else if (price !== null) {
    parts.push(fill(t("cost_title"), { credits: price }));
  }
  if (instant) parts.push(t("instant_title"));
  else if (pinned) parts.push(t("pin_title"));
  return parts.join(" · ");
}

function renderList() {
  const list = els.list;
  if (!list) return;
  if (filtered.length === 0) {
    const key = actions.length > 0 ? "empty_no_match" : (actionsFresh ? "empty_no_actions" : "err_load_actions");
    list.innerHTML = `<li class="empty" role="option" aria-disabled="true">${escapeHtml(t(key))}</li>`;
    updateSelection();
    layout();
    return;
  }
  const pins = readPins();
  const instant = readInstant();
  const query = els.filter ? els.filter.value.trim() : "";
  let lastPinned = -1;
  if (query === "") filtered.forEach((r, i) => { if (pins.includes(r.key)) lastPinned = i; });
  const html = filtered.map((row, i) => {
    const q = quoteFor(row);
    const price = priceText(q);
    const on = Boolean(ownValue(instant, row.key));
    const pinned = pins.includes(row.key);
    const classes = ["item"];
    if (i === sel) classes.push("selected");
    if (i === lastPinned) classes.push("pin-end");
    const flags = (on ? "⚡" : "") + (pinned ? "▪" : "");
    // Named by the action; the tooltip is its description.
    return `<li class="${classes.join(" ")}" id="action-row-${i}" role="option" aria-selected="${i === sel}" ` +
      `aria-label="${escapeHtml(row.label)}" data-i="${i}" title="${escapeHtml(rowTooltip(row, q, price, on, pinned))}">` +
      `<span class="icon">${escapeHtml(row.icon)}</span>` +
      `<span class="name">${escapeHtml(row.label)}</span>` +
      (price !== null ? `<span class="cost">${escapeHtml(price)}</span>` : "") +
      (flags ? `<span class="flags">${escapeHtml(flags)}</span>` : "") +
      (i < 9 ? `<span class="num">${i + 1}</span>` : "") +
      "</li>";
  }).join("");
  list.innerHTML = html;
  for (const li of list.querySelectorAll("li.item")) {
    const i = Number(li.dataset.i);
    li.addEventListener("mouseenter", () => {
      if (!hoverArmed) return;
      sel = i;
      updateSelection();
    });
    li.addEventListener("click", () => runRow(filtered[i]));
    li.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      openCtxMenu(filtered[i], e);
    });
  }
  updateSelection();
  layout();
}

// Running a row belongs to the run path, which may not be on this page yet.
function runRow(row) {
  if (!row) return;
  if (typeof runAction === "function") runAction(row);
}

function updateSelection() {
  if (!els.list) return;
  const items = els.list.querySelectorAll("li.item");
  items.forEach((li, i) => {
    li.classList.toggle("selected", i === sel);
    li.setAttribute("aria-selected", String(i === sel));
  });
  markActive();
  const current = items[sel];
  if (current && typeof current.scrollIntoView === "function") current.scrollIntoView({ block: "nearest" });
}

function recordUse(key) {
  const usage = readUsage();
  const prev = ownValue(usage, key);
  const count = Number(ownValue(prev, "count"));
  usage[key] = { count: (Number.isFinite(count) && count > 0 ? count : 0) + 1, last: Date.now() };
  saveJson(KEY_USAGE, usage);
}

// Code points, not text units: the service prices characters.
function codePointCount(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xdc00 && c <= 0xdfff && i > 0) {
      const prev = text.charCodeAt(i - 1);
      if (prev >= 0xd800 && prev <= 0xdbff) continue;
    }
    n++;
  }
  return n;
}

// Prices for this open's selection. An answer that arrives after a newer open began belongs to
// another text and is dropped.
async function refreshQuotes(gen) {
  const selected = typeof ctx.selectedText === "string" ? ctx.selectedText : "";
  const answer = await serviceJson("/v1/credits/quote", {
    method: "POST", body: { chars: codePointCount(selected) }, identity: "device", venue: true,
  });
  if (gen !== openGen || !isPlainObject(answer) || !Array.isArray(answer.actions)) return;
  const table = {};
  for (const q of answer.actions) if (isPlainObject(q) && typeof q.id === "string") table[q.id] = q;
  quotes = table;
  if (typeof answer.balance === "number" && Number.isFinite(answer.balance)) {
    creditBalance = answer.balance;
    if (typeof renderAccount === "function") renderAccount();
  }
  renderList();
}

// ---- the row's context menu ------------------------------------------------------------------
function closeCtxMenu() {
  if (els.ctxmenu) els.ctxmenu.classList.add("hidden");
}

function ctxItem(text, disabled, choose) {
  const item = document.createElement("div");
  item.className = "ctx-item" + (disabled ? " disabled" : "");
  item.setAttribute("role", "menuitem");
  if (disabled) item.setAttribute("aria-disabled", "true");
  item.textContent = text;
  item.addEventListener("click", (e) => {
    e.stopPropagation();
    if (disabled) return;
    closeCtxMenu();
    choose();
  });
  return item;
}

function togglePin(key) {
  const pins = readPins();
  const next = pins.includes(key) ? pins.filter((k) => k !== key) : [...pins, key].slice(0, MAX_PINS);
  saveJson(KEY_PINS, next);
  actions = buildActionList(rawActions);
  applyFilter();
}

function toggleInstant(key) {
  const instant = readInstant();
  if (ownValue(instant, key)) delete instant[key];
  else instant[key] = true;
  saveJson(KEY_INSTANT, instant);
  applyFilter();
}

function openCtxMenu(row, e) {
  const menu = els.ctxmenu;
  if (!menu || !row) return;
  const pins = readPins();
  const pinned = pins.includes(row.key);
  const full = !pinned && pins.length >= MAX_PINS;
  const on = Boolean(ownValue(readInstant(), row.key));
  menu.replaceChildren(
    ctxItem(t(pinned ? "menu_unpin" : full ? "menu_pin_full" : "menu_pin"), full, () => togglePin(row.key)),
    ctxItem(t(on ? "menu_instant_off" : "menu_instant_on"), false, () => toggleInstant(row.key)),
  );
  menu.classList.remove("hidden");
  const box = (els.app || document.body).getBoundingClientRect();
  const x = e.clientX - box.left;
  const y = e.clientY - box.top;
  menu.style.left = Math.max(4, Math.min(x, box.width - menu.offsetWidth - 6)) + "px";
  menu.style.top = Math.max(4, Math.min(y, box.height - menu.offsetHeight - 6)) + "px";
}

// ---- window layout and placement -------------------------------------------------------------
const SCROLL_REGIONS = ["preview", "list", "settings-list", "error-msg", "signin-msg", "upgrade-msg", "receipts-list",
  "secret-msg", "wallet-body"];
const STREAM_RESIZE_MS = 100;
const DRAG_GRACE_MS = 20000;
const RESIZE_EDGE = 7;
const BLUR_GRACE_MS = 350;

function windowApi() {
  const k = bridgeApi();
  return k && k.window ? k.window : null;
}

function finiteNumber(v) {
  return typeof v === "number" && Number.isFinite(v);
}

function rectOf(position, size) {
  if (!position || !size || !finiteNumber(position.x) || !finiteNumber(position.y) || !finiteNumber(size.width) ||
      !finiteNumber(size.height)) return null;
  return { x: position.x, y: position.y, w: size.width, h: size.height };
}

// A lookup that answers null found no monitor at the point; one that fails (or answers nothing
// usable) is no answer at all.
async function monitorAt(win, x, y) {
  try {
    const m = await win.monitorFromPoint(x, y);
    if (m === null) return { none: true };
    return isPlainObject(m) ? { monitor: m } : {};
  } catch (e) {
    return {};
  }
}

async function resolveMonitor() {
  const st = layoutState;
  const win = windowApi();
  let mon = null;
  if (win && st.anchorP) {
    const a = st.anchorP;
    const found = await monitorAt(win, a.x + a.w / 2, a.y + a.h / 2);
    if (found.none) st.anchorP = null;  // a stale rectangle would pin the popover to an edge
    mon = found.monitor || null;
  }
  if (win && !mon && ctx.monW > 0) {
    mon = (await monitorAt(win, ctx.monX + ctx.monW / 2, ctx.monY + ctx.monH / 2)).monitor || null;
  }
  if (win && !mon) {
    try {
      const m = await win.currentMonitor();
      if (isPlainObject(m)) mon = m;
    } catch (e) { /* no monitor: the window is sized but not placed */ }
  }
  st.scaleF = mon && finiteNumber(mon.scaleFactor) && mon.scaleFactor > 0 ? mon.scaleFactor : 1;
  const work = mon && isPlainObject(mon.workArea) ? rectOf(mon.workArea.position, mon.workArea.size) : null;
  if (work) st.waP = work;
  else if (ctx.monW > 0) st.waP = { x: ctx.monX, y: ctx.monY, w: ctx.monW, h: ctx.monH };
  else st.waP = mon ? rectOf(mon.position, mon.size) : null;
}

function roomAvailable() {
  return WinSize.roomAvailable(layoutState.waP, layoutState.scaleF);
}

// A box's height as laid out, without the reveal's scale: #app is scaled in, and a height read through
// that scale would size the window too small for the rest of the open. #app's drawn width against its
// laid-out one (whole pixels) gives the scale; less than a pixel apart is a width's rounding, no scale.
function laidOutHeight(el) {
  const h = el.getBoundingClientRect().height;
  const app = els.app;
  const drawn = app ? app.getBoundingClientRect().width : 0;
  if (!app || app.offsetWidth <= 0 || drawn <= 0 || Math.abs(drawn - app.offsetWidth) < 1) return h;
  // Back on the engines' 1/64-pixel grid, so a division's last bit does not round up a whole pixel.
  return Math.round((h * app.offsetWidth) / drawn * 64) / 64;
}

function chromeHeight() {
  const panel = els.app ? Array.from(els.app.querySelectorAll(".panel")).find((p) => !p.classList.contains("hidden")) : null;
  if (!panel) return 0;
  let h = 0;
  for (const child of panel.children) {
    if (SCROLL_REGIONS.includes(child.id)) continue;
    h += laidOutHeight(child);
  }
  return Math.ceil(h + 2);
}

function clampTo(v, lo, hi) {
  return WinSize.clampTo(v, lo, hi);
}

function setRunRoom(m) {
  layoutState.runW = m && m.resultWidth === "wide" ? WinSize.WIDTH_WIDE : WinSize.WIDTH;
  layoutState.runMaxH = m && m.resultHeight === "tall" ? WinSize.RESULT_TALL_H : WinSize.RESULT_MAX_H;
}

function scheduleStreamResize() {
  if (layoutState.streamTimer !== null) return;
  layoutState.streamTimer = setTimeout(() => {
    layoutState.streamTimer = null;
    layout({ grow: true });
  }, STREAM_RESIZE_MS);
}

function cancelStreamResize() {
  if (layoutState.streamTimer !== null) clearTimeout(layoutState.streamTimer);
  layoutState.streamTimer = null;
}

async function currentLogicalSize(win) {
  try {
    const size = await win.innerSize();
    let f = null;
    try {
      f = await win.scaleFactor();
    } catch (e) { /* the monitor's scale stands in */ }
    if (!finiteNumber(f) || f <= 0) f = layoutState.scaleF || 1;
    if (!size || !finiteNumber(size.width) || !finiteNumber(size.height)) return null;
    return { w: Math.round(size.width / f), h: Math.round(size.height / f) };
  } catch (e) {
    return null;
  }
}

// Requests of one tick merge into one pass; at most one pass runs, and requests made meanwhile
// collapse into one carrying the latest grow flag (a completion after a stream tick may shrink).
function layout(opts) {
  const st = layoutState;
  st.layoutPending = { grow: Boolean(opts && opts.grow) };
  if (st.layoutRunning) return st.layoutQueue;
  st.layoutRunning = true;
  st.layoutQueue = (async () => {
    await Promise.resolve();
    try {
      while (st.layoutPending) {
        const request = st.layoutPending;
        st.layoutPending = null;
        await doLayout(request, layoutGen);
      }
    } catch (e) {
      st.layoutPending = null;
    } finally {
      st.layoutRunning = false;
    }
  })();
  return st.layoutQueue;
}

function setAppProperty(name, value) {
  const root = document.documentElement.style;
  if (value === null) root.removeProperty(name);
  else root.setProperty(name, value);
}

async function doLayout(opts, gen) {
  const st = layoutState;
  const win = windowApi();
  if (!win) return;
  const reading = document.body.classList.contains("reading");
  const resultView = view === "result";
  const waP = st.waP;
  let wL = WinSize.panelWidth(resultView ? st.runW : WinSize.WIDTH, waP, st.scaleF);
  let budget = WinSize.heightBudget({ waP, scaleF: st.scaleF, resultView, runMaxH: st.runMaxH, chromeH: waP ? chromeHeight() : 0 });
  const streaming = resultView && !resultReady;
  const reserveH = WinSize.reserve(streaming, reading, budget);
  const holdH = WinSize.hold(reserveH, Boolean(opts.grow), streaming, st.floorH, budget);
  if (st.sizeOwner === "user") {
    const own = await currentLogicalSize(win);
    if (own) {
      wL = own.w;
      budget = own.h;
    }
  }
  setAppProperty("--app-w", wL + "px");
  setAppProperty("--app-min", null);
  setAppProperty("--preview-cap", null);
  setAppProperty("--app-max", Number.isFinite(budget) ? budget + "px" : "none");
  // Reading the height applies the properties just written: no frame is awaited.
  const natural = Math.max(WinSize.MIN_H, Math.ceil(laidOutHeight(els.app)));
  if (holdH > natural) {
    setAppProperty("--app-min", holdH + "px");
    setAppProperty("--preview-cap", holdH + "px");
  }
  const hL = WinSize.height(natural, holdH, budget);
  if (opts.grow) st.floorH = hL;
  if (st.sizeOwner !== "user" && (wL !== st.lastW || hL !== st.lastH)) {
    st.lastW = wL;
    st.lastH = hL;
    if (sizeTracker) sizeTracker.asked(wL, hL, Date.now());
    try {
      await win.setSize({ width: Math.round(wL * st.scaleF), height: Math.round(hL * st.scaleF) });
    } catch (e) { /* the window keeps its size */ }
  }
  if (typeof win.setPosition !== "function" || !waP || gen !== layoutGen || st.movedByUser) return;
  if (st.pinnedY === null) st.pinnedY = WinSize.pinnedTop(waP, st.scaleF, budget, hL, reading);
  const at = WinSize.position({ waP, scaleF: st.scaleF, wL, hL, pinnedY: st.pinnedY });
  if (at.x === st.lastX && at.y === st.lastY) return;
  st.lastX = at.x;
  st.lastY = at.y;
  try {
    await win.setPosition(at);
  } catch (e) { /* the window stays where it is */ }
}

function resetPlacement() {
  const st = layoutState;
  layoutGen++;
  st.layoutPending = null;
  st.pinnedY = null;
  st.floorH = 0;
  st.lastW = 0;
  st.lastH = 0;
  st.movedByUser = false;
  st.sizeOwner = "layout";
  if (sizeTracker) sizeTracker.reset();
  st.lastX = null;
  st.lastY = null;
}

// A resize that is not one of the page's own requests is the user's: the size is theirs until the
// next open.
function onWindowResized(size) {
  const st = layoutState;
  if (st.sizeOwner === "user" || !size || !finiteNumber(size.width) || !finiteNumber(size.height)) return;
  if (!sizeTracker || sizeTracker.length === 0) return;
  const f = st.scaleF || 1;
  const w = Math.round(size.width / f);
  const h = Math.round(size.height / f);
  if (sizeTracker.isOurs(w, h, Date.now())) return;
  st.sizeOwner = "user";
  rlog(`resize: the user owns the size now (${w}x${h})`);
  layout();
}

const DRAG_BLOCKING_TAGS = ["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY"];
const DRAG_BLOCKING_ROLES = ["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"];

function isClickableForDrag(el) {
  if (DRAG_BLOCKING_TAGS.includes(el.tagName)) return true;
  if (el.hasAttribute("contenteditable") && el.getAttribute("contenteditable") !== "false") return true;
  if (el.hasAttribute("tabindex") && el.getAttribute("tabindex") !== "-1") return true;
  return DRAG_BLOCKING_ROLES.includes(el.getAttribute("role"));
}

// From the pressed element outward: a control without the attribute blocks, "false" refuses,
// "deep" drags from anywhere inside, "" or "true" only from the element itself.
function startsADrag(path) {
  const pressed = path[0];
  for (const el of path) {
    if (!(el instanceof HTMLElement)) continue;
    if (!el.hasAttribute("data-drag-region")) {
      if (isClickableForDrag(el)) return false;
      continue;
    }
    const v = el.getAttribute("data-drag-region");
    if (v === "deep") return true;
    if (v === "" || v === "true") return el === pressed;
    return false;
  }
  return false;
}

function onResizeBorder(e) {
  return e.clientX <= RESIZE_EDGE || e.clientY <= RESIZE_EDGE || window.innerWidth - e.clientX <= RESIZE_EDGE ||
    window.innerHeight - e.clientY <= RESIZE_EDGE;
}

function onDragPress(e) {
  if (e.button !== 0 || onResizeBorder(e)) return;
  const path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
  if (!startsADrag(path)) return;
  layoutState.dragUntil = Date.now() + DRAG_GRACE_MS;
  layoutState.movedByUser = true;
  const win = windowApi();
  if (!win || typeof win.startDragging !== "function") return;
  try {
    Promise.resolve(win.startDragging()).catch(() => {});
  } catch (e2) { /* the window stays put */ }
}

function endDrag() {
  layoutState.dragUntil = 0;
}

// A move loop that takes the release (GDK's own, with no window manager) leaves no mouseup: the
// first move with no button down says the drag is over.
function onDragMove(e) {
  if (layoutState.dragUntil && e.buttons === 0) endDrag();
}

// The window's border resizes natively and the page never sees that press, yet a window manager's
// resize loop takes the focus away just as its move loop does.
function onResizeStarted() {
  layoutState.dragUntil = Date.now() + DRAG_GRACE_MS;
}

function onWindowBlur() {
  if (completing || signingIn) return;
  const now = Date.now();
  if (now < layoutState.dragUntil) return;
  if (now - openedAt < BLUR_GRACE_MS) return;
  dismiss(false);
}

// ---- closing ---------------------------------------------------------------------------------
const OUT_MS = 150;

function reducedMotion() {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// done runs exactly once: when the leaving animation ends, or a little after it should have.
function playOut(done) {
  let ran = false;
  const finish = () => {
    if (ran) return;
    ran = true;
    if (els.app) els.app.removeEventListener("animationend", onEnd);
    clearTimeout(timer);
    done();
  };
  const onEnd = (e) => { if (e.target === els.app) finish(); };
  let timer = null;
  if (!document.body.classList.contains("shown") || reducedMotion()) {
    finish();
    return;
  }
  if (els.app) els.app.addEventListener("animationend", onEnd);
  timer = setTimeout(finish, OUT_MS + 80);
  document.body.classList.add("closing");
}

function dismiss(restoreFocus = false) {
  if (completing) return;
  completing = true;
  pipeRunId = "";
  invoke("pipeline_cancel").catch(() => {});
  releaseAudio();
  if (typeof revokeUnconfirmedShare === "function") revokeUnconfirmedShare();
  playOut(() => { invoke("dismiss", { restoreFocus: Boolean(restoreFocus) }).catch(() => {}); });
}

// ---- opening ---------------------------------------------------------------------------------
function numberOr(v, fallback) {
  return finiteNumber(v) ? v : fallback;
}

function readPayload(p) {
  const base = typeof p.backendUrl === "string" && p.backendUrl !== "" ? p.backendUrl : BUILTIN_BACKEND_URL;
  return {
    selectedText: typeof p.selectedText === "string" ? p.selectedText : "",
    clipboardText: typeof p.clipboardText === "string" ? p.clipboardText : "",
    clipboardImage: Boolean(p.clipboardImage),
    clipboardImagePixels: numberOr(p.clipboardImagePixels, 0),
    hasSelection: Boolean(p.hasSelection),
    deviceId: typeof p.deviceId === "string" ? p.deviceId : "",
    backendUrl: base.endsWith("/") ? base.slice(0, -1) : base,
    apiKey: typeof p.apiKey === "string" ? p.apiKey : "",
    apiToken: typeof p.apiToken === "string" ? p.apiToken : "",
    replaceable: Boolean(p.replaceable),
    updateVersion: typeof p.updateVersion === "string" ? p.updateVersion : null,
    theme: typeof p.theme === "string" && p.theme !== "" ? p.theme : "dark",
    appLang: typeof p.appLang === "string" && p.appLang !== "" ? p.appLang : "en",
    actionConfig: isPlainObject(p.actionConfig) ? p.actionConfig : {},
    preferLocal: Boolean(p.preferLocal),
    monX: numberOr(p.monX, 0), monY: numberOr(p.monY, 0), monW: numberOr(p.monW, 0), monH: numberOr(p.monH, 0),
  };
}

function anchorFrom(p) {
  if (finiteNumber(p.selX) && finiteNumber(p.selH)) {
    return { x: p.selX, y: numberOr(p.selY, 0), w: Math.max(0, numberOr(p.selW, 0)), h: Math.max(0, p.selH) };
  }
  if (finiteNumber(p.curX) && finiteNumber(p.curY)) return { x: p.curX, y: p.curY, w: 0, h: 0 };
  return null;
}

async function onOpen(payload) {
  const p = isPlainObject(payload) ? payload : {};
  const gen = ++openGen;
  document.body.classList.remove("shown");
  completing = false;
  signingIn = false;
  pendingRun = null;
  // The previous run: its late events are dropped from here on.
  invoke("pipeline_cancel").catch(() => {});
  runGen++;
  pipeRunId = null;
  if (typeof clearWait === "function") clearWait();
  releaseAudio();
  invoke("receipts_flush").catch(() => {});
  lastRun = null;
  lastResult = null;
  resultReady = false;
  destClipboard = false;
  diffOn = false;
  diffAvailable = false;
  quotes = {};
  closeCtxMenu();
  resetPlacement();
  layoutState.anchorP = anchorFrom(p);
  hoverArmed = false;
  ctx = readPayload(p);
  setLang(ctx.appLang);
  applyStaticI18n();
  applyTheme(ctx.theme);
  if (els.menu) els.menu.classList.toggle("empty", !ctx.hasSelection && shareSourceText() === "");
  if (typeof renderUpdateStrip === "function") renderUpdateStrip();

  // Placed on its screen while still invisible, before anything that may block.
  await resolveMonitor();
  if (gen !== openGen) return;
  await showView("menu");
  account = signedIn() ? readAccountCache() : null;
  if (typeof renderAccount === "function") renderAccount();

  let list = cachedActions();
  if (list.length === 0) list = await fetchActions();
  if (gen !== openGen) return;
  rawActions = list;
  contentSignals = typeof Hooks !== "undefined" ? Hooks.signalsFor(shareSourceText(), ctx) : null;
  verdictMemo = new Map();
  actions = buildActionList(rawActions);
  rlog(`open: hasSelection=${ctx.hasSelection} sel=${ctx.selectedText.length} actions=${actions.length}`);
  sel = 0;
  if (els.filter) els.filter.value = "";
  applyFilter();

  await layout();
  // A newer open may have begun during the last layout: it reveals and starts its own work.
  if (gen !== openGen) return;
  document.body.classList.add("shown");
  openedAt = Date.now();

  // Nothing below stands between the double tap and the menu.
  if (ctx.hasSelection) refreshQuotes(gen);
  setTimeout(() => { if (els.filter && view === "menu") els.filter.focus(); }, 0);
  if (pendingSettings) {
    pendingSettings = false;
    if (typeof openSettingsPage === "function") openSettingsPage();
  }
  if (typeof fetchMe === "function") fetchMe();
  if (typeof probeWallet === "function") probeWallet();
  if (typeof retryTakedowns === "function") retryTakedowns(openKeys());
  invoke("agents_installed").then((names) => {
    if (names === null || names === undefined) installedAgents = [];
    else if (Array.isArray(names)) installedAgents = names.filter((n) => typeof n === "string" && n !== "");
  }).catch(() => {});
  refreshActions(gen, false);
}

function onHidden() {
  document.body.classList.remove("shown", "closing");
  for (const veil of document.querySelectorAll(".copied-veil")) veil.remove();
  if (typeof revokeUnconfirmedShare === "function") revokeUnconfirmedShare();
  share = null;
}

function onShowSettings() {
  if (document.body.classList.contains("shown")) {
    if (typeof openSettingsPage === "function") openSettingsPage();
  } else {
    pendingSettings = true;
  }
}

// ---- burst -----------------------------------------------------------------------------------
const BURST_MAX_WAIT_MS = 2600;
const BURST_C1 = "#7c5cff";
const BURST_C2 = "#9a9aa6";
const HEX_COLOUR = /^#[0-9a-fA-F]{3,8}$/;

function hexOr(value, fallback) {
  const v = String(value || "").trim();
  return HEX_COLOUR.test(v) ? v : fallback;
}

// Resolves once: when the overlay says it is over, or at the latest after BURST_MAX_WAIT_MS.
function burst() {
  return new Promise((resolve) => {
    const win = windowApi();
    if (reducedMotion() || !win) {
      resolve();
      return;
    }
    let finished = false;
    let unlisten = null;
    let timer = null;
    const finish = () => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      if (unlisten) unlisten();
      resolve();
    };
    listen("korvana-burst-done", finish).then((u) => {
      if (finished) u();
      else unlisten = u;
    });
    timer = setTimeout(finish, BURST_MAX_WAIT_MS);
    (async () => {
      try {
        const at = await win.outerPosition();
        const size = await win.innerSize();
        const css = getComputedStyle(document.documentElement);
        await invoke("burst", {
          cx: at.x + size.width / 2,
          cy: at.y + size.height / 2,
          c1: hexOr(css.getPropertyValue("--accent"), BURST_C1),
          c2: hexOr(css.getPropertyValue("--muted"), BURST_C2),
        });
      } catch (e) { /* a flourish that cannot be drawn is no error */ }
    })();
  });
}

// ---- result text: streaming and final presentation --------------------------------------------
// Right-to-left when right-to-left letters (Hebrew, Arabic, Syriac and their supplements and
// presentation forms) outnumber Latin ones.
function isRtl(text) {
  let rtl = 0;
  let latin = 0;
  const s = String(text == null ? "" : text);
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if ((c >= 0x0590 && c <= 0x077f) || (c >= 0x08a0 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) ||
        (c >= 0xfe70 && c <= 0xfeff)) rtl++;
    else if ((c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || (c >= 0xc0 && c <= 0x24f)) latin++;
  }
  return rtl > 0 && rtl > latin;
}

function streamRelayout() {
  if (typeof scheduleStreamResize === "function") scheduleStreamResize();
  else layout({ grow: true });
}

// Every token: the whole text so far as plain text with the caret. A reader within 24 px of the
// bottom follows it; one who scrolled back to re-read stays put.
// The text already on screen stays in the document: a token that extends it appends only its own
// characters, and once the open stretch holds STREAM_BLOCK characters, its whole lines move into a
// block of their own. The line break that ends such a block is the block's end itself (the block holds
// no "\n"), so the lines, their wrapping and a copy of the text stay exactly as one text would give.
// The browser then lays out only the open stretch on each token, however long the answer has grown.
// A paragraph that runs on without a line break is cut where the browser itself wrapped it: the
// lines before the last two move into a span of the full line width (".stream-line", an inline-block),
// whose own lines are the ones they were and after which the text starts a new line exactly where it
// started before. Being inline, the span adds no line break to a copy. The cut holds for one width
// only: when the preview's width changes, the spans join the open stretch again.
const STREAM_BLOCK = 2048;
// {live: the open text node, caret, text: what is shown, blockAt: where the text after the blocks
// starts, liveAt: where live starts, spans: the cut lines between them, key: the width they were cut
// for, probeAt: the length at which to look for a cut again}
let streamShown = null;

function streamExtends(p, st, s) {
  return st !== null && st.caret.parentNode === p && p.lastChild === st.caret && st.caret.previousSibling === st.live &&
    s.length >= st.text.length && s.startsWith(st.text);
}

// What the line wrapping of the preview depends on, read while its layout is current.
function streamWidthKey(p) {
  return p.clientWidth + " " + p.getBoundingClientRect().width + " " + window.devicePixelRatio;
}

// Drops the cut lines, whose text the open stretch or a block now holds; the open stretch starts at `to`.
function streamJoin(st, to) {
  for (const span of st.spans) span.remove();
  st.spans = [];
  st.blockAt = to;
  st.liveAt = to;
  st.probeAt = 0;
}

// Bidirectional text resolves per paragraph, and the text before a cut becomes a paragraph of its own
// (in the left-to-right preview), so a cut must leave every character's level as it was. It does when
// the last strong character before the cut is a left-to-right letter, or there is none since `from`
// (where the open stretch, already resolved as its own paragraph, starts), or when only spaces
// separate a right-to-left letter before the cut from a strong letter right after it (a line's
// trailing spaces take the paragraph's level anyway). Looking back, letters of other scripts count as
// neutral, and anything in the right-to-left blocks, an explicit embedding or isolate included, as
// right-to-left.
const BIDI_EMBED = /[\u202a-\u202e\u2066-\u2069]/;
const LTR_LETTER = /^(?=\p{L})[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}]/u;
const RTL_LETTER = /^(?=\p{Lo})[\p{sc=Hebrew}\p{sc=Arabic}\p{sc=Syriac}\p{sc=Thaana}]/u;

function rtlRange(c) {
  return (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff) ||
    (c >= 0x10800 && c <= 0x10fff) || (c >= 0x1e800 && c <= 0x1efff) || c === 0x200f || (c >= 0x202a && c <= 0x202e) ||
    (c >= 0x2066 && c <= 0x2069);
}

function codePointBefore(s, i) {
  const c = s.charCodeAt(i - 1);
  return c >= 0xdc00 && c <= 0xdfff && i >= 2 ? s.codePointAt(i - 2) : c;
}

function bidiCutHolds(s, from, at) {
  if (BIDI_EMBED.test(s.slice(from, at))) return false;
  const next = String.fromCodePoint(s.codePointAt(at));
  let j = at;
  while (j > from && s.charCodeAt(j - 1) === 0x20) j--;
  if (j > from && RTL_LETTER.test(String.fromCodePoint(codePointBefore(s, j))) &&
      (LTR_LETTER.test(next) || RTL_LETTER.test(next))) return true;
  for (let i = at; i > from;) {
    const c = codePointBefore(s, i);
    if (rtlRange(c)) return false;
    if (LTR_LETTER.test(String.fromCodePoint(c))) return true;
    i -= c > 0xffff ? 2 : 1;
  }
  return true;
}

// Where the preview wrapped its open stretch: the vertical middle of the character at `i` of `node`
// (NaN where it has no box), and the first offset in [lo, hi] on the line of `hi`. The character's
// widest box is its own: for one that starts a line, WebKit adds an empty box at the end of the line
// before, which its bounding box would take in.
function streamCharMid(range, node, i) {
  const c = node.data.charCodeAt(i);
  let a = i;
  let b = i + 1;
  if (c >= 0xdc00 && c <= 0xdfff && a > 0) a--;
  else if (c >= 0xd800 && c <= 0xdbff && b < node.length) b++;
  range.setStart(node, a);
  range.setEnd(node, b);
  let r = null;
  for (const box of range.getClientRects()) if (r === null || box.width > r.width) r = box;
  return r !== null && r.height > 0 ? r.top + r.height / 2 : NaN;
}

function streamLineStart(range, node, lo, hi, half) {
  const ref = streamCharMid(range, node, hi);
  if (Number.isNaN(ref)) return -1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const y = streamCharMid(range, node, mid);
    if (Number.isNaN(y)) return -1;
    if (y > ref - half) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Cuts the open paragraph at the start of its second-to-last line (the last one can still change as
// its word grows), or of one of the few lines above where the cut holds for the text's direction;
// without one, it looks again a quarter block later.
function streamCut(p, st, s) {
  const node = st.live;
  const from = Math.max(st.liveAt, s.lastIndexOf("\n") + 1) - st.liveAt;
  const css = getComputedStyle(p);
  const half = parseFloat(css.lineHeight) / 2;
  st.probeAt = s.length + (STREAM_BLOCK >> 2);
  if (css.direction !== "ltr" || !(half > 0) || node.length - from < 2) return;
  const range = document.createRange();
  let k = streamLineStart(range, node, from, node.length - 1, half);
  for (let tries = 0; tries < 5 && k > from; tries++) {
    k = streamLineStart(range, node, from, k - 1, half);
    if (k <= from) return;
    const at = st.liveAt + k;
    if (bidiCutHolds(s, st.liveAt, at)) {
      st.key = streamWidthKey(p);
      const span = document.createElement("span");
      span.className = "stream-line";
      span.textContent = node.data.slice(0, k);
      p.insertBefore(span, node);
      node.deleteData(0, k);
      st.spans.push(span);
      st.liveAt = at;
      st.probeAt = 0;
      return;
    }
  }
}

function renderPreview(text) {
  const p = els.preview;
  if (!p) return;
  const s = String(text == null ? "" : text);
  const following = p.scrollHeight - p.scrollTop - p.clientHeight <= 24;
  // Read while the layout is current, before the new text needs another.
  const key = streamWidthKey(p);
  let st = streamShown;
  if (streamExtends(p, st, s)) {
    if (s.length > st.text.length) st.live.appendData(s.slice(st.text.length));
  } else {
    const caret = document.createElement("span");
    caret.className = "caret";
    const live = document.createTextNode(s);
    p.replaceChildren(live, caret);
    st = streamShown = { live, caret, text: "", blockAt: 0, liveAt: 0, spans: [], key: "", probeAt: 0 };
  }
  const added = st.text.length;
  st.text = s;
  if (st.spans.length > 0 && key !== st.key) {
    st.live.insertData(0, s.slice(st.blockAt, st.liveAt));
    streamJoin(st, st.blockAt);
  }
  // A line break that ended the text before this token is looked at again, now that text follows it.
  if (s.length - st.blockAt > STREAM_BLOCK && s.indexOf("\n", Math.max(added - 1, st.liveAt)) >= 0) {
    // The last line break that ends a line with text and is not the last character: a block cannot
    // end in an empty line, and the open stretch keeps what follows the break. Cut lines before it
    // join the block as plain text.
    let k = s.lastIndexOf("\n", s.length - 2);
    while (k > st.liveAt && s.charCodeAt(k - 1) === 0x0a) k--;
    if (k > st.liveAt) {
      const block = document.createElement("div");
      block.textContent = s.slice(st.blockAt, k);
      p.insertBefore(block, st.spans.length > 0 ? st.spans[0] : st.live);
      st.live.deleteData(0, k + 1 - st.liveAt);
      streamJoin(st, k + 1);
    }
  }
  if (s.length - st.liveAt > STREAM_BLOCK && s.length >= st.probeAt) streamCut(p, st, s);
  if (following) p.scrollTop = p.scrollHeight;
  streamRelayout();
}

// The finished text in the action's presentation: markdown (diagrams drawn later, unawaited) or
// plain text without the caret.
function renderPreviewFinal(text, mode) {
  const p = els.preview;
  if (!p) return;
  const md = mode === "markdown" && typeof Markdown === "object" && Markdown !== null;
  p.classList.toggle("md", md);
  if (md) p.innerHTML = Markdown.render(text);
  else p.textContent = text;
  p.dir = isRtl(text) ? "rtl" : "ltr";
  p.scrollTop = 0;
  if (md && typeof Mermaid === "object" && Mermaid !== null) {
    Promise.resolve(Mermaid.hydrate(p)).then((n) => {
      if (n > 0) {
        rlog("mermaid: drew " + n);
        layout();
      }
    }).catch(() => {});
  }
}

// ---- delivered text ----------------------------------------------------------------------------
// What Copy and Replace deliver: the body of a result that is exactly one fenced block, else the
// result unchanged.
function payload(text) {
  const raw = String(text == null ? "" : text);
  const s = raw.trim();
  const ch = s[0];
  if (ch !== "`" && ch !== "~") return raw;
  let k = 0;
  while (k < s.length && s[k] === ch) k++;
  if (k < 3) return raw;
  let e = k;
  while (e < s.length && /[A-Za-z0-9_+-]/.test(s[e])) e++;
  if (s[e] !== "\n") return raw;
  const fence = ch.repeat(k);
  const bodyStart = e + 1;
  const closeStart = s.length - k;
  // The closing fence is exactly the opening one: a longer run of the same character is no match.
  if (closeStart < bodyStart || !s.endsWith(fence) || s[closeStart - 1] === ch) return raw;
  let body = s.slice(bodyStart, closeStart);
  if (body.endsWith("\n")) body = body.slice(0, -1);
  // A body line that opens another fence means two blocks, not one.
  for (const line of body.split("\n")) {
    const t = line.trimStart();
    if (t.startsWith(ch.repeat(3))) return raw;
  }
  return body;
}

// An answer whose delivered text is blank (blank itself, or one empty fenced block) is no answer:
// Copy would put nothing on the clipboard and Replace would paste nothing over the selection.
function blankAnswer(text) {
  return payload(text).trim() === "";
}

// ---- changes view ------------------------------------------------------------------------------
const DIFF_MAX_WORDS = 1600;

// Words are maximal runs of non-white-space (the script's \s class).
function splitWords(text) {
  const s = String(text == null ? "" : text);
  return s.split(/\s+/).filter((w) => w !== "");
}

// Longest-common-subsequence diff over words: [{t: "=" | "-" | "+", w}] in reading order. One flat
// table of (n + 1)(m + 1) 16-bit cells; callers keep n + m within DIFF_MAX_WORDS, so no cell
// exceeds 800.
function wordDiff(a, b) {
  const A = splitWords(a);
  const B = splitWords(b);
  const n = A.length;
  const m = B.length;
  const w = m + 1;
  // Words as small numbers, so the table fill compares integers, not strings.
  const ids = new Map();
  const idOf = (word) => {
    let id = ids.get(word);
    if (id === undefined) ids.set(word, (id = ids.size));
    return id;
  };
  const a2 = Int32Array.from(A, idOf);
  const b2 = Int32Array.from(B, idOf);
  const L = new Uint16Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * w;
    const below = row + w;
    const ai = a2[i];
    for (let j = m - 1; j >= 0; j--) {
      if (ai === b2[j]) L[row + j] = L[below + j + 1] + 1;
      else {
        const down = L[below + j];
        const right = L[row + j + 1];
        L[row + j] = down >= right ? down : right;
      }
    }
  }
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (A[i] === B[j]) {
      out.push({ t: "=", w: A[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
      out.push({ t: "-", w: A[i] });
      i++;
    } else {
      out.push({ t: "+", w: B[j] });
      j++;
    }
  }
  for (; i < n; i++) out.push({ t: "-", w: A[i] });
  for (; j < m; j++) out.push({ t: "+", w: B[j] });
  return out;
}

// The view is offered when the input is not blank and both texts hold at most DIFF_MAX_WORDS words.
function diffOffered(input, result) {
  const s = String(input == null ? "" : input);
  if (s.trim() === "") return false;
  return splitWords(s).length + splitWords(result).length <= DIFF_MAX_WORDS;
}

function renderDiff() {
  const p = els.preview;
  if (!p || !lastRun) return;
  const parts = wordDiff(lastRun.input, lastResult).map((tok) => {
    const w = escapeHtml(tok.w);
    return tok.t === "-" ? '<del class="diff-del">' + w + "</del>" : tok.t === "+" ? '<ins class="diff-ins">' + w + "</ins>" : w;
  });
  p.classList.remove("md");
  p.innerHTML = parts.join(" ");
  p.dir = isRtl(lastResult) ? "rtl" : "ltr";
  p.scrollTop = 0;
}

function toggleDiff(force) {
  if (!resultReady || !diffAvailable || !lastRun || !lastRun.m) return;
  const on = force === true ? true : force === false ? false : !diffOn;
  diffOn = on;
  const prefs = readDiffPrefs();
  if (on) prefs[lastRun.m.key] = true;
  else delete prefs[lastRun.m.key];
  saveJson(KEY_DIFF, prefs);
  if (on) renderDiff();
  else renderPreviewFinal(lastResult, lastRun.m.render === "markdown" ? "markdown" : "plain");
  layout();
}

// ---- keyboard and focus ------------------------------------------------------------------------
// Focus is virtual: the page keeps the ring index itself. Real focus goes only to controls that
// need a caret; otherwise it stays parked in the panel's text field, where keys are known to arrive.
function publishedRing(name) {
  const r = typeof window !== "undefined" ? window[name] : undefined;
  const stops = typeof r === "function" ? r() : r;
  return Array.isArray(stops) ? stops : [null];
}

const KRINGS = {
  menu: () => [els.filter, els.updateBtn, els.settingsBtn],
  result: () => [null, els.backBtn, els.diffBtn, els.destChip, els.retryBtn, els.copyClose, els.replaceBtn],
  share: () => [null, els.shareBtn],
  signin: () => [null, els.signinGoogle, els.signinGithub],
  upgrade: () => [null, els.upgradeBtn],
  error: () => [null, els.errorRetry],
  secret: () => [els.secretValue, els.secretSave],
  settings: () => publishedRing("settingsRing"),
  receipts: () => publishedRing("receiptsRing"),
  wallet: () => publishedRing("walletRing"),
};

function hasLayoutBox(el) {
  return Boolean(el) && el.getClientRects().length > 0;
}

function kring() {
  const make = KRINGS[view];
  const stops = make ? make() : [null];
  return stops.filter((s) => s === null || hasLayoutBox(s));
}

function isTextField(el) {
  if (!el) return false;
  if (el.tagName === "TEXTAREA") return true;
  return el.tagName === "INPUT" && ["text", "password", "search", ""].includes((el.getAttribute("type") || "").toLowerCase());
}

function needsRealFocus(el) {
  return isTextField(el) || (el && el.tagName === "SELECT") || (el && el.tagName === "INPUT" && el.type === "range");
}

function applyKFocus() {
  const ring = kring();
  if (ring.length === 0) return;
  if (kfocus >= ring.length || kfocus < 0) kfocus = 0;
  ring.forEach((s, i) => { if (s) s.classList.toggle("kfocus", kfocus > 0 && i === kfocus); });
  document.body.classList.toggle("k-off-list", kfocus > 0);
  const current = ring[kfocus];
  if (current && needsRealFocus(current)) current.focus();
  else parkFocus();
  markActive();
}

// Moves the ring onto one control of the visible panel (the leading button after a flip).
function focusStop(el) {
  const i = kring().indexOf(el);
  if (i < 0) return;
  kfocus = i;
  applyKFocus();
}

function kactivate() {
  if (kfocus <= 0) return false;
  const stop = kring()[kfocus];
  if (!stop || isTextField(stop)) return false;
  stop.click();
  return true;
}

function onTabKey(e) {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  // The platform's own traversal could move the focus out of the view, which closes the popover.
  e.preventDefault();
  const ring = kring();
  if (ring.length < 2) return;
  kfocus = ((kfocus < 0 ? 0 : kfocus) + (e.shiftKey ? -1 : 1) + ring.length) % ring.length;
  applyKFocus();
}

function ctxMenuOpen() {
  return Boolean(els.ctxmenu) && !els.ctxmenu.classList.contains("hidden");
}

function scrollPreview(key) {
  const p = els.preview;
  if (!p) return false;
  const h = p.clientHeight;
  if (key === "ArrowDown") p.scrollTop += Math.max(40, Math.round(0.18 * h));
  else if (key === "ArrowUp") p.scrollTop -= Math.max(40, Math.round(0.18 * h));
  else if (key === "PageDown") p.scrollTop += Math.max(80, Math.round(0.9 * h));
  else if (key === "PageUp") p.scrollTop -= Math.max(80, Math.round(0.9 * h));
  else if (key === "Home") p.scrollTop = 0;
  else if (key === "End") p.scrollTop = p.scrollHeight;
  else return false;
  return true;
}

function shownButton(el) {
  return Boolean(el) && !el.classList.contains("hidden");
}

function onResultKey(e) {
  const k = e.key;
  if (audioResult && (k === " " || k === "Spacebar")) {
    e.preventDefault();
    audioResult.toggle();
    return;
  }
  if (scrollPreview(k)) {
    e.preventDefault();
    return;
  }
  if (!resultReady) return;
  const letter = k.length === 1 ? k.toLowerCase() : "";
  if (audioResult) {
    if (letter === "r") rerun();
    return;
  }
  if (k === "Enter") {
    e.preventDefault();
    if (leadingBtn) leadingBtn.click();
  } else if (letter === "r") {
    e.preventDefault();
    rerun();
  } else if (letter === "d") {
    e.preventDefault();
    toggleDiff();
  } else if (letter === "c") {
    e.preventDefault();
    pressCopy();
  } else if (letter === "v") {
    e.preventDefault();
    if (shownButton(els.replaceBtn)) pressReplace();
  } else if (letter === "s") {
    e.preventDefault();
    if (shownButton(els.shareResultBtn)) pressShare();
  }
}

function onMenuKey(e) {
  const k = e.key;
  const filterEmpty = !els.filter || els.filter.value === "";
  if (/^[1-9]$/.test(k) && (e.ctrlKey || e.altKey || filterEmpty)) {
    e.preventDefault();
    const row = filtered[Number(k) - 1];
    if (row) runRow(row);
    return;
  }
  if (kfocus > 0) return;
  if (k === "ArrowDown" || k === "ArrowUp") {
    e.preventDefault();
    if (filtered.length === 0) return;
    sel = (sel + (k === "ArrowDown" ? 1 : -1) + filtered.length) % filtered.length;
    updateSelection();
  } else if (k === "Enter") {
    e.preventDefault();
    if (filtered[sel]) runRow(filtered[sel]);
  }
}

function onKey(e) {
  if (e.key === "Escape") {
    e.preventDefault();
    if (ctxMenuOpen()) closeCtxMenu();
    else if (signingIn) { /* the browser sign-in must not be torn down */ }
    else if (view === "settings" || view === "receipts" || view === "wallet") { /* their own handlers step back */ }
    else if (view === "secret") leaveSecret();
    else if (view === "share") {
      if (typeof revokeUnconfirmedShare === "function") revokeUnconfirmedShare();
      share = null;
      backToMenu();
    } else if (view === "signin" || view === "result" || view === "error" || view === "upgrade") backToMenu();
    else dismiss(true);
    return;
  }
  if (e.key === "Enter" && kactivate()) {
    e.preventDefault();
    e.stopImmediatePropagation();
    return;
  }
  if (view === "secret") {
    if (e.key === "Enter") {
      e.preventDefault();
      saveSecretAndRerun();
    }
    return;
  }
  if (view === "share") {
    if (typeof onShareKey === "function") onShareKey(e);
    return;
  }
  if (view === "result") {
    onResultKey(e);
    return;
  }
  if (view !== "menu") return;
  onMenuKey(e);
}

// ---- running an action -------------------------------------------------------------------------
const PROMOTE_CHARS = 280;
const PROMOTE_LINES = 4;
const WAIT_SLOW_MS = 4500;
let pipeAcc = "";
let pipeOpts = { noInstant: false };
let waitTimer = null;

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function runAction(m, opts = {}) {
  setRunRoom(m);
  if (!m) return;
  const input = shareSourceText();
  if (input.trim() === "") {
    showError(t("err_nothing_selection"));
    return;
  }
  const saved = ownValue(ctx.actionConfig, m.id);
  const config = isPlainObject(saved) ? { ...saved } : {};
  // A fan-out row runs with its one value in place of the stored list.
  if (m.variant) config[m.variant.key] = m.variant.value;
  if (!Array.isArray(m.plan) || m.plan.length === 0) {
    if (m.primaryAction === "link") {
      rlog(`run ${m.id}: no steps, ends in a link — publishing verbatim`);
      if (typeof openSharePanel === "function") openSharePanel(input, "note.md");
      return;
    }
    rlog(`run ${m.id}: no plan — refreshing the list`);
    showFailure("action_gone");
    return;
  }
  const id = m.variant ? `${m.id} → ${m.variant.value}` : m.id;
  rlog(`run ${id} input_len=${input.length} signedIn=${signedIn()}`);
  runPipeline(m, input, config, opts || {});
}

async function runPipeline(m, input, config, opts) {
  rlog(`pipeline ${m.id}: ${m.plan.length} steps, input_len=${input.length}`);
  beginResultView(m, input, opts);
  runGen += 1;
  const gen = runGen;
  pipeRunId = "p" + gen;
  pipeAcc = "";
  pipeOpts = { noInstant: Boolean(opts.noInstant) };
  // Sent right after beginResultView's cancel, with nothing awaited between: the bridge keeps the
  // two in order, so the cancel ends the old run before this one takes its generation.
  try {
    await invoke("run_pipeline", {
      runId: pipeRunId, actionId: m.id, label: m.label, defHash: m.defHash == null ? null : m.defHash,
      steps: m.plan, input, config,
    });
  } catch (e) {
    if (gen !== runGen) return;
    const msg = errorText(e);
    rlog("pipeline failed to start: " + msg);
    showFailure("error", { message: msg });
  }
}

function beginResultView(m, input, opts) {
  invoke("pipeline_cancel").catch(() => {});
  lastRun = { m, input };
  lastResult = null;
  resultReady = false;
  diffOn = false;
  diffAvailable = false;
  destClipboard = false;
  releaseAudio();
  for (const el of [els.diffBtn, els.destChip, els.retryBtn]) if (el) el.classList.add("hidden");
  setText(els.resultLabel, m.label);
  setText(els.resultSub, contextLine(false));
  if (els.preview) {
    els.preview.dir = "ltr";
    els.preview.classList.remove("md", "audio");
  }
  setHint(opts.resumed ? t("hint_resumed") : "");
  announce("");
  showWaiting("server");
  if (els.resultActions) els.resultActions.classList.add("hidden");
  const lines = input.split("\n").length;
  const reading = !ctx.replaceable || input.length > PROMOTE_CHARS || lines > PROMOTE_LINES;
  // A run from inside the result view in the same mode holds the frame at its present height.
  if (view === "result" && document.body.classList.contains("reading") === reading) {
    layoutState.floorH = Math.max(layoutState.floorH, window.innerHeight || 0);
  }
  showView("result", reading);
}

function clearWait() {
  if (waitTimer !== null) clearTimeout(waitTimer);
  waitTimer = null;
}

function paintWaiting(message) {
  const p = els.preview;
  if (!p) return;
  const box = document.createElement("div");
  box.className = "waiting";
  const spin = document.createElement("span");
  spin.className = "spinner";
  box.appendChild(spin);
  box.appendChild(document.createTextNode(message));
  p.replaceChildren(box);
}

function showWaiting(venue) {
  clearWait();
  const model = Boolean(lastRun && lastRun.m && lastRun.m.needsModel);
  const first = model ? "step_model" : venue === "client" ? "step_client" : "step_server";
  const slow = model ? "step_model_slow" : "step_slow";
  paintWaiting(t(first));
  waitTimer = setTimeout(() => {
    waitTimer = null;
    paintWaiting(t(slow));
  }, WAIT_SLOW_MS);
}

function onPipelineEvent(e) {
  const p = e && e.payload;
  if (!isPlainObject(p) || !pipeRunId || p.runId !== pipeRunId || view === "menu") return;
  if (p.ev === "token") {
    if (typeof p.t !== "string") return;
    if (pipeAcc === "") {
      clearWait();
      setHint("");
    }
    pipeAcc += p.t;
    renderPreview(pipeAcc);
  } else if (p.ev === "status") {
    if (!resultReady) showWaiting(typeof p.venue === "string" ? p.venue : "server");
  } else if (p.ev === "fail") {
    clearWait();
    showFailure(typeof p.kind === "string" ? p.kind : "error", p);
  } else if (p.ev === "done") {
    clearWait();
    if (!lastRun) return;
    if (isPlainObject(p.audio) && typeof p.audio.b64 === "string") {
      completeAudioRun(lastRun.m, p.audio.b64);
      return;
    }
    const text = typeof p.text === "string" ? p.text : pipeAcc;
    if (blankAnswer(text)) {
      showFailure("error", { message: t("err_empty") });
      return;
    }
    completeRun(lastRun.m, lastRun.input, text, pipeOpts);
  }
}

function rerun() {
  if (lastRun && lastRun.m) runAction(lastRun.m, { noInstant: true });
}

// ---- result view -------------------------------------------------------------------------------
const RESULT_KEYS = { retryBtn: "R", copyClose: "C", replaceBtn: "V", shareResultBtn: "S" };
let leadingBtn = null;

// Each result button is a label and a key chip; a label change never touches the chip.
function buildResultButtons() {
  for (const name of Object.keys(RESULT_KEYS)) {
    const btn = els[name];
    if (!btn || btn.querySelector(".lbl")) continue;
    const lbl = document.createElement("span");
    lbl.className = "lbl";
    lbl.textContent = btn.textContent;
    const kbd = document.createElement("kbd");
    kbd.textContent = RESULT_KEYS[name];
    // The button is named by its label; its key is told as a shortcut.
    kbd.setAttribute("aria-hidden", "true");
    btn.setAttribute("aria-keyshortcuts", RESULT_KEYS[name]);
    btn.replaceChildren(lbl, kbd);
  }
}

function setLabel(btn, text) {
  const lbl = btn && btn.querySelector(".lbl");
  if (lbl) lbl.textContent = text;
}

function markKeys(lead) {
  leadingBtn = lead || null;
  for (const name of Object.keys(RESULT_KEYS)) {
    const btn = els[name];
    if (!btn) continue;
    const kbd = btn.querySelector("kbd");
    if (kbd) kbd.textContent = btn === leadingBtn ? "↵" : RESULT_KEYS[name];
    btn.setAttribute("aria-keyshortcuts", btn === leadingBtn ? "Enter" : RESULT_KEYS[name]);
    btn.classList.toggle("is-primary", btn === leadingBtn);
    btn.classList.toggle("only", btn === els.copyClose && btn === leadingBtn && !shownButton(els.replaceBtn));
  }
}

function setHint(text) {
  const s = typeof text === "string" ? text : "";
  setText(els.resultHint, s);
  if (els.resultStatus) els.resultStatus.classList.toggle("hidden", s === "");
}

function show(el, on) {
  if (el) el.classList.toggle("hidden", !on);
}

function leadFor(m) {
  const primary = m && typeof m.primaryAction === "string" ? m.primaryAction : "replace";
  if (primary === "link") return els.shareResultBtn;
  if (ctx.replaceable && primary !== "copy") return els.replaceBtn;
  return els.copyClose;
}

function renderDestChip() {
  setText(els.destChip, t(destClipboard ? "dest_clipboard" : "dest_replace"));
}

function completeRun(m, input, text, opts) {
  lastResult = text;
  cancelStreamResize();
  renderPreviewFinal(text, m.render);
  // The answer as it reads, before a sticky changes view replaces it.
  const heard = els.preview ? els.preview.innerText : text;
  rlog(`done ${text.length} chars`);
  recordUse(m.key);
  if (m.artifactFilename) {
    resultReady = true;
    if (typeof openSharePanel === "function") openSharePanel(text, m.artifactFilename);
    return;
  }
  if (ctx.replaceable && !(opts && opts.noInstant) && ownValue(readInstant(), m.key) === true) {
    setHint(t("instant_applied"));
    rlog("instant apply");
    completing = true;
    // Refused, nothing was pasted: the result is offered as if the action had not applied itself.
    deliver("apply", text, () => completeRun(m, input, text, { noInstant: true }));
    return;
  }
  resultReady = true;
  show(els.replaceBtn, ctx.replaceable);
  show(els.copyClose, true);
  setLabel(els.copyClose, t(ctx.replaceable ? "result_copy" : "result_copy_close"));
  show(els.shareResultBtn, true);
  show(els.retryBtn, true);
  markKeys(leadFor(m));
  show(els.resultActions, true);
  diffAvailable = diffOffered(input, text);
  show(els.diffBtn, diffAvailable);
  if (diffAvailable && ownValue(readDiffPrefs(), m.key) === true) toggleDiff(true);
  show(els.destChip, ctx.replaceable);
  if (ctx.replaceable) renderDestChip();
  setHint("");
  announce(heard);
  layout();
}

function toggleDest() {
  if (!resultReady || !ctx.replaceable || audioResult) return;
  destClipboard = !destClipboard;
  show(els.replaceBtn, !destClipboard);
  setLabel(els.copyClose, t(destClipboard ? "result_copy_close" : "result_copy"));
  const lead = destClipboard ? els.copyClose : els.replaceBtn;
  markKeys(lead);
  renderDestChip();
  focusStop(lead);
  layout();
}

// Hands the result to the native side. A refusal (nothing pasted or copied, the popover left
// open) keeps the result on screen with the reason, unless the user has moved on meanwhile.
function deliver(command, text, beforeReason) {
  const gen = runGen;
  const opened = openGen;
  invoke(command, { text: payload(text) }).catch((e) => {
    if (gen !== runGen || opened !== openGen) return;
    completing = false;
    const msg = errorText(e);
    rlog(`${command} refused: ${msg}`);
    if (beforeReason) beforeReason();
    setHint(msg);
    layout();
  });
}

function pressCopy() {
  if (!resultReady || audioResult || !shownButton(els.copyClose)) return;
  completing = true;
  deliver("set_clipboard_result", lastResult || "");
}

function pressReplace() {
  if (!resultReady || audioResult || !ctx.replaceable || !shownButton(els.replaceBtn)) return;
  completing = true;
  deliver("apply", lastResult || "");
}

function pressShare() {
  if (!resultReady || !lastResult) return;
  const m = lastRun && lastRun.m;
  if (typeof openSharePanel === "function") openSharePanel(lastResult, (m && m.artifactFilename) || "note.md");
}

// ---- audio result ------------------------------------------------------------------------------
let audioContext = null;

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function decodeBase64(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// One clip decoded into memory and played from the buffer: no media element, no object URL.
function makePlayer(buffer) {
  const ac = audioContext;
  const player = { source: null, offset: 0, startedAt: 0, timer: null };
  const toggleBtn = document.createElement("button");
  toggleBtn.type = "button";
  toggleBtn.id = "audio-toggle";
  toggleBtn.className = "audio-play";
  const bar = document.createElement("div");
  bar.className = "audio-bar";
  const fillEl = document.createElement("span");
  fillEl.id = "audio-fill";
  bar.appendChild(fillEl);
  const time = document.createElement("span");
  time.id = "audio-time";
  time.className = "audio-time";
  const position = () => Math.min(buffer.duration, player.source ? ac.currentTime - player.startedAt : player.offset);
  const refresh = () => {
    const pos = position();
    fillEl.style.width = (buffer.duration > 0 ? Math.min(100, (pos / buffer.duration) * 100) : 0) + "%";
    time.textContent = clock(pos) + " / " + clock(buffer.duration);
    toggleBtn.textContent = player.source ? "⏸" : "▶";
    toggleBtn.setAttribute("aria-label", t(player.source ? "audio_pause" : "audio_play"));
  };
  const stopTimer = () => {
    if (player.timer !== null) clearInterval(player.timer);
    player.timer = null;
  };
  const pause = () => {
    const s = player.source;
    if (!s) return;
    player.offset = position();
    s.onended = null;
    player.source = null;
    try { s.stop(); } catch (e) { /* already ended */ }
    stopTimer();
    refresh();
  };
  const play = () => {
    if (buffer.duration - player.offset <= 0.05) player.offset = 0;
    const s = ac.createBufferSource();
    s.buffer = buffer;
    s.connect(ac.destination);
    s.onended = () => {
      if (player.source !== s) return;
      player.source = null;
      player.offset = buffer.duration;
      stopTimer();
      refresh();
    };
    player.source = s;
    player.startedAt = ac.currentTime - player.offset;
    s.start(0, player.offset);
    stopTimer();
    player.timer = setInterval(refresh, 250);
    refresh();
  };
  player.toggle = () => (player.source ? pause() : play());
  player.stop = () => {
    pause();
    player.offset = 0;
    if (els.preview) els.preview.classList.remove("audio");
  };
  player.position = position;
  toggleBtn.addEventListener("click", () => player.toggle());
  player.nodes = [toggleBtn, bar, time];
  player.refresh = refresh;
  return player;
}

async function completeAudioRun(m, b64) {
  cancelStreamResize();
  releaseAudio();
  lastResult = "";
  const gen = runGen;
  let buffer;
  try {
    const bytes = decodeBase64(b64);
    if (!audioContext) audioContext = new AudioContext();
    buffer = await audioContext.decodeAudioData(bytes.buffer);
  } catch (e) {
    if (gen === runGen) showFailure("error", { message: t("err_empty") });
    return;
  }
  // A newer run or open took the view while the clip decoded.
  if (gen !== runGen || !lastRun || lastRun.m !== m) return;
  resultReady = true;
  recordUse(m.key);
  const player = makePlayer(buffer);
  audioResult = player;
  if (els.preview) {
    els.preview.classList.remove("md");
    els.preview.classList.add("audio");
    els.preview.replaceChildren(...player.nodes);
  }
  for (const el of [els.replaceBtn, els.copyClose, els.shareResultBtn, els.diffBtn, els.destChip]) show(el, false);
  show(els.retryBtn, true);
  markKeys(null);
  show(els.resultActions, true);
  setHint(t("audio_result"));
  announce(t("audio_result"));
  layout();
  if (audioContext.state === "suspended") audioContext.resume().catch(() => {});
  player.toggle();
}

// ---- self-closing end of a share -------------------------------------------------------------
const AFTER_BURST_HOLD_MS = 1500;

async function finishAndClose(message) {
  if (completing) return;
  if (share && share.uploaded) confirmShareDoc(share);
  const veil = document.createElement("div");
  veil.className = "copied-veil";
  veil.textContent = message || t("url_copied");
  announce(veil.textContent);
  const panel = document.getElementById(view);
  (panel && !panel.classList.contains("hidden") ? panel : document.body).appendChild(veil);
  rlog("autoclose: " + (message || "copied"));
  await burst();
  setTimeout(() => dismiss(true), AFTER_BURST_HOLD_MS);
}

// ---- failure, incomplete and secret views ----------------------------------------------------
const NAMED_FAILURES = {
  host_denied: (info) => ["fail_host_denied_title", fill(t("fail_host_denied_msg"), { host: textField(info, "host") }), false],
  vendor_suspended: () => ["fail_vendor_title", t("fail_vendor_msg"), false],
  offline: () => ["fail_offline_title", t("fail_offline_msg"), true],
  agent_unavailable: (info) => ["fail_agent_title",
    fill(t(info.supported === false ? "fail_agent_unsupported" : "fail_agent_missing"), { agent: textField(info, "agent") }), false],
};

function textField(info, key) {
  const v = info[key];
  return v === undefined || v === null || v === "" ? "?" : String(v);
}

function showErrorPage(title, message, retry) {
  cancelStreamResize();
  setText(els.errorTitle, title);
  setText(els.errorMsg, message);
  if (els.errorRetry) els.errorRetry.textContent = t("fail_retry");
  show(els.errorRetry, Boolean(retry && lastRun && lastRun.m));
  show(els.errorActions, Boolean(retry && lastRun && lastRun.m));
  showView("error");
  // The panel, now focused, is named by its title; the region speaks what happened.
  announce(message);
}

function showError(message) {
  showErrorPage("⚠ " + t("heads_up"), message, false);
}

function showFailure(kind, info) {
  const i = isPlainObject(info) ? info : {};
  cancelStreamResize();
  if (kind === "out_of_glint") {
    if (!signedIn() && typeof showSignIn === "function") {
      pendingRun = lastRun ? lastRun.m : null;
      showSignIn("limit");
    } else if (signedIn() && typeof showOutOfCredits === "function") {
      showOutOfCredits(i.needed, i.available, i.message);
    } else {
      showError(typeof i.message === "string" && i.message !== "" ? i.message : t("err_network"));
    }
  } else if (kind === "secret_missing") {
    openSecretPrompt(i);
  } else if (kind === "incomplete") {
    showIncomplete(i);
  } else if (kind === "unauthorized") {
    showError(t("err_unauthorized"));
  } else if (kind === "action_gone") {
    refreshActions(openGen, true);
    showError(t("err_action_gone"));
  } else if (Object.prototype.hasOwnProperty.call(NAMED_FAILURES, kind)) {
    const [title, message, retry] = NAMED_FAILURES[kind](i);
    showErrorPage(t(title), message, retry);
  } else {
    const message = typeof i.message === "string" && i.message !== "" ? i.message : t("err_network");
    showErrorPage("⚠ " + t("heads_up"), message, false);
  }
}

function showIncomplete(info) {
  const i = isPlainObject(info) ? info : {};
  if (!lastRun || !lastRun.m || blankAnswer(pipeAcc)) {
    showError(t("err_incomplete"));
    return;
  }
  lastResult = pipeAcc;
  renderPreviewFinal(pipeAcc, lastRun.m.render);
  rlog(`incomplete ${pipeAcc.length} chars`);
  resultReady = true;
  show(els.replaceBtn, false);
  show(els.shareResultBtn, false);
  show(els.copyClose, true);
  setLabel(els.copyClose, t("result_copy_close"));
  show(els.retryBtn, true);
  if (els.retryBtn) els.retryBtn.title = t("result_retry");
  markKeys(els.copyClose);
  show(els.resultActions, true);
  const hint = i.code === "out_of_glint" ? "hint_result_incomplete_credits" : "hint_result_incomplete";
  setHint(t(hint));
  announce(t(hint));
  layout();
  setTimeout(() => focusStop(els.copyClose), 0);
}

let secretNeed = null;

function openSecretPrompt(info) {
  const i = isPlainObject(info) ? info : {};
  const host = i.host === undefined || i.host === null ? "" : String(i.host);
  const name = i.name === undefined || i.name === null ? "" : String(i.name);
  if (host === "" || name === "") {
    showFailure("error", i);
    return;
  }
  secretNeed = { host, name, server: Boolean(i.server), then: typeof i.then === "function" ? i.then : null };
  setText(els.secretTitle, t(secretNeed.then ? "key_replace" : "secret_title"));
  setText(els.secretSub, name + " · " + host);
  setText(els.secretMsg, fill(t(secretNeed.server ? "secret_msg_server" : "secret_msg"), { name, host }));
  if (els.secretValue) {
    els.secretValue.value = "";
    els.secretValue.placeholder = t("secret_placeholder");
  }
  if (els.secretSave) {
    els.secretSave.textContent = t("secret_save");
    els.secretSave.disabled = false;
  }
  setText(els.secretHint, t(secretNeed.server ? "secret_hint_server" : "secret_hint"));
  showView("secret");
  setTimeout(() => { if (els.secretValue && view === "secret") els.secretValue.focus(); }, 0);
}

// The typed key lives only in the field: a hidden page or a new open keeps none.
function forgetSecret() {
  secretNeed = null;
  if (els.secretValue) els.secretValue.value = "";
}

function leaveSecret() {
  const then = secretNeed ? secretNeed.then : null;
  forgetSecret();
  if (then) then();
  else backToMenu();
}

async function storeServerSecret(need, value) {
  const res = await fetch(ctx.backendUrl + "/v1/secrets", {
    method: "POST",
    headers: serviceHeaders("device", false, true),
    body: JSON.stringify({ host: need.host, name: need.name, value }),
    credentials: "omit",
  });
  if (!res.ok) throw new Error("Error: " + res.status);
}

async function saveSecretAndRerun() {
  const need = secretNeed;
  if (!need || !els.secretSave || els.secretSave.disabled || !els.secretValue) return;
  const value = els.secretValue.value;
  if (value.trim() === "") return;
  els.secretSave.disabled = true;
  let failure = null;
  try {
    if (need.server) await storeServerSecret(need, value);
    else await invoke("secret_set", { host: need.host, name: need.name, value });
  } catch (e) {
    failure = errorText(e);
  }
  // Left or replaced while the store answered: that page's state is not ours to change.
  if (secretNeed !== need) return;
  els.secretSave.disabled = false;
  if (failure !== null) {
    setText(els.secretMsg, fill(t("secret_err"), { msg: failure }));
    announce(els.secretMsg ? els.secretMsg.textContent : "");
    return;
  }
  els.secretValue.value = "";
  const then = need.then;
  secretNeed = null;
  if (then) then();
  else if (lastRun && lastRun.m) runAction(lastRun.m, { noInstant: true });
  else backToMenu();
}

function registerRunHandlers() {
  buildResultButtons();
  document.addEventListener("keydown", onTabKey, true);
  document.addEventListener("keydown", onKey);
  listen("korvana-pipeline", onPipelineEvent);
  listen("korvana-hidden", () => forgetSecret());
  listen("korvana-open", () => forgetSecret());
  if (els.retryBtn) els.retryBtn.addEventListener("click", () => rerun());
  if (els.copyClose) els.copyClose.addEventListener("click", () => pressCopy());
  if (els.replaceBtn) els.replaceBtn.addEventListener("click", () => pressReplace());
  if (els.shareResultBtn) els.shareResultBtn.addEventListener("click", () => pressShare());
  if (els.diffBtn) els.diffBtn.addEventListener("click", () => toggleDiff());
  if (els.destChip) els.destChip.addEventListener("click", () => toggleDest());
  if (els.errorRetry) els.errorRetry.addEventListener("click", () => rerun());
  if (els.secretSave) els.secretSave.addEventListener("click", () => saveSecretAndRerun());
}

// ---- page clipboard --------------------------------------------------------------------------
// The web view's clipboard first; where it refuses, the older copy command on a hidden selection.
async function writePageClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const box = document.createElement("textarea");
    box.value = text;
    box.setAttribute("readonly", "");
    box.className = "offscreen-copy";
    document.body.appendChild(box);
    const focused = document.activeElement;
    box.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch (e2) {
      copied = false;
    }
    box.remove();
    if (focused && typeof focused.focus === "function") focused.focus();
    return copied;
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) { /* a disabled storage holds nothing to remove */ }
}

// ---- account, sign-in and credits ------------------------------------------------------------
const LOW_CREDITS = 20;
let walletReady = false;

function displayName(acc) {
  if (!isPlainObject(acc)) return t("signed_in");
  if (typeof acc.name === "string" && acc.name !== "") return acc.name;
  if (typeof acc.email === "string" && acc.email !== "") return acc.email;
  if (typeof acc.provider === "string" && acc.provider !== "") return fill(t("provider_account"), { provider: acc.provider });
  return t("signed_in");
}

function renderAccount() {
  const el = els.accountLeft;
  if (!el) return;
  const bal = creditBalance === null ? "" : formatCount(creditBalance) + " " + t("credits_word");
  el.replaceChildren();
  if (signedIn()) {
    el.className = "account-line account-left signed-in";
    const dot = document.createElement("span");
    dot.className = "dot";
    dot.textContent = "●";
    el.append(dot, document.createTextNode(displayName(account) + (bal !== "" ? " · " + bal : "")));
  } else {
    el.className = "account-line account-left" + (creditBalance !== null && creditBalance <= LOW_CREDITS ? " warn" : "");
    el.textContent = bal !== "" ? bal : t("sign_in_for_credits");
  }
  renderWalletDoor();
}

function renderWalletDoor() {
  const el = els.accountLeft;
  if (!el) return;
  el.classList.toggle("door", walletReady);
  el.title = walletReady ? t("wallet_open_title") : "";
}

// An answer for a token that is no longer the current one is dropped: it belongs to another identity.
async function probeWallet() {
  const token = ctx.apiToken;
  const answer = await serviceJson("/v1/wallet", { identity: "device" });
  if (ctx.apiToken !== token) return;
  walletReady = isPlainObject(answer) && typeof answer.address === "string" && answer.address !== "";
  renderWalletDoor();
}

function pushTesterMode() {
  invoke("set_tester_mode", { isTester: Boolean(account && account.is_tester === true) }).catch(() => {});
}

// A late 401 for an older token must not sign out the one the user has now.
async function fetchMe() {
  if (!signedIn()) {
    account = null;
    pushTesterMode();
    return;
  }
  const token = ctx.apiToken;
  let res = null;
  try {
    res = await fetch(ctx.backendUrl + "/v1/me", { headers: serviceHeaders("token", false, false), credentials: "omit" });
  } catch (e) {
    return;
  }
  if (ctx.apiToken !== token) return;
  if (res.status === 401) {
    invoke("sign_out").catch(() => {});
    ctx.apiToken = "";
    account = null;
    storageRemove(KEY_ACCOUNT);
    renderAccount();
    pushTesterMode();
    return;
  }
  if (!res.ok) return;
  let record = null;
  try {
    record = await res.json();
  } catch (e) {
    return;
  }
  if (ctx.apiToken !== token || !isPlainObject(record)) return;
  account = record;
  saveJson(KEY_ACCOUNT, record);
  renderAccount();
  pushTesterMode();
}

function signOut() {
  invoke("sign_out").catch(() => {});
  ctx.apiToken = "";
  account = null;
  // The cached list may hold the signed-out account's own actions; its time would make the next open trust it.
  for (const key of [KEY_ACCOUNT, KEY_ACTIONS, KEY_ACTIONS_AT]) storageRemove(key);
  creditBalance = null;
  renderAccount();
  pushTesterMode();
  rlog("signed out");
}

function korvanaSignOut() {
  signOut();
}

function renderUpdateStrip() {
  if (!els.updateStrip) return;
  const v = ctx.updateVersion;
  if (typeof v !== "string" || v === "") {
    els.updateStrip.classList.add("hidden");
    return;
  }
  // The manifest naming the version is not authenticated: only a plain version reaches the chrome.
  setText(els.updateText, fill(t("update_available"), { version: /^\d+\.\d+\.\d+$/.test(v) ? v : "?" }));
  els.updateBtn.textContent = t("update_btn");
  els.updateBtn.disabled = false;
  els.updateStrip.classList.remove("hidden");
}

function startUpdate() {
  if (els.updateBtn.disabled) return;
  completing = true;
  els.updateBtn.disabled = true;
  els.updateBtn.textContent = t("update_running");
  invoke("start_update_from_popover").catch(() => {});
}

function setSignInButtons(enabled) {
  if (els.signinGoogle) els.signinGoogle.disabled = !enabled;
  if (els.signinGithub) els.signinGithub.disabled = !enabled;
}

function showSignIn(reason) {
  setText(els.signinTitle, reason === "limit" ? t("signin_title_limit") : t("signin_title"));
  setText(els.signinMsg, reason === "limit" ? t("signin_msg_limit") : t("signin_msg"));
  setText(els.signinHint, t("signin_hint"));
  setSignInButtons(true);
  showView("signin");
}

function korvanaSignIn() {
  pendingRun = null;
  showSignIn("manual");
}

async function doSignIn(provider) {
  if (signingIn) return;
  signingIn = true;
  rlog("sign-in: " + provider);
  setSignInButtons(false);
  setText(els.signinHint, t("signin_browser_wait"));
  let token = null;
  try {
    token = await invoke("sign_in", { provider });
  } catch (e) {
    signingIn = false;
    rlog("sign-in failed: " + errorText(e));
    setSignInButtons(true);
    setText(els.signinHint, t("signin_failed"));
    announce(t("signin_failed"));
    return;
  }
  signingIn = false;
  if (typeof token === "string" && token !== "") {
    ctx.apiToken = token;
    creditBalance = null;  // the account's balance replaces the device's
    renderAccount();
    fetchMe();
    refreshActions(openGen, true);
  }
  const run = pendingRun;
  pendingRun = null;
  if (run) {
    runAction(run, { resumed: true, noInstant: true });
    return;
  }
  showView("menu");
  setTimeout(() => { if (els.filter) els.filter.focus(); }, 0);
}

// info: the failure's {needed, available, message}; the three may also come as arguments.
function showOutOfCredits(info, available, message) {
  const i = isPlainObject(info) ? info : { needed: info, available, message };
  setText(els.upgradeTitle, t("credits_title"));
  let text = t("credits_title");
  if (finiteNumber(i.needed) && finiteNumber(i.available)) {
    text = fill(t("credits_msg"), { needed: String(i.needed), available: String(i.available) });
  } else if (typeof i.message === "string" && i.message !== "") {
    text = i.message;
  }
  setText(els.upgradeMsg, text);
  if (els.upgradeBtn) {
    els.upgradeBtn.textContent = t("credits_btn");
    els.upgradeBtn.disabled = false;
  }
  setText(els.upgradeHint, t("upgrade_hint"));
  showView("upgrade");
}

// ---- link sharing ----------------------------------------------------------------------------
const SHARE_PREVIEW_CAP = 20000;
// What holds an upload until the user presses: it never blocks sharing and is never sent anywhere.
// Each is the published shape of a common credential; a hold costs one press, a miss a public key.
const SECRET_RES = [
  // Private keys: PEM blocks of any kind, and OpenPGP's armoured secret key.
  /-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----/,
  /-----BEGIN PGP PRIVATE KEY BLOCK-----/,
  // Cloud access key ids, long-lived and temporary.
  /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/,
  // Chat tokens (a real one always holds digits, so "xoxo-hugs-and-kisses" is prose) and the
  // incoming-webhook addresses whose path is the secret.
  /\bxox[abposr]-(?=[A-Za-z0-9-]*[0-9])[A-Za-z0-9-]{10,}\b/,
  /\bhttps:\/\/hooks\.slack\.com\/(?:services|workflows|triggers)\/[A-Za-z0-9_/-]{16,}/,
  /\bhttps:\/\/(?:(?:ptb|canary)\.)?discord(?:app)?\.com\/api\/webhooks\/[0-9]+\/[A-Za-z0-9_-]{20,}/,
  /\bhttps:\/\/[A-Za-z0-9-]+\.webhook\.office\.com\/webhookb2\/[A-Za-z0-9@/-]{20,}/,
  /\beyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\./,
  // Forge tokens: personal (classic), OAuth, user-to-server, server-to-server and refresh tokens,
  // fine-grained personal tokens, another forge's personal tokens, package-registry tokens.
  /\bgh[pousr]_[A-Za-z0-9]{20,}\b/,
  /\bgithub_pat_[A-Za-z0-9_]{22,}/,
  /\bglpat-[A-Za-z0-9_-]{20,}/,
  /\bnpm_[A-Za-z0-9]{36}\b/,
  // Payment secret and restricted keys, live and test.
  /\b[rs]k_(?:live|test)_[A-Za-z0-9]{16,}\b/,
  // Browser API keys.
  /\bAIza[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-])/,
  // Model providers' secret keys.
  /\bsk-[A-Za-z0-9_-]{20,}\b/,
];

function looksLikeSecret(text) {
  return SECRET_RES.some((re) => re.test(text));
}

function sharedBefore() {
  return readShareIntroSeen();
}

function shareLinkLabel(url) {
  const rest = String(url).replace(/^https?:\/\//, "");
  const m = /\/([0-9a-f]{32})$/.exec(rest);
  return m ? rest.slice(0, rest.length - 32) + m[1].slice(0, 4) + "…" + m[1].slice(-4) : rest;
}

function artifactHeaders() {
  return serviceHeaders("device", false, false);
}

async function publishArtifact(text, filename) {
  const res = await fetch(ctx.backendUrl + "/v1/artifacts?filename=" + encodeURIComponent(filename), {
    method: "POST", headers: artifactHeaders(), body: text, credentials: "omit",
  });
  if (!res.ok) {
    rlog("share: publish failed " + res.status);
    throw new Error("HTTP " + res.status);
  }
  const doc = await res.json();
  if (!isPlainObject(doc) || typeof doc.id !== "string" || typeof doc.url !== "string") throw new Error("unreadable answer");
  return doc;
}

// ---- taking down what nobody confirmed -----------------------------------------------------
// Every document the panel publishes is written down here the moment its id is known, and stays
// until the user confirms it or the service confirms its removal; what is left is asked for again at
// the next open and at the next start. A take-down that failed, or a program that ended while its
// panel was open, thus leaves nothing public that the user did not keep. The list lives in the
// page's storage, which the shell keeps on disk. An entry names the owner it must be deleted as (this
// device, or the signed-in account) and holds no token; it is dropped once the document has expired.
const KEY_TAKEDOWNS = "korvana_share_takedown_v1";
const TAKEDOWNS_MAX = 100;
const SHARE_LIFETIME_MS = 90 * 24 * 3600 * 1000;
const takedownsInFlight = new Set();

function validTakedown(e, now) {
  return isPlainObject(e) && typeof e.id === "string" && e.id !== "" && typeof e.backend === "string" &&
    (e.owner === "account" || (e.owner === "device" && typeof e.device === "string")) && finiteNumber(e.until) && e.until > now;
}

function readTakedowns() {
  const v = loadJson(KEY_TAKEDOWNS, []);
  const now = Date.now();
  return Array.isArray(v) ? v.filter((e) => validTakedown(e, now)) : [];
}

function writeTakedowns(list) {
  if (list.length === 0) storageRemove(KEY_TAKEDOWNS);
  else saveJson(KEY_TAKEDOWNS, list);
}

// The owner a document published now belongs to, as its take-down must name it.
function publishingOwner() {
  return signedIn() ? { backend: ctx.backendUrl, owner: "account" }
    : { backend: ctx.backendUrl, owner: "device", device: ctx.deviceId };
}

function keepTakedown(owner, doc) {
  const expires = Date.parse(doc.expires_at);
  const entry = { ...owner, id: doc.id, until: Number.isFinite(expires) ? expires : Date.now() + SHARE_LIFETIME_MS };
  const list = readTakedowns().filter((e) => e.id !== entry.id);
  list.push(entry);
  while (list.length > TAKEDOWNS_MAX) rlog("share: take-down list full; forgetting " + list.shift().id);
  writeTakedowns(list);
  return entry;
}

function dropTakedown(id) {
  const list = readTakedowns();
  const rest = list.filter((e) => e.id !== id);
  if (rest.length !== list.length) writeTakedowns(rest);
}

// The identity headers of the document's owner from the client key and token known now; null without
// the owner's credential (an account's document while signed out), when the entry has to wait.
function takedownHeaders(entry, keys) {
  if (entry.owner === "account") return keys.apiToken ? { "Authorization": "Bearer " + keys.apiToken } : null;
  return keys.apiKey ? { "x-api-key": keys.apiKey, "x-device-id": entry.device } : null;
}

// The DELETE as the document's owner; true once the service has confirmed the document gone (a 404
// or 410 says it already was). Anything else keeps the entry for the next try.
async function revokeArtifact(entry, keys) {
  const headers = entry && takedownHeaders(entry, keys);
  if (!headers || takedownsInFlight.has(entry.id)) return false;
  takedownsInFlight.add(entry.id);
  try {
    const res = await fetch(entry.backend + "/v1/artifacts/" + encodeURIComponent(entry.id), {
      method: "DELETE", headers, credentials: "omit",
    });
    if (res.ok || res.status === 404 || res.status === 410) {
      dropTakedown(entry.id);
      return true;
    }
    rlog(`share: take-down failed ${res.status}; kept for a retry`);
  } catch (e) {
    rlog("share: take-down failed (no answer); kept for a retry");
  } finally {
    takedownsInFlight.delete(entry.id);
  }
  return false;
}

function openKeys() {
  return { apiKey: ctx.apiKey, apiToken: ctx.apiToken };
}

// Every kept take-down that can be asked for now: not already under way, not the document of a panel
// still on screen waiting for its press, and with its owner's credential at hand.
async function retryTakedowns(keys) {
  const waiting = (e) => share && share.id === e.id && !share.revoked && !share.confirmed;
  const list = readTakedowns().filter((e) => !takedownsInFlight.has(e.id) && !waiting(e) && takedownHeaders(e, keys));
  if (list.length === 0) return;
  let done = 0;
  for (const e of list) if (await revokeArtifact(e, keys)) done++;
  rlog(`share: retried ${list.length} take-down${list.length === 1 ? "" : "s"}, ${done} done`);
}

// At start no open has brought the keys yet; the native side gives them when something is left.
function retryTakedownsAtStart() {
  if (readTakedowns().length === 0) return;
  invoke("action_fetch_info").then((info) => {
    if (!isPlainObject(info)) return;
    const text = (v) => (typeof v === "string" ? v : "");
    retryTakedowns({ apiKey: text(info.apiKey), apiToken: text(info.apiToken) });
  }).catch(() => {});
}

// The user keeps the document: it leaves the take-down list.
function confirmShareDoc(s) {
  s.confirmed = true;
  storageSet(KEY_SHARE_INTRO, "1");
  if (s.id) dropTakedown(s.id);
}

// A published document nobody confirmed is taken down when its panel ends (Escape, a blur, the
// popover hidden, another share replacing it): a public page nobody asked for would live 90 days.
function revokeShareState(s) {
  if (!s || !s.id || s.confirmed || s.revoked) return;
  s.revoked = true;
  revokeArtifact(s.takedown, openKeys());
}

function revokeUnconfirmedShare() {
  revokeShareState(share);
}

function openSharePanel(text, filename) {
  revokeShareState(share);
  const s = { phase: "hold", text: String(text), filename: filename || "note.md", id: null, url: null, promise: null,
              confirmed: false, copied: false, uploaded: false, revoked: false, takedown: null };
  share = s;
  setText(els.sharePreview, s.text.slice(0, SHARE_PREVIEW_CAP));
  const hold = looksLikeSecret(s.text);
  if (!hold) startShareUpload();
  showView("share");
  renderShare();
  rlog(`share: open chars=${s.text.length} hold=${hold}`);
}

function startShareUpload() {
  const s = share;
  if (!s) return;
  s.phase = "uploading";
  const owner = publishingOwner();
  s.promise = publishArtifact(s.text, s.filename).then((doc) => {
    s.id = doc.id;
    s.url = doc.url;
    s.uploaded = true;
    s.takedown = keepTakedown(owner, doc);
    // Landed after its panel closed or was replaced: nobody will confirm it.
    if (share !== s) {
      revokeShareState(s);
      return;
    }
    s.phase = "ready";
    renderShare();
    copyShareLink();
  }, () => {
    if (share !== s) return;
    s.phase = "error";
    renderShare();
    announce(t("share_err"));
  });
}

// The pre-copy of a later share. A first share puts nothing on the clipboard and throws no burst
// before the user has read the consent line and pressed.
async function copyShareLink() {
  const s = share;
  if (!s || !s.url || !sharedBefore()) return;
  const copied = await writePageClipboard(s.url);
  if (share !== s) return;
  if (!copied) {
    rlog("share: pre-copy refused; the button still works");
    return;
  }
  s.copied = true;
  rlog("share: link pre-copied");
  renderShare();
  finishAndClose();
}

function renderShare() {
  const s = share;
  if (!s) return;
  const linkShown = s.phase !== "hold" && s.phase !== "error";
  show(els.shareLinkText, linkShown);
  show(els.shareWarn, s.phase === "hold");
  show(els.shareErr, s.phase === "error");
  els.shareLinkText.replaceChildren();
  els.shareLinkText.classList.toggle("shimmer", s.phase === "uploading");
  if (s.phase === "uploading") {
    const dots = document.createElement("span");
    dots.className = "share-shimmer";
    dots.textContent = "·".repeat(20);
    els.shareLinkText.appendChild(dots);
  } else if (s.phase === "ready") {
    const spark = document.createElement("span");
    spark.className = "spark";
    spark.textContent = "✦ ";
    els.shareLinkText.append(spark, document.createTextNode(shareLinkLabel(s.url)));
  }
  setText(els.shareWarn, t("share_secret_warning"));
  setText(els.shareErr, t("share_err"));
  els.shareBtn.textContent = s.phase === "hold" ? t("share_hold_btn") : s.phase === "error" ? t("share_retry")
    : s.copied ? t("share_copied") : t("share_copy_link");
  els.shareBtn.classList.toggle("copied", s.phase === "ready" && s.copied);
  els.shareBtn.classList.toggle("secondary", s.phase === "hold" || s.phase === "error");
  const n = formatCount(s.text.length);
  setText(els.shareCaption, sharedBefore() ? fill(t("share_caption"), { n }) : n + " · " + t("share_consent_first_run"));
  layout();
}

async function confirmShare() {
  const s = share;
  if (!s || els.shareBtn.disabled) return;
  if (s.phase === "hold" || s.phase === "error") {
    startShareUpload();
    renderShare();
  }
  els.shareBtn.disabled = true;
  await s.promise;
  els.shareBtn.disabled = false;
  if (share !== s) return;
  if (s.phase !== "ready") {
    renderShare();
    return;
  }
  confirmShareDoc(s);
  rlog(`share: confirmed (pre-copied=${s.copied})`);
  completing = true;
  invoke("set_clipboard_result", { text: s.url }).catch(() => {});
}

function onShareKey(e) {
  const s = share;
  if (!s) return;
  const k = e.key;
  const bare = !e.ctrlKey && !e.metaKey && !e.altKey;
  if (k === "Enter" || ((e.ctrlKey || e.metaKey) && (k === "c" || k === "C"))) {
    e.preventDefault();
    confirmShare();
  } else if (bare && (k === "o" || k === "O") && s.phase === "ready") {
    // Opening the link keeps it: the browser taking the focus closes the popover by the blur rule,
    // which must not take down the document being opened.
    e.preventDefault();
    confirmShareDoc(s);
    invoke("open_external", { url: s.url }).catch(() => {});
  } else if (bare && (k === "r" || k === "R") && s.phase === "error") {
    e.preventDefault();
    confirmShare();
  }
}

function registerAccountHandlers() {
  if (els.accountLeft) els.accountLeft.addEventListener("click", () => {
    if (walletReady && typeof openWalletPanel === "function") openWalletPanel();
  });
  if (els.updateBtn) els.updateBtn.addEventListener("click", () => startUpdate());
  if (els.signinGoogle) els.signinGoogle.addEventListener("click", () => doSignIn("google"));
  if (els.signinGithub) els.signinGithub.addEventListener("click", () => doSignIn("github"));
  if (els.upgradeBtn) els.upgradeBtn.addEventListener("click", () => invoke("open_dashboard").catch(() => {}));
  if (els.shareBtn) els.shareBtn.addEventListener("click", () => confirmShare());
}

// ---- load ------------------------------------------------------------------------------------
function registerHandlers() {
  if (els.backBtn) els.backBtn.addEventListener("click", () => backToMenu());
  document.addEventListener("click", () => closeCtxMenu());
  // Any real pointer movement arms hover; the enter a resting pointer gets at the reveal does not.
  document.addEventListener("mousemove", () => { hoverArmed = true; });
  if (els.filter) {
    els.filter.addEventListener("input", () => {
      sel = 0;
      resetKFocus();
      applyFilter();
    });
  }
  document.addEventListener("mousedown", onDragPress, true);
  document.addEventListener("mouseup", endDrag);
  document.addEventListener("mousemove", onDragMove, true);
  window.addEventListener("focus", endDrag);
  window.addEventListener("blur", onWindowBlur);
  listen("korvana-hidden", () => onHidden());
  listen("korvana-show-settings", () => onShowSettings());
  listen("korvana-open", (e) => { onOpen(e && e.payload ? e.payload : {}); });
  if (windowApi() && sizeTracker) listen("resized", (e) => onWindowResized(e && e.payload));
  if (windowApi()) listen("resize-started", () => onResizeStarted());
}

if (HAS_DOCUMENT) {
  registerHandlers();
  registerRunHandlers();
  registerAccountHandlers();
  applyStaticI18n();
  applyFilter();
  if (typeof renderAccount === "function") renderAccount();
  showView("menu");
  retryTakedownsAtStart();
}
