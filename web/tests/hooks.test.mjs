// Hook rules in node: each content signal on a text that has it and one that nearly has it, the
// verdict of rule sets, and the English each rule prints as.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const Hooks = require("../hooks.js");

const HASH = "a3f1".repeat(16);
const SEL = { hasSelection: true, replaceable: false, clipboardImage: false, clipboardImagePixels: 0 };

test("the module publishes the signal list, the numeric ones and the cap", () => {
  assert.deepEqual(Object.keys(Hooks).sort(), ["BOOST_CAP", "NUMERIC", "SIGNALS", "describe", "evaluate", "signalsFor"]);
  assert.equal(Hooks.SIGNALS.length, 20);
  assert.deepEqual(Hooks.NUMERIC, ["chars", "words", "lines", "image_pixels"]);
  assert.equal(Hooks.BOOST_CAP, 100);
  assert.deepEqual(Object.keys(Hooks.signalsFor("x", SEL)), Hooks.SIGNALS);
});

test("each signal holds on a text that has it and not on one that nearly has it", () => {
  const pad = "word ".repeat(820); // 4100 characters of prose, past the head
  const rows = [
    // [signal, text, context, expected]
    ["chars", "héllo\n", SEL, 6],
    ["words", "  one\ttwo\n\nthree  ", SEL, 3],
    ["words", " \n\t ", SEL, 0],
    ["lines", "a\nb\r\nc", SEL, 3],
    ["lines", "", SEL, 1],
    ["markdown", "intro\n## Title\n", SEL, true],
    ["markdown", "intro ## Title\n#hashtag", SEL, false],
    ["table", "| a | b |\n|---|:--:|\n| 1 | 2 |", SEL, true],
    ["table", "| a | b |\n| 1 | 2 |", SEL, false],
    ["table", "| a | b |\n|-|-|", SEL, false],
    ["list", "shopping:\n  - milk\n  - eggs", SEL, true],
    ["list", "3) third", SEL, true],
    ["list", "-milk\n3.5 litres", SEL, false],
    ["code", "```\nls\n```", SEL, true],
    ["code", "const x = f(a[1]);", SEL, true],
    ["code", "if you like it, return it for a refund", SEL, false],
    ["url_only", "  HTTPS://example.test/a?b=c  ", SEL, true],
    ["url_only", "see https://example.test", SEL, false],
    ["url_only", "https://", SEL, false],
    ["email_thread", "Thanks!\n\nOn Mon, 2 Jan 2026, Ada wrote:\n> hi", SEL, true],
    ["email_thread", "On Monday I wrote: a letter", SEL, false],
    ["email_thread", "Subject: hello", SEL, true],
    ["email_thread", "subject: hello", SEL, false],
    ["question", "Is it done? ", SEL, true],
    ["question", "Done?!", SEL, false],
    ["rtl", "שלום world", SEL, false],
    ["rtl", "שלום עולם hi", SEL, true],
    ["from_clipboard", "x", { ...SEL, hasSelection: false }, true],
    ["from_clipboard", "x", SEL, false],
    ["from_clipboard", "x", undefined, true],
    ["replaceable", "x", { ...SEL, replaceable: true }, true],
    ["replaceable", "x", undefined, false],
    ["image", "", { ...SEL, clipboardImage: true, clipboardImagePixels: 1200 }, true],
    ["image", "", undefined, false],
    ["image_pixels", "", { ...SEL, clipboardImage: true, clipboardImagePixels: 1200 }, 1200],
    ["image_pixels", "", { ...SEL, clipboardImagePixels: "lots" }, 0],
    ["hash_shape", ` ${HASH}\n`, SEL, true],
    ["hash_shape", "0x" + HASH, SEL, true],
    ["hash_shape", `the hash is ${HASH}`, SEL, false],
    ["hash_shape", HASH.slice(1), SEL, false],
    ["numeric_identifier", "12345", SEL, true],
    ["numeric_identifier", "1".repeat(21), SEL, false],
    ["hex_quantity", "0x1f", SEL, true],
    ["hex_quantity", "0x" + HASH, SEL, false],
    ["hex_quantity", "0x", SEL, false],
    ["rpc_method_name", "eth_getBalance", SEL, true],
    ["rpc_method_name", "Eth_getBalance", SEL, false],
    ["regex_shape", "/a/b/", SEL, true],
    ["regex_shape", "/^\\d+$/gi", SEL, true],
    ["regex_shape", "//g", SEL, false],
    ["regex_shape", "/a\nb/", SEL, false],
    ["regex_shape", "/a/x", SEL, false],
    // Past 512 characters a text is a document: no token shape, whatever it holds.
    ["numeric_identifier", "1".repeat(600), SEL, false],
    ["regex_shape", "/" + "a".repeat(598) + "/", SEL, false],
    // Only the head's first 4000 characters are looked at by the line patterns.
    ["code", pad + "\n```\nx\n```", SEL, false],
    ["markdown", pad + "\n```\nx\n```", SEL, false],
    ["markdown", "```\n" + pad, SEL, true],
  ];
  for (const [signal, text, context, expected] of rows) {
    assert.equal(Hooks.signalsFor(text, context)[signal], expected, `${signal} of ${JSON.stringify(text.slice(0, 40))}`);
  }
});

