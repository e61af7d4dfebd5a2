// The popover page's state and bridge: the bridge wrapper and the log, escaping, the open's context,
// the panel on screen and the local agents, the element table, the storage readers, the input and
// its caption, the panel switch, the account service's headers and requests, and the document-free
// text rules (direction, the delivered text, the word diff, the secret shapes, a shared link's short
// form). Each view keeps its own state in an object of the script that draws it (listState,
// resultState, runState, …), with the reset the open calls (open.js).
// May use: t and fill (i18n.js). The popover's scripts share one global scope and load in
// index.html's order, this one first; the panel switch and the texts also call closeCtxMenu
// (action-list.js), layout, layoutState and dropFloor (placement.js), restFocus (keys.js), setLabel,
// RESULT_KEYS and leaveResult (result-view.js) and endRun and clearWait (run.js), which nothing does
// before start.js runs. The Node tests load this script alone: without a document it
// starts nothing, and its text rules use nothing from elsewhere.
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

// Numbers are written the way the interface language writes them, never by the process locale.
function formatCount(n) {
  return formatNumber(n);
}

// A number of credits with its word, singular or plural as the interface language has it.
function creditsText(n) {
  return formatCount(n) + " " + tCount("credits_word", n);
}

// ---- page state ------------------------------------------------------------------------------
// The account service of this build, for an open whose payload names none; the packer writes the
// build's URL here (and the page tests the dev service's).
const BUILTIN_BACKEND_URL = "__KORVANA_BACKEND_URL__";

const VIEWS = ["menu", "result", "share", "error", "secret", "receipts", "wallet", "signin", "settings", "upgrade"];

// The context of the current open. Each open replaces it whole (readPayload, open.js), so nothing
// of an earlier open's payload survives into the next; the settings page and the sign-in change its
// fields as they apply.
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
// The panel on screen; only showView changes it.
let view = "menu";

// The local agents this machine runs, as the native side last listed them: each open and the
// settings page ask again, and the requests that may run plan steps name them (serviceHeaders).
// Kept across opens, so an open's first requests carry what the last one learned.
const localAgents = { installed: [] };

// Takes an agents_installed answer: its names, or none for an answer that is no list.
function setLocalAgents(answer) {
  localAgents.installed = Array.isArray(answer) ? answer.filter((n) => typeof n === "string" && n !== "") : [];
}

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

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) { /* a disabled storage holds nothing to remove */ }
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
    return fill(tCount("share_clip_sub", ctx.clipboardText.length), { n: formatCount(ctx.clipboardText.length) });
  }
  const n = typeof ctx.selectedText === "string" ? ctx.selectedText.length : 0;
  if (n === 0) return "";
  let line = fill(tCount("sel_chars", n), { n: formatCount(n) });
  if (withDest) line += " · " + t(ctx.replaceable ? "dest_replace" : "dest_clipboard");
  return line;
}

// ---- panels ----------------------------------------------------------------------------------
// The one polite live region: the end of a run, an error, a copy. A run's start empties it, so the
// next words are a change and are spoken even when they repeat.
function announce(text) {
  if (els.announce) els.announce.textContent = typeof text === "string" ? text : "";
}

function showView(v, reading = false) {
  const readingNow = document.body.classList.contains("reading");
  // A re-show of the same panel in the same mode keeps the floor, so a retry holds the frame still.
  if (v !== view || Boolean(reading) !== readingNow) dropFloor();
  view = v;
  document.body.classList.toggle("reading", Boolean(reading));
  for (const id of VIEWS) {
    const panel = document.getElementById(id);
    if (panel) panel.classList.toggle("hidden", id !== v);
  }
  // A menu left over from the list would act on a row that is no longer on screen.
  closeCtxMenu();
  restFocus();
  return layout({ grow: layoutState.floorH > 0 });
}

function applyTheme(theme) {
  if (window.korvanaTheme) window.korvanaTheme.apply(theme);
}

function setText(el, text) {
  if (el) el.textContent = text;
}

// A text that may take another line once the panel is on screen (a hint that grows): the window is
// laid out again for it, or its last line is cut.
function setGrowingText(el, text) {
  setText(el, text);
  layout();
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
  // Retry shows a glyph and its key: its name says the word and the key.
  if (els.retryBtn) els.retryBtn.setAttribute("aria-label", t("result_retry") + " " + RESULT_KEYS.retryBtn);
  if (els.diffBtn) els.diffBtn.setAttribute("aria-label", t("diff_btn_title"));
  if (els.list) els.list.setAttribute("aria-label", t("action_list"));
  setLabel(els.replaceBtn, t("result_replace"));
  setLabel(els.shareResultBtn, t("share_action_label"));
  setText(els.errorTitle, "⚠ " + t("heads_up"));
  setText(els.errorKeys, t("esc_back"));
  setText(els.noselectionTitle, t("empty_no_selection_title"));
  setText(els.noselectionMsg, t("empty_no_selection_msg"));
}

