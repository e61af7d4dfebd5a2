// The popover's text table and its lookup, loaded as the page loads it: a plain script run in a
// fresh global scope (node:vm), so every test starts from CUR_LANG "en" and an untouched table.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const source = readFileSync(path.join(webRoot, "i18n.js"), "utf8");

function loadPage() {
  const scope = vm.createContext({});
  vm.runInContext(source, scope, { filename: "i18n.js" });
  return scope;
}

const { I18N } = loadPage();
const LANGS = ["en", "fr", "it", "es", "de", "nl"];
const en = I18N.en;
const keys = Object.keys(en);
const translations = LANGS.slice(1);

// Every (language, key, text) of the five translations.
function* translated() {
  for (const lang of translations) for (const key of keys) yield [lang, key, I18N[lang][key]];
}

const placeholders = (text) => (text.match(/\{[^{}]*\}/g) ?? []).sort();
const count = (text, piece) => text.split(piece).length - 1;
// Key names count as whole words: Italian "Esci" (sign out) is not Escape.
const countWord = (text, word) => (text.match(new RegExp(`(?<!\\p{L})${word}(?!\\p{L})`, "gu")) ?? []).length;

// Where a product, a unit or a loan word really reads as in English.
const SAME_AS_ENGLISH = {
  fr: ["audio_pause", "receipt_total", "glint_word", "action_list"],
  it: ["account", "glint_word"],
  es: ["receipt_total", "glint_word"],
  de: ["audio_pause", "theme_system", "wallet_title"],
  nl: ["model", "account", "cost_title", "credits_word", "glint_word", "cost_title_one", "credits_word_one"],
};

const PRODUCT_KEYS = ["signin_title", "model_default", "model_desc", "secret_msg_server", "key_source_platform",
                      "key_source_treasury", "autostart_label", "fail_offline_msg", "secret_msg", "keys_desc",
                      "signed_in_run_only", "signed_in_run_only_msg"];

test("the six languages, in order, hold the same 221 keys and nothing else", () => {
  assert.deepEqual(Object.keys(I18N), LANGS);
  assert.equal(keys.length, 221);
  for (const key of keys) assert.match(key, /^[a-z0-9]+(_[a-z0-9]+)*$/);
  for (const lang of LANGS) {
    assert.deepEqual(Object.keys(I18N[lang]), keys, lang);
    for (const key of keys) {
      const text = I18N[lang][key];
      assert.equal(typeof text, "string", `${lang}.${key}`);
      assert.ok(text.length > 0 && text === text.trim(), `${lang}.${key} is empty or padded: ${JSON.stringify(text)}`);
    }
  }
});

test("every text keeps exactly the English placeholders, each at most once", () => {
  for (const key of keys) {
    const want = placeholders(en[key]);
    assert.equal(new Set(want).size, want.length, `en.${key} repeats a placeholder`);
    for (const lang of translations) assert.deepEqual(placeholders(I18N[lang][key]), want, `${lang}.${key}`);
  }
});

