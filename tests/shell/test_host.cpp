// A shell process with the test pages and the test dispatcher: what the second-launch test starts
// twice. Every page log line goes to standard error.
#include <iostream>

#include "shell/gtk/gtk_shell.h"
#include "tests/shell/test_support.h"

int main(int argc, char** argv) {
    using namespace korvana::shell;
    static const ShellContext ctx = testing::test_context();
    static testing::TestDispatcher dispatcher;
    AppSpec spec;
    // Like the product: the handed-over values are dropped and nothing is logged.
    spec.on_second_instance = [](Shell&, std::vector<std::string>, std::string) {};
    spec.invoke_handler = dispatcher.handler([](const std::string& m) { std::cerr << "[host] " << m << std::endl; });
    auto code = run_shell(ctx, std::move(spec), argc, argv);
    if (!code) {
        std::cerr << "test host: " << code.error().message << "\n";
        return 1;
    }
    return *code;
}