// Leaves any page for the action list; the list, its highlight and the filter text stay.
function backToMenu() {
  endRun();
  clearWait();
  leaveResult();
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
    if (localAgents.installed.length > 0) h["x-korvana-agents"] = localAgents.installed.join(",");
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

// ---- document-free text rules ----------------------------------------------------------------
// The parts the Node tests load with this script alone; they touch no document and no state.

// ---- text direction ----------------------------------------------------------------------------
// Right-to-left when right-to-left letters (Hebrew, Arabic, Syriac and their supplements and
// presentation forms) outnumber Latin ones.
function isRtl(text) {
  return rtlWins(countDirLetters(String(text == null ? "" : text), 0, { rtl: 0, latin: 0 }));
}

// Adds the right-to-left and the Latin letters of s from `from` on to counts, so a growing text is
// counted once.
function countDirLetters(s, from, counts) {
  for (let i = from; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if ((c >= 0x0590 && c <= 0x077f) || (c >= 0x08a0 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) ||
        (c >= 0xfe70 && c <= 0xfeff)) counts.rtl++;
    else if ((c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || (c >= 0xc0 && c <= 0x24f)) counts.latin++;
  }
  return counts;
}

function rtlWins(counts) {
  return counts.rtl > 0 && counts.rtl > counts.latin;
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
  const inputWords = wordsUpTo(s, DIFF_MAX_WORDS + 1);
  return inputWords + wordsUpTo(result, DIFF_MAX_WORDS + 1 - inputWords) <= DIFF_MAX_WORDS;
}

// How many words a text has, counted no further than `limit`: a long answer is not split whole
// only to learn that it is too long for the changes view.
function wordsUpTo(text, limit) {
  const s = String(text == null ? "" : text);
  const word = /\S+/g;
  let n = 0;
  while (n < limit && word.exec(s) !== null) n++;
  return n;
}

// ---- secret shapes and the short form of a link ------------------------------------------------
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
  // Key files: a terminal client's private key file and a file-encryption tool's secret key.
  /\bPuTTY-User-Key-File-[0-9]+:/,
  /\bAGE-SECRET-KEY-1[02-9AC-HJ-NP-Z]{50,}/,
  // A connection address that carries its password ("scheme://user:password@host").
  /\b[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s:@/]+:[^\s@/]+@[^\s@/]/,
  // A password, secret, token or API key set in a configuration or shell line; a reference to
  // another variable ("$NAME") is no value of its own.
  /(?:^|[^A-Za-z0-9_])(?:PASSWORD|[A-Za-z0-9_]*_(?:PASSWORD|SECRET|TOKEN|API_KEY))[ \t]*=[ \t]*["']?(?!\$)[^\s"']{8,}/i,
  // Chat app-level tokens and rotating refresh tokens.
  /\bxapp-[0-9]+-[A-Za-z0-9-]{10,}/,
  /\bxoxe[.-](?:xox[a-z]-)?[0-9]+-[A-Za-z0-9-]{10,}/,
  // Payment webhook signing secrets; OAuth client secrets of a cloud's identity service.
  /\bwhsec_[A-Za-z0-9+/]{24,}/,
  /\bGOCSPX-[A-Za-z0-9_-]{24,}/,
  // Package index tokens and model hub tokens.
  /\bpypi-AgE[A-Za-z0-9_-]{50,}/,
  /\bhf_[A-Za-z0-9]{30,}\b/,
  // Mail delivery keys ("SG." and two dotted parts) and telephony API keys ("SK" and 32 hex digits).
  /\bSG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}/,
  /\bSK[0-9a-fA-F]{32}\b/,
  // Messenger bot tokens: the bot's number, a colon and 35 characters.
  /\b[0-9]{5,12}:[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-])/,
  // Hosting personal and OAuth tokens; shop admin, shared-secret and custom-app tokens.
  /\bdo[op]_v1_[a-f0-9]{64}\b/,
  /\bshp(?:at|ss|ca)_[a-fA-F0-9]{32}\b/,
  // A cloud storage connection string's key, and a cloud secret access key after its own name.
  /\bAccountKey=[A-Za-z0-9+/]{40,}={0,2}/,
  /aws_secret_access_key["']?[ \t]*[=:][ \t]*["']?[A-Za-z0-9+/]{40}(?![A-Za-z0-9+/=])/i,
];

function looksLikeSecret(text) {
  return SECRET_RES.some((re) => re.test(text));
}

function shareLinkLabel(url) {
  const rest = String(url).replace(/^https?:\/\//, "");
  const m = /\/([0-9a-f]{32})$/.exec(rest);
  return m ? rest.slice(0, rest.length - 32) + m[1].slice(0, 4) + "…" + m[1].slice(-4) : rest;
}
