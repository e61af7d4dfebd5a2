"use strict";
(async () => {
  const log = (message) => korvana.invoke("log", { message });
  await log("burst can invoke, init " + JSON.stringify(window.__BURST__));
  try { await korvana.window.setSize({ width: 10, height: 10 }); await log("burst setSize allowed"); }
  catch (e) { await log("burst setSize rejected " + e); }
  try { await korvana.listen("korvana-test-ping", () => {}); await log("burst listen allowed"); }
  catch (e) { await log("burst listen rejected " + e); }
})();
// Like the real overlay: ask to be closed once the animation would be over.
setTimeout(() => { korvana.invoke("close_burst").catch(() => {}); }, 1150);
