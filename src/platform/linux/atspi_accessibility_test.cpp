// The accessibility seam against hostile buses: none at all, a stale address, a session bus
// without the accessibility service, and a registry that never answers; and against applications
// that keep the focused state where the user no longer is.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/x11_backends.h"
#include "tests/support/child_process.h"

namespace korvana::platform {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in a namespace
// associated with FocusAnswer; a failed comparison then prints the fields instead of raw bytes.
void PrintTo(const FocusAnswer& a, std::ostream* os) {
    *os << (a.on_bus ? "on the bus, " : "not on the bus, ");
    // Empty facts are a valid answer, for instance from an application on the bus whose active
    // window holds no focus, so they are tested before being dereferenced.
    if (!a.facts)
        *os << "nothing focused";
    else
        *os << "editable_text=" << a.facts->has_editable_text << " editable=" << a.facts->editable
            << " read_only=" << a.facts->read_only << " edit_role=" << a.facts->edit_role;
}

namespace {

using namespace std::chrono_literals;
using korvana::testing::Child;

// Collects what the accessibility object reports, possibly from another thread. The callback from
// fn() keeps a pointer to this object, so a Log must outlive the object it was handed to; the
// tests declare it first for that reason.
struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // The line arrives as a view that does not own its text, so it is copied into a string before
    // the callback returns.
    std::function<void(std::string_view)> fn() {
        return [this](std::string_view l) {
            std::lock_guard lock{mutex};
            lines.emplace_back(l);
            cv.notify_all();
        };
    }
    // Returns the number of lines present, not whether n was reached: fewer than n after a
    // timeout, more if several came together. Comparing the result with an exact count therefore
    // also catches surplus lines. Passing one more than expected turns it into a check for silence
    // over the whole limit.
    std::size_t wait_lines(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex};
        cv.wait_for(lock, limit, [&] { return lines.size() >= n; });
        return lines.size();
    }
    // A snapshot taken under the lock, for reading while the callback may still be appending.
    std::vector<std::string> copy() {
        std::lock_guard lock{mutex};
        return lines;
    }
};

// The process id keeps test processes running side by side apart. Tests within one process share
// the directory, which is fine for create_directories but means that file names in it must differ.
std::string scratch_dir() {
    std::string dir = ::testing::TempDir() + "atspi-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

// Without forking, the daemon stays the very process that was spawned, so stopping the child ends
// the bus. The address goes to standard output, where the tests wait for it as the sign that the
// bus is listening.
Child bus_daemon(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"dbus-daemon", "--nofork", "--print-address=1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child::spawn(argv);
}

TEST(atspi_accessibility, without_a_bus_one_line_and_every_answer_empty) {
    const std::string dir = scratch_dir();
    const std::string bare = dir + "/bare-bus.conf";
    // The configuration names no service directories, so this bus can start nothing on demand and
    // nobody owns the accessibility service's name. The temporary stream closes the file at the
    // end of the statement, before the daemon is started to read it.
    std::ofstream(bare) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
    Child bare_bus = bus_daemon({"--config-file=" + bare});
    auto bare_address = bare_bus.line_with("", 10000ms);
    // A failing ASSERT returns from the test at once, so the daemon is stopped before the check
    // rather than after it.
    if (!bare_address) bare_bus.stop();
    ASSERT_TRUE(bare_address);

    struct Case {
        const char* name;
        // No value means the variable is unset, which is a different case from an address that
        // leads nowhere.
        std::optional<std::string> session;
    };
    const Case cases[] = {
        {"no session bus", std::nullopt},
        {"a stale address", "unix:path=" + dir + "/gone"},
        {"a session bus without the accessibility service", *bare_address},
    };
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    // With AT_SPI_BUS_ADDRESS cleared, that variable cannot supply a bus left over from elsewhere,
    // and the cases differ only in the session bus address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", c.session->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Log log;
        auto a11y = create_atspi_accessibility(log.fn());
        EXPECT_EQ(a11y->focused_facts(1), FocusAnswer{});  // at once, connected or not
        // Waiting for the line also makes sure that the first attempt to connect has failed before
        // the questions below are asked.
        ASSERT_EQ(log.wait_lines(1, 20000ms), 1u);
        EXPECT_TRUE(log.lines[0].starts_with("accessibility: no accessibility bus (")) << log.lines[0];
        // Six more questions after the known failure, three of each kind: they must stay empty and
        // must not add a line.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a11y->focused_facts(1), FocusAnswer{});
            EXPECT_EQ(a11y->selection_boxes(1), std::nullopt);
        }
        // Two lines are asked for and one is expected, so a passing run waits the full 300 ms for
        // a repeat that must not come.
        EXPECT_EQ(log.wait_lines(2, 300ms), 1u);  // once, not per question
    }
    bare_bus.stop();
}

