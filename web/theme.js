// The dark and light looks: applied from the stored value before the first paint, then from
// whatever the window learns (the open payload, the settings page, the stored settings).
(function () {
  "use strict";
  const KEY = "korvana.theme";
  const scheme = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  let current = "dark";

  function normalise(theme) {
    return theme === "light" || theme === "system" ? theme : "dark";
  }

  // Without the media query the operating system counts as dark.
  function isLight(theme) {
    if (theme === "light") return true;
    if (theme === "system") return Boolean(scheme) && !scheme.matches;
    return false;
  }

  function apply(theme) {
    current = normalise(theme);
    document.documentElement.classList.toggle("theme-light", isLight(current));
    try {
      window.localStorage.setItem(KEY, current);
    } catch (e) { /* a private or disabled storage only costs a flash next time */ }
  }

  function stored() {
    try {
      return window.localStorage.getItem(KEY);
    } catch (e) {
      return null;
    }
  }

  // For windows that are not handed the theme: the stored settings confirm the cached value.
  function initFromSettings() {
    const k = window.korvana;
    if (!k || typeof k.invoke !== "function") return Promise.resolve();
    let call;
    try {
      call = Promise.resolve(k.invoke("get_settings", {}));
    } catch (e) {
      return Promise.resolve();
    }
    return call.then((s) => {
      if (s && typeof s === "object" && s.theme !== undefined && s.theme !== null) apply(s.theme);
    }, () => {});
  }

  if (scheme) {
    const onChange = () => { if (current === "system") apply(current); };
    if (typeof scheme.addEventListener === "function") scheme.addEventListener("change", onChange);
    else if (typeof scheme.addListener === "function") scheme.addListener(onChange);
  }

  apply(stored());
  window.korvanaTheme = Object.freeze({ apply, initFromSettings });
})();
