// The accessibility questions, asked over a private D-Bus connection of our own (see README.md
// beside this file): libatspi's connection is the one GTK's own bridge serves our windows on, and
// whatever we did to it would move GTK's accessibility code off the main thread.
#include <atspi/atspi-constants.h>  // protocol numbers only; libatspi itself is not used
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_backends.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* registry_name = "org.a11y.atspi.Registry";
constexpr const char* root_path = "/org/a11y/atspi/accessible/root";
constexpr const char* accessible_iface = "org.a11y.atspi.Accessible";
constexpr const char* text_iface = "org.a11y.atspi.Text";

// Each question ends by then, whatever the bus or the application does.
constexpr auto query_deadline = 250ms;
constexpr int search_budget = 3000;  // nodes visited when the focus must be searched
// While there is no connection the bus is looked for again, first soon (a session that restarts
// its bus has it back within a second or two), then less often.
constexpr guint first_retry_ms = 500;
constexpr guint last_retry_ms = 10'000;

struct Ref {
    std::string bus;
    std::string path;
    bool operator==(const Ref&) const = default;
};

// What the bus thread and the asking threads share; the bus thread may outlive the object
// (a bus that never answers its connection handshake), so it holds this, not the object.
struct BusState {
    std::mutex mutex;
    std::condition_variable cv;
    GDBusConnection* conn = nullptr;  // set while connected, cleared when it closes
    bool done = false;                // the bus thread has ended
    std::function<void(std::string_view)> log;  // cleared when the owner goes
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    // The last few focus events, newest last: our own web view's report may come after the
    // user's application's, and must not hide it.
    std::deque<Ref> focused;
    void note_focus(Ref r) {
        std::erase(focused, r);
        focused.push_back(std::move(r));
        if (focused.size() > 8) focused.pop_front();
    }
    std::map<std::string, std::uint32_t> pids;  // by bus name: unique names are never reused
    // The top-level window of each element whose parents were followed: an element stays in its
    // window, and the trigger asks about the same element several times.
    std::map<std::pair<std::string, std::string>, Ref> window_of;
    // The interfaces of the element asked about last: an open asks the focused element for its
    // facts and, a moment later, for its selection, and the application is not asked twice.
    struct Interfaces {
        Ref element;
        std::vector<std::string> names;
        SteadyClock::time_point asked;
    };
    std::optional<Interfaces> last_interfaces;

    // Bus thread only.
    guint subscription = 0;
    guint retry = 0;  // the pending attempt to connect again, if any
    guint retry_ms = first_retry_ms;
    bool unavailable_said = false;  // the bus being missing was logged since the last connection
    bool stopping = false;          // the loop has ended: nothing connects any more

    // What another bus knew: unique names are reused by a new bus, and elements and focus events
    // belong to the connections that are gone.
    void forget_the_bus() {
        focused.clear();
        pids.clear();
        window_of.clear();
        last_interfaces.reset();
    }

    void say(std::string_view line) {
        std::lock_guard lock{mutex};
        if (log) log(line);
    }
    ~BusState() {
        if (conn) g_object_unref(conn);
        if (loop) g_main_loop_unref(loop);
        if (ctx) g_main_context_unref(ctx);
    }
};

std::string take_message(GError* e) {
    std::string m = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return m;
}

// One method call, bounded by what is left of the question's deadline.
class Asker {
public:
    Asker(GDBusConnection* conn, SteadyClock::time_point deadline) : m_conn{conn}, m_deadline{deadline} {}