// A registry that takes the event registration but never answers a question about the desktop.
class StalledRegistry {
public:
    // Starts the serving thread and blocks until run() has reported, so ok() is settled once the
    // constructor returns. The promise lives on this stack frame and is lent to the thread; run()
    // must set it on every path, or the constructor would hang.
    explicit StalledRegistry(const std::string& address) {
        m_ctx = g_main_context_new();
        m_loop = g_main_loop_new(m_ctx, FALSE);
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, address, &ready] { run(address, ready); });
        m_ok = started.get();
    }
    // The quit request is posted to the context, which the serving thread owns from its push until
    // its pop. It therefore waits as a queued source and is not lost even if it arrives before
    // g_main_loop_run starts. The join comes before the unrefs because the thread uses both
    // objects to its end.
    ~StalledRegistry() {
        g_main_context_invoke(
            m_ctx, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_ctx);
    }
    bool ok() const { return m_ok; }
    // The counter is raised on the serving thread and read from the test's, hence the lock.
    int questions() {
        std::lock_guard lock{m_mutex};
        return m_questions;
    }

private:
    // run() picks the interfaces by position, Registry first and Accessible second, so their order
    // here matters. GDBus itself answers methods that are not declared with an error; only
    // declared ones reach on_call.
    static constexpr const char* xml =
        "<node>"
        "<interface name='org.a11y.atspi.Registry'><method name='RegisterEvent'>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface>"
        "<interface name='org.a11y.atspi.Accessible'><method name='GetChildren'>"
        "<arg type='a(so)' direction='out'/></method></interface>"
        "</node>";

    // Serves both registered objects. GDBus dispatches it on the context that was the thread
    // default at registration, so it runs on the thread that executes run().
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* call, gpointer self_ptr) {
        auto* self = static_cast<StalledRegistry*>(self_ptr);
        if (g_strcmp0(method, "RegisterEvent") == 0) {
            // RegisterEvent declares no output, so a null value is its complete reply. Answering
            // it lets a client finish registering and go on to the question that stalls.
            g_dbus_method_invocation_return_value(call, nullptr);
            return;
        }
        // The handler owns the invocation until it replies. Keeping the pointer leaves the caller
        // waiting and lets run() finish the call at the end.
        std::lock_guard lock{self->m_mutex};
        ++self->m_questions;
        self->m_pending.push_back(call);  // never answered while the test runs
    }

    // The whole life of the registry on its own thread: connect, export the objects, claim the
    // name, report, serve until told to quit, then settle what is pending. The context is pushed
    // first because object registration binds its callbacks to the thread default of that moment.
    void run(const std::string& address, std::promise<bool>& ready) {
        g_main_context_push_thread_default(m_ctx);
        // A private connection instead of GLib's shared one, so closing it below affects nobody
        // else in the test process. It is null when connecting fails, and everything that needs it
        // is skipped.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        bool ok = conn && node;
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        if (ok) {
            // Registration returns 0 on failure. Both objects are exported before the name is
            // requested, so a client that finds the name also finds the objects behind it.
            ok = g_dbus_connection_register_object(conn, "/org/a11y/atspi/registry", node->interfaces[0], &vtable,
                                                   this, nullptr, nullptr) > 0 &&
                 g_dbus_connection_register_object(conn, "/org/a11y/atspi/accessible/root", node->interfaces[1],
                                                   &vtable, this, nullptr, nullptr) > 0;
            GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.a11y.atspi.Registry", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
            ok = ok && r;
            if (r) g_variant_unref(r);
        }
        // Releases the constructor on success and failure alike. After a failure the loop is never
        // entered and the thread goes straight to the cleanup.
        ready.set_value(ok);
        if (ok) g_main_loop_run(m_loop);
        {
            // The loop has ended and handlers run only on this thread, so no further call can be
            // added. Each reply consumes its invocation; the flush below sends the errors out
            // before the connection closes.
            std::lock_guard lock{m_mutex};
            for (auto* call : m_pending)
                g_dbus_method_invocation_return_dbus_error(call, "org.a11y.Test.Gone", "test over");
            m_pending.clear();
        }
        if (conn) {
            (void)g_dbus_connection_flush_sync(conn, nullptr, nullptr);
            (void)g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (node) g_dbus_node_info_unref(node);
        // The pop must happen on the thread that pushed, and only after everything tied to the
        // context has been released.
        g_main_context_pop_thread_default(m_ctx);
    }

    GMainContext* m_ctx = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    bool m_ok = false;
    // Guards m_questions and m_pending, the state that on_call changes while the test thread is
    // running.
    std::mutex m_mutex;
    int m_questions = 0;
    std::vector<GDBusMethodInvocation*> m_pending;
};

