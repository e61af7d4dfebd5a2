// The result and changes views: their state and its reset, the streamed text as it arrives, the
// finished text in the action's presentation, both drawn frame by frame and up to what the view
// holds, the changes view, the result's buttons, key chips and hint, the finished run (completeRun)
// and the incomplete one (showIncomplete), the destination chip, Copy, Replace and Share, and an audio
// result's player.
// May use: app.js, t, fill and formatNumber (i18n.js), Markdown (markdown.js), Mermaid (mermaid.js); ownValue and recordUse
// (action-list.js), layout, scheduleStreamResize and cancelStreamResize (placement.js), focusStop
// and shownButton (keys.js), showError and showFailure (failure-views.js), runState and errorText
// (run.js), openSharePanel (share.js), and openState, beginHandOver and cancelHandOver (open.js).
"use strict";

// The result view: the run on screen and its text, whether it is complete (its buttons and keys
// act), the changes view, the destination, the leading button, an audio result, and the streamed
// text as drawn. Each run and each open start it again (resetResult); the audio context is made at
// the first audio result and kept.
const resultState = {
  lastRun: null,          // {m: the row, input} of the run on screen; Retry runs it again
  lastResult: null,       // the finished (or incomplete) text
  ready: false,
  destClipboard: false,   // the destination chip turned from Replace to the clipboard
  diffOn: false,
  diffAvailable: false,
  audio: null,            // the player of an audio result while one plays
  leadingBtn: null,       // the button Enter presses
  streamShown: null,      // see renderPreview
  drawing: null,          // what the preview still has to draw, frame by frame (newDrawing, drawFrame)
  audioContext: null,
};

function resetResult(run) {
  const st = resultState;
  stopDrawing();
  st.lastRun = run;
  st.lastResult = null;
  st.ready = false;
  st.diffOn = false;
  st.diffAvailable = false;
  st.destClipboard = false;
  releaseAudio();
}

// Stops and releases an audio result, if one is loaded.
function releaseAudio() {
  const a = resultState.audio;
  resultState.audio = null;
  if (!a) return;
  try {
    if (typeof a.stop === "function") a.stop();
  } catch (e) { /* already stopped */ }
}

// The view is left for the list: an audio result stops, a pending resize for the stream is dropped,
// and a finished result's keys no longer act.
function leaveResult() {
  releaseAudio();
  stopDrawing();
  cancelStreamResize();
  resultState.ready = false;
}

// ---- result text: streaming and final presentation --------------------------------------------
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
// started before. Being inline, the span adds no line break to a copy. The width is the one the
// paragraph's first span took, in pixels (--stream-line-w): a span whose box does not depend on the
// preview's is not laid out again with the open stretch, so a token costs the same however many
// spans went before it (one sized in percent cost a millisecond or more per span and token). The cut
// holds for one width only: when the preview's width changes, the spans join the open stretch again.
const STREAM_BLOCK = 2048;
// resultState.streamShown: {live: the open text node, caret, text: what is shown, blockAt: where the
// text after the blocks starts, liveAt: where live starts, spans: the cut lines between them, key: the
// width they were cut for, probeAt: the length at which to look for a cut again}