    GVariant* call(const Ref& r, const char* iface, const char* method, GVariant* args, const char* reply_type) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - SteadyClock::now()).count();
        if (left <= 0) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_sync(m_conn, r.bus.c_str(), r.path.c_str(), iface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(left), nullptr, &err);
        if (err) g_error_free(err);
        return v;
    }
    bool expired() const { return SteadyClock::now() >= m_deadline; }

    std::optional<std::uint64_t> states(const Ref& r) {
        GVariant* v = call(r, accessible_iface, "GetState", nullptr, "(au)");
        if (!v) return std::nullopt;
        GVariant* words = g_variant_get_child_value(v, 0);
        std::uint64_t bits = 0;
        const gsize n = g_variant_n_children(words);
        for (gsize i = 0; i < n && i < 2; ++i) {
            guint32 w = 0;
            g_variant_get_child(words, i, "u", &w);
            bits |= std::uint64_t{w} << (32 * i);
        }
        g_variant_unref(words);
        g_variant_unref(v);
        return bits;
    }
    std::vector<Ref> children(const Ref& r) {
        std::vector<Ref> out;
        GVariant* v = call(r, accessible_iface, "GetChildren", nullptr, "(a(so))");
        if (!v) return out;
        GVariantIter* it = nullptr;
        g_variant_get(v, "(a(so))", &it);
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_loop(it, "(&s&o)", &bus, &path)) out.push_back({bus, path});
        g_variant_iter_free(it);
        g_variant_unref(v);
        return out;
    }
    std::optional<std::uint32_t> role(const Ref& r) {
        GVariant* v = call(r, accessible_iface, "GetRole", nullptr, "(u)");
        if (!v) return std::nullopt;
        guint32 role = 0;
        g_variant_get(v, "(u)", &role);
        g_variant_unref(v);
        return role;
    }
    std::optional<std::vector<std::string>> interfaces(const Ref& r) {
        GVariant* v = call(r, accessible_iface, "GetInterfaces", nullptr, "(as)");
        if (!v) return std::nullopt;
        GVariantIter* it = nullptr;
        g_variant_get(v, "(as)", &it);
        std::vector<std::string> out;
        const gchar* s = nullptr;
        while (g_variant_iter_loop(it, "&s", &s)) out.emplace_back(s);
        g_variant_iter_free(it);
        g_variant_unref(v);
        return out;
    }
    // The element's parent; none at the top or when it cannot be read.
    std::optional<Ref> parent(const Ref& r) {
        GVariant* v = call(r, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", accessible_iface, "Parent"), "(v)");
        if (!v) return std::nullopt;
        GVariant* inner = nullptr;
        g_variant_get(v, "(v)", &inner);
        std::optional<Ref> out;
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) {
            const gchar* bus = nullptr;
            const gchar* path = nullptr;
            g_variant_get(inner, "(&s&o)", &bus, &path);
            out = Ref{bus, path};
        }
        g_variant_unref(inner);
        g_variant_unref(v);
        return out;
    }
    std::optional<std::uint32_t> pid_of(const std::string& bus) {
        GVariant* v = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
        if (!v) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(v, "(u)", &pid);
        g_variant_unref(v);
        return pid;
    }

private:
    GDBusConnection* m_conn;
    SteadyClock::time_point m_deadline;
};

constexpr bool has_state(std::uint64_t bits, AtspiStateType s) { return (bits >> s) & 1; }

class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::function<void(std::string_view)> log) : m_state{std::make_shared<BusState>()} {
        m_state->log = std::move(log);
        m_state->ctx = g_main_context_new();
        m_state->loop = g_main_loop_new(m_state->ctx, FALSE);
        m_thread = std::thread([s = m_state] { bus_thread(s); });
    }
    ~AtspiAccessibility() override {
        {
            std::lock_guard lock{m_state->mutex};
            m_state->log = nullptr;
        }
        // Queued rather than called: a loop that has not started yet would miss a direct quit.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            g_main_loop_ref(m_state->loop), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
        g_source_attach(quit, m_state->ctx);
        g_source_unref(quit);
        std::unique_lock lock{m_state->mutex};
        // A connection attempt that hangs keeps its thread; it only holds the shared state.
        if (m_state->cv.wait_for(lock, 2s, [&] { return m_state->done; })) {
            lock.unlock();
            m_thread.join();
        } else {
            m_thread.detach();
        }
    }

    FocusAnswer focused_facts(std::uint32_t pid) override {
        GDBusConnection* conn = connection();
        if (!conn) return {};
        Asker ask{conn, SteadyClock::now() + query_deadline};
        FocusAnswer out;
        const auto app = app_of(ask, pid);
        out.on_bus = app.has_value();
        if (auto f = app ? focused(ask, *app) : std::nullopt) {
            FocusedFacts facts;
            facts.has_editable_text = has_interface(ask, *f, "org.a11y.atspi.EditableText");
            if (auto bits = ask.states(*f)) {
                facts.editable = has_state(*bits, ATSPI_STATE_EDITABLE);
                facts.read_only = has_state(*bits, ATSPI_STATE_READ_ONLY);
            }
            if (auto role = ask.role(*f)) {
                facts.edit_role = *role == ATSPI_ROLE_ENTRY || *role == ATSPI_ROLE_PASSWORD_TEXT ||
                                  *role == ATSPI_ROLE_EDITBAR || *role == ATSPI_ROLE_TEXT;
            }
            out.facts = facts;
        }
        g_object_unref(conn);
        return out;
    }

    std::optional<std::vector<double>> selection_boxes(std::uint32_t pid) override {
        GDBusConnection* conn = connection();
        if (!conn) return std::nullopt;
        Asker ask{conn, SteadyClock::now() + query_deadline};
        std::optional<std::vector<double>> out;
        const auto app = app_of(ask, pid);
        if (auto f = app ? focused(ask, *app) : std::nullopt) out = boxes(ask, *f);
        g_object_unref(conn);
        return out;
    }

