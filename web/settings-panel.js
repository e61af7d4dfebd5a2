// The settings page of the popover: theme, language, model, launch at login, per-action fields and
// the keys held on this device. Every change applies at once and is saved 400 ms after the last one.
// Loaded after the popover's scripts (app.js to start.js), in their global scope.

const SETTINGS_SAVE_MS = 400;
const SETTINGS_MAX_HITS = 12;
const LANGS = [
  ["en", "English"], ["fr", "Français"], ["it", "Italiano"], ["es", "Español"], ["de", "Deutsch"], ["nl", "Nederlands"],
];
const MODEL_MODES = ["default", "provider", "local"];

function defaultSettingsCopy() {
  return { theme: "dark", appLang: "en", autostart: true, actionConfig: {}, modelMode: "default",
           providerBaseUrl: "", localAgent: "", preferLocal: false };
}

const settingsPage = {
  copy: defaultSettingsCopy(),
  loaded: false,        // a get_settings has answered
  changed: new Set(),   // what was changed here and not yet saved: a field name or "action:{id}\n{key}"
  saveTimer: null,
  refused: false,       // the last save was refused: the rows show the stored values, the note says so
  defs: [],             // actions with configuration fields
  keys: [],             // {host, name} of the client keys on this device
  page: "root",
  sel: 0,
  rows: [],
};