// Whether `s` goes on from what the preview shows. A caller that drew `before` last and built `s` from
// it says so: the check is then whether the preview still shows that very string, which costs nothing
// when it does (the same string), where comparing the text would cost its whole length on every slice.
function streamExtends(p, st, s, before) {
  return st !== null && st.caret.parentNode === p && p.lastChild === st.caret && st.caret.previousSibling === st.live &&
    s.length >= st.text.length && (before == null ? s.startsWith(st.text) : st.text === before);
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

// The text of the cut lines (from blockAt to liveAt), as their spans hold it.
function cutLinesText(st) {
  return st.spans.map((span) => span.textContent).join("");
}

// The cut lines at another width: their text goes back into the open stretch, to be cut again.
function joinCutLines(st) {
  st.live.insertData(0, cutLinesText(st));
  streamJoin(st, st.blockAt);
}

// A finished plain text keeps the lines its drawing cut for the preview's width; at another width
// (the user resized the popover) they join their paragraph again, as a stream's do at its next token.
function watchPreviewWidth() {
  const p = els.preview;
  if (!p || typeof ResizeObserver !== "function") return;
  new ResizeObserver(() => {
    const st = resultState.streamShown;
    // Nothing cut, another view's content, or a drawing still under way (it joins them itself).
    if (st === null || st.spans.length === 0 || st.live.parentNode !== p || st.caret.parentNode === p) return;
    if (streamWidthKey(p) !== st.key) joinCutLines(st);
  }).observe(p);
}

// Bidirectional text resolves per paragraph, and the text before a cut becomes a paragraph of its own
// (of the preview's direction), so a cut must leave every character's level as it was. It does when
// the last strong character before the cut runs the preview's way, or there is none since `from`
// (where the open stretch, already resolved as its own paragraph, starts), or when only spaces
// separate a letter running the other way before the cut from a strong letter right after it (a
// line's trailing spaces take the paragraph's level anyway). Looking back in a left-to-right preview,
// letters of other scripts count as neutral, and anything in the right-to-left blocks, an explicit
// embedding or isolate included, as right-to-left; in a right-to-left one, whatever may be a strong
// left-to-right character (any letter, spacing mark or symbol outside those blocks, a left-to-right
// mark) counts as left-to-right.
const BIDI_EMBED = /[\u202a-\u202e\u2066-\u2069]/;
const LTR_LETTER = /^(?=\p{L})[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}]/u;
const RTL_LETTER = /^(?=\p{Lo})[\p{sc=Hebrew}\p{sc=Arabic}\p{sc=Syriac}\p{sc=Thaana}]/u;
const MAYBE_LTR = /^[\p{L}\p{Mc}\p{Me}\p{Nl}\p{So}\u200e]/u;

function rtlRange(c) {
  return (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff) ||
    (c >= 0x10800 && c <= 0x10fff) || (c >= 0x1e800 && c <= 0x1efff) || c === 0x200f || (c >= 0x202a && c <= 0x202e) ||
    (c >= 0x2066 && c <= 0x2069);
}

function codePointBefore(s, i) {
  const c = s.charCodeAt(i - 1);
  return c >= 0xdc00 && c <= 0xdfff && i >= 2 ? s.codePointAt(i - 2) : c;
}

