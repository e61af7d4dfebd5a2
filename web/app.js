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
let kfocus = -1;

// Placement of the window. The floor height holds the frame still while a panel is re-shown.
const layoutState = {
  anchor: null,
  workArea: null,
  scale: 1,
  pinnedTop: null,
  floorH: 0,
  lastSize: null,
  lastPos: null,
  sizeOwner: "layout",
  pendingStreamResize: null,
};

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
// The window's placement pass. It resolves at once until the page places and sizes its window.
function layout(opts) {
  void opts;
  return Promise.resolve();
}

// The keyboard ring back at rest: no control carries the ring.
function resetKFocus() {
  kfocus = -1;
  for (const el of document.querySelectorAll(".kfocus")) el.classList.remove("kfocus");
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
  resetKFocus();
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
  invoke("pipeline_cancel").catch(() => {});
  releaseAudio();
  layoutState.pendingStreamResize = null;
  resultReady = false;
  showView("menu");
  setTimeout(() => { if (els.filter) els.filter.focus(); }, 0);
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
function renderPreview(text) {
  const p = els.preview;
  if (!p) return;
  const following = p.scrollHeight - p.scrollTop - p.clientHeight <= 24;
  p.textContent = text;
  const caret = document.createElement("span");
  caret.className = "caret";
  p.appendChild(caret);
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
  const L = new Uint16Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      L[i * w + j] = A[i] === B[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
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
    return tok.t === "-" ? "<del>" + w + "</del>" : tok.t === "+" ? "<ins>" + w + "</ins>" : w;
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

// ---- load ------------------------------------------------------------------------------------
function registerHandlers() {
  if (els.backBtn) els.backBtn.addEventListener("click", () => backToMenu());
}

if (HAS_DOCUMENT) {
  registerHandlers();
  applyStaticI18n();
  // The list and the footer are drawn by their own parts of the page when those are present.
  if (typeof window.applyFilter === "function") window.applyFilter();
  if (typeof window.renderAccount === "function") window.renderAccount();
  showView("menu");
}
