// The receipts page: the per-run ledger this machine keeps, one row per completed run, each opening
// onto the lines that add up to its total. Glint (metered here) and credits (billed by the service)
// are never mixed into one number. Loaded after the popover's scripts (app.js to start.js), in their
// global scope.

const receiptsPage = {
  rows: [],      // the runs as receipts_list answered them, newest first
  sel: 0,        // the highlighted run
  detail: null,  // the run whose lines are on screen, or null on the list
};

function receiptArray(v) {
  return Array.isArray(v) ? v : [];
}

function receiptNumber(v) {
  return typeof v === "number" && Number.isFinite(v);
}

// The run's time as the interface language writes it: hours and minutes today, else the month and
// the day.
function receiptWhen(run, now = new Date()) {
  const ts = run ? run.ts : undefined;
  if (!receiptNumber(ts) || ts <= 0) return "";
  const at = new Date(ts * 1000);
  if (Number.isNaN(at.getTime())) return "";
  const today = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() &&
                at.getDate() === now.getDate();
  return today ? at.toLocaleTimeString(CUR_LANG, { hour: "2-digit", minute: "2-digit" })
               : at.toLocaleDateString(CUR_LANG, { month: "short", day: "numeric" });
}

function receiptName(run) {
  if (run && typeof run.label === "string" && run.label !== "") return run.label;
  if (run && typeof run.action_id === "string" && run.action_id !== "") return run.action_id;
  return "?";
}

// The sum of what the service billed, or null when no server receipt carries a number.
function receiptCredits(run) {
  let sum = 0;
  let found = false;
  for (const r of receiptArray(run && run.server_receipts)) {
    if (!r || typeof r !== "object") continue;
    const v = r.total_credits !== undefined && r.total_credits !== null ? r.total_credits : r.credits;
    if (receiptNumber(v)) {
      sum += v;
      found = true;
    }
  }
  return found ? sum : null;
}

function receiptTotal(run) {
  if (run && run.settlement === "measured") return t("receipt_free");
  const credits = receiptCredits(run);
  return credits === null ? t("receipt_settled") : creditsText(credits);
}

// A label from the text table under prefix + value, or the value itself when the table lacks it.
function receiptLookup(prefix, value) {
  const key = prefix + value;
  const text = t(key);
  return text === key ? String(value) : text;
}

function receiptLineName(line) {
  const kind = line && typeof line.kind === "string" && line.kind !== "" ? receiptLookup("line_", line.kind) : "?";
  let name = kind;
  if (line && typeof line.detail === "string" && line.detail !== "") name += " " + line.detail;
  const source = line && line.meta && typeof line.meta === "object" ? line.meta.key_source : undefined;
  if (typeof source === "string" && source !== "") name += " · " + receiptLookup("key_source_", source);
  return name;
}

function receiptLineValue(line) {
  if (line && receiptNumber(line.credits)) return creditsText(line.credits);
  const glint = line && receiptNumber(line.glint) ? line.glint : 0;
  return formatCount(glint) + " " + t("glint_word");
}

// One row of the page: spans icon, name, val, chev, each set as text.
function receiptRow({ icon = "", name = "", value = "", chev = "", classes = [] }) {
  const li = document.createElement("li");
  li.className = ["item", ...classes].join(" ");
  for (const [cls, text] of [["icon", icon], ["name", name], ["val", value], ["chev", chev]]) {
    const span = document.createElement("span");
    span.className = cls;
    span.textContent = text;
    li.appendChild(span);
  }
  return li;
}

function drawReceiptsList() {
  const list = els.receiptsList;
  list.replaceChildren();
  setText(els.receiptsTitle, t("receipts_title"));
  setText(els.receiptsSub, "");
  setText(els.receiptsHint, t("receipts_hint"));
  const rows = receiptsPage.rows;
  if (rows.length === 0) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = t("receipts_empty");
    list.appendChild(li);
  }
  receiptsPage.sel = Math.min(Math.max(receiptsPage.sel, 0), Math.max(rows.length - 1, 0));
  rows.forEach((run, i) => {
    const when = receiptWhen(run);
    const value = when === "" ? receiptTotal(run) : when + " · " + receiptTotal(run);
    const li = receiptRow({ icon: "▤", name: receiptName(run), value, chev: "›",
                            classes: i === receiptsPage.sel ? ["selected"] : [] });
    li.dataset.i = String(i);
    li.id = "receipts-row-" + i;
    li.addEventListener("click", () => {
      receiptsPage.sel = i;
      openReceiptDetail(i);
    });
    list.appendChild(li);
  });
  if (view === "receipts") {
    markActive();
    layout();
  }
}

