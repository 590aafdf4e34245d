/*
 * Registers a set of shortcuts with the desktop portal over D-Bus and passes their activations on.
 * Once started, the state connects, subscribes to the activation signal and then walks a chain of
 * requests, each sent from the answer to the one before: create a session, list what it holds, and
 * bind if something is missing. The session path from the first answer feeds the later calls, the
 * filter on activations and the closing. Whichever way the chain ends, the outcome is reported
 * through one function that lets a single result out.
 */
#include "platform/portal/global_shortcuts.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "platform/portal/bus.hpp"
#include "platform/portal/request.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

namespace {

// The same each start: xdg-desktop-portal-kde keeps a program's shortcuts under this token.
constexpr const char* session_token = "kiru";

// Works on a copy because stripping the "GDBus.Error:name:" prefix rewrites the message in place,
// and the caller's error is const.
std::string describe(const GError* error) {
    glib::ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message ? copy->message : "";
}

// a(sa{sv}): each shortcut with its description and preferred trigger.
GVariant* shortcuts_variant(const std::vector<GlobalShortcuts::Shortcut>& shortcuts) {
    // The result is a floating reference, which the container or call it is put into takes over;
    // the caller does not unref it.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : shortcuts) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(s.description.c_str()));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                              g_variant_new_string(s.preferred_trigger.c_str()));
        g_variant_builder_add(&list, "(s@a{sv})", s.id.c_str(), g_variant_builder_end(&details));
    }
    return g_variant_builder_end(&list);
}

// a{sv} with the request's handle token alone.
GVariant* token_options(const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&options);
}

// The ids a Response's `shortcuts` result lists.
std::set<std::string> listed_ids(GVariant* results) {
    std::set<std::string> ids;
    // Null when the key is missing or holds another type, so a malformed answer reads as no
    // shortcuts.
    glib::VariantPtr list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!list) return ids;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const char* id = nullptr;
    GVariant* details = nullptr;
    // The id is borrowed from the list and copied by the set; the details come as a new reference
    // each round and must be released here.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        ids.insert(id);
        g_variant_unref(details);
    }
    return ids;
}

}  // namespace

// Held by shared_ptr so that the signal handler can keep a weak one and find out whether the state
// is still there. The request callbacks capture a plain `this` instead and rely on `pending` being
// a member.
struct GlobalShortcuts::State : std::enable_shared_from_this<State> {
    std::vector<Shortcut> shortcuts;
    Activated activated;
    Settled settled;
    Options options;

    glib::ObjectPtr<GDBusConnection> bus;
    std::string session;  // the session's object path, once made
    guint activated_subscription = 0;
    Request pending;  // the request under way; nothing it answers comes once this state is gone
    bool done = false;

    ~State() {
        if (bus && activated_subscription)
            g_dbus_connection_signal_unsubscribe(bus.get(), activated_subscription);
    }

    // The first outcome wins and later ones are dropped. The flag is set before the callback runs,
    // so a call that comes back in from there returns at once.
    void settle(Status status) {
        if (done) return;
        done = true;
        if (settled) settled(std::move(status));
    }
    void fail(std::string why) { settle(make_error(std::move(why))); }

    Status connect() {
        auto made = connect_portal_bus(options.bus_address);
        if (!made) return make_error("no session bus (" + made.error() + ")");
        bus = std::move(*made);
        return Status::success();
    }

    // Calls a portal method that answers through a Request object: `done` gets its response code and
    // results. `make_args` is given the request's handle token.
    void request(const char* method, std::function<GVariant*(const std::string& token)> make_args,
                 std::chrono::milliseconds bound,
                 std::function<void(std::uint32_t code, GVariant* results)> done) {
        // One Request serves all the steps in turn. A refused call or an expired wait ends the
        // chain through fail(), whatever the step; only an answer reaches the step's own handler.
        // The parameter `done` hides the member of that name here.
        pending.send(
            bus.get(), {.interface = shortcuts_interface, .method = method, .args = std::move(make_args)},
            {.answered = std::move(done),
             .refused = [this](const GError* error) { fail(describe(error)); },
             .expired = [this, method] { fail(std::string("the portal did not answer ") + method); }},
            bound);
    }

