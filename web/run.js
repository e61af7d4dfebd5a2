// Running an action: the run's state and its reset, the run's start (the input, the configuration,
// the pipeline), the waiting line, the pipeline's events in order, and a rerun; then the handlers of
// the result, error and key views, registered at start.
// May use: app.js, t (i18n.js); ownValue (action-list.js), raiseFloor and setRunRoom
// (placement.js), onKey and onTabKey (keys.js), the result view's state, drawing and presses
// (result-view.js), showError, showFailure and saveSecretAndRerun (failure-views.js) and
// openSharePanel (share.js).
"use strict";

// ---- running an action -------------------------------------------------------------------------
const PROMOTE_CHARS = 280;
const PROMOTE_LINES = 4;
const WAIT_SLOW_MS = 4500;

// The run: its generation (late answers of an older run compare the value they saw), the pipeline
// run whose events are taken, the text streamed so far, how it ends, and its waiting line. The open
// starts it again (resetRun); each run sets its own id, text and options.
const runState = {
  gen: 0,
  runId: null,              // null: no run's events are taken
  streamed: "",
  opts: { noInstant: false },
  waitTimer: null,          // the waiting line's turn to its slow text
  // After the first token: the pending "still waiting" hint of a stream that went quiet, and whether
  // it shows.
  streamTimer: null,
  streamHinted: false,
};

// The open's run: none yet, and the previous one's late events are dropped.
function resetRun() {
  runState.gen++;
  endRun();
  clearWait();
}

// The run on screen ends: the native side cancels it and its later events change nothing.
function endRun() {
  runState.runId = null;
  invoke("pipeline_cancel").catch(() => {});
}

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
      openSharePanel(input, "note.md");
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
  const st = runState;
  st.gen += 1;
  const gen = st.gen;
  st.runId = "p" + gen;
  st.streamed = "";
  st.opts = { noInstant: Boolean(opts.noInstant) };
  // Sent right after beginResultView's cancel, with nothing awaited between: the bridge keeps the
  // two in order, so the cancel ends the old run before this one takes its generation.
  try {
    await invoke("run_pipeline", {
      runId: st.runId, actionId: m.id, label: m.label, defHash: m.defHash == null ? null : m.defHash,
      steps: m.plan, input, config,
    });
  } catch (e) {
    if (gen !== st.gen) return;
    const msg = errorText(e);
    rlog("pipeline failed to start: " + msg);
    showFailure("error", { message: msg });
  }
}

function beginResultView(m, input, opts) {
  invoke("pipeline_cancel").catch(() => {});
  resetResult({ m, input });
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
    raiseFloor(window.innerHeight || 0);
  }
  showView("result", reading);
}

function clearWait() {
  const st = runState;
  if (st.waitTimer !== null) clearTimeout(st.waitTimer);
  st.waitTimer = null;
  if (st.streamTimer !== null) clearTimeout(st.streamTimer);
  st.streamTimer = null;
  if (st.streamHinted) setHint("");
  st.streamHinted = false;
}

// A stream quiet for as long as a slow start is told so in the hint strip; its text stays.
function armStreamWait() {
  const st = runState;
  if (st.streamTimer !== null) clearTimeout(st.streamTimer);
  if (st.streamHinted) setHint("");
  st.streamHinted = false;
  st.streamTimer = setTimeout(() => {
    st.streamTimer = null;
    if (resultState.ready || !st.runId) return;
    st.streamHinted = true;
    setHint(t("hint_stream_waiting"));
  }, WAIT_SLOW_MS);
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
  const lastRun = resultState.lastRun;
  const model = Boolean(lastRun && lastRun.m && lastRun.m.needsModel);
  const onDevice = venue === "client";
  paintWaiting(t(model ? "step_model" : onDevice ? "step_client" : "step_server"));
  runState.waitTimer = setTimeout(() => {
    runState.waitTimer = null;
    paintWaiting(t(model ? "step_model_slow" : "step_slow"));
  }, WAIT_SLOW_MS);
}

function onPipelineEvent(e) {
  const p = e && e.payload;
  const st = runState;
  if (!isPlainObject(p) || !st.runId || p.runId !== st.runId || view === "menu") return;
  const lastRun = resultState.lastRun;
  if (p.ev === "token") {
    if (typeof p.t !== "string") return;
    if (st.streamed === "") {
      clearWait();
      setHint("");
    }
    st.streamed += p.t;
    // Drawn at the next frame, with whatever else comes before it.
    streamPiece(p.t);
    armStreamWait();
  } else if (p.ev === "status") {
    if (!resultState.ready) showWaiting(typeof p.venue === "string" ? p.venue : "server");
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
    const text = typeof p.text === "string" ? p.text : st.streamed;
    if (blankAnswer(text)) {
      showFailure("error", { message: t("err_empty") });
      return;
    }
    completeRun(lastRun.m, lastRun.input, text, st.opts);
  }
}

function rerun() {
  const lastRun = resultState.lastRun;
  if (lastRun && lastRun.m) runAction(lastRun.m, { noInstant: true });
}

function registerRunHandlers() {
  buildResultButtons();
  watchPreviewWidth();
  document.addEventListener("keydown", onTabKey, true);
  document.addEventListener("keydown", onKey);
  listen("korvana-pipeline", onPipelineEvent);
  if (els.retryBtn) els.retryBtn.addEventListener("click", () => rerun());
  if (els.copyClose) els.copyClose.addEventListener("click", () => pressCopy());
  if (els.replaceBtn) els.replaceBtn.addEventListener("click", () => pressReplace());
  if (els.shareResultBtn) els.shareResultBtn.addEventListener("click", () => pressShare());
  if (els.diffBtn) els.diffBtn.addEventListener("click", () => toggleDiff());
  if (els.destChip) els.destChip.addEventListener("click", () => toggleDest());
  if (els.errorRetry) els.errorRetry.addEventListener("click", () => rerun());
  if (els.secretSave) els.secretSave.addEventListener("click", () => saveSecretAndRerun());
}
