// The real application over the GTK shell with the product's page table, a private credential
// store and the test's backend URL; it records every page command and builds the windows the
// test names.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/assets.h"
#include "core/app.h"
#include "core/windows.h"
#include "platform/fake/fake_credential_store.h"
#include "shell/gtk/gtk_shell.h"
#include "tests/shell/page_host.h"

namespace {

using namespace korvana;

// Runs in every page before its own scripts; reports the load on the console, which the shell
// writes to standard output under KORVANA_PAGE_CONSOLE, and from the first moment on every refusal
// of the page's policy, every inline handler attribute that is set or arrives in the document, and
// the first source line of every diagram left undrawn.
constexpr const char* probe_script = R"(addEventListener("load", () => {
  console.info("korvana-probe: loaded " + location.pathname);
});
document.addEventListener("securitypolicyviolation", (e) => {
  console.info("korvana-probe: policy refused " + e.violatedDirective);
});
new MutationObserver((records) => {
  const say = (el, name) => console.info("korvana-probe: handler attribute " + name + " on <" + el.localName + ">");
  for (const r of records) {
    if (r.type === "attributes" && /^on/i.test(r.attributeName)) say(r.target, r.attributeName);
    for (const n of r.addedNodes) {
      if (n.nodeType !== 1) continue;
      for (const el of [n, ...n.querySelectorAll("*")])
        for (const a of el.attributes) if (/^on/i.test(a.name)) say(el, a.name);
      const code = n.classList.contains("mermaid-note") && n.parentNode && n.parentNode.querySelector("code");
      if (code) console.info("korvana-probe: diagram not drawn " + JSON.stringify(code.textContent.split("\n")[0]));
    }
  }
}).observe(document, { subtree: true, childList: true, attributes: true });)";
// Reports on the console what a test of the shown popover checks, waits for and where it clicks: the
// panel on screen, whether its result is complete, the list's and the settings' search fields, whether
// the page has the focus and holds a drag or resize grace, the theme, the look of the changes view's
// words, for a few elements their text and their box in the view (CSS pixels), and whether the panel
// is still or in an animation that scales it; and, for every open, what the native side read of the
// user's application.
constexpr const char* report_script = R"(addEventListener("DOMContentLoaded", () => {
  if (window.korvana && typeof window.korvana.listen === "function") {
    window.korvana.listen("korvana-open", (e) => {
      const p = (e && e.payload) || {};
      console.info("korvana-probe: open-payload " + JSON.stringify({
        replaceable: p.replaceable, selX: p.selX, selY: p.selY, selW: p.selW, selH: p.selH }));
    });
  }
  const seen = new Map();
  const say = (key, value) => {
    if (seen.get(key) === value) return;
    seen.set(key, value);
    console.info("korvana-probe: " + key + " " + value);
  };
  setInterval(() => {
    if (typeof view === "string") say("view", view);
    if (typeof resultState === "object") say("result-ready", String(resultState.ready));
    const filter = document.getElementById("filter");
    if (filter) say("filter", JSON.stringify(filter.value));
    const search = document.getElementById("settings-filter");
    if (search) say("settings-filter", JSON.stringify(search.value));
    if (typeof layoutState === "object") say("drag", layoutState.dragUntil > 0 ? "armed" : "none");
    const held = document.activeElement && document.activeElement.id ? " #" + document.activeElement.id : "";
    say("focus", document.hasFocus() ? "in" + held : "out");
    // The keyboard ring's stop (keys.js marks it), and how many rows the action list has drawn.
    const stop = document.querySelector(".kfocus");
    say("kfocus", stop ? stop.id || stop.tagName.toLowerCase() : "none");
    const list = document.getElementById("list");
    if (list) say("rows", String(list.querySelectorAll("li.item").length));
    say("theme", document.documentElement.classList.contains("theme-light") ? "light" : "dark");
    const footer = document.getElementById("account-left");
    say("door", footer && footer.classList.contains("door") ? "open" : "none");
    const qr = document.getElementById("wallet-qr-path");
    say("qr", qr && qr.getAttribute("d") ? "drawn" : "none");
    // The changes view's first removed and added words as drawn: colour, ground, weight, line, corner.
    for (const tag of ["del", "ins"]) {
      const word = document.querySelector("#preview " + tag);
      if (!word) continue;
      const cs = getComputedStyle(word);
      say("style " + tag, [cs.color, cs.backgroundColor, cs.fontWeight, cs.textDecorationLine, cs.borderTopLeftRadius].join(" | "));
    }
    for (const id of ["account-left", "wallet-address", "wallet-redeem", "share-btn", "share-link-text", "error-msg",
                      "result-hint", "secret-msg", "announce", "preview", "settings-note"]) {
      const el = document.getElementById(id);
      if (!el) continue;
      say("text #" + id, JSON.stringify(el.textContent));
      const r = el.getBoundingClientRect();
      say("rect #" + id, [r.x, r.y, r.width, r.height].map(Math.round).join(" "));
    }
    // After the boxes: a test that has read the panel still has read boxes drawn at rest.
    const app = document.getElementById("app");
    if (app && typeof app.getAnimations === "function")
      say("motion", app.getAnimations().some((a) => a.playState === "running") ? "running" : "still");
  }, 50);
});)";
// For the stream benchmark (--bench-probe): how long the page's thread was held at most since the
// run's answer began to arrive (its first token or its end: the result view's own showing, the same
// for any answer, does not count), as how late a 4 ms timer came, reported each time it grows; a
// heartbeat every 250 ms with the animation frames the page got since the last one; the panel on
// screen; the list's filter; and when a run's result is finished and drawn to its end (the wall clock
// in ms, to set beside the native side's log). It reads only the page's own state, as the other
// reports do, whatever build the page is.
constexpr const char* bench_script = R"(addEventListener("DOMContentLoaded", () => {
  let last = performance.now(), beat = last, worst = 0, shownView = "", filter = "", ended = true, frames = 0;
  let arriving = false;
  const frame = () => {
    frames++;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const tick = () => {
    const now = performance.now();
    const r = typeof resultState === "object" ? resultState : null;
    const v = typeof view === "string" ? view : "";
    // The hold that ends in this tick counts when the answer began in it.
    const began = v === "result" && ((typeof runState === "object" && runState.streamed !== "") || (r !== null && r.ready));
    if (began && !arriving) worst = 0;
    arriving = began || (arriving && v === "result");
    if (arriving && now - last - 4 > worst) {
      worst = now - last - 4;
      console.info("korvana-probe: bench-block " + worst.toFixed(1));
    }
    last = now;
    if (now - beat >= 250) {
      beat = now;
      console.info("korvana-probe: bench-alive " + frames);
      frames = 0;
    }
    if (v !== shownView) {
      shownView = v;
      if (v === "result") arriving = false;
      console.info("korvana-probe: bench-view " + v);
    }
    const f = document.getElementById("filter");
    if (f && f.value !== filter) {
      filter = f.value;
      console.info("korvana-probe: bench-filter " + JSON.stringify(filter));
    }
    const d = r && r.drawing;
    const done = r !== null && r.ready && !(d && (d.job || d.queued > 0));
    if (v === "result" && !done) ended = false;
    if (done && !ended) {
      ended = true;
      console.info("korvana-probe: bench-end " + Date.now());
    }
    setTimeout(tick, 4);
  };
  setTimeout(tick, 4);
});)";
// The clipboard interface refusing every write, as an engine without it or without the permission does.
constexpr const char* refuse_clipboard_script = R"(if (navigator.clipboard) {
  navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused by the test", "NotAllowedError"));
})";
// Keys the test hands over through the host (--keys), pressed inside the page: on an X server
// without XTEST nothing else can press them.
constexpr const char* keys_script = R"(addEventListener("DOMContentLoaded", () => {
  window.korvana.listen("korvana-test-key", (e) => {
    const key = e && e.payload && e.payload.key;
    const target = document.activeElement || document.body;
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
});)";
constexpr const char* reveal_script = R"(addEventListener("DOMContentLoaded", () => {
  document.body.classList.add("shown");
  if (window.korvanaTheme) window.korvanaTheme.initFromSettings();
});)";

