#pragma once
// The product pages in the real application, for the page tests under X: what the page host is
// started with and what it leaves behind.
//
//   korvana_page_host --calls FILE --backend URL [--reveal-popover] [--report] [--keyring]
//                     [--refuse-clipboard-api] [--bench-probe] [--keys FILE] [diagnostics] [feedback] [burst]
//
// Every page command is appended to FILE as one JSON line {"window", "command", "args"} before the
// application's dispatcher answers it. Each page logs "korvana-probe: loaded PATH" on its console
// once loaded; --reveal-popover also marks the popover page revealed and confirms its theme from
// the settings, so a shown popover can be photographed. --report logs "korvana-probe: KEY VALUE" each
// time the popover's panel ("view"), finished result ("result-ready"), list filter ("filter", JSON),
// settings search ("settings-filter", JSON), focus ("focus": out, in, or in #ID of the focused
// element), drag or resize grace ("drag": armed or none), theme ("theme"), wallet door in the footer
// ("door": open or none), wallet code ("qr": drawn or none), the computed colour, ground, weight,
// decoration line and corner of the changes view's first removed and added word ("style del",
// "style ins": the five joined by " | "), the text ("text #ID", JSON) or box ("rect #ID": x y width
// height in the view) of #account-left, #wallet-address, #wallet-redeem, #share-btn, #share-link-text,
// #error-msg, #result-hint, #secret-msg, #announce and #settings-note,
// or whether the panel plays an animation ("motion": running or still, reported after the boxes)
// changes, and "open-payload" (JSON: replaceable and the selection's box) for every open. --keys FILE
// presses, inside the popover's page, each key name appended to FILE as a line (for an X server
// without XTEST). --keyring keeps the session token and
// secrets in the Secret Service of the host's session bus (a private one the test started) instead
// of a store in memory. --refuse-clipboard-api makes the popover's navigator.clipboard.writeText
// reject, so the page's copy falls back to its older command. --bench-probe logs what the stream
// benchmark times: "bench-block MS" each time the longest hold of the page's thread since the result
// view came grows, "bench-alive" every 250 ms, "bench-view", "bench-filter" (JSON) and "bench-end MS"
// (the wall clock once a result is finished and drawn). `burst` opens the burst overlay on burst.html as the
// burst command does (click-through, no focus, window.__BURST__ set before the page's scripts: the
// primary monitor's centre and the default colours), with or without a compositor.
namespace korvana::testing_support {
// Names the host's data directory under XDG_DATA_HOME.
inline constexpr const char* page_host_identifier = "app.korvana.pagehost";
}  // namespace korvana::testing_support
