// The account page rules that need no document, under Node: the secret patterns that hold a share,
// the short form of a shared link, and the wallet's amount rule (the wallet script loaded into the
// same bare context after the popover's, as the page loads them).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const context = vm.createContext({});
for (const file of ["app.js", "wallet-panel.js"]) {
  vm.runInContext(readFileSync(path.join(here, "..", file), "utf8"), context, { filename: file });
}

// Token-shaped samples are put together here, so no such string stands in the repository.
const AWS = "AK" + "IA" + "ABCDEFGHIJ012345";
const SLACK = "xo" + "xb-" + "1234567890-abc";
const JWT = "ey" + "J" + "hbGciOiJIUzI1" + "." + "ey" + "J" + "zdWIiOiIxMjM0" + ".sig";
const GITHUB = "gh" + "p_" + "a".repeat(20);
const API = "s" + "k-" + "b".repeat(20);
const PEM = "-----BEGIN " + "RSA PRIVATE" + " KEY-----";

test("the secret patterns: a positive for each, and the near misses that must not hold", () => {
  const rows = [
    [PEM, true], ["-----BEGIN " + "PRIVATE KEY-----", true], ["-----BEGIN " + "ENCRYPTED PRIVATE KEY-----", true],
    ["-----BEGIN " + "PUBLIC KEY-----", false], ["-----BEGIN " + "rsa PRIVATE KEY-----", false],
    ["key " + AWS + " here", true], ["x" + AWS, false], ["ak" + "ia" + "ABCDEFGHIJ012345", false],
    [AWS.slice(0, -1), false], [AWS + "9", false],
    [SLACK, true], ["xo" + "xq-1234567890", false], ["xo" + "xb-12345", false],
    [JWT, true], ["ey" + "J" + "hbGciOiJIUzI1" + "." + "ey" + "J" + "zdWIiOiIxMjM0", false],
    [GITHUB, true], [GITHUB.slice(0, -1), false], ["Gh" + "p_" + "a".repeat(20), false],
    [API, true], ["s" + "k-" + "b".repeat(19), false], ["ask-" + "b".repeat(20), false],
    ["nothing to see here", false],
  ];
  for (const [text, held] of rows) assert.equal(context.looksLikeSecret(text), held, text);
});

test("a shared link's one-line form", () => {
  const id = "0123456789abcdef0123456789abcdef";
  assert.equal(context.shareLinkLabel("https://s.example/s/" + id), "s.example/s/0123…cdef");
  assert.equal(context.shareLinkLabel("http://127.0.0.1:8787/s/" + id), "127.0.0.1:8787/s/0123…cdef");
  assert.equal(context.shareLinkLabel("https://s.example/s/" + id.toUpperCase()), "s.example/s/" + id.toUpperCase());
  assert.equal(context.shareLinkLabel("https://s.example/s/" + id + "0"), "s.example/s/" + id + "0");
  assert.equal(context.shareLinkLabel("https://s.example/" + id), "s.example/0123…cdef");
  assert.equal(context.shareLinkLabel("ftp://s.example/x"), "ftp://s.example/x");
});

test("wallet amounts are shown as sent; only a number equal to 0 is zero", () => {
  const rows = [
    [12.5, "12.5", false], ["0.00", "0.00", true], [" 5 ", "5", false], ["", "0", true], [null, "0", true],
    [undefined, "0", true], ["soon", "soon", false], [0, "0", true], [1e21, "1000000000000000000000", false],
    ["0x0", "0x0", false], [-0, "0", true],
  ];
  for (const [v, text, zero] of rows) {
    assert.equal(context.walletAmountText(v), text, String(v));
    assert.equal(context.walletAmountIsZero(v), zero, String(v));
  }
  assert.equal(context.walletState({ redeemable: "0.00", usdc_balance: "5" }), "pending");
  assert.equal(context.walletState({ redeemable: 12.5 }), "ready");
  assert.equal(context.walletState({}), "empty");
  assert.equal(context.walletState(null), "empty");
});
