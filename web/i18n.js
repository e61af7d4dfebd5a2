// The popover's text table and its lookup. A plain script: the popover's later scripts share its
// globals (I18N, CUR_LANG, setLang, t, fill); under Node it is also a CommonJS module.

// Every language holds every key. Texts are plain text, never markup; placeholders such as {n} are
// kept exactly as in English and filled by fill().
var I18N = {
  en: { // English
    // Action list, header and empty states
    filter_placeholder: "Run an action…",
    sel_chars: "{n} characters selected",
    share_clip_sub: "{n} characters from clipboard",
    dest_replace: "→ replaces selection",
    dest_clipboard: "→ clipboard only",
    empty_no_selection_title: "No text selected",
    empty_no_selection_msg: "Select some text, then double-tap Shift.",
    empty_no_match: "no matching actions",
    empty_no_actions: "No actions yet — add packs from the dashboard.",
    err_load_actions: "couldn't load actions",
    free: "Free",
    cost_title: "{credits} credits",
    cost_triple_title: "Typically {p50} credits · {p95} in the slow case · never above {ceiling}, the rest refunds",
    cost_balance_after: "Worst case, your balance would be {n}",
    pin_title: "Pinned (right-click to change)",
    instant_title: "Instant apply is on — runs replace without asking (right-click to change)",
    menu_pin: "Pin near the top",
    menu_unpin: "Unpin",
    menu_pin_full: "3 pinned already — unpin one first",
    menu_instant_on: "Instant apply: off → on",
    menu_instant_off: "Instant apply: on → off",
    back_to_actions: "Back to actions",
    settings: "Settings",

    // Action names
    m_friendly: "Rewrite as friendly",
    m_formal: "Rewrite as formal",
    m_fix: "Fix grammar",
    m_summarize: "Rewrite as a summary",
    m_email: "Rewrite professional email",
    m_simplify: "Rewrite with simpler language",
    m_translate: "Translate",
    m_improve_prompt: "Improve this prompt",
    m_gist: "Give me the gist",
    m_share_doc: "Share with others",
    m_as_table: "Organize as table",

    // Running an action and the result
    step_client: "running on this device…",
    step_server: "running on the server…",
    step_model: "waiting for the model…",
    step_model_slow: "the model is still warming up…",
    step_slow: "still working…",
    result_replace: "Replace",
    result_copy: "Copy",
    result_copy_close: "Copy & close",
    result_retry: "Retry",
    share_action_label: "Share",
    diff_btn_title: "Show changes vs your original (D)",
    instant_applied: "Replaced — Ctrl/⌘Z in your app undoes",
    hint_resumed: "signed in — finishing what you started",
    audio_result: "Space: play/pause · R to retry · Esc back",
    audio_play: "Play",
    audio_pause: "Pause",
    diagram_failed: "Could not draw this diagram — showing its source.",

    // Failures and missing keys
    heads_up: "heads up",
    esc_back: "Esc to go back",
    err_network: "Network error — is the backend reachable?",
    err_nothing_selection: "Nothing selected to run an action on.",
    err_unauthorized: "Unauthorized (bad API key).",
    err_empty: "Empty response from the model.",
    err_action_gone: "This action is no longer available — your list has been refreshed.",
    err_incomplete: "The result came through incomplete. Please try again.",
    hint_result_incomplete: "Incomplete result — try again · Esc back",
    hint_result_incomplete_credits: "Out of credits part-way — copy what arrived, or top up and retry · Esc back",
    fail_retry: "Try again",
    fail_agent_title: "Agent not available",
    fail_agent_missing: "This action runs through {agent} on your machine. Install it, then try again.",
    fail_agent_unsupported: "This action asks for {agent}, which this app does not run.",
    fail_host_denied_title: "Destination refused",
    fail_host_denied_msg: "This action asked for {host}, which its manifest never declared. Nothing was sent.",
    fail_vendor_title: "Provider suspended",
    fail_vendor_msg: "A paid provider this action depends on is suspended. Nothing was spent.",
    fail_offline_title: "No connection",
    fail_offline_msg: "Korvana could not reach the network. Nothing was spent — try again.",
    secret_title: "This action needs a key",
    secret_msg: "{name} is needed for requests to {host}. It stays sealed on this device and is never sent to Korvana.",
    secret_msg_server: "{name} is stored write-only for requests to {host}. Korvana uses it and never shows it again.",
    secret_placeholder: "Paste the key",
    secret_save: "Save & run",
    secret_hint: "Stored on this device only · Esc back",
    secret_hint_server: "Never displayed again · Esc back",
    secret_err: "Could not store the key — {msg}",

    // Account, sign-in, credits and update
    sign_in_for_credits: "Sign in for credits",
    signin_title: "Sign in to Korvana",
    signin_title_limit: "Free credits used up",
    signin_msg: "Sign in for your own credit balance — choose a provider:",
    signin_msg_limit: "Your free monthly credits are used up — top up with USDC, or sign in for card billing.",
    signin_hint: "Opens your browser · Esc to go back",
    signin_browser_wait: "Finish signing in in your browser — this stays open…",
    signin_failed: "Sign-in didn't complete — try again · Esc to go back",
    continue_google: "Continue with Google",
    continue_github: "Continue with GitHub",
    credits_title: "Out of credits",
    credits_msg: "This action needs {needed} credits. You have {available}.",
    credits_btn: "Buy credits",
    credits_word: "credits",
    upgrade_hint: "Opens your dashboard · Esc back",
    update_available: "Version {version} is available",
    update_btn: "Update & restart",
    update_running: "Updating…",
    wallet_open_title: "Open your wallet",

    // Link sharing
    share_copy_link: "Copy link",
    share_copied: "Copied",
    share_hold_btn: "Share",
    share_retry: "Retry",
    share_err: "Couldn't publish",
    share_secret_warning: "Looks like a secret — share anyway?",
    share_caption: "{n} chars · public · 90 days",
    share_consent_first_run: "Anyone with the link can read this · expires in 90 days",
    url_copied: "URL copied",

    // Settings page
    settings_search: "Search settings…",
    settings_hint_sub: "↑↓ move · ⏎ choose · Esc back",
    settings_autosave: "Changes apply as you make them",
    settings_no_match: "No matching setting",
    settings_none: "Nothing to configure here",
    back: "Back",
    appearance: "Appearance",
    theme_dark: "Dark",
    theme_light: "Light",
    theme_system: "System",
    app_language: "App language",
    model: "Model",
    model_default: "Korvana default",
    model_default_sub: "Billed in credits",
    model_provider: "My provider",
    model_provider_sub: "OpenAI-compatible endpoint",
    model_local: "My local agent",
    model_local_none: "None installed",
    model_base_url: "Base URL",
    model_provider_key: "API key",
    model_provider_key_sub: "Stored write-only",
    model_desc: "Your own key or your own machine means Korvana charges nothing for the model. Local runs are free.",
    prefer_local: "Run locally when possible",
    autostart_label: "Start Korvana when I sign in",
    on: "On",
    off: "Off",
    action_settings: "Action settings",
    action_settings_desc: "These apply when you run the action. Signed in, they are saved to your account and restored after a reinstall; signed out, they stay on this device.",
    n_configured: "{n} configured",
    manage_actions: "Manage actions",
    manage_actions_where: "on the web",
    account: "Account",
    keys_title: "Keys",
    keys_desc: "Keys stay sealed on this device. Korvana never sees them, and no screen ever shows one back.",
    n_keys: "{n} stored",
    key_replace: "Replace this key",
    key_remove: "Remove this key",
    sign_in: "Sign in",
    sign_out: "Sign out",

    // Receipts page
    receipts_title: "Receipts",
    receipts_row_sub: "Per-run ledger",
    receipts_hint: "↑↓ to move · Enter for the lines · Esc back",
    receipts_detail_hint: "Esc back to the list",
    receipts_empty: "No runs recorded yet.",
    receipt_free: "Free · this device",
    receipt_settled: "Billed on the server",
    receipt_total: "Total",
    receipt_server_note: "A server segment ran; its signed receipt is the record of what was billed.",
    glint_word: "glint",
    line_developer_priced: "the author's price",
    line_invoke: "invoked action",
    line_output: "output streamed",
    line_log: "log lines",
    key_source_user: "your key",
    key_source_team: "your team's key",
    key_source_developer: "the author's key",
    key_source_platform: "Korvana's key",
    key_source_treasury: "fronted by Korvana",

    // Wallet page
    wallet_title: "Wallet",
    wallet_empty: "Send USDC to this address to add credits.",
    wallet_pending: "{usdc} USDC on the way — this updates when it lands.",
    wallet_ready: "{usdc} USDC ready to redeem.",
    wallet_copy: "Copy address",
    wallet_redeem: "Redeem",
    wallet_copied: "Address copied",
    wallet_copy_failed: "Could not copy — select the address instead",
    wallet_redeeming: "Redeeming…",
    wallet_redeemed: "Added {credits} credits",
    wallet_redeem_failed: "Could not redeem — try again in a moment",
    wallet_hint: "USDC only, on this address · Esc back",
  }
};

