// The popover script's document-free parts (the word diff and the delivered text) under Node: the
// script is loaded whole into a bare context with no document, which also proves it starts nothing
// there.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));

function loadApp() {
  const context = vm.createContext({});
  vm.runInContext(readFileSync(path.join(here, "..", "app.js"), "utf8"), context, { filename: "app.js" });
  return context;
}

const app = loadApp();

// A diff as one compact line: "=w", "-w", "+w" joined by blanks.
const show = (tokens) => tokens.map((x) => x.t + x.w).join(" ");

test("wordDiff: a table of word changes", () => {
  const rows = [
    ["one word replaced: deletion first", "the cat sat", "the dog sat", "=the -cat +dog =sat"],
    ["white space and line breaks only", "a  b\n\tc\r\n", " a b c", "=a =b =c"],
    ["the script's white-space class", "a\u00a0b\u2003c\u3000d\ufeffe", "a b c d e", "=a =b =c =d =e"],
    ["zero-width space is not white space", "a\u200bb", "a b", "-a\u200bb +a +b"],
    ["punctuation belongs to its word", "hello, world", "hello world", "-hello, +hello =world"],
    ["letter case matters", "Hello world", "hello world", "-Hello +hello =world"],
    ["everything inserted", "", "new words", "+new +words"],
    ["everything deleted", "old words", "", "-old -words"],
    ["insertion in the middle", "a c", "a b c", "=a +b =c"],
    ["deletions before insertions on ties", "a b", "c d", "-a -b +c +d"],
    ["a moved word", "x a b", "a b x", "-x =a =b +x"],
  ];
  for (const [name, a, b, expected] of rows) assert.equal(show(app.wordDiff(a, b)), expected, name);
});

test("wordDiff: the longest common run survives at full size", () => {
  // 800 shared words (the most the offered view can hold) still count correctly in 16-bit cells.
  const a = Array.from({ length: 800 }, (_, i) => "w" + i).join(" ");
  const tokens = app.wordDiff(a, a);
  assert.equal(tokens.length, 800);
  assert.ok(tokens.every((x) => x.t === "="));
});

test("diffOffered: combined word count cap and blank input", () => {
  const words = (n) => Array.from({ length: n }, (_, i) => "w" + i).join(" ");
  const rows = [
    ["800 + 800 words", words(800), words(800), true],
    ["800 + 801 words", words(800), words(801), false],
    ["blank input", " \n\t", "text", false],
    ["empty result", "text", "", true],
  ];
  for (const [name, a, b, expected] of rows) assert.equal(app.diffOffered(a, b), expected, name);
});

test("payload: what Copy and Replace deliver", () => {
  const rows = [
    ["one bash block gives the command", "```bash\nls -la\n```", "ls -la"],
    ["surrounding blanks are ignored", "\n  ```\necho hi\n```  \n", "echo hi"],
    ["tildes and a long fence", "~~~~py\nprint(1)\n\nprint(2)\n~~~~", "print(1)\n\nprint(2)"],
    ["the closing line feed is optional", "```\nx```", "x"],
    ["an empty block", "```\n```", ""],
    ["text before the block", "Run:\n```bash\nls\n```", "Run:\n```bash\nls\n```"],
    ["text after the block", "```bash\nls\n```\ndone", "```bash\nls\n```\ndone"],
    ["two blocks", "```\na\n```\n\n```\nb\n```", "```\na\n```\n\n```\nb\n```"],
    ["an indented fence inside the body", "```\na\n  ```js\nb\n```", "```\na\n  ```js\nb\n```"],
    ["opening fence longer than closing", "````\nx\n```", "````\nx\n```"],
    ["closing fence longer than opening", "```\nx\n````", "```\nx\n````"],
    ["closing fence of the other character", "```\nx\n~~~", "```\nx\n~~~"],
    ["info word after a blank", "``` bash\nls\n```", "``` bash\nls\n```"],
    ["two backticks are no fence", "``\nx\n``", "``\nx\n``"],
    ["plain text untrimmed", "  hello  ", "  hello  "],
    ["a table stays markdown", "| a |\n|---|\n| 1 |", "| a |\n|---|\n| 1 |"],
  ];
  for (const [name, input, expected] of rows) assert.equal(app.payload(input), expected, name);
});

test("isRtl: right-to-left letters must outnumber Latin ones", () => {
  const rows = [
    ["Arabic", "مرحبا بالعالم", true],
    ["Hebrew with one Latin word", "שלום עולם OK", true],
    ["more Latin than Hebrew", "hello שלום", false],
    ["equal counts", "ab של", false],
    ["digits and punctuation only", "123 !?", false],
    ["Latin-1 letters count as Latin", "ééé של", false],
  ];
  for (const [name, text, expected] of rows) assert.equal(app.isRtl(text), expected, name);
});