test("a hash, a quantity and a number never share a shape", () => {
  const shapes = (text) => {
    const s = Hooks.signalsFor(text, SEL);
    return ["hash_shape", "hex_quantity", "numeric_identifier"].filter((k) => s[k]);
  };
  assert.deepEqual(shapes(HASH), ["hash_shape"]);
  assert.deepEqual(shapes("0x1f"), ["hex_quantity"]);
  assert.deepEqual(shapes("12345"), ["numeric_identifier"]);
  assert.deepEqual(shapes(`see ${HASH} here`), []);
});

test("signals of a missing or odd text are those of an empty one", () => {
  const empty = Hooks.signalsFor("", undefined);
  for (const odd of [undefined, null, 42, { length: 3 }]) assert.deepEqual(Hooks.signalsFor(odd, undefined), empty);
  assert.equal(empty.chars, 0);
  assert.equal(empty.words, 0);
  assert.equal(empty.lines, 1);
});

test("evaluate sums firing boosts, clamps the sum, and lets one veto hide", () => {
  const code = "function f(x) { return x + 1; }\n".repeat(400);
  const s = Hooks.signalsFor(code, SEL);
  assert.ok(s.words >= 200 && s.code);
  const words200 = { when: [{ signal: "words", gte: 200 }], boost: 80 };
  const isCode = { when: [{ signal: "code", is: true }], boost: 80 };
  const rows = [
    // [what, hooks, verdict]
    ["80 + 80 is capped", [words200, isCode], { show: true, boost: 100 }],
    ["the sum is clamped, not each term", [words200, isCode, { when: [{ signal: "lines", gte: 2 }], boost: -150 }],
      { show: true, boost: 10 }],
    ["one veto hides a boosted action", [isCode, { when: [{ signal: "code", is: true }], show: false }],
      { show: false, boost: 80 }],
    ["show: true is no effect", [{ when: [{ signal: "code", is: true }], show: true }], { show: true, boost: 0 }],
    ["is compares with the same type", [{ when: [{ signal: "code", is: "true" }], boost: 5 }], { show: true, boost: 0 }],
    ["a boolean is not a number", [{ when: [{ signal: "code", gte: 1 }], boost: 5 }], { show: true, boost: 0 }],
    ["an empty when never fires", [{ when: [], show: false }], { show: true, boost: 0 }],
    ["an unknown signal has no opinion", [{ when: [{ signal: "sentiment", is: true }], show: false }, isCode],
      { show: true, boost: 80 }],
    ["an inherited name is no signal", [{ when: [{ signal: "constructor", gte: 0 }], boost: 7 }], { show: true, boost: 0 }],
    ["gte decides when both are given", [{ when: [{ signal: "words", gte: 1, lte: 2 }], boost: 3 }], { show: true, boost: 3 }],
    ["a null operand is absent", [{ when: [{ signal: "words", gte: null }], boost: 4 }], { show: true, boost: 0 }],
    ["a text operand is absent", [{ when: [{ signal: "words", gte: "5" }], boost: 4 }], { show: true, boost: 0 }],
    ["an absent gte leaves lte to judge", [{ when: [{ signal: "words", gte: null, lte: 1 }], boost: 4 }],
      { show: true, boost: 0 }],
    ["all conditions must hold", [{ when: [{ signal: "code", is: true }, { signal: "question", is: true }], show: false }],
      { show: true, boost: 0 }],
    ["a non-finite boost adds nothing", [{ when: [{ signal: "code", is: true }], boost: "50" }], { show: true, boost: 0 }],
    ["rules that are not objects are skipped", [null, 7, "x", [isCode], isCode], { show: true, boost: 80 }],
    ["hooks that are not a list", { when: [] }, { show: true, boost: 0 }],
  ];
  for (const [what, hooks, verdict] of rows) assert.deepEqual(Hooks.evaluate(hooks, s), verdict, what);
  assert.deepEqual(Hooks.evaluate([isCode], null), { show: true, boost: 0 });
});

