// The action list and its ranking: the actions from the cache or the account service, their rows
// (variants, pins, instant apply), the five-layer ranking, the filter, the rows with their prices and
// flags, the highlight, the usage counts, this open's prices, and the row's context menu.
// May use: app.js, Hooks (hooks.js), t and fill (i18n.js); runAction (run.js) to run a row, layout
// (placement.js), markActive, parkFocus and resetKFocus (keys.js), accountState and setCreditBalance
// (account.js) and openState (open.js).
"use strict";

// ---- action list -----------------------------------------------------------------------------
const ACTIONS_TTL_MS = 15 * 60 * 1000;
const MAX_PINS = 3;
const NAME_KEYS = {
  friendly: "m_friendly", formal: "m_formal", fix: "m_fix", summarize: "m_summarize", email: "m_email",
  simplify: "m_simplify", translate_en: "m_translate", improve_prompt: "m_improve_prompt", gist: "m_gist",
  share_doc: "m_share_doc", as_table: "m_as_table",
};

// The action list (the menu view): the actions as loaded and as rows for this open's input, the rows
// the filter lets through, the highlight, this open's prices and hook verdicts. The open starts it
// again (resetList, then openList once the actions are known).
const listState = {
  rawActions: [],         // the actions as the cache or the service gave them
  actions: [],            // their rows, ranked for the open's input
  filtered: [],           // the rows on screen
  sel: 0,                 // the highlighted row of filtered
  actionsFresh: false,    // the last listing came from the service, not the cache
  contentSignals: null,   // what the hooks know of the open's input
  quotes: {},             // this open's prices by action id
  verdictMemo: new Map(), // one hook verdict per row key and input
  hoverArmed: false,      // the pointer has really moved: entering a row highlights it
  menuByKey: false,       // the open context menu came from the keyboard: it holds the focus and the keys
};

// A new open's list: no prices yet, no hover until the pointer moves, no context menu.
function resetList() {
  listState.quotes = {};
  listState.hoverArmed = false;
  closeCtxMenu();
}

// The open's actions: ranked for its input, the highlight on the first row, the filter empty.
function openList(list) {
  listState.rawActions = list;
  rankForInput();
  listState.sel = 0;
  if (els.filter) els.filter.value = "";
  applyFilter();
}

// The rows for the input as it is now (an open, or the clipboard read after it): its signals, fresh
// verdicts and the ranking. The caller draws them.
function rankForInput() {
  listState.contentSignals = Hooks.signalsFor(shareSourceText(), ctx);
  listState.verdictMemo = new Map();
  listState.actions = buildActionList(listState.rawActions);
}

// Any real pointer movement arms hover; the enter a resting pointer gets at the reveal does not.
function armHover() {
  listState.hoverArmed = true;
}

// A typed filter starts the highlight on its first row, with the ring at rest.
function onFilterInput() {
  listState.sel = 0;
  resetKFocus();
  applyFilter();
}

// The highlight one row down (1) or up (-1), round the ends.
function moveSelection(delta) {
  const n = listState.filtered.length;
  if (n === 0) return;
  listState.sel = (listState.sel + delta + n) % n;
  updateSelection();
}

// The rows built and drawn again after the actions, the pins or an action's settings changed.
function rebuildList() {
  listState.actions = buildActionList(listState.rawActions);
  applyFilter();
}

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
  listState.actionsFresh = false;
  const answer = await serviceJson("/v1/actions", { identity: "key", venue: true, timeoutMs: ACTIONS_TIMEOUT_MS });
  if (!isPlainObject(answer) || !Array.isArray(answer.actions)) return null;
  const list = usableActions(answer.actions);
  listState.actionsFresh = true;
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
  if (list === null || gen !== openState.gen) return;
  if (JSON.stringify(list) === JSON.stringify(listState.rawActions)) return;
  listState.rawActions = list;
  rebuildList();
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
  if (!row.hooks || !signals) return { show: true, boost: 0 };
  let v = listState.verdictMemo.get(row.key);
  if (!v) {
    v = Hooks.evaluate(row.hooks, signals);
    listState.verdictMemo.set(row.key, v);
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
  return sortStable(expandActions(list), listState.contentSignals);
}

