// The popover's size and place, as pure arithmetic: who owns the size (the tracker of the page's
// own size requests) and each step of a layout pass (width, height budget, reserve, hold, height,
// the pinned top edge, the clamp into the work area). No clock, no window: callers pass the time
// and the measurements. Published as the page global `WinSize` and, outside a page, as the module
// export. Sizes are logical pixels and positions physical ones, as in the layout pass.
var WinSize = (function () {
  "use strict";

  const SLOP = 2;
  const CLAMP_SHIELD_MS = 400;
  const KEEP = 6;

  const WIDTH = 400;
  const WIDTH_WIDE = 560;
  const WIDTH_FLOOR = 240;
  const RESULT_MAX_H = 440;
  const RESULT_TALL_H = 620;
  const RESULT_MAX_FRACTION = 0.5;
  const EDGE = 8;
  const MIN_H = 60;
  const MIN_PREVIEW = 72;
  const ASPIRE = Object.freeze({ compact: 380, reading: RESULT_MAX_H });

  // The last KEEP size requests: a resize event that repeats one of them (within SLOP, for the
  // rounding between logical and physical pixels) or comes right after one (a size the window
  // system clamped) is the page's own, anything else is the user's hand on the border.
  function tracker() {
    let records = [];
    return {
      asked(w, h, now) {
        records.push({ w, h, at: now });
        if (records.length > KEEP) records = records.slice(records.length - KEEP);
      },
      reset() {
        records = [];
      },
      get length() {
        return records.length;
      },
      isOurs(w, h, now) {
        return records.some((s) => (Math.abs(w - s.w) <= SLOP && Math.abs(h - s.h) <= SLOP) ||
          (now - s.at >= 0 && now - s.at < CLAMP_SHIELD_MS));
      },
    };
  }

  // lo when the range is empty, so a window larger than its room keeps its top-left edge (and the
  // panel's chrome) on the screen.
  function clampTo(v, lo, hi) {
    if (hi < lo) return lo;
    return Math.min(Math.max(v, lo), hi);
  }

  function roomAvailable(waP, scaleF) {
    return waP.h / scaleF - 2 * EDGE;
  }

  function panelWidth(wantL, waP, scaleF) {
    if (!waP) return wantL;
    return Math.min(wantL, Math.max(WIDTH_FLOOR, Math.floor(waP.w / scaleF - 2 * EDGE)));
  }

  // The tallest the window may be; the chrome plus the least scroll room wins over every cap, so a
  // panel's buttons are never cut off. Infinity without a work area.
  function heightBudget({ waP, scaleF, resultView, runMaxH, chromeH }) {
    if (!waP) return Infinity;
    let budget = Math.floor(roomAvailable(waP, scaleF));
    if (resultView) budget = Math.min(budget, runMaxH, Math.floor((waP.h / scaleF) * RESULT_MAX_FRACTION));
    return Math.max(budget, chromeH + MIN_PREVIEW, MIN_H);
  }

  function aspire(reading) {
    return reading ? ASPIRE.reading : ASPIRE.compact;
  }

  // Room kept open while an answer streams in, so the window does not grow line by line.
  function reserve(streaming, reading, budget) {
    return streaming ? Math.min(budget, aspire(reading)) : 0;
  }

  // The height the frame is held at: the reserve, or while growing the height already reached.
  function hold(reserveH, grow, streaming, floorH, budget) {
    return Math.min(Math.max(reserveH, grow && streaming ? floorH : 0), budget);
  }

  function height(naturalH, holdH, budget) {
    return Math.min(Math.max(naturalH, holdH), budget);
  }

  // The top edge for the whole open: centred for the tallest height this open is expected to
  // reach, so a short menu hangs from the same point a long answer will.
  function pinnedTop(waP, scaleF, budget, hL, reading) {
    const refHP = Math.round(Math.min(budget, Math.max(hL, aspire(reading))) * scaleF);
    return waP.y + Math.round((waP.h - refHP) / 2);
  }

  // The window's physical top-left corner: centred horizontally, at the pinned top, kept EDGE
  // inside the work area.
  function position({ waP, scaleF, wL, hL, pinnedY }) {
    const wP = Math.round(wL * scaleF);
    const hP = Math.round(hL * scaleF);
    const edgeP = Math.round(EDGE * scaleF);
    const x = waP.x + Math.round((waP.w - wP) / 2);
    return {
      x: clampTo(x, waP.x + edgeP, waP.x + waP.w - edgeP - wP),
      y: clampTo(pinnedY, waP.y + edgeP, waP.y + waP.h - edgeP - hP),
    };
  }

  return Object.freeze({
    tracker, SLOP, CLAMP_SHIELD_MS, KEEP,
    WIDTH, WIDTH_WIDE, WIDTH_FLOOR, RESULT_MAX_H, RESULT_TALL_H, RESULT_MAX_FRACTION, EDGE, MIN_H, MIN_PREVIEW, ASPIRE,
    clampTo, roomAvailable, panelWidth, heightBudget, aspire, reserve, hold, height, pinnedTop, position,
  });
})();

if (typeof module !== "undefined" && module.exports) module.exports = WinSize;
