"use strict";
const log = (message) => korvana.invoke("log", { message });
document.addEventListener("securitypolicyviolation", (e) => {
  log("violation " + e.violatedDirective + " " + e.blockedURI);
});
(async () => {
  await log("loaded " + location.href);
  await log("settings " + JSON.stringify(await korvana.invoke("get_settings")));
  try { await korvana.invoke("fail_please", { why: "test" }); await log("fail_please resolved"); }
  catch (e) { await log("rejected " + e); }
  try { await korvana.invoke("no_such_command"); } catch (e) { await log("rejected " + e); }
  try { await korvana.invoke("refuse_please"); } catch (e) { await log("refused " + typeof e + " " + JSON.stringify(e)); }
  try { await korvana.invoke("fail_json_text"); } catch (e) { await log("rejected " + typeof e + " " + e); }
  // Text no JSON reader takes (a lone surrogate, here a reversed pair) and nesting past the bridge's
  // depth are refused by the bridge itself, naming the command and the argument.
  try { await korvana.invoke("broken_please", { fine: "ok", text: "a\udc00\ud800b" }); }
  catch (e) { await log("broken text " + e); }
  let deep = 1;
  for (let i = 0; i < 100; i++) deep = [deep];
  try { await korvana.invoke("deep_please", { steps: deep }); } catch (e) { await log("deep " + e); }
  await Promise.all(Array.from({ length: 20 }, (_, n) => korvana.invoke("seq", { n })));
  await korvana.listen("korvana-test-ping", (e) => log("ping " + JSON.stringify(e.payload)));
  // Holds the page for the event's `ms`, as a long drawing would.
  await korvana.listen("korvana-test-busy", (e) => {
    const until = performance.now() + e.payload.ms;
    while (performance.now() < until) {}
  });
  await log("inner " + JSON.stringify(await korvana.window.innerSize()));
  const mon = await korvana.window.currentMonitor();
  await log("monitor " + JSON.stringify(mon && mon.size) + " scale " + (await korvana.window.scaleFactor()));
  await log("nowhere " + JSON.stringify(await korvana.window.monitorFromPoint(-99999, -99999)));
  // The native handler lives in the bridge's own script world: page scripts cannot post to it.
  const direct = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvana;
  await log("direct handler " + (direct ? "present" : "absent"));
  // Numbers no window could take are refused before they become pixels.
  for (const [op, args] of [["setSize", { width: 1e300, height: 100 }], ["setSize", { width: 100, height: 4294967296 }],
                            ["setPosition", { x: -1e300, y: 0 }], ["setPosition", { x: 0, y: 2147483648 }]]) {
    try { await korvana.window[op](args); await log(op + " took " + JSON.stringify(args)); }
    catch (e) { await log(op + " rejected " + e); }
  }
  await log("inline ran " + (window.__inlineRan === true));
  try { await fetch("http://127.0.0.1:9/unlisted"); await log("fetch allowed"); }
  catch (e) { await log("fetch refused"); }
  await log("ready");
})();