function deepCopy(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

// The page's copy from a get_settings answer (snake_case keys).
function settingsFromStored(s) {
  const lang = LANGS.some(([code]) => code === s.app_lang) ? s.app_lang : "en";
  return {
    theme: typeof s.theme === "string" && s.theme !== "" ? s.theme : "dark",
    appLang: lang,
    autostart: s.autostart !== false,
    actionConfig: isPlainObject(s.action_config) ? deepCopy(s.action_config) : {},
    modelMode: MODEL_MODES.includes(s.model_mode) ? s.model_mode : "default",
    providerBaseUrl: typeof s.provider_base_url === "string" ? s.provider_base_url : "",
    localAgent: typeof s.local_agent === "string" ? s.local_agent : "",
    preferLocal: Boolean(s.prefer_local),
  };
}

// Lays what was changed here, and not yet saved, over a copy read from the stored settings. Action
// fields go one by one, so a change to one field never writes defaults over the others.
function overlayChanges(fresh) {
  const mine = settingsPage.copy;
  for (const what of settingsPage.changed) {
    if (what.startsWith("action:")) {
      const [id, key] = what.slice(7).split("\n");
      const own = isPlainObject(mine.actionConfig[id]) ? mine.actionConfig[id] : {};
      if (!isPlainObject(fresh.actionConfig[id])) fresh.actionConfig[id] = {};
      if (Object.prototype.hasOwnProperty.call(own, key)) fresh.actionConfig[id][key] = deepCopy(own[key]);
      else delete fresh.actionConfig[id][key];
    } else {
      fresh[what] = deepCopy(mine[what]);
    }
  }
  return fresh;
}

async function readStoredSettings() {
  try {
    const answer = await invoke("get_settings");
    return isPlainObject(answer) ? answer : null;
  } catch (e) {
    return null;
  }
}

// The save the timer sends. Until the stored settings have been read, the page's copy holds defaults
// for everything not touched here: they are read first and only the changes are laid over them.
async function saveSettingsNow() {
  settingsPage.saveTimer = null;
  if (!settingsPage.loaded) {
    const stored = await readStoredSettings();
    if (!stored) {
      rlog("settings: change kept on the page but not saved — the stored settings could not be read");
      return;
    }
    settingsPage.copy = overlayChanges(settingsFromStored(stored));
    settingsPage.loaded = true;
  }
  settingsPage.changed.clear();
  const c = settingsPage.copy;
  try {
    await invoke("set_settings", {
      theme: c.theme, appLang: c.appLang, actionConfig: deepCopy(c.actionConfig), autostart: c.autostart,
      modelMode: c.modelMode, providerBaseUrl: c.providerBaseUrl, localAgent: c.localAgent, preferLocal: c.preferLocal,
    });
  } catch (e) {
    await saveRefused(e);
    return;
  }
  if (settingsPage.refused) {
    settingsPage.refused = false;
    if (view === "settings") drawSettings();
  }
}

// The native side kept nothing of a refused save: the page goes back to what is stored (with any
// change made since laid over it, which its own save will try again) and says it was not saved.
async function saveRefused(e) {
  rlog("settings: change not saved — " + String(e && e.message || e));
  settingsPage.refused = true;
  const stored = await readStoredSettings();
  if (stored) {
    settingsPage.copy = overlayChanges(settingsFromStored(stored));
    const c = settingsPage.copy;
    ctx.actionConfig = deepCopy(c.actionConfig);
    ctx.preferLocal = c.preferLocal;
    if (ctx.theme !== c.theme) applyThemeChoice(c.theme);
    if (ctx.appLang !== c.appLang) applyLangChoice(c.appLang);
  }
  if (view === "settings") drawSettings();
}

function applyThemeChoice(value) {
  ctx.theme = value;
  if (window.korvanaTheme) window.korvanaTheme.apply(value);
}

function applyLangChoice(code) {
  ctx.appLang = code;
  setLang(code);
  applyStaticI18n();
  renderAccount();
  renderUpdateStrip();
  labelSettingsPage();
}

// After every change: the open context and the picker follow at once, the save 400 ms after the last.
function commitSettings(...changed) {
  for (const what of changed) settingsPage.changed.add(what);
  ctx.actionConfig = deepCopy(settingsPage.copy.actionConfig);
  rebuildList();
  if (settingsPage.saveTimer !== null) clearTimeout(settingsPage.saveTimer);
  settingsPage.saveTimer = setTimeout(saveSettingsNow, SETTINGS_SAVE_MS);
}

// ---- rows --------------------------------------------------------------------------------------
function themeName(theme) {
  return theme === "light" ? t("theme_light") : theme === "system" ? t("theme_system") : t("theme_dark");
}

function langName(code) {
  const found = LANGS.find(([c]) => c === code);
  return found ? found[1] : "English";
}

function modelName(mode) {
  return mode === "provider" ? t("model_provider") : mode === "local" ? t("model_local") : t("model_default");
}

function savedFieldValue(id, key) {
  const own = settingsPage.copy.actionConfig[id];
  return isPlainObject(own) && own[key] !== undefined ? own[key] : undefined;
}

function setFieldValue(id, key, value) {
  const config = settingsPage.copy.actionConfig;
  if (!isPlainObject(config[id])) config[id] = {};
  config[id][key] = value;
  commitSettings("action:" + id + "\n" + key);
}

function countConfigured() {
  let n = 0;
  for (const def of settingsPage.defs) {
    const own = settingsPage.copy.actionConfig[def.id];
    if (!isPlainObject(own)) continue;
    const set = Object.values(own).some((v) =>
      Array.isArray(v) ? v.length > 0 : v !== undefined && v !== null && v !== "");
    if (set) n++;
  }
  return n;
}

function schemaFields(def) {
  return (Array.isArray(def.config_schema) ? def.config_schema : [])
    .filter((f) => isPlainObject(f) && typeof f.key === "string" && f.key !== "");
}

function fieldLabel(f) {
  return typeof f.label === "string" && f.label !== "" ? f.label : f.key;
}

function providerHost(text) {
  try {
    const host = new URL(String(text).trim()).hostname;
    return host === "" ? null : host;
  } catch (e) {
    return null;
  }
}

function accountLine() {
  const { record, creditBalance } = accountState;
  return creditBalance !== null ? creditsText(creditBalance) : displayName(record);
}

function rootRows() {
  const c = settingsPage.copy;
  const rows = [
    { icon: "◐", name: t("appearance"), value: themeName(c.theme), kind: "nav", to: "theme" },
    { icon: "⌘", name: t("app_language"), value: langName(c.appLang), kind: "nav", to: "lang" },
    { icon: "◆", name: t("model"), value: modelName(c.modelMode), kind: "nav", to: "model" },
    { icon: "⏻", name: t("autostart_label"), value: t(c.autostart ? "on" : "off"), kind: "toggle",
      run: () => { c.autostart = !c.autostart; commitSettings("autostart"); drawSettings(); } },
  ];
  if (settingsPage.defs.length > 0) {
    const n = countConfigured();
    rows.push({ icon: "◇", name: t("action_settings"), value: fill(tCount("n_configured", n), { n: formatCount(n) }),
                kind: "nav", to: "actions" });
  }
  if (signedIn()) {
    rows.push({ icon: "◇", name: t("manage_actions"), value: t("manage_actions_where"), kind: "action",
                run: () => invoke("open_dashboard", { section: "installed" }).catch(() => {}) });
    if (accountState.record) rows.push({ icon: "◉", name: t("account"), value: accountLine(), kind: "info" });
  }
  if (settingsPage.keys.length > 0) {
    const n = settingsPage.keys.length;
    rows.push({ icon: "⚿", name: t("keys_title"), value: fill(tCount("n_keys", n), { n: formatCount(n) }),
                kind: "nav", to: "keys" });
  }
  // The receipts page's script loads after this one: a row pressed before it has loaded opens nothing.
  rows.push({ icon: "▤", name: t("receipts_title"), value: t("receipts_row_sub"), kind: "action",
              run: () => { if (typeof openReceiptsPanel === "function") openReceiptsPanel(); } });
  if (signedIn()) {
    rows.push({ icon: "◌", name: t("sign_out"), value: "", kind: "action", run: signOutFromSettings });
  } else {
    rows.push({ icon: "◉", name: t("sign_in"), value: t("sign_in_for_credits"), kind: "action",
                run: () => korvanaSignIn() });
  }
  return rows;
}

// Signing out changes the rows under the user's eyes: the page is drawn again at once with the
// signed-out ones (Sign in where Sign out stood), the highlight kept on a row that exists and can
// be chosen, so a second Enter never acts on a row that is gone.
function signOutFromSettings() {
  korvanaSignOut();
  drawSettings();
  const row = settingsPage.rows[settingsPage.sel];
  if (row && !selectableRow(row)) moveSettingsSelection(-1);
}

function themeRows() {
  const c = settingsPage.copy;
  return [["theme_dark", "dark"], ["theme_light", "light"], ["theme_system", "system"]].map(([key, value]) => ({
    name: t(key), value: "", kind: "choice", tick: c.theme === value,
    run: () => {
      c.theme = value;
      applyThemeChoice(value);
      commitSettings("theme");
      goSettings("root");
    },
  }));
}

function langRows() {
  const c = settingsPage.copy;
  return LANGS.map(([code, name]) => ({
    name, value: "", kind: "choice", tick: c.appLang === code,
    run: () => {
      c.appLang = code;
      applyLangChoice(code);
      commitSettings("appLang");
      goSettings("root");
    },
  }));
}

function modelRows() {
  const c = settingsPage.copy;
  const mode = (m) => () => { c.modelMode = m; commitSettings("modelMode"); drawSettings(); };
  const rows = [
    { name: t("model_default"), value: t("model_default_sub"), kind: "choice", tick: c.modelMode === "default", run: mode("default") },
    { name: t("model_provider"), value: t("model_provider_sub"), kind: "choice", tick: c.modelMode === "provider", run: mode("provider") },
  ];
  const agents = localAgents.installed;
  if (agents.length > 0) {
    rows.push({ name: t("model_local"), value: agents.join(", "), kind: "choice", tick: c.modelMode === "local",
                run: mode("local") });
  } else {
    rows.push({ icon: "", name: t("model_local"), value: t("model_local_none"), kind: "info" });
  }
  if (c.modelMode === "provider") {
    rows.push({ name: t("model_base_url"), kind: "field", providerUrl: true,
                field: { type: "text", maxLength: 200, placeholder: "https://…/v1" }, cur: c.providerBaseUrl });
    rows.push({ icon: "⚿", name: t("model_provider_key"), value: t("model_provider_key_sub"), kind: "action",
                run: () => {
                  const host = providerHost(c.providerBaseUrl);
                  if (host === null) return;
                  openSecretPrompt({ host, name: "PROVIDER_API_KEY", server: true,
                                     then: () => { showView("settings"); goSettings("model"); } });
                } });
  }
  if (c.modelMode === "local" && agents.length > 1) {
    const current = c.localAgent !== "" ? c.localAgent : agents[0];
    for (const agent of agents) {
      rows.push({ name: agent, value: "", kind: "choice", tick: agent === current,
                  run: () => { c.localAgent = agent; commitSettings("localAgent"); drawSettings(); } });
    }
  }
  rows.push({ icon: "⌂", name: t("prefer_local"), value: t(c.preferLocal ? "on" : "off"), kind: "toggle",
              run: () => {
                c.preferLocal = !c.preferLocal;
                ctx.preferLocal = c.preferLocal;  // the very next request carries it
                commitSettings("preferLocal");
                drawSettings();
              } });
  rows.push({ kind: "info", note: t("model_desc"), name: t("model_desc") });
  return rows;
}

function actionsRows() {
  const rows = settingsPage.defs.map((def) => ({
    icon: typeof def.icon === "string" && def.icon !== "" ? def.icon : "◇",
    name: typeof def.name === "string" && def.name !== "" ? def.name : def.id, value: "", kind: "nav",
    to: "action:" + def.id,
  }));
  rows.push({ kind: "info", note: t("action_settings_desc"), name: t("action_settings_desc") });
  return rows;
}

function actionRows(id) {
  const def = settingsPage.defs.find((d) => d.id === id);
  if (!def) return [];
  const rows = [];
  for (const f of schemaFields(def)) {
    const saved = savedFieldValue(id, f.key);
    const cur = saved !== undefined ? saved : f.default;
    const name = fieldLabel(f);
    if (f.type === "fanout") {
      const slots = Number.isInteger(f.max_items) && f.max_items > 0 ? f.max_items : 3;
      for (let i = 0; i < slots; i++) {
        rows.push({ name: name + " " + (i + 1), kind: "field", action: id,
                    field: { type: "fanout", key: f.key, maxLength: 40, placeholder: "" },
                    cur: Array.isArray(cur) && cur[i] !== undefined && cur[i] !== null ? String(cur[i]) : "" });
      }
    } else if (f.type === "select") {
      const options = Array.isArray(f.options) ? f.options.filter(isPlainObject) : [];
      const chosen = options.find((o) => o.value === cur);
      rows.push({ name, value: chosen && chosen.label !== undefined ? String(chosen.label) : "", kind: "nav",
                  to: "field:" + id + ":" + f.key });
    } else if (f.type === "range") {
      const min = typeof f.min === "number" ? f.min : 1;
      const max = typeof f.max === "number" ? f.max : 5;
      const step = typeof f.step === "number" ? f.step : 1;
      rows.push({ name, kind: "field", action: id, field: { type: "range", key: f.key, min, max, step },
                  cur: typeof cur === "number" ? cur : min });
    } else if (f.type === "textarea") {
      rows.push({ name, kind: "field", action: id, col: true,
                  field: { type: "textarea", key: f.key, placeholder: typeof f.placeholder === "string" ? f.placeholder : "" },
                  cur: typeof cur === "string" ? cur : "" });
    } else {
      rows.push({ name, kind: "field", action: id,
                  field: { type: "text", key: f.key, maxLength: 200, placeholder: typeof f.placeholder === "string" ? f.placeholder : "" },
                  cur: cur === undefined || cur === null ? "" : String(cur) });
    }
  }
  return rows;
}

// "field:{id}:{key}": the action id holds no colon the page relies on; the key is what follows the last one.
function splitFieldPage(page) {
  const rest = page.slice(6);
  const at = rest.lastIndexOf(":");
  return { id: rest.slice(0, at), key: rest.slice(at + 1) };
}

function selectRows(id, key) {
  const def = settingsPage.defs.find((d) => d.id === id);
  const f = def ? schemaFields(def).find((x) => x.key === key && x.type === "select") : null;
  if (!f) return [];
  const saved = savedFieldValue(id, key);
  const cur = saved !== undefined ? saved : f.default;
  return (Array.isArray(f.options) ? f.options.filter(isPlainObject) : []).map((o) => ({
    name: o.label !== undefined ? String(o.label) : String(o.value), value: "", kind: "choice", tick: o.value === cur,
    run: () => { setFieldValue(id, key, deepCopy(o.value)); goSettings("action:" + id); },
  }));
}

function keysRows() {
  const rows = settingsPage.keys.map((k, i) => ({ icon: "⚿", name: k.name, value: k.host, kind: "nav", to: "key:" + i }));
  rows.push({ kind: "info", note: t("keys_desc"), name: t("keys_desc") });
  return rows;
}

async function readKeys() {
  try {
    const list = await invoke("secret_list");
    settingsPage.keys = Array.isArray(list)
      ? list.filter((k) => isPlainObject(k) && typeof k.host === "string" && typeof k.name === "string")
            .map((k) => ({ host: k.host, name: k.name }))
      : [];
  } catch (e) {
    settingsPage.keys = [];
  }
}

async function backToKeys() {
  await readKeys();
  showView("settings");
  goSettings(settingsPage.keys.length > 0 ? "keys" : "root");
}

function keyRows(i) {
  const k = settingsPage.keys[i];
  if (!k) return [];
  return [
    { icon: "✎", name: t("key_replace"), value: "", kind: "action",
      run: () => openSecretPrompt({ host: k.host, name: k.name, server: false, then: backToKeys }) },
    { icon: "␡", name: t("key_remove"), value: "", kind: "action",
      run: async () => {
        try { await invoke("secret_delete", { host: k.host, name: k.name }); } catch (e) { /* ignored */ }
        await backToKeys();
      } },
  ];
}

function rowsOf(page) {
  if (page === "root") return rootRows();
  if (page === "theme") return themeRows();
  if (page === "lang") return langRows();
  if (page === "model") return modelRows();
  if (page === "actions") return actionsRows();
  if (page === "keys") return keysRows();
  if (page.startsWith("action:")) return actionRows(page.slice(7));
  if (page.startsWith("field:")) {
    const { id, key } = splitFieldPage(page);
    return selectRows(id, key);
  }
  if (page.startsWith("key:")) return keyRows(Number(page.slice(4)));
  return [];
}

function searchHits(needle) {
  const scan = [["root", null], ["theme", "appearance"], ["lang", "app_language"], ["model", "model"]];
  if (settingsPage.defs.length > 0) scan.push(["actions", "action_settings"]);
  if (settingsPage.keys.length > 0) scan.push(["keys", "keys_title"]);
  const hits = [];
  for (const [page, prefix] of scan) {
    for (const row of rowsOf(page)) {
      if (row.kind === "field" || row.kind === "info") continue;
      if (!String(row.name).toLowerCase().includes(needle)) continue;
      hits.push({ ...row, name: prefix ? t(prefix) + " › " + row.name : row.name });
      if (hits.length === SETTINGS_MAX_HITS) return hits;
    }
  }
  return hits;
}

function settingsQuery() {
  return els.settingsFilter ? els.settingsFilter.value.trim() : "";
}

function settingsCrumb() {
  const page = settingsPage.page;
  if (settingsQuery() !== "") return t("settings");
  if (page === "keys") return t("keys_title");
  if (page.startsWith("key:")) {
    const k = settingsPage.keys[Number(page.slice(4))];
    return t("keys_title") + " › " + (k ? k.name : "");
  }
  if (page === "model") return t("model");
  if (page === "theme") return t("appearance");
  if (page === "lang") return t("app_language");
  if (page === "actions") return t("action_settings");
  if (page.startsWith("action:")) {
    const def = settingsPage.defs.find((d) => d.id === page.slice(7));
    return t("action_settings") + " › " + (def ? def.name || def.id : "");
  }
  if (page.startsWith("field:")) {
    const { id, key } = splitFieldPage(page);
    const def = settingsPage.defs.find((d) => d.id === id);
    const f = def ? schemaFields(def).find((x) => x.key === key) : null;
    return (def ? def.name || def.id : "") + " › " + (f ? fieldLabel(f) : key);
  }
  return t("settings");
}

// ---- drawing -----------------------------------------------------------------------------------
function settingsSpan(cls, text) {
  const span = document.createElement("span");
  span.className = cls;
  span.textContent = text;
  return span;
}

function fieldControl(row) {
  const controls = fieldControls(row);
  // Named by its row: a slot of a fan-out field by its number, a slider by its field.
  controls[0].setAttribute("aria-label", row.name);
  return controls;
}

function fieldControls(row) {
  const f = row.field;
  if (f.type === "textarea") {
    const area = document.createElement("textarea");
    area.rows = 3;
    area.placeholder = f.placeholder;
    area.value = row.cur;
    area.addEventListener("input", () => setFieldValue(row.action, f.key, area.value));
    return [area];
  }
  const input = document.createElement("input");
  if (f.type === "range") {
    input.type = "range";
    input.min = String(f.min);
    input.max = String(f.max);
    input.step = String(f.step);
    input.value = String(row.cur);
    const out = settingsSpan("out", String(input.valueAsNumber));
    input.addEventListener("input", () => {
      out.textContent = String(input.valueAsNumber);
      setFieldValue(row.action, f.key, input.valueAsNumber);
    });
    return [input, out];
  }
  input.type = "text";
  input.maxLength = f.maxLength;
  input.placeholder = f.placeholder;
  input.value = row.cur;
  input.spellcheck = false;
  input.autocomplete = "off";
  if (f.type === "fanout") {
    input.dataset.fanout = f.key;
    input.addEventListener("input", () => {
      // Every slot of the field, in page order: trimmed, empty ones dropped, repeats dropped.
      const values = [];
      for (const slot of els.settingsList.querySelectorAll("input[data-fanout]")) {
        if (slot.dataset.fanout !== f.key) continue;
        const v = slot.value.trim();
        if (v !== "" && !values.includes(v)) values.push(v);
      }
      setFieldValue(row.action, f.key, values);
    });
  } else if (row.providerUrl) {
    input.addEventListener("input", () => {
      settingsPage.copy.providerBaseUrl = input.value;
      commitSettings("providerBaseUrl");
    });
  } else {
    input.addEventListener("input", () => setFieldValue(row.action, f.key, input.value));
  }
  return [input];
}

function selectableRow(row) {
  return row.kind !== "info";
}

function drawSettings() {
  const query = settingsQuery();
  settingsPage.rows = query !== "" ? searchHits(query.toLowerCase()) : rowsOf(settingsPage.page);
  const rows = settingsPage.rows;
  settingsPage.sel = Math.min(Math.max(settingsPage.sel, 0), Math.max(rows.length - 1, 0));
  setText(els.settingsCrumb, settingsCrumb());
  setText(els.settingsHint, t("settings_hint_sub"));
  setText(els.settingsNote, t(settingsPage.refused ? "settings_not_saved" : "settings_autosave"));
  const list = els.settingsList;
  list.replaceChildren();
  if (rows.length === 0) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = query !== "" ? t("settings_no_match") : t("settings_none");
    list.appendChild(li);
  }
  rows.forEach((row, i) => {
    const li = document.createElement("li");
    if (row.note !== undefined) {
      li.className = "item static col";
      li.appendChild(settingsSpan("desc", row.note));
      list.appendChild(li);
      return;
    }
    const classes = ["item"];
    if (row.kind === "info") classes.push("static");
    if (row.kind === "field") classes.push("control");
    if (row.col) classes.push("col");
    if (i === settingsPage.sel && selectableRow(row)) classes.push("selected");
    li.className = classes.join(" ");
    if (row.kind === "choice") {
      li.append(settingsSpan("tick", row.tick ? "✓" : ""), settingsSpan("name", row.name), settingsSpan("val", row.value || ""));
    } else if (row.kind === "field") {
      li.append(settingsSpan("name", row.name), ...fieldControl(row));
    } else {
      li.append(settingsSpan("icon", row.icon || ""), settingsSpan("name", row.name), settingsSpan("val", row.value || ""));
      if (row.kind === "nav") li.appendChild(settingsSpan("chev", "›"));
      else if (row.kind === "toggle") li.appendChild(settingsSpan("chev", ""));
    }
    li.dataset.i = String(i);
    li.id = "settings-row-" + i;
    if (selectableRow(row)) {
      li.addEventListener("click", (e) => {
        if (row.kind === "field" && e.target !== li) return;  // a click inside the control is the control's
        settingsPage.sel = i;
        if (row.kind === "field") return drawSettingsSelection();
        actOnSettingsRow(row);
      });
    }
    list.appendChild(li);
  });
  if (view === "settings") {
    markActive();
    layout();
  }
}

