#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/linux/x11_backends.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;

// Every question goes to one thread that owns the bus connection and hears the focus events.
class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility() {
        m_ctx = g_main_context_new();
        m_loop = g_main_loop_new(m_ctx, FALSE);
        std::promise<void> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ready] { run(ready); });
        started.wait();
    }
    ~AtspiAccessibility() override {
        call([this] {
            if (m_focused) g_object_unref(m_focused);
            m_focused = nullptr;
            if (m_listener) {
                atspi_event_listener_deregister(m_listener, "object:state-changed:focused", nullptr);
                g_object_unref(m_listener);
                m_listener = nullptr;
            }
        });
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_ctx);
    }

    std::optional<FocusedFacts> focused_facts() override {
        std::optional<FocusedFacts> out;
        call([&] {
            AtspiAccessible* a = focused();
            if (!a) return;
            FocusedFacts f;
            f.has_editable_text = ATSPI_IS_EDITABLE_TEXT(a) && has_iface(a, "EditableText");
            if (AtspiStateSet* s = atspi_accessible_get_state_set(a)) {
                f.editable = atspi_state_set_contains(s, ATSPI_STATE_EDITABLE);
                f.read_only = atspi_state_set_contains(s, ATSPI_STATE_READ_ONLY);
                g_object_unref(s);
            }
            GError* err = nullptr;
            AtspiRole role = atspi_accessible_get_role(a, &err);
            if (err) {
                g_error_free(err);
            } else {
                f.edit_role = role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
                              role == ATSPI_ROLE_EDITBAR || role == ATSPI_ROLE_TEXT;
            }
            g_object_unref(a);
            out = f;
        });
        return out;
    }

    std::optional<std::vector<double>> selection_boxes() override {
        std::optional<std::vector<double>> out;
        call([&] {
            AtspiAccessible* a = focused();
            if (!a) return;
            AtspiText* text = atspi_accessible_get_text_iface(a);
            g_object_unref(a);
            if (!text) return;
            GError* err = nullptr;
            gint n = atspi_text_get_n_selections(text, &err);
            if (!err && n >= 1) {
                AtspiRange* r = atspi_text_get_selection(text, 0, &err);  // a multiple selection: its first part
                if (!err && r && r->end_offset > r->start_offset) {
                    AtspiRect* box = atspi_text_get_range_extents(text, r->start_offset, r->end_offset,
                                                                  ATSPI_COORD_TYPE_SCREEN, &err);
                    if (!err && box) {
                        out = std::vector<double>{double(box->x), double(box->y), double(box->width),
                                                  double(box->height)};
                    }
                    if (box) g_free(box);
                }
                if (r) g_free(r);
            }
            if (err) g_error_free(err);
            g_object_unref(text);
        });
        return out;
    }

private:
    static bool has_iface(AtspiAccessible* a, const char* name) {
        GArray* ifaces = atspi_accessible_get_interfaces(a);
        if (!ifaces) return false;
        bool found = false;
        for (guint i = 0; i < ifaces->len; ++i)
            if (g_strcmp0(g_array_index(ifaces, gchar*, i), name) == 0) found = true;
        for (guint i = 0; i < ifaces->len; ++i) g_free(g_array_index(ifaces, gchar*, i));
        g_array_free(ifaces, TRUE);
        return found;
    }

    static bool is_focused(AtspiAccessible* a) {
        AtspiStateSet* s = atspi_accessible_get_state_set(a);
        if (!s) return false;
        bool f = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
        g_object_unref(s);
        return f;
    }

    // The element from the last focus event while it still has the focus; otherwise a bounded
    // search of the other applications (focus moved before we listened, or the event was lost).
    AtspiAccessible* focused() {
        if (!m_ok) return nullptr;
        if (m_focused && is_focused(m_focused)) return static_cast<AtspiAccessible*>(g_object_ref(m_focused));
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) return nullptr;
        AtspiAccessible* found = nullptr;
        int budget = 3000;
        GError* err = nullptr;
        gint apps = atspi_accessible_get_child_count(desktop, &err);
        if (err) {
            g_error_free(err);
            apps = 0;
        }
        for (gint i = 0; i < apps && !found; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (atspi_accessible_get_process_id(app, nullptr) != static_cast<guint>(getpid()))
                found = search(app, 0, budget);
            g_object_unref(app);
        }
        g_object_unref(desktop);
        if (found) {
            if (m_focused) g_object_unref(m_focused);
            m_focused = static_cast<AtspiAccessible*>(g_object_ref(found));
        }
        return found;
    }

    AtspiAccessible* search(AtspiAccessible* node, int depth, int& budget) {
        if (--budget < 0 || depth > 30) return nullptr;
        AtspiStateSet* s = atspi_accessible_get_state_set(node);
        if (s) {
            bool focused = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
            bool showing = depth < 2 || atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
            g_object_unref(s);
            if (focused) return static_cast<AtspiAccessible*>(g_object_ref(node));
            if (!showing) return nullptr;
        }
        gint n = atspi_accessible_get_child_count(node, nullptr);
        for (gint i = 0; i < n && budget > 0; ++i) {
            AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
            if (!c) continue;
            AtspiAccessible* f = search(c, depth + 1, budget);
            g_object_unref(c);
            if (f) return f;
        }
        return nullptr;
    }

    static void on_focus(AtspiEvent* ev, void* self_ptr) {
        auto* self = static_cast<AtspiAccessibility*>(self_ptr);
        if (ev->detail1 == 1 && ev->source) {
            if (self->m_focused) g_object_unref(self->m_focused);
            self->m_focused = static_cast<AtspiAccessible*>(g_object_ref(ev->source));
        }
        g_boxed_free(ATSPI_TYPE_EVENT, ev);
    }

    // Without an accessibility bus (a session bus that is gone, or one without org.a11y.Bus) libatspi
    // passes a null connection to libdbus, whose check failure ends the process.
    static bool accessibility_bus_known() {
        if (g_getenv("AT_SPI_BUS_ADDRESS") != nullptr) return true;
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            g_clear_error(&err);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, &err);
        g_object_unref(bus);
        g_clear_error(&err);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    void run(std::promise<void>& ready) {
        g_main_context_push_thread_default(m_ctx);
        // No session bus: no accessibility; every question then answers empty at once.
        m_ok = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && accessibility_bus_known() && atspi_init() >= 0;
        if (m_ok) {
            atspi_set_main_context(m_ctx);
            atspi_set_timeout(200, 200);
            m_listener = atspi_event_listener_new(on_focus, this, nullptr);
            m_ok = atspi_event_listener_register(m_listener, "object:state-changed:focused", nullptr);
        }
        ready.set_value();
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_ctx);
    }

    // Runs fn on the bus thread; gives up after a while so a hung application cannot hold a trigger.
    void call(std::function<void()> fn) {
        if (std::this_thread::get_id() == m_thread.get_id()) {
            fn();
            return;
        }
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        };
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        auto fut = job->done.get_future();
        auto* holder = new std::shared_ptr<Job>(job);
        g_main_context_invoke_full(
            m_ctx, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto& j = *static_cast<std::shared_ptr<Job>*>(p);
                j->fn();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
        // The job writes into the caller's frame: wait for it to end, however long that takes;
        // the bus timeouts above bound each call it makes.
        fut.wait();
    }

    GMainContext* m_ctx = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    bool m_ok = false;
    AtspiEventListener* m_listener = nullptr;
    AtspiAccessible* m_focused = nullptr;  // bus thread only
};

}  // namespace

std::unique_ptr<Accessibility> create_atspi_accessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace korvana::platform