TEST(atspi_accessibility, a_registry_that_never_answers_costs_one_deadline) {
    Child bus = bus_daemon({"--session"});
    auto address = bus.line_with("", 10000ms);
    ASSERT_TRUE(address);
    {
        // The inner scope ends the registry before its bus is stopped, so its last replies still
        // have a bus to go to.
        StalledRegistry registry{*address};
        ASSERT_TRUE(registry.ok());
        ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
        Log log;
        auto a11y = create_atspi_accessibility(log.fn());
        // Connected once a question reaches the registry.
        const auto connected_by = std::chrono::steady_clock::now() + 20s;
        // Until the connection stands, questions return without reaching the registry, so the test
        // repeats them until one is counted or 20 seconds have passed.
        while (registry.questions() == 0 && std::chrono::steady_clock::now() < connected_by) {
            (void)a11y->focused_facts(1);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(registry.questions(), 0) << (log.lines.empty() ? "" : log.lines[0]);
        for (int i = 0; i < 3; ++i) {
            const int before = registry.questions();
            const auto t0 = std::chrono::steady_clock::now();
            // Rounds 0 and 2 ask for the focus, round 1 for the selection, so both kinds meet the
            // stalled registry.
            EXPECT_EQ(i % 2 ? a11y->selection_boxes(1).has_value() : a11y->focused_facts(1).on_bus, false);
            // The deadline is 250 ms; a question without one would wait as long as the registry stalls.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
            // Exactly one call per question: if 4 were counted before, 5 are counted after. An
            // expired deadline must not lead to a retry or a follow-up call, which would cost the
            // user another wait.
            EXPECT_EQ(registry.questions(), before + 1);
        }
        // Slowness is not loss: a registry that stalls must not be reported as a missing bus.
        EXPECT_TRUE(log.lines.empty()) << log.lines[0];
        a11y.reset();
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }
    bus.stop();
}


// An application (or the registry) in a process of its own on the test's accessibility bus.
class FakeApp {
public:
    // Starts the script and waits for it to announce its unique bus name. If that does not come in
    // time the name stays empty, which the tests check before using the object.
    explicit FakeApp(const std::string& address) {
        m_child = Child::spawn({"/usr/bin/python3", KORVANA_FAKE_ATSPI_APP, address});
        if (auto bus = m_child.line_with("bus ", 20000ms)) m_bus = *bus;
    }
    ~FakeApp() {
        m_child.say("quit\n");
        m_child.stop();
    }
    const std::string& bus() const { return m_bus; }
    // The id of the spawned process, which is what the questions use to name an application.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_child.pid); }
    // Waits for the script's acknowledgement, so a later question meets the new state and not the
    // one before it. False means that none came within 20 seconds.
    bool tell(const std::string& command) {
        m_child.say(command + "\n");
        return m_child.line_with("ok", 20000ms).has_value();
    }
    // Gives the script's running count of calls. Tests compare two readings to show that an
    // application was left alone in between; -1 means no reply.
    int calls() {
        m_child.say("calls\n");
        auto line = m_child.line_with("calls ", 20000ms);
        return line ? std::stoi(*line) : -1;
    }

private:
    Child m_child;
    std::string m_bus;
};

// One accessible object of a fake application. The parent and children paths must agree with each
// other across the nodes, as nothing here checks them.
struct Node {
    std::string path;
    std::vector<int> states;
    std::string parent;
    std::vector<std::string> children;
    int role = ATSPI_ROLE_PANEL;
    bool field = false;  // an entry with editable text and a selection
};

// Builds the tree command as a single line, because commands are separated by newlines. Text is
// inserted without escaping, so paths must not contain quotes or backslashes. The children /w1 and
// /w2 become ["/w1","/w2"], and no children become [].
std::string tree_json(const std::vector<Node>& nodes) {
    auto strings = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "\"" : ",\"") + s + "\"";
        return "[" + out + "]";
    };
    std::string out;
    for (const auto& n : nodes) {
        std::string states;
        for (int s : n.states) states += (states.empty() ? "" : ",") + std::to_string(s);
        // Doubled braces are literal ones for fmt. The last placeholder adds further keys to the
        // same object for a field, which is why its text begins with a comma. The extents 10, 20,
        // 30, 5 are the box the tests expect back from selection_boxes.
        out += fmt::format(R"({}"{}":{{"states":[{}],"role":{},"parent":"{}","children":{},"interfaces":{}{}}})",
                           out.empty() ? "" : ",", n.path, states, n.role, n.parent, strings(n.children),
                           n.field ? R"(["org.a11y.atspi.Accessible","org.a11y.atspi.Text","org.a11y.atspi.EditableText"])"
                                   : R"(["org.a11y.atspi.Accessible"])",
                           n.field ? R"(,"selection":[6,11],"extents":[10,20,30,5])" : "");
    }
    return "tree {" + out + "}";
}

