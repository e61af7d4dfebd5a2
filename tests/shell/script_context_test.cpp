// The script engine's objects released inside one of our sanitizer-built processes: the web view's
// reply contexts end this way, often long after the page that used them is gone. Each case runs in a
// child so that a sanitizer report ends the child and is read back here, not the test program.
#include <cstdio>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

namespace {

enum class Last { context, value };

// Evaluates 6 * 7 in fresh contexts, dropping the context and the value in the given order; the last
// one released takes the engine's virtual machine with it. Exit 0 when every answer was 42.
[[noreturn]] void evaluate_and_release(Last last) {
    // Korvana drops shared pointers that weak ones still observe, so its executable holds the standard
    // library's out-of-line code for that release, as the engine does; this child holds it the same way.
    auto answers = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = answers;
    for (int i = 0; i < 3; ++i) {
        JSCContext* c = jsc_context_new();
        JSCValue* v = jsc_context_evaluate(c, "6 * 7", -1);
        if (jsc_value_is_number(v) && jsc_value_to_int32(v) == 42) ++*answers;
        if (last == Last::value) {
            g_object_unref(c);
            g_object_unref(v);
        } else {
            g_object_unref(v);
            g_object_unref(c);
        }
    }
    const bool right = *answers == 3;
    answers.reset();
    std::fflush(nullptr);
    ::_exit(right && watch.expired() ? 0 : 3);
}

struct Outcome {
    int status = -1;
    std::string err;
};

Outcome in_child(Last last) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        evaluate_and_release(last);
    }
    ::close(fds[1]);
    Outcome out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &out.status, 0);
    return out;
}

TEST(script_context, released_in_either_order_ends_the_engine_cleanly) {
    const struct {
        const char* name;
        Last last;
    } cases[] = {{"context last", Last::context}, {"value outlives its context", Last::value}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = in_child(c.last);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
}

}  // namespace