var CUR_LANG = "en";

function i18nHas(map, key) {
  return map != null && Object.prototype.hasOwnProperty.call(map, key);
}

// An unknown code (or none) gives English, so the popover never opens without texts.
function setLang(code) {
  CUR_LANG = i18nHas(I18N, code) ? code : "en";
  return CUR_LANG;
}

// The key's text in the current language, else in English, else the key itself: callers that build a
// key from data (receipt kinds, key sources) compare the answer with the key to tell a missing text.
function t(key) {
  var own = I18N[CUR_LANG];
  if (i18nHas(own, key) && own[key] != null) return own[key];
  if (i18nHas(I18N.en, key) && I18N.en[key] != null) return I18N.en[key];
  return key;
}

// Fills the placeholders in one pass: each name's first occurrence takes its value, later ones stay.
// Values are never scanned again, so a value that itself reads "{host}" is shown as typed and cannot
// take another placeholder's place. Numbers are written as given; callers format them first where
// the locale's grouping is wanted.
function fill(text, values) {
  var used = {};
  return String(text).replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
    if (used[name] || !i18nHas(values, name)) return whole;
    used[name] = true;
    return String(values[name]);
  });
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = { I18N: I18N, setLang: setLang, t: t, fill: fill };
  // Live, as the page's global is: setLang changes it after require.
  Object.defineProperty(module.exports, "CUR_LANG", { enumerable: true, get: function () { return CUR_LANG; } });
}
