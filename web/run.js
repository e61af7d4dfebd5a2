// Running an action: the run's start (the input, the configuration, the pipeline), the waiting
// line, the pipeline's events in order, and a rerun; then the handlers of the result, error and key
// views, registered at start.
// May use: app.js, t (i18n.js); ownValue (action-list.js), setRunRoom (placement.js), onKey and
// onTabKey (keys.js), the result view's rendering and presses (result-view.js), showError,
// showFailure, forgetSecret and saveSecretAndRerun (failure-views.js) and openSharePanel
// (share.js).
"use strict";

// ---- running an action -------------------------------------------------------------------------
const PROMOTE_CHARS = 280;
const PROMOTE_LINES = 4;
const WAIT_SLOW_MS = 4500;
let pipeAcc = "";
let pipeOpts = { noInstant: false };
let waitTimer = null;
// After the first token: the pending "still waiting" hint of a stream that went quiet, and whether
// it shows.
let streamTimer = null;
let streamHinted = false;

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
  if (streamTimer !== null) clearTimeout(streamTimer);
  streamTimer = null;
  if (streamHinted) setHint("");
  streamHinted = false;
}

// A stream quiet for as long as a slow start is told so in the hint strip; its text stays.
function armStreamWait() {
  if (streamTimer !== null) clearTimeout(streamTimer);
  if (streamHinted) setHint("");
  streamHinted = false;
  streamTimer = setTimeout(() => {
    streamTimer = null;
    if (resultReady || !pipeRunId) return;
    streamHinted = true;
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
  const model = Boolean(lastRun && lastRun.m && lastRun.m.needsModel);
  const onDevice = venue === "client";
  paintWaiting(t(model ? "step_model" : onDevice ? "step_client" : "step_server"));
  waitTimer = setTimeout(() => {
    waitTimer = null;
    paintWaiting(t(model ? "step_model_slow" : "step_slow"));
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
    armStreamWait();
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