test("describe prints every rule it can read as one English sentence", () => {
  const rows = [
    // [hooks, sentences]
    [[{ when: [{ signal: "chars", gte: 200 }, { signal: "from_clipboard", is: true }], show: false }],
      ["Hidden unless you search for it, when there are 200 characters or more and the text came from the clipboard."]],
    [[{ when: [{ signal: "image_pixels", lte: 5000 }], boost: 20 }], ["Moves up when there are 5000 pixels of image or fewer."]],
    [[{ when: [{ signal: "replaceable", is: false }], boost: -3 }], ["Moves down when the selection cannot be replaced."]],
    // Evaluated but not printed: no effect to tell.
    [[{ when: [{ signal: "code", is: true }], boost: 0 }], []],
    // An unknown signal drops its rule only.
    [[{ when: [{ signal: "mood", is: true }], show: false }, { when: [{ signal: "question", is: true }], boost: 9 }],
      ["Moves up when the text ends in a question."]],
    // What never fires never prints: an `is` on a number, a boolean compared as a number, odd operands.
    [[{ when: [{ signal: "words", is: 3 }], show: false }], []],
    [[{ when: [{ signal: "code", gte: 1 }], show: false }], []],
    [[{ when: [{ signal: "chars", gte: null }], show: false }], []],
    [[{ when: [{ signal: "chars", gte: "5" }], show: false }], []],
    [[{ when: [{ signal: "code", is: "true" }], show: false }], []],
    [[{ when: [], show: false }, { show: false }, null], []],
    [{ when: [{ signal: "code", is: true }], show: false }, []],
  ];
  for (const [hooks, sentences] of rows) assert.deepEqual(Hooks.describe(hooks), sentences, JSON.stringify(hooks));
});

test("every boolean signal prints both ways and every numeric one both bounds", () => {
  for (const signal of Hooks.SIGNALS) {
    const forms = Hooks.NUMERIC.includes(signal)
      ? [{ signal, gte: 2 }, { signal, lte: 2 }]
      : [{ signal, is: true }, { signal, is: false }];
    const printed = forms.map((c) => Hooks.describe([{ when: [c], boost: 1 }]));
    for (const p of printed) assert.equal(p.length, 1, signal);
    assert.notEqual(printed[0][0], printed[1][0], signal);
  }
});

test("what describe prints is what evaluate does", () => {
  // A rule set drawn from every operand form: each rule prints exactly when it can fire on some text.
  const texts = ["", "hello?", "x".repeat(300), "0x1f", "| a |\n|--|--|", "- a\n- b"];
  const operands = [{ is: true }, { is: false }, { is: "true" }, { gte: 0 }, { lte: 1e9 }, { gte: null }, { lte: "9" }, {}];
  for (const signal of [...Hooks.SIGNALS, "nope"]) {
    for (const op of operands) {
      const rule = { when: [{ signal, ...op }], boost: 1 };
      const printed = Hooks.describe([rule]).length === 1;
      const firedSomewhere = texts.some((t) => [SEL, { ...SEL, hasSelection: false, replaceable: true, clipboardImage: true }]
        .some((ctx) => Hooks.evaluate([rule], Hooks.signalsFor(t, ctx)).boost === 1));
      if (firedSomewhere) assert.ok(printed, `${signal} ${JSON.stringify(op)} fires but does not print`);
      if (!printed) assert.ok(!firedSomewhere, `${signal} ${JSON.stringify(op)}`);
    }
  }
});