private:
    // A reference to the connection, or null while there is none.
    GDBusConnection* connection() {
        std::lock_guard lock{m_state->mutex};
        return m_state->conn ? static_cast<GDBusConnection*>(g_object_ref(m_state->conn)) : nullptr;
    }

    // Whether the element has the interface. What the same element answered within the last
    // moments stands; an element that went meanwhile may have left its name to another.
    bool has_interface(Asker& ask, const Ref& r, std::string_view name) {
        constexpr auto still_known = 2s;
        std::vector<std::string> names;
        bool known = false;
        {
            std::lock_guard lock{m_state->mutex};
            const auto& last = m_state->last_interfaces;
            if (last && last->element == r && SteadyClock::now() - last->asked < still_known) {
                names = last->names;
                known = true;
            }
        }
        if (!known) {
            auto asked = ask.interfaces(r);
            if (!asked) return false;
            names = std::move(*asked);
            std::lock_guard lock{m_state->mutex};
            m_state->last_interfaces = BusState::Interfaces{r, names, SteadyClock::now()};
        }
        return std::ranges::find(names, name) != names.end();
    }

    std::optional<std::vector<double>> boxes(Asker& ask, const Ref& f) {
        // An element without the text interface (an editor's own drawing area) is not asked for
        // its text: its toolkit would answer the call with a warning in the user's program.
        if (!has_interface(ask, f, text_iface)) return std::nullopt;
        GVariant* v = ask.call(f, text_iface, "GetNSelections", nullptr, "(i)");
        if (!v) return std::nullopt;
        gint n = 0;
        g_variant_get(v, "(i)", &n);
        g_variant_unref(v);
        if (n < 1) return std::nullopt;
        v = ask.call(f, text_iface, "GetSelection", g_variant_new("(i)", 0), "(ii)");  // a multiple selection: its first part
        if (!v) return std::nullopt;
        gint start = 0, end = 0;
        g_variant_get(v, "(ii)", &start, &end);
        g_variant_unref(v);
        if (end <= start) return std::nullopt;
        v = ask.call(f, text_iface, "GetRangeExtents",
                     g_variant_new("(iiu)", start, end, guint32{ATSPI_COORD_TYPE_SCREEN}), "(iiii)");
        if (!v) return std::nullopt;
        gint x = 0, y = 0, w = 0, h = 0;
        g_variant_get(v, "(iiii)", &x, &y, &w, &h);
        g_variant_unref(v);
        return std::vector<double>{double(x), double(y), double(w), double(h)};
    }

    // The process behind a bus name, none when the bus cannot say (asked again next time).
    std::optional<std::uint32_t> pid_of(Asker& ask, const std::string& bus) {
        {
            std::lock_guard lock{m_state->mutex};
            if (auto it = m_state->pids.find(bus); it != m_state->pids.end()) return it->second;
        }
        auto pid = ask.pid_of(bus);
        if (!pid) return std::nullopt;
        std::lock_guard lock{m_state->mutex};
        m_state->pids[bus] = *pid;
        return pid;
    }

    // One application's part of the desktop: its bus names and the windows the focus is looked
    // for in (its active ones, or all of them when it has one or marks none active).
    struct App {
        std::vector<std::string> buses;
        std::vector<Ref> windows;
        bool active_only = false;
        bool owns(const std::string& bus) const { return std::find(buses.begin(), buses.end(), bus) != buses.end(); }
        bool is_window(const Ref& r) const { return std::find(windows.begin(), windows.end(), r) != windows.end(); }
    };

    // The application of process `pid` as the registry lists it; none when it is not listed or
    // shows no window. Nothing of any other application is asked beyond its process id.
    std::optional<App> app_of(Asker& ask, std::uint32_t pid) {
        if (pid == 0) return std::nullopt;
        App app;
        std::vector<Ref> all;
        for (const Ref& root : ask.children({registry_name, root_path})) {
            if (ask.expired()) break;
            if (pid_of(ask, root.bus) != pid) continue;
            app.buses.push_back(root.bus);
            for (Ref& w : ask.children(root)) all.push_back(std::move(w));
        }
        if (all.empty()) return std::nullopt;
        // A single window is the foreground one, active or not: nothing to ask.
        if (all.size() == 1) {
            app.windows = std::move(all);
            return app;
        }
        for (const Ref& w : all)
            if (auto bits = ask.states(w); bits && has_state(*bits, ATSPI_STATE_ACTIVE)) app.windows.push_back(w);
        app.active_only = !app.windows.empty();
        if (!app.active_only) app.windows = std::move(all);
        return app;
    }

    // Whether the element lies in one of the application's windows the focus counts in.
    bool in_windows(Asker& ask, const App& app, const Ref& element) {
        if (!app.active_only) return true;
        const std::pair key{element.bus, element.path};
        {
            std::lock_guard lock{m_state->mutex};
            if (auto it = m_state->window_of.find(key); it != m_state->window_of.end()) return app.is_window(it->second);
        }
        // Up to the child of the application's root: its top-level window.
        Ref r = element;
        for (int depth = 0; depth < 64 && !ask.expired(); ++depth) {
            auto up = ask.parent(r);
            if (!up || up->bus != r.bus || *up == r) return false;
            if (up->path == root_path) {
                std::lock_guard lock{m_state->mutex};
                if (m_state->window_of.size() > 256) m_state->window_of.clear();
                m_state->window_of[key] = r;
                return app.is_window(r);
            }
            r = std::move(*up);
        }
        return false;
    }

    // The newest element of the application whose focus event we saw and that still has the
    // focus in a window it counts in; otherwise a bounded search of those windows (focus moved
    // before we listened, or the event was lost). The web view's web process reports the
    // popover's focus from a bus of its own that the registry does not list; it is never asked.
    std::optional<Ref> focused(Asker& ask, const App& app) {
        std::deque<Ref> recent;
        {
            std::lock_guard lock{m_state->mutex};
            recent = m_state->focused;
        }
        for (auto it = recent.rbegin(); it != recent.rend() && !ask.expired(); ++it) {
            if (!app.owns(it->bus)) continue;
            auto bits = ask.states(*it);
            if (bits && has_state(*bits, ATSPI_STATE_FOCUSED) && in_windows(ask, app, *it)) return *it;
        }
        int budget = search_budget;
        for (const Ref& w : app.windows) {
            if (ask.expired()) break;
            if (auto found = search(ask, w, 1, budget)) {
                std::lock_guard lock{m_state->mutex};
                m_state->note_focus(*found);
                return found;
            }
        }
        return std::nullopt;
    }

    static std::optional<Ref> search(Asker& ask, const Ref& node, int depth, int& budget) {
        if (--budget < 0 || depth > 30 || ask.expired()) return std::nullopt;
        if (auto bits = ask.states(node)) {
            if (has_state(*bits, ATSPI_STATE_FOCUSED)) return node;
            if (depth >= 2 && !has_state(*bits, ATSPI_STATE_SHOWING)) return std::nullopt;
            // Such a container's children come and go; its focused one is reported by event.
            if (has_state(*bits, ATSPI_STATE_MANAGES_DESCENDANTS)) return std::nullopt;
        }
        for (const Ref& c : ask.children(node)) {
            if (budget <= 0) break;
            if (auto f = search(ask, c, depth + 1, budget)) return f;
        }
        return std::nullopt;
    }

    static void on_state_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                                 GVariant* params, gpointer data) {
        auto* s = static_cast<BusState*>(data);
        if (!sender || !path || !g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE) ||
            g_variant_n_children(params) < 2)
            return;
        GVariant* kind = g_variant_get_child_value(params, 0);
        GVariant* gained = g_variant_get_child_value(params, 1);
        const bool focus_in = g_variant_is_of_type(kind, G_VARIANT_TYPE_STRING) &&
                              g_strcmp0(g_variant_get_string(kind, nullptr), "focused") == 0 &&
                              g_variant_is_of_type(gained, G_VARIANT_TYPE_INT32) && g_variant_get_int32(gained) == 1;
        g_variant_unref(kind);
        g_variant_unref(gained);
        if (!focus_in) return;
        std::lock_guard lock{s->mutex};
        s->note_focus(Ref{sender, path});
    }

    // On the bus thread: the bus (or our connection to it) ended. Asked again from now on.
    static void on_closed(GDBusConnection* conn, gboolean, GError*, gpointer data) {
        auto* s = static_cast<BusState*>(data);
        GDBusConnection* mine = nullptr;
        {
            std::lock_guard lock{s->mutex};
            if (s->conn == conn) std::swap(mine, s->conn);
            if (s->log) s->log("accessibility: the accessibility bus went away; focus and selection are unknown");
        }
        s->unavailable_said = true;
        if (mine) release(*s, mine, false);
        s->retry_ms = first_retry_ms;
        retry_later(*s);
    }

    // Our connection let go of: no signal of it reaches the state again.
    static void release(BusState& s, GDBusConnection* conn, bool close) {
        g_signal_handlers_disconnect_by_data(conn, &s);
        if (s.subscription) g_dbus_connection_signal_unsubscribe(conn, s.subscription);
        s.subscription = 0;
        if (close) (void)g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }

    // On the bus thread: one attempt to connect; without a bus another is planned, and only the first
    // failure since the last connection is said.
    static void try_connect(BusState& s) {
        if (s.stopping) return;
        auto conn = connect(s);
        if (!conn) {
            if (!s.unavailable_said)
                s.say(fmt::format("accessibility: no accessibility bus ({}); focus and selection are unknown", conn.error()));
            s.unavailable_said = true;
            retry_later(s);
            return;
        }
        const bool again = s.unavailable_said;
        {
            std::lock_guard lock{s.mutex};
            s.forget_the_bus();
            s.conn = *conn;
        }
        s.unavailable_said = false;
        s.retry_ms = first_retry_ms;
        if (again) s.say("accessibility: connected to the accessibility bus; focus and selection are asked again");
    }

    static void retry_later(BusState& s) {
        if (s.retry != 0 || s.stopping) return;
        GSource* timer = g_timeout_source_new(s.retry_ms);
        g_source_set_callback(
            timer,
            [](gpointer data) {
                auto* state = static_cast<BusState*>(data);
                state->retry = 0;
                try_connect(*state);
                return G_SOURCE_REMOVE;
            },
            &s, nullptr);
        s.retry = g_source_attach(timer, s.ctx);
        g_source_unref(timer);
        s.retry_ms = std::min(s.retry_ms * 2, last_retry_ms);
    }

    // Where the accessibility bus is: the address in the environment, else the session bus's
    // answer. Nothing is autolaunched: without a session bus there is no accessibility.
    static std::expected<std::string, std::string> bus_address() {
        if (const char* a = g_getenv("AT_SPI_BUS_ADDRESS"); a && *a) return std::string{a};
        const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session || !*session) return std::unexpected(std::string{"no session bus"});
        GError* err = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            session,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!bus) return std::unexpected("session bus: " + take_message(err));
        GVariant* v = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &err);
        (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        if (!v) return std::unexpected(take_message(err));
        const gchar* s = nullptr;
        g_variant_get(v, "(&s)", &s);
        std::string out = s ? s : "";
        g_variant_unref(v);
        if (out.empty()) return std::unexpected(std::string{"empty accessibility bus address"});
        return out;
    }

    static std::expected<GDBusConnection*, std::string> connect(BusState& s) {
        auto address = bus_address();
        if (!address) return std::unexpected(address.error());
        GError* err = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!conn) return std::unexpected(take_message(err));
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        // Dispatched on this thread's context, which is pushed as the default.
        s.subscription = g_dbus_connection_signal_subscribe(conn, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr,
                                           "focused", G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed, &s, nullptr);
        g_signal_connect(conn, "closed", G_CALLBACK(on_closed), &s);
        // Applications only send the events someone has asked the registry for.
        GVariant* v = g_dbus_connection_call_sync(
            conn, registry_name, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
            g_variant_new("(s@ass)", "object:state-changed:focused", g_variant_new_strv(nullptr, 0), ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!v) {
            release(s, conn, true);
            return std::unexpected("registry: " + take_message(err));
        }
        g_variant_unref(v);
        return conn;
    }

    static void bus_thread(std::shared_ptr<BusState> s) {
        g_main_context_push_thread_default(s->ctx);
        try_connect(*s);
        g_main_loop_run(s->loop);
        s->stopping = true;
        if (s->retry != 0) {
            if (GSource* pending = g_main_context_find_source_by_id(s->ctx, s->retry)) g_source_destroy(pending);
            s->retry = 0;
        }
        GDBusConnection* conn = nullptr;
        {
            std::lock_guard lock{s->mutex};
            std::swap(conn, s->conn);
        }
        if (conn) release(*s, conn, true);
        // Signal callbacks still queued on the context name the state: run them before it goes.
        while (g_main_context_iteration(s->ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(s->ctx);
        std::lock_guard lock{s->mutex};
        s->done = true;
        s->cv.notify_all();
    }

    std::shared_ptr<BusState> m_state;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<Accessibility> create_atspi_accessibility(std::function<void(std::string_view)> log) {
    return std::make_unique<AtspiAccessibility>(std::move(log));
}

}  // namespace korvana::platform
