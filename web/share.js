// Sharing: the link panel (the upload, the hold for a secret, the link, its copy and its keys), the
// take-downs of what the user did not keep, the self-closing end of a share with its burst, and the
// page's clipboard (also the wallet's).
// May use: app.js, t and fill (i18n.js); finiteNumber, layout and windowApi (placement.js), show
// (result-view.js), and openState, dismiss and reducedMotion (open.js).
"use strict";

// ---- link sharing ----------------------------------------------------------------------------
const SHARE_PREVIEW_CAP = 20000;

// The link panel: the share on screen, or null. Each share is an object of its own ({phase, text,
// filename, id, url, …}), so an upload that lands for a share the panel no longer shows knows it.
// The hidden window and Escape close it (closeShare).
const shareState = { current: null };

function sharedBefore() {
  return readShareIntroSeen();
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
  const shown = shareState.current;
  const waiting = (e) => shown && shown.id === e.id && !shown.revoked && !shown.confirmed;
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
  revokeShareState(shareState.current);
}

// The panel ends with nothing kept: a document nobody confirmed is taken down.
function closeShare() {
  revokeShareState(shareState.current);
  shareState.current = null;
}

function openSharePanel(text, filename) {
  revokeShareState(shareState.current);
  const s = { phase: "hold", text: String(text), filename: filename || "note.md", id: null, url: null, promise: null,
              confirmed: false, copied: false, uploaded: false, revoked: false, takedown: null };
  shareState.current = s;
  setText(els.sharePreview, s.text.slice(0, SHARE_PREVIEW_CAP));
  const hold = looksLikeSecret(s.text);
  if (!hold) startShareUpload();
  showView("share");
  renderShare();
  rlog(`share: open chars=${s.text.length} hold=${hold}`);
}

function startShareUpload() {
  const s = shareState.current;
  if (!s) return;
  s.phase = "uploading";
  const owner = publishingOwner();
  s.promise = publishArtifact(s.text, s.filename).then((doc) => {
    s.id = doc.id;
    s.url = doc.url;
    s.uploaded = true;
    s.takedown = keepTakedown(owner, doc);
    // Landed after its panel closed or was replaced: nobody will confirm it.
    if (shareState.current !== s) {
      revokeShareState(s);
      return;
    }
    s.phase = "ready";
    renderShare();
    copyShareLink();
  }, () => {
    if (shareState.current !== s) return;
    s.phase = "error";
    renderShare();
    announce(t("share_err"));
  });
}

// The pre-copy of a later share. A first share puts nothing on the clipboard and throws no burst
// before the user has read the consent line and pressed.
async function copyShareLink() {
  const s = shareState.current;
  if (!s || !s.url || !sharedBefore()) return;
  const copied = await writePageClipboard(s.url);
  if (shareState.current !== s) return;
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
  const s = shareState.current;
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
  setText(els.shareCaption, sharedBefore() ? fill(tCount("share_caption", s.text.length), { n })
    : n + " · " + t("share_consent_first_run"));
  layout();
}

async function confirmShare() {
  const s = shareState.current;
  if (!s || els.shareBtn.disabled) return;
  if (s.phase === "hold" || s.phase === "error") {
    startShareUpload();
    renderShare();
  }
  els.shareBtn.disabled = true;
  await s.promise;
  els.shareBtn.disabled = false;
  if (shareState.current !== s) return;
  if (s.phase !== "ready") {
    renderShare();
    return;
  }
  confirmShareDoc(s);
  rlog(`share: confirmed (pre-copied=${s.copied})`);
  beginHandOver();
  invoke("set_clipboard_result", { text: s.url }).catch(() => {});
}

function onShareKey(e) {
  const s = shareState.current;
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

// ---- self-closing end of a share -------------------------------------------------------------
const AFTER_BURST_HOLD_MS = 1500;

async function finishAndClose(message) {
  if (openState.completing) return;
  const s = shareState.current;
  if (s && s.uploaded) confirmShareDoc(s);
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