constexpr const char* root = "/org/a11y/atspi/accessible/root";

// A window and, inside it, a focused entry holding a selection; a second window with a label.
std::vector<Node> two_windows(bool first_active, bool second_active) {
    // The field reports itself focused whichever window is active; that is what allows a focus in
    // a window the user has left.
    const std::vector<int> field{ATSPI_STATE_FOCUSED, ATSPI_STATE_FOCUSABLE, ATSPI_STATE_EDITABLE, ATSPI_STATE_SHOWING};
    auto window = [](bool active) {
        std::vector<int> s{ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE};
        if (active) s.push_back(ATSPI_STATE_ACTIVE);
        return s;
    };
    // For example, two_windows(false, true) marks only /w2 active, while the focused field still
    // sits under /w1.
    return {{root, {}, "", {"/w1", "/w2"}, ATSPI_ROLE_APPLICATION},
            {"/w1", window(first_active), root, {"/w1/panel"}, ATSPI_ROLE_FRAME},
            {"/w1/panel", {ATSPI_STATE_SHOWING}, "/w1", {"/w1/field"}},
            {"/w1/field", field, "/w1/panel", {}, ATSPI_ROLE_ENTRY, true},
            {"/w2", window(second_active), root, {"/w2/label"}, ATSPI_ROLE_FRAME},
            {"/w2/label", {ATSPI_STATE_SHOWING}, "/w2", {}, ATSPI_ROLE_LABEL}};
}