// Moves the highlight without rebuilding the rows (a control keeps its caret).
function drawSettingsSelection() {
  for (const li of els.settingsList.querySelectorAll("li.item")) {
    li.classList.toggle("selected", Number(li.dataset.i) === settingsPage.sel && !li.classList.contains("static"));
  }
  if (view === "settings") markActive();
}

// What a screen reader is told the arrows moved to.
function settingsActiveRow() {
  return els.settingsList.querySelector("li.selected");
}

function actOnSettingsRow(row) {
  if (!row) return;
  if (row.kind === "nav") return goSettings(row.to);
  if (row.kind === "field") {
    const li = els.settingsList.querySelector(`li[data-i="${settingsPage.sel}"]`);
    const control = li ? li.querySelector("input, textarea") : null;
    if (control) control.focus();
    return;
  }
  if (typeof row.run === "function") row.run();
}

// A page opens at rest on its search field, a choice page with its current value highlighted (so
// Enter keeps it), any other on its first row.
function goSettings(page) {
  settingsPage.page = page;
  settingsPage.sel = 0;
  if (els.settingsFilter) els.settingsFilter.value = "";
  drawSettings();
  els.settingsList.scrollTop = 0;
  const ticked = settingsPage.rows.findIndex((row) => row.kind === "choice" && row.tick);
  if (ticked > 0) {
    settingsPage.sel = ticked;
    showSettingsSelection();
  }
  if (view === "settings") restFocus();
}