function bidiCutHolds(s, from, at, rtl) {
  if (BIDI_EMBED.test(s.slice(from, at))) return false;
  const own = rtl ? RTL_LETTER : LTR_LETTER;
  const next = String.fromCodePoint(s.codePointAt(at));
  let j = at;
  while (j > from && s.charCodeAt(j - 1) === 0x20) j--;
  if (j > from && (rtl ? LTR_LETTER : RTL_LETTER).test(String.fromCodePoint(codePointBefore(s, j))) &&
      (LTR_LETTER.test(next) || RTL_LETTER.test(next))) return true;
  for (let i = at; i > from;) {
    const c = codePointBefore(s, i);
    const ch = String.fromCodePoint(c);
    if (own.test(ch)) return true;
    if (rtl ? !rtlRange(c) && MAYBE_LTR.test(ch) : rtlRange(c)) return false;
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
function streamCut(p, st) {
  const node = st.live;
  const open = node.data;
  const from = open.lastIndexOf("\n") + 1;
  const css = getComputedStyle(p);
  const half = parseFloat(css.lineHeight) / 2;
  st.probeAt = st.text.length + (STREAM_BLOCK >> 2);
  if (!(half > 0) || node.length - from < 2) return;
  const range = document.createRange();
  let k = streamLineStart(range, node, from, node.length - 1, half);
  for (let tries = 0; tries < 5 && k > from; tries++) {
    k = streamLineStart(range, node, from, k - 1, half);
    if (k <= from) return;
    const at = st.liveAt + k;
    if (bidiCutHolds(open, 0, k, css.direction === "rtl")) {
      st.key = streamWidthKey(p);
      const span = document.createElement("span");
      span.className = "stream-line";
      span.textContent = open.slice(0, k);
      // The first cut line of a paragraph is laid out at the full width and gives it to those after
      // it; a width left from cut lines since joined again is dropped first.
      const first = st.spans.length === 0;
      if (first) p.style.removeProperty("--stream-line-w");
      p.insertBefore(span, node);
      if (first) p.style.setProperty("--stream-line-w", getComputedStyle(span).width);
      node.deleteData(0, k);
      st.spans.push(span);
      st.liveAt = at;
      st.probeAt = 0;
      return;
    }
  }
}

// The preview takes the direction the finished text will be drawn in (isRtl) as the text grows,
// each character counted once (`added`, what the text gained); answers whether it turned.
function streamDirection(p, st, added) {
  const dir = rtlWins(countDirLetters(added, 0, st.letters)) ? "rtl" : "ltr";
  if (p.dir === dir) return false;
  p.dir = dir;
  return true;
}

function renderPreview(text) {
  drawStream(text, true);
}

// renderPreview's drawing; `live` for the stream itself, which follows a reader at the bottom and
// grows the window, unlike the finished text drawn the same way (renderPreviewFinal). A caller
// drawing a text piece by piece passes `grown`: {before: the text it drew last, piece: what `text`
// adds to it}. Past the check that the preview still shows `before`, only the piece and the open
// stretch are read: a long text built piece by piece is a chain of pieces the engine copies whole
// into one string whenever a character of it is read, which would cost the whole length per slice.
function drawStream(text, live, grown = null) {
  const p = els.preview;
  if (!p) return;
  const s = String(text == null ? "" : text);
  const following = live && p.scrollHeight - p.scrollTop - p.clientHeight <= 24;
  // Read while the layout is current, before the new text needs another.
  const key = streamWidthKey(p);
  let st = resultState.streamShown;
  let added = s;
  if (streamExtends(p, st, s, grown && grown.before)) {
    added = grown ? grown.piece : s.slice(st.text.length);
    if (added.length > 0) st.live.appendData(added);
  } else {
    const caret = document.createElement("span");
    caret.className = "caret";
    const live = document.createTextNode(s);
    p.replaceChildren(live, caret);
    st = resultState.streamShown = { live, caret, text: "", blockAt: 0, liveAt: 0, spans: [], key: "", probeAt: 0,
                                     letters: { rtl: 0, latin: 0 } };
  }
  const had = s.length - added.length;
  st.text = s;
  const turned = streamDirection(p, st, added);
  // Lines cut for another width or direction are lines no more.
  if (st.spans.length > 0 && (turned || key !== st.key)) joinCutLines(st);
  // A line break that ended the text before this token is looked at again, now that text follows it.
  // The open stretch (text from liveAt on) is what the live node holds.
  const open = st.live.data;
  if (s.length - st.blockAt > STREAM_BLOCK && open.indexOf("\n", Math.max(had - 1 - st.liveAt, 0)) >= 0) {
    // The last line break that ends a line with text and is not the last character: a block cannot
    // end in an empty line, and the open stretch keeps what follows the break. Cut lines before it
    // join the block as plain text.
    let k = open.lastIndexOf("\n", open.length - 2);
    while (k > 0 && open.charCodeAt(k - 1) === 0x0a) k--;
    if (k > 0) {
      const block = document.createElement("div");
      block.textContent = cutLinesText(st) + open.slice(0, k);
      p.insertBefore(block, st.spans.length > 0 ? st.spans[0] : st.live);
      st.live.deleteData(0, k + 1);
      streamJoin(st, st.liveAt + k + 1);
    }
  }
  if (s.length - st.liveAt > STREAM_BLOCK && s.length >= st.probeAt) streamCut(p, st);
  if (following) p.scrollTop = p.scrollHeight;
  if (live) scheduleStreamResize();
}

// ---- drawing over frames -----------------------------------------------------------------------
// Text reaches the preview at the next turn of the drawing (a frame, see NEXT_DRAW_MS), and each turn
// draws only what lays out within FRAME_MS, one slice at least and FRAME_SLICES at most: however fast
// an answer streams and however long it is, the drawing never takes the page for much longer than
// that, so keys, Escape and the next event are heard between turns, and the total work grows with
// the text's length. The finished text is drawn the same way. A slice is as long as SLICE_MS of
// drawing by what the slices before it cost per character (of text, or of markup for markdown),
// between MIN_SLICE and MAX_SLICE: a table's markup costs many times a paragraph's text, and a slow
// machine or web view many times a fast one.
// Past VIEW_CHARS characters the view stops: it shows the start, the status bar says that the answer
// is long, and Copy, Replace and Share still take the whole text.
const FRAME_MS = 8;
// A markdown turn's markup is sized to this much of it: the web view's own cost of a turn (its style
// and layout pass) comes on top, and a turn stays within a frame.
const MD_TURN_MS = 12;
const FRAME_SLICES = 16;
const SLICE_MS = 3;
const FIRST_SLICE = 4096;
const MIN_SLICE = 1024;
const MAX_SLICE = 32768;
// A markdown turn's markup at most (one chunk a turn, see renderPreviewFinal).
const MAX_CHUNK = 262144;
const VIEW_CHARS = 1000000;
// A drawing goes on at the next animation frame or after NEXT_DRAW_MS, whichever comes first: a web
// view may give the page few frames (WebKitGTK on a virtual X server about 20 a second, a hidden page
// none), and the drawing must not wait for them; between two turns the page hears keys and events and
// the web view draws what changed. A frame only wakes the drawing: its turn runs as a task of its own
// after the frame's update, not inside it, so a turn that ended just before the frame is not followed
// at once by another, ahead of a key, an event or a timer that waited meanwhile.
const NEXT_DRAW_MS = 4;

// resultState.drawing: {queue: streamed pieces not drawn yet, queued: their length, drawn: the
// streamed text drawn so far, total: the answer's length so far, shown: how much of it the view
// holds, job: the finished text's drawing ({step(frame start) → whether more is left, end()}),
// cancel: the pending turn's, text and markup: the slice sizes (slicePace)}
function newDrawing() {
  return { queue: [], queued: 0, drawn: "", total: 0, shown: 0, job: null, cancel: null,
    text: { size: FIRST_SLICE }, markup: { size: FIRST_SLICE } };
}

resultState.drawing = newDrawing();

// The next slice's size once one of `chars` took `ms`: what takes `target` ms (SLICE_MS unless said)
// at that cost, at most twice the last and at most `most`. A slice the clock did not see take any time leaves the size as it was.
function slicePace(pace, chars, ms, target = SLICE_MS, most = MAX_SLICE) {
  if (!(ms > 0) || chars <= 0) return;
  const fits = (target * chars) / ms;
  pace.size = Math.round(Math.max(MIN_SLICE, Math.min(most, pace.size * 2, fits)));
}

// Whatever is left to draw is dropped: a new run or open, the list, the changes view, an audio result.
function stopDrawing() {
  const d = resultState.drawing;
  if (d.cancel) d.cancel();
  // What the slices cost goes on to the next drawing.
  const next = newDrawing();
  next.text = d.text;
  next.markup = d.markup;
  resultState.drawing = next;
  showLength();
}

function onNextFrame(fn) {
  let pending = true;
  const run = () => {
    if (!pending) return;
    pending = false;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    clearTimeout(soon);
    fn();
  };
  let soon = 0;
  const frame = requestAnimationFrame(() => { soon = setTimeout(run, 0); });
  const timer = setTimeout(run, NEXT_DRAW_MS);
  return () => {
    pending = false;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    clearTimeout(soon);
  };
}

function scheduleDraw() {
  const d = resultState.drawing;
  if (d.cancel === null) d.cancel = onNextFrame(drawFrame);
}

// Where a piece of at most n characters from `from` ends, never between the two halves of a
// surrogate pair (one character at least).
function cutAt(s, from, n) {
  const end = from + n;
  if (end >= s.length) return s.length;
  const c = s.charCodeAt(end - 1);
  return c >= 0xd800 && c <= 0xdbff && end - 1 > from ? end - 1 : end;
}

// A streamed piece: drawn from the next frame on, as far as the view goes.
function streamPiece(piece) {
  const d = resultState.drawing;
  d.total += piece.length;
  const room = VIEW_CHARS - d.drawn.length - d.queued;
  if (room > 0) {
    const part = piece.length <= room ? piece : piece.slice(0, cutAt(piece, 0, room));
    d.queue.push(part);
    d.queued += part.length;
    d.shown += part.length;
  }
  scheduleDraw();
}

function takeQueued(d, n) {
  const parts = [];
  let left = n;
  while (left > 0 && d.queue.length > 0) {
    const head = d.queue[0];
    if (head.length <= left) {
      parts.push(head);
      d.queue.shift();
      left -= head.length;
    } else {
      const k = cutAt(head, 0, left);
      parts.push(head.slice(0, k));
      d.queue[0] = head.slice(k);
      left = 0;
    }
  }
  const text = parts.join("");
  d.queued -= text.length;
  return text;
}

// Whether a frame begun at `start` may draw another slice after `slices` of them.
function frameLeft(start, slices) {
  return slices < FRAME_SLICES && performance.now() - start < FRAME_MS;
}

function drawFrame() {
  const d = resultState.drawing;
  d.cancel = null;
  const start = performance.now();
  if (d.job) {
    const job = d.job;
    if (job.step(start)) {
      job.frames = (job.frames || 0) + 1;
      scheduleDraw();
    } else {
      d.job = null;
      job.end();
      // A text longer than one frame's worth grew the panel after its layout.
      if (job.frames) layout();
    }
  } else if (d.queued > 0) {
    let slices = 0;
    do {
      const t0 = performance.now();
      const piece = takeQueued(d, d.text.size);
      const before = d.drawn;
      d.drawn += piece;
      drawStream(d.drawn, true, { before, piece });
      slicePace(d.text, piece.length, performance.now() - t0);
    } while (d.queued > 0 && frameLeft(start, ++slices));
    if (d.queued > 0) scheduleDraw();
  }
  showLength();
}

// The status bar's word that the view holds only the start of the answer.
function showLength() {
  const d = resultState.drawing;
  const long = Boolean(d) && d.total > d.shown;
  if (els.resultLong) {
    els.resultLong.textContent = long ? fill(t("result_long"), { shown: formatNumber(d.shown), total: formatNumber(d.total) }) : "";
    els.resultLong.classList.toggle("hidden", !long);
  }
  showStatus();
}

// The part of a finished text the view holds; markdown ends it at the last line break before the
// limit (one within MAX_SLICE characters of it), so no block is cut in the middle of a line.
function viewPart(text, md) {
  if (text.length <= VIEW_CHARS) return text;
  const n = cutAt(text, 0, VIEW_CHARS);
  const k = md ? text.lastIndexOf("\n", n) : -1;
  return text.slice(0, k > n - MAX_SLICE ? k : n);
}

// The finished text in the action's presentation: markdown (diagrams drawn later, unawaited) or
// plain text without the caret. The first frame's worth is drawn at once (a short answer is whole
// then); the rest follows frame by frame.
function renderPreviewFinal(text, mode) {
  const p = els.preview;
  if (!p) return;
  const kept = resultState.drawing ? resultState.drawing.drawn : "";
  stopDrawing();
  const md = mode === "markdown";
  const shown = viewPart(String(text == null ? "" : text), md);
  const rtl = isRtl(shown);
  const d = resultState.drawing;
  d.total = String(text == null ? "" : text).length;
  d.shown = shown.length;
  p.classList.toggle("md", md);
  if (md) {
    p.replaceChildren();
    const steps = Markdown.start(shown);
    d.job = {
      // One chunk a turn, as long as a turn's worth: a web view lays the preview out at a cost of its
      // own however little was added, so it is laid out once a turn, not once a slice.
      step() {
        const t0 = performance.now();
        const markup = steps.next(d.markup.size);
        // Each turn's blocks in a box of their own: the preview's layout then walks a few hundred
        // boxes, not every block drawn so far, so a turn costs what its own markup does.
        const chunk = document.createElement("div");
        chunk.className = "md-chunk";
        chunk.innerHTML = markup;
        // What scrolls sideways can hold the focus, as what a pointer scrolls should (the arrows
        // scroll it from the panel).
        for (const el of chunk.querySelectorAll(".md-table-wrap, pre")) el.tabIndex = 0;
        p.appendChild(chunk);
        // Laid out here, so the turn's time counts what the markup costs to show.
        void p.scrollHeight;
        slicePace(d.markup, markup.length, performance.now() - t0, MD_TURN_MS, MAX_CHUNK);
        return !steps.done;
      },
      end() {
        // The last block's bottom margin goes (see style.css), once, now that no chunk follows.
        if (p.lastElementChild) p.lastElementChild.classList.add("md-end");
        Promise.resolve(Mermaid.hydrate(p)).then((n) => {
          if (n > 0) {
            rlog("mermaid: drew " + n);
            layout();
          }
        }).catch(() => {});
      },
    };
  } else {
    // The streamed text on screen is kept where the answer goes on from it and nothing else drew in
    // between; cuts made for one direction do not hold for the other.
    const st = resultState.streamShown;
    let at = !rtl && kept !== "" && streamExtends(p, st, shown) && st.text === kept ? kept.length : 0;
    if (at === 0) p.replaceChildren();
    let before = at > 0 ? st.text : null;
    d.job = {
      step(start) {
        let slices = 0;
        do {
          const t0 = performance.now();
          const from = at;
          at = cutAt(shown, at, d.text.size);
          const next = shown.slice(0, at);
          drawStream(next, false, before === null ? null : { before, piece: shown.slice(from, at) });
          before = next;
          void p.scrollHeight;
          slicePace(d.text, at - from, performance.now() - t0);
        } while (at < shown.length && frameLeft(start, ++slices));
        return at < shown.length;
      },
      end() {
        const caret = p.querySelector(".caret");
        if (caret) caret.remove();
      },
    };
  }
  p.dir = rtl ? "rtl" : "ltr";
  p.scrollTop = 0;
  drawFrame();
}

// The first markdown a web view lays out loads the fonts of each of its kinds of text (bold, italic,
// code, headings of each size, tables), some 80 ms in WebKitGTK, which would hold the page once at
// the end of the first such answer. The page lays out a sample of each at its start instead, with the
// result panel shown for that one task and the sample dropped in it, so nothing of it is drawn.
const MD_SAMPLE = "# a\n\n## a\n\n### a\n\n#### a\n\na **a** *a* ***a*** ~~a~~ `a` [a](https://a.example)\n\n" +
  "- a\n  1. a\n\n> a\n\n| a | b |\n|---|--:|\n| a | b |\n\n```\na\n```\n\n---\n";

function warmMarkdown() {
  const p = els.preview;
  const panel = document.getElementById("result");
  if (!p || !panel || !panel.classList.contains("hidden") || p.firstChild) return;
  panel.classList.remove("hidden");
  p.classList.add("md");
  p.innerHTML = Markdown.render(MD_SAMPLE);
  void p.scrollHeight;
  p.replaceChildren();
  p.classList.remove("md");
  panel.classList.add("hidden");
}

// ---- changes view ------------------------------------------------------------------------------
function renderDiff() {
  const p = els.preview;
  const { lastRun, lastResult } = resultState;
  if (!p || !lastRun) return;
  stopDrawing();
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
  const st = resultState;
  if (!st.ready || !st.diffAvailable || !st.lastRun || !st.lastRun.m) return;
  const on = force === true ? true : force === false ? false : !st.diffOn;
  st.diffOn = on;
  const m = st.lastRun.m;
  const prefs = readDiffPrefs();
  if (on) prefs[m.key] = true;
  else delete prefs[m.key];
  saveJson(KEY_DIFF, prefs);
  if (on) renderDiff();
  else renderPreviewFinal(st.lastResult, m.render === "markdown" ? "markdown" : "plain");
  layout();
}

// ---- result view -------------------------------------------------------------------------------
const RESULT_KEYS = { retryBtn: "R", copyClose: "C", replaceBtn: "V", shareResultBtn: "S" };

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
  const leadingBtn = resultState.leadingBtn = lead || null;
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
  showStatus();
}

// The status bar shows while it has a hint or the word that the answer is long.
function showStatus() {
  if (!els.resultStatus) return;
  const hint = els.resultHint ? els.resultHint.textContent : "";
  const long = Boolean(els.resultLong) && !els.resultLong.classList.contains("hidden");
  els.resultStatus.classList.toggle("hidden", hint === "" && !long);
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
  setText(els.destChip, t(resultState.destClipboard ? "dest_clipboard" : "dest_replace"));
}

function completeRun(m, input, text, opts) {
  const st = resultState;
  st.lastResult = text;
  cancelStreamResize();
  renderPreviewFinal(text, m.render);
  rlog(`done ${text.length} chars`);
  recordUse(m.key);
  if (m.artifactFilename) {
    st.ready = true;
    openSharePanel(text, m.artifactFilename);
    return;
  }
  if (ctx.replaceable && !(opts && opts.noInstant) && ownValue(readInstant(), m.key) === true) {
    setHint(t("instant_applied"));
    rlog("instant apply");
    beginHandOver();
    // Refused, nothing was pasted: the result is offered as if the action had not applied itself.
    deliver("apply", text, () => completeRun(m, input, text, { noInstant: true }));
    return;
  }
  st.ready = true;
  show(els.replaceBtn, ctx.replaceable);
  show(els.copyClose, true);
  setLabel(els.copyClose, t(ctx.replaceable ? "result_copy" : "result_copy_close"));
  show(els.shareResultBtn, true);
  show(els.retryBtn, true);
  markKeys(leadFor(m));
  show(els.resultActions, true);
  st.diffAvailable = diffOffered(input, text);
  show(els.diffBtn, st.diffAvailable);
  if (st.diffAvailable && ownValue(readDiffPrefs(), m.key) === true) toggleDiff(true);
  show(els.destChip, ctx.replaceable);
  if (ctx.replaceable) renderDestChip();
  setHint("");
  // A polite region reads all it holds: it says the answer is there and how long, never the answer.
  announce(fill(tCount("result_ready", text.length), { n: formatCount(text.length) }));
  layout();
}

// A run that broke off after part of its answer: what arrived stays as the result, with Copy and
// Retry only.
function showIncomplete(info) {
  const i = isPlainObject(info) ? info : {};
  const st = resultState;
  const text = runState.streamed;
  if (!st.lastRun || !st.lastRun.m || blankAnswer(text)) {
    showError(t("err_incomplete"));
    return;
  }
  st.lastResult = text;
  renderPreviewFinal(text, st.lastRun.m.render);
  rlog(`incomplete ${text.length} chars`);
  st.ready = true;
  show(els.replaceBtn, false);
  show(els.shareResultBtn, false);
  show(els.copyClose, true);
  setLabel(els.copyClose, t("result_copy_close"));
  show(els.retryBtn, true);
  if (els.retryBtn) els.retryBtn.title = t("result_retry");
  markKeys(els.copyClose);
  show(els.resultActions, true);
  const hint = i.code === "out_of_glint" ? t("hint_result_incomplete_credits") : t("hint_result_incomplete");
  setHint(hint);
  announce(hint);
  layout();
  setTimeout(() => focusStop(els.copyClose), 0);
}

function toggleDest() {
  const st = resultState;
  if (!st.ready || !ctx.replaceable || st.audio) return;
  st.destClipboard = !st.destClipboard;
  show(els.replaceBtn, !st.destClipboard);
  setLabel(els.copyClose, t(st.destClipboard ? "result_copy_close" : "result_copy"));
  const lead = st.destClipboard ? els.copyClose : els.replaceBtn;
  markKeys(lead);
  renderDestChip();
  focusStop(lead);
  layout();
}

// A refusal's words in the interface language: the native side names the reason by a code
// ({reason, message}); a code the table lacks, or a bare text, reads as the general refusal. The
// native text is English and goes to the log only.
function refusalText(e) {
  const reason = e && typeof e === "object" && typeof e.reason === "string" ? e.reason : "";
  const key = "refused_" + reason;
  const text = reason === "" ? key : t("refused_" + reason);
  return text === key ? t("refused_other") : text;
}

// Hands the result to the native side. A refusal (nothing pasted or copied, the popover left
// open) keeps the result on screen with the reason, unless the user has moved on meanwhile.
function deliver(command, text, beforeReason) {
  const gen = runState.gen;
  const opened = openState.gen;
  invoke(command, { text: payload(text) }).catch((e) => {
    if (gen !== runState.gen || opened !== openState.gen) return;
    cancelHandOver();
    rlog(`${command} refused: ${errorText(e)}`);
    if (beforeReason) beforeReason();
    setHint(refusalText(e));
    layout();
  });
}

function pressCopy() {
  const st = resultState;
  if (!st.ready || st.audio || !shownButton(els.copyClose)) return;
  beginHandOver();
  deliver("set_clipboard_result", st.lastResult || "");
}

function pressReplace() {
  const st = resultState;
  if (!st.ready || st.audio || !ctx.replaceable || !shownButton(els.replaceBtn)) return;
  beginHandOver();
  deliver("apply", st.lastResult || "");
}

function pressShare() {
  const st = resultState;
  if (!st.ready || !st.lastResult) return;
  const m = st.lastRun && st.lastRun.m;
  openSharePanel(st.lastResult, (m && m.artifactFilename) || "note.md");
}

// ---- audio result ------------------------------------------------------------------------------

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
  const ac = resultState.audioContext;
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
  const st = resultState;
  cancelStreamResize();
  stopDrawing();
  releaseAudio();
  st.lastResult = "";
  const gen = runState.gen;
  let buffer;
  try {
    const bytes = decodeBase64(b64);
    if (!st.audioContext) st.audioContext = new AudioContext();
    buffer = await st.audioContext.decodeAudioData(bytes.buffer);
  } catch (e) {
    if (gen === runState.gen) showFailure("error", { message: t("err_empty") });
    return;
  }
  // A newer run or open took the view while the clip decoded.
  if (gen !== runState.gen || !st.lastRun || st.lastRun.m !== m) return;
  st.ready = true;
  recordUse(m.key);
  const player = makePlayer(buffer);
  st.audio = player;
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
  if (st.audioContext.state === "suspended") st.audioContext.resume().catch(() => {});
  player.toggle();
}