function menuHeader() {
  return els.menu ? els.menu.querySelector(".query") : null;
}

function applyFilter() {
  const query = els.filter ? els.filter.value.trim().toLowerCase() : "";
  const header = menuHeader();
  if (header) header.classList.toggle("empty-query", query === "");
  const st = listState;
  if (query !== "") {
    st.filtered = st.actions.filter((r) => r.label.toLowerCase().includes(query) || r.id.toLowerCase().includes(query) ||
      r.pack.toLowerCase().includes(query));
  } else {
    st.filtered = st.actions.filter((r) => !st.contentSignals || hookVerdict(r, st.contentSignals).show);
  }
  if (st.sel >= st.filtered.length) st.sel = Math.max(0, st.filtered.length - 1);
  renderList();
}

function quoteFor(row) {
  const q = ownValue(listState.quotes, row.id);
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
    parts.push(fill(tCount("cost_triple_title", p50), {
      p50: p50 === null ? "?" : formatCount(p50),
      p95: p95 === null ? "?" : formatCount(p95),
      ceiling: formatCount(ceiling),
    }));
    const balance = accountState.creditBalance;
    if (typeof balance === "number" && Number.isFinite(balance)) {
      parts.push(fill(t("cost_balance_after"), { n: formatCount(Math.max(0, balance - ceiling)) }));
    }
  } else if (price !== null) {
    // Without a ceiling the price is one number, or "Free" alone: no count meets a noun there.
    const p50 = quoteP50(q);
    parts.push(p50 === 0 ? price : fill(tCount("cost_title", p50), { credits: price }));
  }
  if (instant) parts.push(t("instant_title"));
  else if (pinned) parts.push(t("pin_title"));
  return parts.join(" · ");
}

function renderList() {
  const list = els.list;
  if (!list) return;
  const { filtered, sel, actions, actionsFresh } = listState;
  if (filtered.length === 0) {
    const text = t(actions.length > 0 ? "empty_no_match" : actionsFresh ? "empty_no_actions" : "err_load_actions");
    list.innerHTML = `<li class="empty" role="option" aria-disabled="true">${escapeHtml(text)}</li>`;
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
    const flagWords = [on ? t("flag_instant") : "", pinned ? t("flag_pinned") : ""].filter((w) => w !== "").join(", ");
    // Named by what the row shows, the flags in words; the tooltip is its description.
    return `<li class="${classes.join(" ")}" id="action-row-${i}" role="option" aria-selected="${i === sel}" ` +
      `data-i="${i}" title="${escapeHtml(rowTooltip(row, q, price, on, pinned))}">` +
      `<span class="icon" aria-hidden="true">${escapeHtml(row.icon)}</span>` +
      `<span class="name">${escapeHtml(row.label)}</span>` +
      (price !== null ? `<span class="cost">${escapeHtml(price)}</span>` : "") +
      (flags ? `<span class="flags"><span aria-hidden="true">${escapeHtml(flags)}</span>` +
               `<span class="sr-only">${escapeHtml(flagWords)}</span></span>` : "") +
      (i < 9 ? `<span class="num">${i + 1}</span>` : "") +
      "</li>";
  }).join("");
  list.innerHTML = html;
  for (const li of list.querySelectorAll("li.item")) {
    const i = Number(li.dataset.i);
    li.addEventListener("mouseenter", () => {
      if (!listState.hoverArmed) return;
      listState.sel = i;
      updateSelection();
    });
    li.addEventListener("click", () => runRow(listState.filtered[i]));
    li.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      openCtxMenu(listState.filtered[i], e.clientX, e.clientY);
    });
  }
  updateSelection();
  layout();
}

function runRow(row) {
  if (row) runAction(row);
}

function updateSelection() {
  if (!els.list) return;
  const items = els.list.querySelectorAll("li.item");
  const sel = listState.sel;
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
  if (gen !== openState.gen || !isPlainObject(answer) || !Array.isArray(answer.actions)) return;
  const table = {};
  for (const q of answer.actions) if (isPlainObject(q) && typeof q.id === "string") table[q.id] = q;
  listState.quotes = table;
  if (typeof answer.balance === "number" && Number.isFinite(answer.balance)) setCreditBalance(answer.balance);
  renderList();
}