function settingsBack() {
  const page = settingsPage.page;
  if (settingsQuery() !== "" || (els.settingsFilter && els.settingsFilter.value !== "")) {
    els.settingsFilter.value = "";
    settingsPage.sel = 0;
    drawSettings();
    return restFocus();
  }
  if (page.startsWith("key:")) return goSettings("keys");
  if (page.startsWith("field:")) return goSettings("action:" + splitFieldPage(page).id);
  if (page.startsWith("action:")) return goSettings("actions");
  if (page !== "root") return goSettings("root");
  backToMenu();
}

function moveSettingsSelection(delta) {
  const rows = settingsPage.rows;
  const n = rows.length;
  if (n === 0) return;
  let i = settingsPage.sel;
  for (let step = 0; step < n; step++) {
    i = (i + delta + n) % n;
    if (selectableRow(rows[i])) break;
  }
  settingsPage.sel = i;
  showSettingsSelection();
}

function showSettingsSelection() {
  drawSettingsSelection();
  const li = els.settingsList.querySelector("li.selected");
  if (li) li.scrollIntoView({ block: "nearest" });
}

function labelSettingsPage() {
  if (els.settingsFilter) els.settingsFilter.placeholder = t("settings_search");
  setTitle(els.settingsBack, t("back"));
  if (els.settingsBack) els.settingsBack.setAttribute("aria-label", t("back"));
}

