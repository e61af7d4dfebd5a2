// The wallet page: this identity's deposit address for USDC, as text and as a QR code, and the
// redeem that turns what has arrived into credits. Loaded after the popover's scripts (app.js to
// start.js), in their global scope.

const walletPage = {
  wallet: null,  // the last record the service answered, or null
  busy: false,   // a redeem is in flight
  loads: 0,      // the latest load; an older one's answer is dropped
};

const WALLET_DECIMAL = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

// An amount exactly as the service sent it: a number as plain decimal text, a non-blank string
// trimmed, anything else "0".
function walletAmountText(v) {
  if (typeof v === "number" && Number.isFinite(v)) {
    const text = String(v);
    return /e/i.test(text) ? v.toLocaleString("en-US", { useGrouping: false, maximumFractionDigits: 20 }) : text;
  }
  if (typeof v === "string" && v.trim() !== "") return v.trim();
  return "0";
}

// Zero only when the shown text reads as a number equal to 0; text that is no number is not zero.
function walletAmountIsZero(v) {
  const text = walletAmountText(v);
  return WALLET_DECIMAL.test(text) && Number(text) === 0;
}

function walletAddress(w) {
  return w && typeof w.address === "string" ? w.address : "";
}

// "ready" (something to redeem), "pending" (arrived but not yet redeemable) or "empty".
function walletState(w) {
  if (!w) return "empty";
  if (!walletAmountIsZero(w.redeemable)) return "ready";
  if (!walletAmountIsZero(w.usdc_balance)) return "pending";
  return "empty";
}

function drawWallet() {
  const w = walletPage.wallet;
  const address = walletAddress(w);
  setText(els.walletTitle, t("wallet_title"));
  setText(els.walletAddress, address);
  setText(els.walletCopy, t("wallet_copy"));
  els.walletCopy.disabled = address === "" || walletPage.busy;
  const state = walletState(w);
  if (state === "ready") {
    setText(els.walletSub, fill(t("wallet_ready"), { usdc: walletAmountText(w.redeemable) }));
  } else if (state === "pending") {
    setText(els.walletSub, fill(t("wallet_pending"), { usdc: walletAmountText(w.usdc_balance) }));
  } else {
    setText(els.walletSub, t("wallet_empty"));
  }
  setText(els.walletRedeem, t("wallet_redeem"));
  els.walletRedeem.disabled = state !== "ready" || walletPage.busy;
  setText(els.walletHint, t("wallet_hint"));
  if (view === "wallet") layout();
}

function hideWalletQr() {
  els.walletQr.classList.add("hidden");
  els.walletQrPath.setAttribute("d", "");
  if (view === "wallet") layout();
}

// Draws the code for the address on screen. A code beside another address's text would send money
// astray, so a matrix that arrives after the address changed is dropped.
async function drawWalletQr() {
  const address = walletAddress(walletPage.wallet);
  if (address === "") return hideWalletQr();
  let matrix = null;
  try {
    matrix = await invoke("qr_matrix", { text: address });
  } catch (e) {
    matrix = null;
  }
  if (walletAddress(walletPage.wallet) !== address || els.walletAddress.textContent !== address) return;
  const n = Array.isArray(matrix) ? matrix.length : 0;
  if (n === 0 || !matrix.every((row) => Array.isArray(row) && row.length === n)) return hideWalletQr();
  let d = "";
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (matrix[y][x] === true) d += `M${x} ${y}h1v1h-1z`;
    }
  }
  els.walletQr.setAttribute("viewBox", `0 0 ${n} ${n}`);
  els.walletQrPath.setAttribute("d", d);
  els.walletQr.classList.remove("hidden");
  // The matrix comes from the native side after the page was laid out without the code.
  if (view === "wallet") layout();
}

// GET /v1/wallet. An answer for another identity (the token changed meanwhile) or for an older load
// is dropped: it would show the previous identity's address. True when the answer was taken.
async function loadWallet() {
  const load = ++walletPage.loads;
  const token = ctx.apiToken;
  const answer = await serviceJson("/v1/wallet", { identity: "device" });
  if (load !== walletPage.loads || ctx.apiToken !== token) return false;
  walletPage.wallet = isPlainObject(answer) ? answer : null;
  drawWallet();
  drawWalletQr();
  return true;
}

async function redeemWallet() {
  if (walletPage.busy || els.walletRedeem.disabled) return;
  walletPage.busy = true;
  drawWallet();
  setGrowingText(els.walletHint, t("wallet_redeeming"));
  const token = ctx.apiToken;
  const answer = await serviceJson("/v1/wallet/redeem", { method: "POST", body: {}, identity: "device" });
  walletPage.busy = false;
  if (answer === null) {
    drawWallet();
    setGrowingText(els.walletHint, t("wallet_redeem_failed"));
    return;
  }
  // The footer and this page must agree on the balance, but only for the identity that redeemed.
  if (ctx.apiToken === token && typeof answer.balance === "number" && Number.isFinite(answer.balance)) {
    setCreditBalance(answer.balance);
  }
  await loadWallet();
  const credited = walletAmountText(answer.credited);
  setGrowingText(els.walletHint, fill(tCount("wallet_redeemed", WALLET_DECIMAL.test(credited) ? Number(credited) : null),
                                      { credits: credited }));
}

async function copyWalletAddress() {
  const address = walletAddress(walletPage.wallet);
  if (address === "" || els.walletCopy.disabled) return;
  const copied = await writePageClipboard(address);
  setGrowingText(els.walletHint, t(copied ? "wallet_copied" : "wallet_copy_failed"));
  announce(t(copied ? "wallet_copied" : "wallet_copy_failed"));
}

function openWalletPanel() {
  walletPage.wallet = null;
  walletPage.busy = false;
  walletPage.loads++;
  hideWalletQr();
  setTitle(els.walletBack, t("back"));
  els.walletBack.setAttribute("aria-label", t("back"));
  drawWallet();
  showView("wallet");
  loadWallet();
}

function walletRing() {
  return [null, els.walletBack, els.walletCopy, els.walletRedeem];
}

// Without a document (the pure rules loaded under node) there is nothing to wire.
if (typeof document !== "undefined") {
  els.walletBack.addEventListener("click", () => backToMenu());
  els.walletCopy.addEventListener("click", () => copyWalletAddress());
  els.walletRedeem.addEventListener("click", () => redeemWallet());
  document.addEventListener("keydown", (e) => {
    if (view !== "wallet") return;
    if (e.key === "Escape") {
      e.preventDefault();
      backToMenu();
    }
  });
}
