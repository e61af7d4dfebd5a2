// signalsFor on 1 MB of text, against one plain pass over the same text (the least any signal of
// the whole text costs), both measured in this run: prints the median times and their ratio.
//   node tests/signals.bench.mjs
import { createRequire } from "node:module";

const Hooks = createRequire(import.meta.url)("../hooks.js");
const MB = 1 << 20;
const texts = {
  prose: "The quick brown fox jumps over the lazy dog. ".repeat(Math.ceil(MB / 45)).slice(0, MB),
  code: "function f(x) { return x[0] + 1; }\n".repeat(Math.ceil(MB / 36)).slice(0, MB),
  blank_lines: "\n".repeat(MB),
  table: "| a | b |\n|---|---|\n".repeat(Math.ceil(MB / 20)).slice(0, MB),
};
function baseline(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) n += text.charCodeAt(i) & 1;
  return n;
}
function median(fn, arg, runs = 31) {
  for (let i = 0; i < 5; i++) fn(arg);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    fn(arg);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return times.sort((a, b) => a - b)[runs >> 1];
}
for (const [name, text] of Object.entries(texts)) {
  const base = median(baseline, text);
  const signals = median((t) => Hooks.signalsFor(t, { hasSelection: true }), text);
  console.log(`${name.padEnd(12)} signalsFor ${signals.toFixed(2)} ms  one pass ${base.toFixed(2)} ms  ratio ${(signals / base).toFixed(2)}  (target < 10 ms)`);
}