// Opening reads the stored settings every time (a copy older than the account sync must never be
// saved over it), after sending any save still waiting.
async function openSettingsPage() {
  if (settingsPage.saveTimer !== null) {
    clearTimeout(settingsPage.saveTimer);
    await saveSettingsNow();
  }
  const stored = await readStoredSettings();
  if (stored) {
    settingsPage.copy = overlayChanges(settingsFromStored(stored));
    settingsPage.loaded = true;
    if (settingsPage.changed.size > 0) commitSettings();
  }
  settingsPage.defs = usableActions(listState.rawActions).filter((a) =>
    isPlainObject(a) && typeof a.id === "string" && schemaFields(a).length > 0);
  try {
    setLocalAgents(await invoke("agents_installed"));
  } catch (e) {
    setLocalAgents(null);
  }
  await readKeys();
  settingsPage.page = "root";
  settingsPage.sel = 0;
  if (els.settingsFilter) els.settingsFilter.value = "";
  labelSettingsPage();
  drawSettings();
  showView("settings");
  setTimeout(() => { if (view === "settings" && els.settingsFilter) els.settingsFilter.focus(); }, 0);
}

function settingsRing() {
  return [els.settingsFilter, els.settingsBack, ...els.settingsList.querySelectorAll("input, select, textarea")];
}

function settingsKeydown(e) {
  if (view !== "settings") return;
  if (e.key === "Escape") {
    e.preventDefault();
    settingsBack();
    return;
  }
  // The rows take the arrows and Enter only at rest on the search field, never from inside a control.
  if (keyState.kfocus > 0) return;
  const inControl = document.activeElement && els.settingsList.contains(document.activeElement);
  if (inControl) return;
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    moveSettingsSelection(e.key === "ArrowDown" ? 1 : -1);
  } else if (e.key === "Enter") {
    e.preventDefault();
    actOnSettingsRow(settingsPage.rows[settingsPage.sel]);
  }
}

// Without a document (the pure rules loaded under node) there is nothing to wire.
if (typeof document !== "undefined") {
  els.settingsBack.addEventListener("click", () => settingsBack());
  els.settingsFilter.addEventListener("input", () => {
    settingsPage.sel = 0;
    resetKFocus();
    drawSettings();
  });
  if (els.settingsBtn) els.settingsBtn.addEventListener("click", () => openSettingsPage());
  document.addEventListener("keydown", settingsKeydown);
}