    void start() {
        // Without a bus nothing else can run, so the failure is reported at once, before start()
        // returns.
        if (Status connected = connect(); !connected) return settle(connected);
        // Activations name the session they come from; ours is only known later, and checked then.
        activated_subscription = g_dbus_connection_signal_subscribe(
            bus.get(), portal_name, shortcuts_interface, "Activated", portal_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                gpointer data) {
                glib::guarded("a global shortcut", [&] {
                    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
                    // The type is checked first because g_variant_get requires a matching format.
                    // The strings it yields are borrowed from the parameters and last only as long
                    // as they do.
                    if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
                    const char* session = nullptr;
                    const char* id = nullptr;
                    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
                    // The subscription does not filter by session, so signals for others can
                    // arrive too. Until CreateSession is answered the path is empty and each
                    // activation is dropped.
                    if (state->session.empty() || state->session != session) return;
                    if (state->activated) state->activated(id);
                });
            },
            glib::box(weak_from_this()), glib::unbox<std::weak_ptr<State>>);
        create_session();
    }

    void create_session() {
        request(
            "CreateSession",
            [this](const std::string& token) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                // Two different tokens: this one belongs to the single request, the next one to
                // the session that outlives it.
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                      g_variant_new_string(session_token));
                // Read by xdg-desktop-portal-kde 5.27; other portals pass over an option they do not know.
                g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts_variant(shortcuts));
                return g_variant_new("(a{sv})", &options);
            },
            options.answer_bound,
            [this](std::uint32_t code, GVariant* results) {
                if (code != 0)
                    return fail("the portal refused a session (answer " + std::to_string(code) + ")");
                const char* handle = nullptr;
                // The handle is accepted as a plain string or as an object path. Either way it
                // points into the results, so it is copied into `session` below.
                if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
                    !g_variant_lookup(results, "session_handle", "&o", &handle))
                    return fail("the portal's session has no handle");
                session = handle;
                list_shortcuts();
            });
    }

    // Compares ids alone, not descriptions or triggers, and ignores extras: with a and b wanted,
    // {a, b, c} passes and {a} does not. An empty wish list always passes.
    bool holds_all(const std::set<std::string>& ids) const {
        return std::all_of(shortcuts.begin(), shortcuts.end(),
                           [&](const Shortcut& s) { return ids.count(s.id); });
    }

    void list_shortcuts() {
        request(
            "ListShortcuts",
            [this](const std::string& token) {
                return g_variant_new("(o@a{sv})", session.c_str(), token_options(token));
            },
            options.answer_bound,
            [this](std::uint32_t code, GVariant* results) {
                // The session already holds them (given with CreateSession, or kept from an earlier start):
                // binding again would only make the desktop ask.
                if (code == 0 && holds_all(listed_ids(results))) return settle(Status::success());
                bind_shortcuts();
            });
    }

    void bind_shortcuts() {
        // Has a time limit of its own, apart from the one the two earlier steps share.
        request(
            "BindShortcuts",
            [this](const std::string& token) {
                return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), shortcuts_variant(shortcuts),
                                     "", token_options(token));
            },
            options.bind_bound,
            [this](std::uint32_t code, GVariant* results) {
                if (code != 0)
                    return fail("the desktop did not bind the shortcuts (answer " + std::to_string(code) +
                                ")");
                // A partial result counts as success: with two shortcuts asked for and one listed,
                // the outcome is still good. Only an empty list fails.
                if (listed_ids(results).empty()) return fail("the desktop bound none of the shortcuts");
                settle(Status::success());
            });
    }

    void close_session() {
        if (!bus || session.empty()) return;
        close_on_portal(bus.get(), session, session_interface);
    }
};

// Only stores what it is given; the bus is not touched until start(). The state is made with
// make_shared because weak_from_this() yields a usable pointer only under shared ownership.
GlobalShortcuts::GlobalShortcuts(std::vector<Shortcut> shortcuts, Activated activated, Settled settled,
                                 Options options)
    : state_(std::make_shared<State>()) {
    state_->shortcuts = std::move(shortcuts);
    state_->activated = std::move(activated);
    state_->settled = std::move(settled);
    state_->options = std::move(options);
}

// The callbacks are cleared first, so that nothing reaches the owner while the rest is taken down.
// The session is closed last, while the state still holds the bus; if none was made, that step
// does nothing.
GlobalShortcuts::~GlobalShortcuts() {
    state_->activated = nullptr;
    state_->settled = nullptr;
    state_->pending.cancel();
    state_->close_session();
}

void GlobalShortcuts::start() {
    state_->start();
}

// Rewrites leading <Name> modifiers as upper-case names joined by plus signs and leaves the key as
// it is: "<Control><Alt>k" becomes "CTRL+ALT+k".
std::string GlobalShortcuts::portal_trigger(std::string_view accelerator) {
    std::string out;
    while (accelerator.starts_with('<')) {
        const auto end = accelerator.find('>');
        // A bracket that never closes ends the loop, and the rest is copied unchanged: "<Alt"
        // stays "<Alt".
        if (end == std::string_view::npos) break;
        std::string name(accelerator.substr(1, end - 1));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "CONTROL" || name == "PRIMARY") name = "CTRL";
        out += name + "+";
        accelerator.remove_prefix(end + 1);
    }
    out += accelerator;
    return out;
}

}  // namespace kiru::portal