// The windows the application core opens from the tray, with their own pages.
std::optional<shell::WindowSpec> side_window(const std::string& label) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.init_script = probe_script;
    if (label == "diagnostics") {
        spec.page = "diag.html";
        spec.title = "Korvana diagnostics";
        spec.width = 580;
        spec.height = 460;
    } else if (label == "feedback") {
        spec.page = "feedback.html";
        spec.title = "Korvana — send feedback";
        spec.width = 460;
        spec.height = 430;
    } else if (label == "burst") {
        spec.page = "burst.html";
    } else {
        return std::nullopt;
    }
    return spec;
}

// The burst overlay as the burst command opens it, centred on the primary monitor, but also without a
// compositor, so the page's own run and its close_burst can be watched on bare X.
Result<void> build_burst(shell::Shell& app) {
    auto monitor = app.primary_monitor();
    if (!monitor) return make_error(ErrorCode::unavailable, "no monitor for the burst");
    const double cx = monitor->position.x + monitor->size.width / 2.0;
    const double cy = monitor->position.y + monitor->size.height / 2.0;
    shell::WindowSpec spec = burst_window_spec(*monitor, burst_origin(*monitor, cx, cy), "#7c5cff", "#9a9aa6");
    spec.init_script += side_window("burst")->init_script;  // the stage's probe after the burst's own
    TRY(app.build_window(spec));
    TRY(app.set_ignore_cursor_events(burst_label, true));
    return app.show(burst_label);
}