// ---- the row's context menu ------------------------------------------------------------------
// Opened by a right click at the pointer, the keys going on to the list; or by the menu key or
// Shift+F10 beside the highlighted row, holding the real focus and the keys while it is open and
// naming its highlighted item to a screen reader. Closing gives the focus back to the panel.
function closeCtxMenu() {
  const menu = els.ctxmenu;
  if (!menu || menu.classList.contains("hidden")) return;
  const held = listState.menuByKey;
  listState.menuByKey = false;
  menu.classList.add("hidden");
  menu.removeAttribute("aria-activedescendant");
  if (held) {
    parkFocus();
    markActive();
  }
}

function keyCtxMenuOpen() {
  return listState.menuByKey && Boolean(els.ctxmenu) && !els.ctxmenu.classList.contains("hidden");
}

function ctxItem(text, disabled, choose, i) {
  const item = document.createElement("div");
  item.className = "ctx-item" + (disabled ? " disabled" : "");
  item.id = "ctx-item-" + i;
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
  rebuildList();
}

function toggleInstant(key) {
  const instant = readInstant();
  if (ownValue(instant, key)) delete instant[key];
  else instant[key] = true;
  saveJson(KEY_INSTANT, instant);
  applyFilter();
}

// Opens the row's menu with its corner at (x, y) in the page, kept inside the panel; opened by a
// key, it takes the focus with its first item that can be chosen highlighted.
function openCtxMenu(row, x, y, byKey = false) {
  const menu = els.ctxmenu;
  if (!menu || !row) return;
  const pins = readPins();
  const pinned = pins.includes(row.key);
  const full = !pinned && pins.length >= MAX_PINS;
  const on = Boolean(ownValue(readInstant(), row.key));
  menu.replaceChildren(
    ctxItem(t(pinned ? "menu_unpin" : full ? "menu_pin_full" : "menu_pin"), full, () => togglePin(row.key), 0),
    ctxItem(t(on ? "menu_instant_off" : "menu_instant_on"), false, () => toggleInstant(row.key), 1),
  );
  menu.classList.remove("hidden");
  const box = (els.app || document.body).getBoundingClientRect();
  menu.style.left = Math.max(4, Math.min(x - box.left, box.width - menu.offsetWidth - 6)) + "px";
  menu.style.top = Math.max(4, Math.min(y - box.top, box.height - menu.offsetHeight - 6)) + "px";
  listState.menuByKey = byKey;
  if (byKey) {
    menu.focus({ preventScroll: true });
    moveCtxItem(1);
  } else if (menu.contains(document.activeElement)) {
    parkFocus();  // a right click over a menu the keyboard opened
  }
}

// The highlighted row's menu, opened from the keyboard just under the row's name.
function openRowCtxMenu() {
  const li = els.list ? els.list.querySelectorAll("li.item")[listState.sel] : null;
  const row = listState.filtered[listState.sel];
  if (!li || !row) return;
  const r = li.getBoundingClientRect();
  openCtxMenu(row, r.left + 28, r.bottom - 4, true);
}

// Moves the menu's highlight to the next item that can be chosen, wrapping.
function moveCtxItem(delta) {
  const menu = els.ctxmenu;
  const items = Array.from(menu.querySelectorAll(".ctx-item"));
  const n = items.length;
  let at = items.findIndex((el) => el.classList.contains("active"));
  if (at < 0) at = delta > 0 ? -1 : n;
  for (let step = 0; step < n; step++) {
    at = (at + delta + n) % n;
    if (!items[at].classList.contains("disabled")) break;
  }
  items.forEach((el, i) => el.classList.toggle("active", i === at));
  if (items[at]) menu.setAttribute("aria-activedescendant", items[at].id);
}

// The menu key and Shift+F10 can reach the page as a context menu event at the focused field
// instead of a key (no mouse button): in the list it opens the highlighted row's menu.
function onKeyContextMenu(e) {
  if (view !== "menu" || e.button === 2 || e.defaultPrevented) return;
  e.preventDefault();
  if (els.ctxmenu && els.ctxmenu.classList.contains("hidden")) openRowCtxMenu();
}

function chooseCtxItem() {
  const item = els.ctxmenu.querySelector(".ctx-item.active");
  if (item) item.click();
}
