// The accessibility seam against hostile buses: none at all, a stale address, a session bus
// without the accessibility service, and a registry that never answers.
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

#include "platform/linux/x11_backends.h"
#include "tests/support/child_process.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;
using korvana::testing::Child;

struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> fn() {
        return [this](std::string_view l) {
            std::lock_guard lock{mutex};
            lines.emplace_back(l);
            cv.notify_all();
        };
    }
    std::size_t wait_lines(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex};
        cv.wait_for(lock, limit, [&] { return lines.size() >= n; });
        return lines.size();
    }
};

std::string scratch_dir() {
    std::string dir = ::testing::TempDir() + "atspi-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

Child bus_daemon(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"dbus-daemon", "--nofork", "--print-address=1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child::spawn(argv);
}

TEST(atspi_accessibility, without_a_bus_one_line_and_every_answer_empty) {
    const std::string dir = scratch_dir();
    const std::string bare = dir + "/bare-bus.conf";
    std::ofstream(bare) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
    Child bare_bus = bus_daemon({"--config-file=" + bare});
    auto bare_address = bare_bus.line_with("", 10000ms);
    if (!bare_address) bare_bus.stop();
    ASSERT_TRUE(bare_address);

    struct Case {
        const char* name;
        std::optional<std::string> session;
    };
    const Case cases[] = {
        {"no session bus", std::nullopt},
        {"a stale address", "unix:path=" + dir + "/gone"},
        {"a session bus without the accessibility service", *bare_address},
    };
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", c.session->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Log log;
        auto a11y = create_atspi_accessibility(log.fn());
        EXPECT_EQ(a11y->focused_facts(), std::nullopt);  // at once, connected or not
        ASSERT_EQ(log.wait_lines(1, 20000ms), 1u);
        EXPECT_TRUE(log.lines[0].starts_with("accessibility: no accessibility bus (")) << log.lines[0];
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a11y->focused_facts(), std::nullopt);
            EXPECT_EQ(a11y->selection_boxes(), std::nullopt);
        }
        EXPECT_EQ(log.wait_lines(2, 300ms), 1u);  // once, not per question
    }
    bare_bus.stop();
}

// A registry that takes the event registration but never answers a question about the desktop.
class StalledRegistry {
public:
    explicit StalledRegistry(const std::string& address) {
        m_ctx = g_main_context_new();
        m_loop = g_main_loop_new(m_ctx, FALSE);
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, address, &ready] { run(address, ready); });
        m_ok = started.get();
    }
    ~StalledRegistry() {
        g_main_context_invoke(
            m_ctx, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_ctx);
    }
    bool ok() const { return m_ok; }
    int questions() {
        std::lock_guard lock{m_mutex};
        return m_questions;
    }

private:
    static constexpr const char* xml =
        "<node>"
        "<interface name='org.a11y.atspi.Registry'><method name='RegisterEvent'>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface>"
        "<interface name='org.a11y.atspi.Accessible'><method name='GetChildren'>"
        "<arg type='a(so)' direction='out'/></method></interface>"
        "</node>";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* call, gpointer self_ptr) {
        auto* self = static_cast<StalledRegistry*>(self_ptr);
        if (g_strcmp0(method, "RegisterEvent") == 0) {
            g_dbus_method_invocation_return_value(call, nullptr);
            return;
        }
        std::lock_guard lock{self->m_mutex};
        ++self->m_questions;
        self->m_pending.push_back(call);  // never answered while the test runs
    }

    void run(const std::string& address, std::promise<bool>& ready) {
        g_main_context_push_thread_default(m_ctx);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        bool ok = conn && node;
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        if (ok) {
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
        ready.set_value(ok);
        if (ok) g_main_loop_run(m_loop);
        {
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
        g_main_context_pop_thread_default(m_ctx);
    }

    GMainContext* m_ctx = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    bool m_ok = false;
    std::mutex m_mutex;
    int m_questions = 0;
    std::vector<GDBusMethodInvocation*> m_pending;
};

TEST(atspi_accessibility, a_registry_that_never_answers_costs_one_deadline) {
    Child bus = bus_daemon({"--session"});
    auto address = bus.line_with("", 10000ms);
    ASSERT_TRUE(address);
    {
        StalledRegistry registry{*address};
        ASSERT_TRUE(registry.ok());
        ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
        Log log;
        auto a11y = create_atspi_accessibility(log.fn());
        // Connected once a question reaches the registry.
        const auto connected_by = std::chrono::steady_clock::now() + 20s;
        while (registry.questions() == 0 && std::chrono::steady_clock::now() < connected_by) {
            (void)a11y->focused_facts();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(registry.questions(), 0) << (log.lines.empty() ? "" : log.lines[0]);
        for (int i = 0; i < 3; ++i) {
            const int before = registry.questions();
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(i % 2 ? a11y->selection_boxes().has_value() : a11y->focused_facts().has_value(), false);
            // The deadline is 250 ms; a question without one would wait as long as the registry stalls.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
            EXPECT_EQ(registry.questions(), before + 1);
        }
        EXPECT_TRUE(log.lines.empty()) << log.lines[0];
        a11y.reset();
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }
    bus.stop();
}

}  // namespace
}  // namespace korvana::platform