test("texts are plain text, never markup", () => {
  for (const lang of LANGS) {
    for (const key of keys) {
      const text = I18N[lang][key];
      assert.doesNotMatch(text, /<[a-zA-Z/!]|&[a-zA-Z#][a-zA-Z0-9]*;/, `${lang}.${key}`);
    }
  }
});

test("the product word stands in exactly its twelve keys, in every language", () => {
  for (const lang of LANGS) {
    const found = keys.filter((key) => I18N[lang][key].includes("Korvana"));
    assert.deepEqual(found.sort(), [...PRODUCT_KEYS].sort(), lang);
  }
});

const ENTER = { fr: "Entrée", it: "Invio", es: "Intro", de: "Eingabetaste", nl: "Enter" };

test("key names, key letters and symbols are kept per key", () => {
  for (const [lang, key, text] of translated()) {
    const where = `${lang}.${key}: ${text}`;
    const escape = lang === "fr" ? "Échap" : "Esc";
    assert.equal(countWord(text, escape), countWord(en[key], "Esc"), where);
    assert.equal(countWord(text, lang === "fr" ? "Esc" : "Échap"), 0, where);
    assert.doesNotMatch(text, /Escape|Echap/, where);
    // The Enter key by the name each language's keyboards and manuals give it.
    assert.equal(countWord(text, ENTER[lang]), countWord(en[key], "Enter"), `${where} (${ENTER[lang]})`);
    if (ENTER[lang] !== "Enter") assert.equal(countWord(text, "Enter"), 0, where);
    // German keyboards print "Strg" on the control key.
    const ctrl = lang === "de" ? "Strg/⌘Z" : "Ctrl/⌘Z";
    assert.equal(count(text, ctrl), count(en[key], "Ctrl/⌘Z"), `${where} (${ctrl})`);
    assert.equal(countWord(text, lang === "de" ? "Ctrl" : "Strg"), 0, where);
    if (lang === "de") assert.doesNotMatch(text, /Mit Esc/, `${where}: one German form, "Esc zurück"`);
    for (const piece of ["⏎", "→", "↑", "↓", "·", "⌘", "(D)"]) {
      assert.equal(count(text, piece), count(en[key], piece), `${where} (${piece})`);
    }
  }
  // The retry key is the bare letter R wherever the English names it.
  for (const lang of translations) assert.match(I18N[lang].audio_result, /(^|\s)R(\s|$)/, lang);
});

test("the translations the table fixes", () => {
  const given = {
    settings: { fr: "Paramètres", it: "Impostazioni", es: "Ajustes", de: "Einstellungen", nl: "Instellingen" },
    receipt_free: { fr: "Gratuit · cet appareil", it: "Gratis · questo dispositivo", es: "Gratis · este dispositivo",
                    de: "Kostenlos · dieses Gerät", nl: "Gratis · dit apparaat" },
    glint_word: { en: "glint", fr: "glint", it: "glint", es: "glint", de: "Glint", nl: "glint" },
    esc_back: { en: "Esc to go back", fr: "Échap pour revenir" },
    // USDC turned into credits: a conversion, not an exchange of one thing for another.
    wallet_redeem: { fr: "Convertir" },
  };
  for (const [key, byLang] of Object.entries(given)) {
    for (const [lang, text] of Object.entries(byLang)) assert.equal(I18N[lang][key], text, `${lang}.${key}`);
  }
});

test("no translation is left in English outside the named words that really read the same", () => {
  for (const [lang, key, text] of translated()) {
    const allowed = SAME_AS_ENGLISH[lang].includes(key);
    assert.equal(text === en[key], allowed,
                 allowed ? `${lang}.${key} is listed as English but reads ${text}` : `${lang}.${key} is still English`);
  }
});

// The text of each argument of every call of `fn` in js, a call of a method or of a longer name
// excluded (x.t(…), it(…)).
function callArgs(js, fn) {
  const found = [];
  for (const call of js.matchAll(new RegExp(`(?<![\\w$.])${fn}\\(`, "g"))) {
    let depth = 1, end = call.index + call[0].length;
    for (; end < js.length && depth > 0; end++) depth += js[end] === "(" ? 1 : js[end] === ")" ? -1 : 0;
    found.push(js.slice(call.index + call[0].length, end - 1));
  }
  return found;
}

// Keys named as whole string literals in the argument of a t(…) call, choices included
// (t(a ? "x" : "y")); a literal joined with "+" is only part of a key built from data.
const whole = (arg) => [...arg.matchAll(/(?<!\+\s*)(["'`])([^"'`\\$]*)\1(?!\s*\+)/g)].map((m) => m[2]);
const literalKeys = (js, fn = "t") => callArgs(js, fn).flatMap(whole);

test("every literal t(\"…\") key of the page scripts is in the table", () => {
  assert.deepEqual(literalKeys(`a = t("settings"); b = t('back') + t(\`on\`); c = t("line_" + kind); d = it("x");
                               e = x.t("y"); f = t(ok ? "dest_replace" : "dest_clipboard"); g = t(k + "_title");`),
                   ["settings", "back", "on", "dest_replace", "dest_clipboard"]);
  const scripts = readdirSync(webRoot).filter((f) => f.endsWith(".js"));
  assert.ok(scripts.includes("i18n.js"));
  for (const file of scripts) {
    const js = readFileSync(path.join(webRoot, file), "utf8");
    for (const key of [...literalKeys(js), ...literalKeys(js, "tCount")]) {
      assert.ok(Object.hasOwn(en, key), `${file} looks up "${key}", which the table lacks`);
    }
  }
});

// The scripts the popover page loads, in its order.
function popoverScripts() {
  const html = readFileSync(path.join(webRoot, "index.html"), "utf8");
  return [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
}

// The table's own lookups in the page scripts, and nothing else (a quoted word that merely reads
// like a key, a command's name, is none): a key given whole to t(…) or tCount(…), choices included,
// tCount reaching the key's plural forms too; a key's prefix, as t("line_" + kind) or
// receiptLookup("line_", kind) build one from data; the action names' table NAME_KEYS; and the
// diagram renderer's own tableText("…").
function lookedUp(js) {
  const keys = new Set([...literalKeys(js), ...literalKeys(js, "tableText")]);
  const counted = new Set(literalKeys(js, "tCount"));
  const prefixes = new Set();
  for (const arg of callArgs(js, "t")) {
    for (const m of arg.matchAll(/(["'`])([a-z0-9_]+_)\1\s*\+/g)) prefixes.add(m[2]);
  }
  for (const arg of callArgs(js, "receiptLookup")) {
    const m = /^\s*(["'`])([a-z0-9_]+_)\1\s*,/.exec(arg);
    if (m) prefixes.add(m[2]);
  }
  const names = /\bNAME_KEYS\s*=\s*\{([^}]*)\}/.exec(js);
  if (names) for (const m of names[1].matchAll(/:\s*(["'`])([a-z0-9_]+)\1/g)) keys.add(m[2]);
  return { keys, counted, prefixes };
}

const PLURAL_FORMS = ["zero", "one", "two", "few", "many"];

function unusedKeys(js) {
  const { keys: used, counted, prefixes } = lookedUp(js);
  const reached = (key) => used.has(key) || counted.has(key) ||
    PLURAL_FORMS.some((form) => key.endsWith("_" + form) && counted.has(key.slice(0, -form.length - 1))) ||
    [...prefixes].some((p) => key.startsWith(p));
  return keys.filter((key) => !reached(key));
}

test("every key of the table is looked up by a popover script", () => {
  const found = lookedUp(`a = t("one"); b = receiptLookup("line_", kind); c = t("key_source_" + s); d = "two";
                          e = f("x_y"); g = tCount("credits_word", n); h = invoke("dismiss"); i = t(ok ? "on" : "off");
                          const NAME_KEYS = { fix: "m_fix", gist: "m_gist" }; j = tableText("diagram_failed", F);`);
  assert.deepEqual([...found.prefixes].sort(), ["key_source_", "line_"]);
  assert.deepEqual([...found.keys].sort(), ["diagram_failed", "m_fix", "m_gist", "off", "on", "one"]);
  assert.deepEqual([...found.counted], ["credits_word"]);
  // A key only named as a command, a setting or an argument is not looked up; a counted key's
  // plural forms are, and only those.
  assert.deepEqual(unusedKeys(`invoke("dismiss"); tCount("credits_word", n); x("on");`)
    .filter((k) => ["credits_word", "credits_word_one", "credits_msg_one", "on"].includes(k)).sort(), ["credits_msg_one", "on"]);

  const scripts = popoverScripts();
  assert.ok(scripts.includes("app.js") && scripts.includes("settings-panel.js"), scripts.join(" "));
  const js = scripts.filter((f) => f !== "i18n.js").map((f) => readFileSync(path.join(webRoot, f), "utf8")).join("\n");
  assert.deepEqual(unusedKeys(js), [], "keys no popover script looks up");
});

test("t answers the current language, then English, then the key itself", () => {
  const page = loadPage();
  assert.equal(page.CUR_LANG, "en");
  assert.equal(page.t("settings"), "Settings");

  assert.equal(page.setLang("de"), "de");
  assert.equal(page.CUR_LANG, "de");
  assert.equal(page.t("glint_word"), "Glint");
  page.setLang("fr");
  assert.equal(page.t("esc_back"), "Échap pour revenir");

  // A code outside the six, or none, is English; so are names that only an object's prototype knows.
  for (const code of ["pt", undefined, null, "", "EN", "constructor", "__proto__"]) {
    page.setLang("fr");
    assert.equal(page.setLang(code), "en", String(code));
    assert.equal(page.CUR_LANG, "en");
    assert.equal(page.t("settings"), "Settings", String(code));
  }

  // A text absent or null in the current language shows the English one.
  page.setLang("it");
  page.I18N.it.back = null;
  delete page.I18N.it.free;
  assert.equal(page.t("back"), "Back");
  assert.equal(page.t("free"), "Free");

  // A key English lacks too answers itself, so pages can print a data-built key's bare word.
  for (const key of ["line_occupancy", "key_source_partner", "no_such_key", "constructor", "toString"]) {
    assert.equal(page.t(key), key);
  }
});

test("under Node the file is also a module, with CUR_LANG live", () => {
  const i18n = createRequire(import.meta.url)("../i18n.js");
  assert.deepEqual(Object.keys(i18n).sort(), ["CUR_LANG", "I18N", "fill", "formatNumber", "setLang", "t", "tCount"]);
  assert.deepEqual(Object.keys(i18n.I18N), LANGS);
  i18n.setLang("nl");
  assert.equal(i18n.CUR_LANG, "nl");
  assert.equal(i18n.t("settings"), "Instellingen");
  i18n.setLang("en");
});

test("a count meets its noun in the form its language's plural rules choose", () => {
  const page = loadPage();
  const cases = [
    // language, key, count, text
    ["en", "credits_word", 1, "credit"], ["fr", "credits_word", 1, "crédit"], ["it", "credits_word", 1, "credito"],
    ["es", "credits_word", 1, "crédito"], ["de", "credits_word", 1, "Credit"], ["nl", "credits_word", 1, "credit"],
    ["en", "credits_word", 2, "credits"], ["de", "credits_word", 1640, "Credits"], ["it", "credits_word", 0, "crediti"],
    // French is singular below two, zero and fractions included; English only for exactly one.
    ["fr", "credits_word", 0, "crédit"], ["fr", "credits_word", 1.5, "crédit"], ["fr", "credits_word", 2, "crédits"],
    ["en", "credits_word", 0, "credits"], ["en", "credits_word", 1.5, "credits"], ["en", "credits_word", -1, "credit"],
    // Spanish and Italian name millions apart ("many"); the table has no such form, so the general text.
    ["es", "credits_word", 1000000, "créditos"], ["it", "cost_title", 1000000, "{credits} crediti"],
    ["fr", "cost_title", 1, "{credits} crédit"], ["de", "wallet_redeemed", 1, "{credits} Credit hinzugefügt"],
    ["it", "n_keys", 1, "{n} salvata"], ["es", "n_configured", 1, "{n} configurada"],
    ["fr", "sel_chars", 1, "{n} caractère sélectionné"], ["nl", "share_clip_sub", 1, "{n} teken van het klembord"],
    // No count, or none that is a number: the general text.
    ["en", "credits_word", null, "credits"], ["en", "credits_word", undefined, "credits"],
    ["en", "credits_word", "?", "credits"], ["en", "credits_word", NaN, "credits"], ["en", "credits_word", true, "credits"],
    ["en", "credits_word", "", "credits"], ["en", "credits_word", "1", "credit"],
    // A key without forms answers its text for every count; one the table lacks, itself.
    ["de", "glint_word", 1, "Glint"], ["en", "no_such_key", 1, "no_such_key"],
  ];
  for (const [lang, key, n, want] of cases) {
    page.setLang(lang);
    assert.equal(page.tCount(key, n), want, `${lang} ${key} ${String(n)}`);
  }
  // A form missing from the current language falls back to that language's general text, never to
  // another language's form.
  page.setLang("de");
  delete page.I18N.de.credits_word_one;
  assert.equal(page.tCount("credits_word", 1), "Credits");

  // Every form for one says one: its English text is the general one with the noun singular.
  for (const key of keys.filter((k) => k.endsWith("_one"))) {
    const general = key.slice(0, -"_one".length);
    assert.ok(Object.hasOwn(en, general), key);
    assert.deepEqual(placeholders(en[key]), placeholders(en[general]), key);
  }
});

test("numbers are written as the interface language writes them, whatever the process locale", async () => {
  const want = { en: "1,234,567.5", fr: "1\u202f234\u202f567,5", it: "1.234.567,5", es: "1.234.567,5",
                 de: "1.234.567,5", nl: "1.234.567,5" };
  const { execFileSync } = await import("node:child_process");
  // The C and POSIX locales write numbers without groups: they no longer reach the page.
  for (const locale of ["C", "POSIX", "de_DE.UTF-8"]) {
    const out = execFileSync(process.execPath, ["-e", `
      const i18n = require(${JSON.stringify(path.join(webRoot, "i18n.js"))});
      const out = {};
      for (const lang of Object.keys(i18n.I18N)) { i18n.setLang(lang); out[lang] = i18n.formatNumber(1234567.5); }
      process.stdout.write(JSON.stringify(out));`], { env: { ...process.env, LC_ALL: locale, LANG: locale } });
    assert.deepEqual(JSON.parse(out), want, locale);
  }
  const page = loadPage();
  page.setLang("de");
  assert.equal(page.formatNumber("1640"), "1.640");
  assert.equal(page.formatNumber(0), "0");
});

test("fill replaces each placeholder's first occurrence in one pass", () => {
  const { fill, I18N: table } = loadPage();
  const cases = [
    ["a number as given", table.en.n_configured, { n: 3 }, "3 configured"],
    ["numbers are not regrouped", "{n} credits", { n: 1234567.5 }, "1234567.5 credits"],
    ["a preformatted number stays", "{n} credits", { n: "1,234" }, "1,234 credits"],
    ["zero is a value", "{n} stored", { n: 0 }, "0 stored"],
    ["only the first occurrence", "{n} of {n}", { n: 2 }, "2 of {n}"],
    ["several names", table.en.credits_msg, { needed: 12, available: 5 }, "This action needs 12 credits. You have 5."],
    ["a value naming another placeholder is not rescanned",
     table.en.secret_msg, { name: "{host}", host: "api.example.com" },
     "{host} is needed for requests to api.example.com. It stays sealed on this device and is never sent to Korvana."],
    ["a value holding its own placeholder", "{n} and {n}", { n: "{n}" }, "{n} and {n}"],
    ["replacement patterns are text", "key {name}", { name: "$& $1 $$" }, "key $& $1 $$"],
    ["a name without a value stays", "{usdc} USDC · {n}", { n: 1 }, "{usdc} USDC · 1"],
    ["no values", "{n} stored", {}, "{n} stored"],
    ["inherited names are not values", "{toString}", {}, "{toString}"],
  ];
  for (const [name, text, values, want] of cases) assert.equal(fill(text, values), want, name);

  // Every text of every language comes out whole when given all its placeholders.
  for (const lang of LANGS) {
    for (const key of keys) {
      const values = Object.fromEntries(placeholders(table[lang][key]).map((p) => [p.slice(1, -1), 7]));
      assert.doesNotMatch(fill(table[lang][key], values), /[{}]/, `${lang}.${key}`);
    }
  }
});