// What a screen reader is told the arrows moved to; the detail has no highlight.
function receiptsActiveRow() {
  return receiptsPage.detail ? null : els.receiptsList.querySelector("li.selected");
}

function drawReceiptDetail(run) {
  const list = els.receiptsList;
  list.replaceChildren();
  setText(els.receiptsTitle, receiptName(run));
  // Where it ran, in words; a venue the table lacks prints as sent, as a line's kind does.
  const venue = typeof run.venue === "string" && run.venue !== "" ? receiptLookup("venue_", run.venue) : "";
  setText(els.receiptsSub, [receiptWhen(run), venue, receiptTotal(run)].filter((p) => p !== "").join(" · "));
  setText(els.receiptsHint, t("receipts_detail_hint"));
  const lines = receiptArray(run.lines);
  for (const line of lines) list.appendChild(receiptRow({ name: receiptLineName(line), value: receiptLineValue(line), classes: ["static"] }));
  if (lines.length > 0) {
    const glint = receiptNumber(run.total_glint) ? run.total_glint : 0;
    list.appendChild(receiptRow({ name: t("receipt_total"), value: formatCount(glint) + " " + t("glint_word"),
                                  classes: ["static", "total"] }));
  }
  const receipts = receiptArray(run.server_receipts);
  for (const r of receipts) {
    for (const line of receiptArray(r && r.lines)) {
      list.appendChild(receiptRow({ name: receiptLineName(line), value: receiptLineValue(line), classes: ["static"] }));
    }
  }
  const credits = receiptCredits(run);
  if (credits !== null) {
    list.appendChild(receiptRow({ name: t("receipt_total"), value: creditsText(credits), classes: ["static", "total"] }));
  }
  if (receipts.length > 0) {
    const li = document.createElement("li");
    li.className = "item static col";
    const desc = document.createElement("span");
    desc.className = "desc";
    desc.textContent = t("receipt_server_note");
    li.appendChild(desc);
    list.appendChild(li);
  }
  if (view === "receipts") {
    markActive();
    layout();
  }
}

function openReceiptDetail(i) {
  const run = receiptsPage.rows[i];
  if (!run) return;
  receiptsPage.detail = run;
  drawReceiptDetail(run);
  els.receiptsList.scrollTop = 0;
  restFocus();
}

function receiptsBack() {
  if (receiptsPage.detail) {
    receiptsPage.detail = null;
    drawReceiptsList();
    restFocus();
    return;
  }
  openSettingsPage();
}

async function openReceiptsPanel() {
  let answer = null;
  try {
    answer = await invoke("receipts_list");
  } catch (e) {
    answer = null;
  }
  receiptsPage.rows = Array.isArray(answer) ? answer : [];
  receiptsPage.detail = null;
  receiptsPage.sel = 0;
  setTitle(els.receiptsBack, t("back"));
  els.receiptsBack.setAttribute("aria-label", t("back"));
  drawReceiptsList();
  showView("receipts");
  els.receiptsList.scrollTop = 0;
}

function receiptsRing() {
  return [null, els.receiptsBack];
}

function receiptsKeydown(e) {
  if (view !== "receipts") return;
  if (e.key === "Escape") {
    e.preventDefault();
    receiptsBack();
    return;
  }
  // The arrows and Enter belong to the list, and only while the Tab stops are at rest.
  if (receiptsPage.detail || keyState.kfocus > 0) return;
  const n = receiptsPage.rows.length;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (n === 0) return;
    receiptsPage.sel = (receiptsPage.sel + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
    drawReceiptsList();
    const li = els.receiptsList.querySelector("li.selected");
    if (li) li.scrollIntoView({ block: "nearest" });
  } else if (e.key === "Enter") {
    e.preventDefault();
    openReceiptDetail(receiptsPage.sel);
  }
}

// Without a document (the pure rules loaded under node) there is nothing to wire.
if (typeof document !== "undefined") {
  els.receiptsBack.addEventListener("click", () => receiptsBack());
  document.addEventListener("keydown", receiptsKeydown);
}
