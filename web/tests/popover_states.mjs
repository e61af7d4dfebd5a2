// Every state of the popover the page tests sweep (the fit of each text, axe's rules): the steps that
// bring a page from one state to the next, against the dev service, with the native answers the mock
// bridge gives; and a page per language and theme to take them on.
import { CLIENT_KEY } from "./harness.mjs";
import { popover } from "./popover_open.mjs";

// pages: usePages({ service: true }) of the test file. Answers { STATES, statesPage, settled, openMenu }.
export function popoverStates(pages) {
  // The built-in action ids take their names from the text table, so each language draws its own.
  const row = (id, extra = {}) => ({ id, name: id, icon: "•", status: "active", plan: [{ venue: "server", artifact: "seg-" + id }],
    def_hash: "h-" + id, pack_name: "Writing", author: "ada", config_schema: [], hooks: [], sort_order: null, auto_order: false,
    ...extra });
  const ACTIONS = [
    row("friendly", { icon: "☺" }), row("formal", { icon: "§" }), row("fix", { icon: "✎" }), row("summarize", { icon: "≡" }),
    row("email", { icon: "✉" }), row("simplify", { icon: "○" }), row("improve_prompt", { icon: "✦", needs_model: true }),
    row("gist", { icon: "◇" }), row("share_doc", { icon: "⇪", primary_action: "link" }), row("as_table", { icon: "▦", render: "markdown" }),
    row("translate_en", { icon: "⇄", config_schema: [
      { key: "to", type: "fanout", label: "Language", default: ["French", "German"] },
      { key: "tone", type: "select", label: "Tone", default: "plain",
        options: [{ value: "plain", label: "Plain" }, { value: "warm", label: "Warm" }] },
      { key: "level", type: "range", label: "Formality", min: 1, max: 5 },
      { key: "glossary", type: "textarea", label: "Glossary", placeholder: "term = translation" },
      { key: "signature", label: "Signature", placeholder: "— Ada" },
    ] }),
  ];
  const QUOTES = {
    actions: [
      { id: "friendly", p50: 0 }, { id: "formal", credits: 3 }, { id: "fix", p50: 2, p95: 4, ceiling: 12 }, { id: "summarize", credits: 1 },
      { id: "email", p50: 1200, ceiling: 3000 }, { id: "simplify", p50: 0 }, { id: "improve_prompt", credits: 8 }, { id: "gist", credits: 1 },
      { id: "share_doc", p50: 0 }, { id: "as_table", p50: 1, ceiling: 3 }, { id: "translate_en", credits: 2 },
    ],
    balance: 1640,
  };
  const SELECTED = "Thanks for the draft — I will read it tonight and send my notes tomorrow morning.";
  const RECEIPTS = [
    { label: "Fix grammar", action_id: "fix", ts: Date.now() / 1000 - 600, venue: "client", settlement: "measured",
      lines: [{ kind: "developer_priced", detail: "2 calls", glint: 1200 }, { kind: "output", glint: 8, meta: { key_source: "developer" } },
              { kind: "log", glint: 8 }, { kind: "invoke", glint: 40, meta: { key_source: "team" } }],
      total_glint: 1256, server_receipts: [] },
    { label: "Rewrite professional email", action_id: "email", ts: Date.now() / 1000 - 86400 * 3, venue: "mixed", settlement: "settled",
      lines: [{ kind: "invoke", glint: 40 }], total_glint: 40,
      server_receipts: [{ total_credits: 1500, lines: [{ kind: "output", credits: 1500, meta: { key_source: "treasury" } }] }] },
    { label: "Summarize", action_id: "summarize", ts: Date.now() / 1000 - 86400 * 9, venue: "server", settlement: "settled", lines: [],
      server_receipts: [] },
  ];
  const STORED = { theme: "dark", app_lang: "en", autostart: true, action_config: {}, model_mode: "provider",
    provider_base_url: "https://models.example.test/v1", local_agent: "", prefer_local: false };

  async function settled(page) {
    await page.waitForFunction(() => !layoutState.layoutRunning && !layoutState.layoutPending);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  const emitOpen = (page, extra = {}) => page.evaluate(({ url, key, extra }) => {
    window.__korvanaMock.emit("korvana-open", {
      selectedText: window.__selected, clipboardText: "", hasSelection: true, deviceId: "dev-1", backendUrl: url, apiKey: key,
      apiToken: "", replaceable: true, updateVersion: "2.4.0", theme: window.__theme, appLang: window.__lang, actionConfig: {},
      preferLocal: false, monX: 0, monY: 0, monW: 0, monH: 0, ...extra,
    });
  }, { url: pages.service.url, key: CLIENT_KEY, extra });

  async function openMenu(page, extra = {}) {
    await emitOpen(page, extra);
    await page.waitForFunction(() => document.body.classList.contains("shown"));
    if (extra.hasSelection === false) return;
    await page.waitForFunction(() => document.querySelectorAll("#list .cost").length > 0);
  }

  const ev = (page, payload) => page.evaluate((p) => window.__korvanaMock.emit("korvana-pipeline", { runId: runState.runId, ...p }), payload);

  // Runs the row of that key from the list, as its digit or a click would.
  async function run(page, key, { tokens = [], done } = {}) {
    await page.evaluate((k) => runAction(listState.filtered.find((r) => r.key === k) || listState.actions.find((r) => r.key === k)), key);
    await page.waitForFunction(() => view !== "menu");
    for (const t of tokens) await ev(page, { ev: "token", t });
    if (done !== undefined) await ev(page, { ev: "done", text: done });
  }

  // A tenth of a second of silence, 8 kHz mono 16-bit.
  function silenceWav() {
    const n = 800;
    const buf = Buffer.alloc(44 + n * 2);
    buf.write("RIFF", 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write("WAVE", 8); buf.write("fmt ", 12);
    buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22); buf.writeUInt32LE(8000, 24);
    buf.writeUInt32LE(16000, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34); buf.write("data", 36);
    buf.writeUInt32LE(n * 2, 40);
    return buf.toString("base64");
  }

  const RESULT = "Thanks for the draft! I'll read it tonight and send you my notes first thing tomorrow morning.";
  const RTL_CELLS = (row) => "| " + Array.from({ length: 8 }, (_, i) => `${row} ${i + 1} תא ארוך למדי`).join(" | ") + " |";
  const MARKDOWN_RTL = ["## סיכום", "", "- פריט ראשון", "- פריט שני", "", "1. אחד", "2. שניים", "", "> ציטוט קצר מהטיוטה", "",
    "```", "const note = \"" + "x".repeat(120) + "\";", "```", "", RTL_CELLS("כותרת"), "|" + "---|".repeat(8), RTL_CELLS("שורה")].join("\n");

  // A run of a row that the page answers with this event.
  const afterRun = (event, key = "fix") => async (page) => {
    await run(page, key);
    await ev(page, event);
  };

  // The wallet page over the service's wallet with these amounts, once `drawn` holds.
  const wallet = (amounts, drawn) => async (page) => {
    await pages.service.post("/_test/wallet/*", { address: "0x51a3c0ffee0000000000000000000000000b0b42", ...amounts });
    await page.evaluate(() => openWalletPanel());
    await page.waitForFunction(drawn);
  };

  // Each state: a name and the steps that bring the page there from wherever the last one left it.
  const STATES = [
    ["menu", (page) => openMenu(page)],
    ["menu-filter", async (page) => {
      await page.fill("#filter", "e");
      await page.dispatchEvent("#filter", "input");
    }],
    ["menu-ctx-pin-full", async (page) => {
      await page.fill("#filter", "");
      await page.dispatchEvent("#filter", "input");
      await page.click("#list li.item >> nth=4", { button: "right" });
    }],
    ["menu-ctx-unpin", (page) => page.click("#list li.item >> nth=0", { button: "right" })],
    ["menu-no-match", async (page) => {
      await page.mouse.click(5, 5);
      await page.fill("#filter", "zzzz");
      await page.dispatchEvent("#filter", "input");
    }],
    ["menu-no-actions", (page) => page.evaluate(() => { listState.actions = []; listState.actionsFresh = true; applyFilter(); })],
    ["menu-not-loaded", (page) => page.evaluate(() => { listState.actionsFresh = false; applyFilter(); })],
    ["menu-no-selection", (page) => openMenu(page, { selectedText: "", hasSelection: false })],
    ["menu-updating", (page) => page.evaluate(() => startUpdate())],
    ["result-waiting-model", async (page) => {
      await openMenu(page);
      await run(page, "improve_prompt");
    }],
    ["result-waiting-slow", (page) => page.evaluate(() => paintWaiting(t("step_model_slow")))],
    ["result-streaming", (page) => ev(page, { ev: "token", t: RESULT.slice(0, 40) })],
    ["result-final", (page) => ev(page, { ev: "done", text: RESULT })],
    ["result-changes", (page) => page.evaluate(() => toggleDiff(true))],
    ["result-clipboard-only", (page) => page.evaluate(() => { toggleDiff(false); toggleDest(); })],
    ["result-resumed", (page) => page.evaluate(() => runAction(resultState.lastRun.m, { resumed: true, noInstant: true }))],
    ["result-incomplete", async (page) => {
      await ev(page, { ev: "token", t: RESULT.slice(0, 30) });
      await ev(page, { ev: "fail", kind: "incomplete", code: null });
    }],
    ["result-incomplete-credits", async (page) => {
      await run(page, "fix", { tokens: [RESULT.slice(0, 30)] });
      await ev(page, { ev: "fail", kind: "incomplete", code: "out_of_glint" });
    }],
    ["result-instant", async (page) => {
      await page.evaluate(() => localStorage.setItem("korvana_instant_v1", JSON.stringify({ friendly: true, gist: true })));
      await run(page, "gist", { done: RESULT });
    }],
    ["result-copy-close", async (page) => {
      await openMenu(page, { replaceable: false });
      await run(page, "formal", { done: RESULT });
    }],
    // A right-to-left markdown answer with a list, a quote, a code block and a table wider than the
    // preview; then a plain answer longer than the preview.
    ["result-markdown-rtl", (page) => run(page, "as_table", { done: MARKDOWN_RTL })],
    ["result-long", (page) => run(page, "fix", { done: Array.from({ length: 120 }, (_, i) => `${i + 1}. ${RESULT}`).join("\n") })],
    ["result-audio", async (page) => {
      await run(page, "summarize");
      await ev(page, { ev: "done", audio: { mime: "audio/wav", b64: silenceWav() } });
      await page.waitForFunction(() => document.getElementById("audio-toggle") !== null);
    }],
    ["error-offline", async (page) => {
      await openMenu(page);
      await run(page, "fix");
      await ev(page, { ev: "fail", kind: "offline", message: "eth0 down" });
    }],
    ["error-host-denied", afterRun({ ev: "fail", kind: "host_denied", host: "api.translations.example.test" })],
    ["error-agent-missing", afterRun({ ev: "fail", kind: "agent_unavailable", agent: "claude", supported: true })],
    ["error-agent-unsupported", afterRun({ ev: "fail", kind: "agent_unavailable", agent: "aider", supported: false })],
    ["error-vendor", afterRun({ ev: "fail", kind: "vendor_suspended" })],
    ["error-unauthorized", afterRun({ ev: "fail", kind: "unauthorized" })],
    ["error-action-gone", afterRun({ ev: "fail", kind: "action_gone" })],
    ["error-network", afterRun({ ev: "fail", kind: "error" })],
    ["error-empty", afterRun({ ev: "done", text: " " })],
    ["error-nothing-selected", (page) => page.evaluate(() => showError(t("err_nothing_selection")))],
    ["secret-device", afterRun({ ev: "fail", kind: "secret_missing", host: "api.translations.example.test", name: "TRANSLATE_API_KEY" })],
    ["secret-device-refused", async (page) => {
      await page.evaluate(() => window.__korvanaMock.respond("secret_set", () => { throw new Error("value must not contain line breaks"); }));
      await page.fill("#secret-value", "sk-1");
      await page.click("#secret-save");
      await page.waitForFunction(() => document.getElementById("secret-msg").textContent !== "" && !document.getElementById("secret-save").disabled);
    }],
    ["secret-server", (page) => page.evaluate(() => openSecretPrompt({ host: "models.example.test", name: "PROVIDER_API_KEY", server: true }))],
    ["share-first", async (page) => {
      await openMenu(page);
      await run(page, "formal", { done: RESULT });
      await page.evaluate(() => pressShare());
      await page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
    }],
    ["share-copied", (page) => page.evaluate(() => { shareState.current.copied = true; renderShare(); })],
    ["share-later", (page) => page.evaluate(() => { localStorage.setItem("korvana_share_intro_v1", "1"); shareState.current.copied = false; renderShare(); })],
    ["share-hold", async (page) => {
      await page.evaluate(() => { localStorage.removeItem("korvana_share_intro_v1"); openSharePanel("token sk-abcdefghijklmnopqrstuvwx", "note.md"); });
    }],
    ["share-error", (page) => page.evaluate(() => { shareState.current.phase = "error"; renderShare(); })],
    ["upgrade", (page) => page.evaluate(() => showOutOfCredits({ needed: 1200, available: 35 }))],
    ["signin", (page) => page.evaluate(() => showSignIn("manual"))],
    ["signin-limit", (page) => page.evaluate(() => showSignIn("limit"))],
    ["signin-waiting", async (page) => {
      await page.evaluate(() => window.__korvanaMock.respond("sign_in", () => new Promise(() => {})));
      await page.click("#signin-github");
    }],
    ["signin-failed", async (page) => {
      await page.evaluate(() => {
        accountState.signingIn = false;
        window.__korvanaMock.respond("sign_in", () => { throw new Error("the browser closed"); });
      });
      await page.evaluate(() => doSignIn("google"));
    }],
    ["signin-no-browser", async (page) => {
      await page.evaluate(() => {
        accountState.signingIn = false;
        window.__korvanaMock.respond("sign_in", () => { throw new Error("no browser could be opened: Operation not supported"); });
      });
      await page.evaluate(() => doSignIn("google"));
    }],
    ["wallet-empty", async (page) => {
      await openMenu(page);
      await wallet({}, () => document.getElementById("wallet-address").textContent !== "")(page);
    }],
    ["wallet-pending", wallet({ usdc_balance: "12.50", redeemable: "0" },
      () => /12\.50/.test(document.getElementById("wallet-sub").textContent))],
    ["wallet-ready", wallet({ usdc_balance: "12.50", redeemable: "12.50" }, () => !document.getElementById("wallet-redeem").disabled)],
    ["wallet-copy-failed", (page) => page.evaluate(() => setText(els.walletHint, t("wallet_copy_failed")))],
    ["wallet-redeem-failed", (page) => page.evaluate(() => setText(els.walletHint, t("wallet_redeem_failed")))],
    ["settings-root", async (page) => {
      await page.evaluate(() => openSettingsPage());
      await page.waitForFunction(() => view === "settings" && document.querySelectorAll("#settings-list li").length > 3);
    }],
    ["settings-theme", (page) => page.evaluate(() => goSettings("theme"))],
    ["settings-lang", (page) => page.evaluate(() => goSettings("lang"))],
    ["settings-model", (page) => page.evaluate(() => goSettings("model"))],
    ["settings-model-default", (page) => page.evaluate(() => { settingsPage.copy.modelMode = "default"; drawSettings(); })],
    ["settings-model-none", (page) => page.evaluate(() => { localAgents.installed = []; drawSettings(); })],
    ["settings-actions", (page) => page.evaluate(() => goSettings("actions"))],
    ["settings-action", (page) => page.evaluate(() => goSettings("action:translate_en"))],
    ["settings-select", (page) => page.evaluate(() => goSettings("field:translate_en:tone"))],
    ["settings-keys", (page) => page.evaluate(() => goSettings("keys"))],
    ["settings-key", (page) => page.evaluate(() => goSettings("key:0"))],
    ["settings-search", async (page) => {
      await page.evaluate(() => goSettings("root"));
      await page.fill("#settings-filter", "o");
      await page.dispatchEvent("#settings-filter", "input");
    }],
    ["settings-no-match", async (page) => {
      await page.fill("#settings-filter", "zzzz");
      await page.dispatchEvent("#settings-filter", "input");
    }],
    ["settings-signed-in", async (page) => {
      await pages.service.addAccount("tok-fit");
      await openMenu(page, { apiToken: "tok-fit" });
      await page.evaluate(() => {
        accountState.record = { name: "Ada Lovelace", email: "ada@example.test", provider: "github" };
        renderAccount();
        return openSettingsPage();
      });
      await page.waitForFunction(() => view === "settings");
    }],
    ["receipts", async (page) => {
      await page.evaluate(() => openReceiptsPanel());
      await page.waitForFunction(() => view === "receipts" && document.querySelectorAll("#receipts-list li.item").length > 0);
    }],
    ["receipts-detail-device", (page) => page.evaluate(() => openReceiptDetail(0))],
    ["receipts-detail-server", (page) => page.evaluate(() => openReceiptDetail(1))],
    ["receipts-empty", async (page) => {
      await page.evaluate(() => { window.__korvanaMock.respond("receipts_list", () => []); return openReceiptsPanel(); });
    }],
  ];

  // One page per language and theme, its native answers given by the mock bridge.
  async function statesPage(lang, theme) {
    await pages.service.reset();
    await pages.service.actionsScript({ actions: ACTIONS });
    await pages.service.quoteScript(QUOTES);
    const opened = await popover(pages, { colorScheme: theme, reducedMotion: "reduce" });
    await opened.page.evaluate(({ lang, theme, selected, receipts, stored }) => {
      window.__lang = lang;
      window.__theme = theme;
      window.__selected = selected;
      localStorage.setItem("korvana_pins_v1", JSON.stringify(["friendly", "formal", "fix"]));
      localStorage.setItem("korvana_instant_v1", JSON.stringify({ friendly: true }));
      const m = window.__korvanaMock;
      m.respond("run_pipeline", () => new Promise(() => {}));
      m.respond("get_settings", () => ({ ...stored, app_lang: lang, theme }));
      m.respond("agents_installed", () => ["claude", "codex"]);
      m.respond("secret_list", () => [{ host: "api.translations.example.test", name: "TRANSLATE_API_KEY" }, { host: "models.example.test", name: "PROVIDER_API_KEY" }]);
      m.respond("receipts_list", () => receipts);
    }, { lang, theme, selected: SELECTED, receipts: RECEIPTS, stored: STORED });
    return opened;
  }

  return { STATES, statesPage, settled, openMenu };
}
