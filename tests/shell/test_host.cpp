// A shell process with the test pages and the test dispatcher: what the second-launch test starts
// twice. Every page log line goes to standard error.
//
// With --page PAGE the popover shows PAGE instead, page log lines go to standard output, and the
// host reads commands from standard input, one a line, answering each on standard output:
//   show            shows and focuses the popover          -> "shown"
//   hide            hides it                               -> "hidden"
//   size W H        physical size                          -> "sized"
//   move X Y        physical position                      -> "moved"
//   rect            its outer rectangle                    -> "rect X Y W H"
//   focused         whether it has the toplevel focus      -> "focused true|false"
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include "shell/gtk/gtk_shell.h"
#include "tests/shell/test_support.h"

namespace {

using namespace korvana::shell;

void say(const std::string& line) {
    std::cout << "[host] " << line << std::endl;
}

void run_command(Shell& app, const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "show") {
        (void)app.show("popover");
        (void)app.set_focus("popover");
        say("shown");
    } else if (op == "hide") {
        (void)app.hide("popover");
        say("hidden");
    } else if (op == "size") {
        std::uint32_t w = 0, h = 0;
        in >> w >> h;
        (void)app.set_size("popover", {w, h});
        say("sized");
    } else if (op == "move") {
        std::int32_t x = 0, y = 0;
        in >> x >> y;
        (void)app.set_position("popover", {x, y});
        say("moved");
    } else if (op == "rect") {
        auto r = app.outer_rect("popover");
        if (!r) return say("rect none");
        say("rect " + std::to_string(r->position.x) + " " + std::to_string(r->position.y) + " " +
            std::to_string(r->size.width) + " " + std::to_string(r->size.height));
    } else if (op == "focused") {
        auto f = app.is_focused("popover");
        say(std::string("focused ") + (f && *f ? "true" : "false"));
    } else {
        say("unknown " + op);
    }
}

}  // namespace

int main(int argc, char** argv) {
    static ShellContext ctx = testing::test_context();
    static testing::TestDispatcher dispatcher;
    std::string page;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--page" && i + 1 < argc) page = argv[++i];
        else rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);

    AppSpec spec;
    // Like the product: the handed-over values are dropped and nothing is logged.
    spec.on_second_instance = [](Shell&, std::vector<std::string>, std::string) {};
    if (page.empty()) {
        spec.invoke_handler = dispatcher.handler([](const std::string& m) { std::cerr << "[host] " << m << std::endl; });
    } else {
        for (auto& w : ctx.config.windows)
            if (w.spec.label == "popover") w.spec.page = page;
        spec.invoke_handler = dispatcher.handler([](const std::string& m) { say("page " + m); });
        spec.setup = [](Shell& app) -> korvana::Result<void> {
            static Shell* shell = &app;
            static std::string pending;
            g_unix_fd_add(STDIN_FILENO, G_IO_IN,
                          [](gint fd, GIOCondition, gpointer) -> gboolean {
                              char buf[512];
                              const ssize_t n = ::read(fd, buf, sizeof buf);
                              if (n <= 0) {
                                  shell->exit(0);
                                  return G_SOURCE_REMOVE;
                              }
                              pending.append(buf, static_cast<std::size_t>(n));
                              for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                                  const std::string line = pending.substr(0, nl);
                                  pending.erase(0, nl + 1);
                                  run_command(*shell, line);
                              }
                              return G_SOURCE_CONTINUE;
                          },
                          nullptr);
            return {};
        };
    }
    auto code = run_shell(ctx, std::move(spec), static_cast<int>(rest.size()) - 1, rest.data());
    if (!code) {
        std::cerr << "test host: " << code.error().message << "\n";
        return 1;
    }
    return *code;
}
