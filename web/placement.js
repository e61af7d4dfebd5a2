// The popover's window: the monitor it opens on, its size and place for each panel and while a
// result streams, and the user's drag and resize. The open and the close are open.js's.
// May use: app.js and WinSize (winsize.js); the result's state (result-view.js) while it streams.
"use strict";

// ---- window layout and placement -------------------------------------------------------------
const SCROLL_REGIONS = ["preview", "list", "settings-list", "error-msg", "signin-msg", "upgrade-msg", "receipts-list",
  "secret-msg", "wallet-body"];
const STREAM_RESIZE_MS = 100;
const DRAG_GRACE_MS = 20000;
const RESIZE_EDGE = 7;

// The window's placement for the current open: each open starts it again (resetPlacement, then
// resolveMonitor); the run's room is each run's (setRunRoom), and a drag's grace ends by itself.
// Positions are physical pixels, sizes logical.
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
  gen: 0,                // counts opens: a pass that began in an older one never moves the window
};
// The page's own size requests, so a resize event can tell them from the user's hand.
const sizeTracker = WinSize.tracker();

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
        await doLayout(request, st.gen);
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
  const streaming = resultView && !resultState.ready;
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
    sizeTracker.asked(wL, hL, Date.now());
    try {
      await win.setSize({ width: Math.round(wL * st.scaleF), height: Math.round(hL * st.scaleF) });
    } catch (e) { /* the window keeps its size */ }
  }
  if (typeof win.setPosition !== "function" || !waP || gen !== st.gen || st.movedByUser) return;
  if (st.pinnedY === null) st.pinnedY = WinSize.pinnedTop(waP, st.scaleF, budget, hL, reading);
  const at = WinSize.position({ waP, scaleF: st.scaleF, wL, hL, pinnedY: st.pinnedY });
  if (at.x === st.lastX && at.y === st.lastY) return;
  st.lastX = at.x;
  st.lastY = at.y;
  try {
    await win.setPosition(at);
  } catch (e) { /* the window stays where it is */ }
}

// A new panel starts without a floor; a run in the result view keeps the height it has.
function dropFloor() {
  layoutState.floorH = 0;
}

function raiseFloor(h) {
  layoutState.floorH = Math.max(layoutState.floorH, h);
}

// A new open's placement: anchored on the open's selection (or pointer), or on nothing.
function resetPlacement(anchor) {
  const st = layoutState;
  st.gen++;
  st.layoutPending = null;
  st.pinnedY = null;
  st.floorH = 0;
  st.lastW = 0;
  st.lastH = 0;
  st.movedByUser = false;
  st.sizeOwner = "layout";
  sizeTracker.reset();
  st.lastX = null;
  st.lastY = null;
  st.anchorP = anchor;
}

// A resize that is not one of the page's own requests is the user's: the size is theirs until the
// next open.
function onWindowResized(size) {
  const st = layoutState;
  if (st.sizeOwner === "user" || !size || !finiteNumber(size.width) || !finiteNumber(size.height)) return;
  if (sizeTracker.length === 0) return;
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