// Each question answers for the application of the process it names, and within it for its active
// window: a field another application, or an inactive window of the same one, still reports focused
// answers for nobody else; an application that is not on the bus, or shows no window, is answered
// without a question to any other.
TEST(atspi_accessibility, only_the_named_applications_active_window_answers) {
    Child bus = bus_daemon({"--session"});
    auto address = bus.line_with("", 10000ms);
    ASSERT_TRUE(address);
    {
        FakeApp browser{*address}, editor{*address}, empty{*address}, registry{*address};
        ASSERT_FALSE(browser.bus().empty() || editor.bus().empty() || empty.bus().empty() || registry.bus().empty());
        // The browser keeps the focus on its first window's field while its second window is active.
        ASSERT_TRUE(browser.tell(tree_json(two_windows(false, true))));
        // The editor marks no window active (not every toolkit does); its field has the focus.
        ASSERT_TRUE(editor.tell(tree_json(two_windows(false, false))));
        // A root without children: the application is listed by the registry but has no window.
        ASSERT_TRUE(empty.tell(tree_json({{root, {}, "", {}, ATSPI_ROLE_APPLICATION}})));
        // The registry is told which applications to list by their unique names. It does not list
        // itself, so its own process counts as absent further down.
        ASSERT_TRUE(registry.tell("registry " + editor.bus() + " " + browser.bus() + " " + empty.bus()));
        ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
        Log log;
        auto a11y = create_atspi_accessibility(log.fn());
        const FocusedFacts field{.has_editable_text = true, .editable = true, .edit_role = true};
        const std::vector<double> field_box{10, 20, 30, 5};
        // Connected once the editor's field is found.
        const auto connected_by = std::chrono::steady_clock::now() + 20s;
        // Early questions may come before the connection stands, so the editor is asked until its
        // field is found or the time is up. That it is found also shows that an application with
        // no active window still answers.
        while (a11y->focused_facts(editor.pid()).facts != field && std::chrono::steady_clock::now() < connected_by)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(a11y->focused_facts(editor.pid()), (FocusAnswer{true, field})) << (log.lines.empty() ? "" : log.lines[0]);
        EXPECT_EQ(a11y->selection_boxes(editor.pid()), field_box);
        // The newest focus events name the fields that are not the user's.
        ASSERT_TRUE(editor.tell("focus /w1/field"));
        ASSERT_TRUE(browser.tell("focus /w1/field"));

        // On the bus but with nothing focused: the active window /w2 holds only a label, and the
        // focused field under /w1 must not stand in for it.
        EXPECT_EQ(a11y->focused_facts(browser.pid()), (FocusAnswer{true, std::nullopt}));
        EXPECT_EQ(a11y->selection_boxes(browser.pid()), std::nullopt);

        // Read after the questions above, so any increase comes from the absent cases alone.
        const int editor_calls = editor.calls(), browser_calls = browser.calls();
        struct Absent {
            const char* name;
            std::uint32_t pid;
        };
        const Absent absent[] = {{"a process not on the bus", registry.pid()},
                                 {"an application without a window", empty.pid()},
                                 {"a window that names no process", 0}};
        for (const auto& c : absent) {
            SCOPED_TRACE(c.name);
            // Here the whole answer is empty, on_bus included, unlike the browser's answer above,
            // which was on the bus without facts.
            EXPECT_EQ(a11y->focused_facts(c.pid), FocusAnswer{});
            EXPECT_EQ(a11y->selection_boxes(c.pid), std::nullopt);
        }
        EXPECT_EQ(editor.calls(), editor_calls) << "another application was asked";
        EXPECT_EQ(browser.calls(), browser_calls) << "another application was asked";

        // The field's own window active again: it answers.
        ASSERT_TRUE(browser.tell(tree_json(two_windows(true, false))));
        // No focus command was sent since the windows changed places, so the answer has to follow
        // the current window states.
        EXPECT_EQ(a11y->focused_facts(browser.pid()), (FocusAnswer{true, field}));
        EXPECT_EQ(a11y->selection_boxes(browser.pid()), field_box);
        a11y.reset();
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }
    bus.stop();
}