// Every new line of `path` goes to the popover as "korvana-test-key" (the keys script presses it).
void watch_keys(shell::Shell& app, const std::string& path) {
    struct Watch {
        shell::Shell* app;
        std::string path;
        std::streamoff read = 0;
    };
    auto* w = new Watch{&app, path};  // for the life of the process
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        std::ifstream in(w->path);
        if (!in) return G_SOURCE_CONTINUE;
        in.seekg(w->read);
        std::string line;
        while (std::getline(in, line) && !in.eof()) {
            w->read = in.tellg();
            if (!line.empty()) w->app->emit_to("popover", "korvana-test-key", {{"key", line}});
        }
        return G_SOURCE_CONTINUE;
    }, w);
}

struct Options {
    std::string calls;
    std::string backend;
    bool reveal_popover = false;
    bool report = false;
    bool keyring = false;
    bool refuse_clipboard_api = false;
    bool bench_probe = false;
    std::string keys;  // a file the test appends key names to, one a line
    int slow_page_ms = 0;  // the popover's page holds its script thread this long before its own scripts
    std::vector<std::string> windows;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) o.calls = argv[++i];
        else if (a == "--backend" && i + 1 < argc) o.backend = argv[++i];
        else if (a == "--reveal-popover") o.reveal_popover = true;
        else if (a == "--report") o.report = true;
        else if (a == "--keyring") o.keyring = true;
        else if (a == "--refuse-clipboard-api") o.refuse_clipboard_api = true;
        else if (a == "--bench-probe") o.bench_probe = true;
        else if (a == "--keys" && i + 1 < argc) o.keys = argv[++i];
        else if (a == "--slow-page" && i + 1 < argc) o.slow_page_ms = std::atoi(argv[++i]);
        else if (side_window(a)) o.windows.push_back(a);
        else return std::nullopt;
    }
    if (o.calls.empty() || o.backend.empty()) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: korvana_page_host --calls FILE --backend URL [--reveal-popover] [--report] [--keyring] [--refuse-clipboard-api] [--bench-probe] [--keys FILE] [--slow-page MS] [diagnostics] [feedback] [burst]\n";
        return 2;
    }

    config::BuildSettings settings = config::built_in_settings();
    settings.identifier = testing_support::page_host_identifier;
    settings.backend_url = options->backend;
    static const shell::ShellContext ctx = [&] {
        shell::ShellContext c = config::build_context(generated::embedded_assets(), settings);
        for (auto& w : c.config.windows) {
            w.spec.init_script = probe_script;
            if (options->reveal_popover && w.spec.label == "popover") w.spec.init_script += reveal_script;
            if (options->report && w.spec.label == "popover") w.spec.init_script += report_script;
            if (options->refuse_clipboard_api && w.spec.label == "popover") w.spec.init_script += refuse_clipboard_script;
            if (options->bench_probe && w.spec.label == "popover") w.spec.init_script += bench_script;
            if (!options->keys.empty() && w.spec.label == "popover") w.spec.init_script += keys_script;
            // A loaded machine: the page's own scripts, and so its subscriptions, come this much later.
            if (options->slow_page_ms > 0 && w.spec.label == "popover")
                w.spec.init_script += "{ const until = Date.now() + " + std::to_string(options->slow_page_ms) +
                                      "; while (Date.now() < until) {} }\n";
        }
        return c;
    }();

    // A store of its own unless the test started a keyring of its own for the host's session bus:
    // the desktop's keyring is never read or written.
    static platform::FakeCredentialStore store;
    AppEnvironment env = default_app_environment();
    env.app_identifier = settings.identifier;
    env.backend_url = options->backend;
    if (!options->keyring) env.credentials = &store;
    shell::AppSpec spec = make_app_spec(std::move(env), std::make_shared<StartedApp>());

    auto calls = std::make_shared<std::ofstream>(options->calls, std::ios::app);
    spec.invoke_handler = [inner = std::move(spec.invoke_handler), calls](shell::Invoke& call) {
        const auto* args = std::get_if<nlohmann::json>(&call.args);
        nlohmann::json line = {{"window", call.window_label}, {"command", call.command},
                               {"args", args ? *args : nlohmann::json("(bytes)")}};
        *calls << line.dump() << std::endl;
        return inner(call);
    };
    spec.setup = [inner = std::move(spec.setup), windows = options->windows, keys = options->keys](shell::Shell& app) -> Result<void> {
        TRY(inner(app));
        for (const auto& label : windows) {
            if (label == "burst") TRY(build_burst(app));
            else TRY(app.build_window(*side_window(label)));
        }
        if (!keys.empty()) watch_keys(app, keys);
        return {};
    };

    char* shell_argv[] = {argv[0], nullptr};
    auto code = shell::run_shell(ctx, std::move(spec), 1, shell_argv);
    if (!code) {
        std::cerr << "page host: " << code.error().message << "\n";
        return 1;
    }
    return *code;
}
