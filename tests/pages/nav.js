"use strict";
(async () => {
  const opened = window.open("http://example.invalid/popup");
  await korvana.invoke("log", { message: "window.open gave " + (opened === null ? "null" : "a window") });
  setTimeout(() => korvana.invoke("log", { message: "still here " + location.href }), 800);
  location.href = "http://example.invalid/elsewhere";
})();