// A session that restarts its accessibility bus and registry: the bus goes away with every application
// on it, and a new one takes its address. Once the applications are back, the questions answer again,
// for the new processes (a new bus hands out the same unique names to other peers).
TEST(atspi_accessibility, a_bus_that_ends_and_comes_back_is_asked_again) {
    // A fixed path instead of a generated one, so that the second daemon can listen where the
    // first one did.
    const std::string address = "unix:path=" + scratch_dir() + "/a11y-bus";
    const FocusedFacts field{.has_editable_text = true, .editable = true, .edit_role = true};
    Child first_bus = bus_daemon({"--session", "--address=" + address});
    Child second_bus;
    // The guards cover both daemons from the start, as any failing ASSERT below leaves the test
    // early.
    korvana::testing::StopAtScopeEnd stop_first{first_bus}, stop_second{second_bus};
    ASSERT_TRUE(first_bus.line_with("", 10000ms));
    // EXPECT is used inside because ASSERT returns without a value, which a lambda returning a
    // pair cannot do. The pointers let the test end the processes midway.
    auto start_desktop = [&] {
        auto editor = std::make_unique<FakeApp>(address);
        auto registry = std::make_unique<FakeApp>(address);
        EXPECT_FALSE(editor->bus().empty() || registry->bus().empty());
        EXPECT_TRUE(editor->tell(tree_json(two_windows(true, false))));
        EXPECT_TRUE(registry->tell("registry " + editor->bus()));
        return std::pair{std::move(editor), std::move(registry)};
    };
    auto [editor, registry] = start_desktop();
    ::setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
    Log log;
    auto a11y = create_atspi_accessibility(log.fn());
    // The loop looks only at the facts; the final question compares the whole answer, on_bus
    // included, and decides the result.
    auto answers_within = [&](std::uint32_t pid, std::chrono::seconds limit) {
        const auto by = std::chrono::steady_clock::now() + limit;
        while (a11y->focused_facts(pid).facts != field && std::chrono::steady_clock::now() < by)
            std::this_thread::sleep_for(20ms);
        return a11y->focused_facts(pid) == FocusAnswer{true, field};
    };
    ASSERT_TRUE(answers_within(editor->pid(), 20s)) << ::testing::PrintToString(log.copy());

    // The session ends the bus, its registry and the applications on it.
    const std::uint32_t old_pid = editor->pid();
    // The bus goes first, so what is noticed is the loss of the connection itself and not
    // applications leaving one by one.
    first_bus.stop();
    editor.reset();
    registry.reset();
    // Exactly one line in total, so the first successful connection must have been silent: only
    // changes after it are reported.
    ASSERT_EQ(log.wait_lines(1, 20000ms), 1u);
    EXPECT_EQ(log.copy()[0], "accessibility: the accessibility bus went away; focus and selection are unknown");
    EXPECT_EQ(a11y->focused_facts(old_pid), FocusAnswer{});

    // Back, at the same address, with new processes behind the same unique names.
    second_bus = bus_daemon({"--session", "--address=" + address});
    ASSERT_TRUE(second_bus.line_with("", 10000ms));
    auto [editor2, registry2] = start_desktop();
    // Asked with the new editor's process id, so an answer remembered for the old process or its
    // bus name does not help.
    EXPECT_TRUE(answers_within(editor2->pid(), 30s)) << ::testing::PrintToString(log.copy());
    EXPECT_EQ(a11y->selection_boxes(editor2->pid()), (std::vector<double>{10, 20, 30, 5}));
    const auto said = log.copy();
    // Stops here if the second line is missing, so the comparison below has something to look at
    // after skipping the loss already checked.
    ASSERT_GE(said.size(), 2u);
    // Each loss and each return once, however many attempts came between them.
    EXPECT_EQ(std::vector(said.begin() + 1, said.end()),
              (std::vector<std::string>{
                  "accessibility: connected to the accessibility bus; focus and selection are asked again"}));
    // Destroyed while the second bus still runs, and before the variable that names it is cleared.
    a11y.reset();
    ::unsetenv("AT_SPI_BUS_ADDRESS");
}

}  // namespace
}  // namespace korvana::platform
