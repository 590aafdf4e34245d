// Global shortcuts through the desktop portal, against a fake GlobalShortcuts portal on a private bus: the
// form xdg-desktop-portal-kde 5.27 speaks (the shortcuts in CreateSession's options), the documented one
// (BindShortcuts), a refusal and a missing portal. The real KDE portal is tested end to end
// (tests/e2e/test_kde_shortcuts.py).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/portal/global_shortcuts.hpp"
#include "portal_bus.hpp"
#include "support/glib/wait.hpp"

using kiru::portal::GlobalShortcuts;
using kiru::testing::connect_to;
using kiru::testing::own_portal_name;
using kiru::testing::release_portal_name;

namespace {

// These tests drive the program's GlobalShortcuts client over a private bus against FakePortal,
// which answers from the same GLib loop that the tests run. Each portal call gets two answers: a
// method reply carrying a request path, then a Response signal on that path with a code and
// results. FakePortal records what it was asked, and the fixture records how the client settled
// and what was activated, so a test starts the client, runs the loop until something arrives, then
// compares the records. GDBus checks calls against the XML below, so a call with another signature
// never reaches the handler.
constexpr const char* portal_xml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)xml";

// Expects an a(sa{sv}) value. The id is borrowed from the variant and copied into the set, while
// details is a new reference each turn and has to be released. A set makes comparisons independent
// of the order sent.
std::set<std::string> ids_of(GVariant* shortcuts) {
    std::set<std::string> ids;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        ids.insert(id);
        g_variant_unref(details);
    }
    return ids;
}

// org.freedesktop.portal.Desktop's GlobalShortcuts on the test bus.
class FakePortal {
  public:
    enum class Form { kde, documented };
    Form form = Form::kde;
    // Used for BindShortcuts only: 0 grants the request, anything else goes out as the Response
    // code with empty results.
    std::uint32_t bind_code = 0;
    bool answers = true;  // false: each call is taken, and no Response ever comes

    std::vector<std::string> calls;
    std::string session, session_token, sender;
    // created_with comes from CreateSession's options, bound from BindShortcuts, and the latter is
    // filled only in the documented form.
    std::set<std::string> created_with, bound;

    // With present false the name is still owned but no object is registered, so the client's
    // calls come back as D-Bus errors. The registration holds a plain pointer to this object,
    // which therefore must not move or die before it is unregistered.
    explicit FakePortal(const std::string& address, bool present = true) : bus_(connect_to(address)) {
        node_ = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
        if (present) {
            registration_ =
                g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                                  node_->interfaces[0], &vtable, this, nullptr, nullptr);
        }
        EXPECT_EQ(own_portal_name(bus_), 1u) << "the fake owns the portal's name";
    }
    // Tests make one fake after another on the same bus, so the name is given up here for the next
    // one to own. The object is unregistered while its connection is still open.
    ~FakePortal() {
        release_portal_name(bus_);
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_node_info_unref(node_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // Broadcast with no destination, so the client hears activations of any session and has to
    // filter by the path. The timestamp is spelled guint64 because the varargs call reads 64 bits
    // for "t".
    void activate(const std::string& in_session, const char* id) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(ost@a{sv})", in_session.c_str(), id, guint64{0},
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
    }

  private:
    // A caller ":1.5" with handle_token "t" gives ".../request/1_5/t": the colon is skipped and
    // dots become underscores, as an object path allows no dots. The client can work out the same
    // path itself and listen there before it calls.
    static std::string request_path(const char* sender, GVariant* options) {
        const char* token = "";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string name = sender + 1;
        for (char& ch : name) ch = ch == '.' ? '_' : ch;
        return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    }

    // The array type is given in full so that an empty set still makes a valid empty list. The
    // result is floating, and the builder it is added to takes it over.
    static GVariant* shortcuts_result(const std::set<std::string>& ids) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& id : ids)
            g_variant_builder_add(&list, "(s@a{sv})", id.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        return g_variant_builder_end(&list);
    }

    // Goes only to the last caller, so on_call must have set sender first. A floating results
    // value is consumed by the signal's tuple.
    void respond(const std::string& path, std::uint32_t code, GVariant* results) {
        g_dbus_connection_emit_signal(bus_, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    // Turns each method into a request path, a code and a results dictionary, then sends them
    // through the shared ending. The last branch can only be BindShortcuts, since the XML declares
    // no fourth method.
    static void on_call(GDBusConnection*, const gchar* caller, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<FakePortal*>(self_ptr);
        self->sender = caller;
        self->calls.push_back(method);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        std::string path;
        std::uint32_t code = 0;
        if (std::string(method) == "CreateSession") {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            path = request_path(caller, options);
            const char* token = "";
            // The token points into options, so it is copied to session_token before options is
            // released.
            g_variant_lookup(options, "session_handle_token", "&s", &token);
            self->session_token = token;
            // Null when the key is missing or has another type; created_with then stays as it was.
            if (GVariant* given = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
                self->created_with = ids_of(given);
                g_variant_unref(given);
            }
            g_variant_unref(options);
            std::string name = caller + 1;
            for (char& ch : name) ch = ch == '.' ? '_' : ch;
            self->session = "/org/freedesktop/portal/desktop/session/" + name + "/" + self->session_token;
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(self->session.c_str()));
        } else if (std::string(method) == "ListShortcuts") {
            GVariant* options = g_variant_get_child_value(parameters, 1);
            path = request_path(caller, options);
            g_variant_unref(options);
            // This choice decides the client's next step: the KDE form already lists what
            // CreateSession brought, while the documented form lists nothing until BindShortcuts
            // has run.
            const auto& held = self->form == Form::kde ? self->created_with : self->bound;
            g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_result(held));
        } else {
            GVariant* given = g_variant_get_child_value(parameters, 1);
            GVariant* options = g_variant_get_child_value(parameters, 3);
            path = request_path(caller, options);
            g_variant_unref(options);
            code = self->bind_code;
            if (code == 0) {
                // xdg-desktop-portal-kde 5.27 answers BindShortcuts with nothing bound.
                if (self->form == Form::documented) self->bound = ids_of(given);
                g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_result(self->bound));
            }
            g_variant_unref(given);
        }
        // The reply goes before the signal on the same connection, and the bus keeps that order,
        // so the client has the request path by the time Response arrives.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        // The builder is ended even when no answer will be sent, since it holds memory until then.
        GVariant* answer = g_variant_builder_end(&results);
        if (self->answers) {
            self->respond(path, code, answer);
        } else {
            // The unsent value is still floating; sinking it first makes the unref release a
            // reference that is really owned.
            g_variant_unref(g_variant_ref_sink(answer));
        }
    }

    GDBusConnection* bus_;
    GDBusNodeInfo* node_ = nullptr;
    // 0 means nothing is registered, and the destructor then skips unregistering.
    guint registration_ = 0;
};

const std::vector<GlobalShortcuts::Shortcut> four{{"toggle", "Показать или скрыть окно", "CTRL+ALT+k"},
                                                  {"shot", "Скриншот", "CTRL+ALT+s"},
                                                  {"voice", "Голос", "CTRL+ALT+r"},
                                                  {"ask", "Спросить сейчас", "CTRL+ALT+Return"}};

struct PortalShortcuts : kiru::testing::PrivateBusTest {
    // Empty until the client reports its outcome. It needs a reset before each further start, or
    // run_until would return at once on the previous result.
    std::optional<kiru::Status> settled;
    std::vector<std::string> activated;

    // The callbacks capture the fixture, so the returned client must not outlive the test body.
    // The default bound of 5 seconds lies well under run_until's 20, so a silent portal shows up
    // as the client's own error.
    std::unique_ptr<GlobalShortcuts> start(std::chrono::milliseconds answer_bound = std::chrono::seconds(5)) {
        auto shortcuts = std::make_unique<GlobalShortcuts>(
            four, [this](std::string_view id) { activated.emplace_back(id); },
            [this](kiru::Status s) { settled = std::move(s); },
            GlobalShortcuts::Options{.bus_address = address, .answer_bound = answer_bound});
        shortcuts->start();
        return shortcuts;
    }

    // Runs the loop until `done` holds; false after a generous deadline.
    template <class F>
    bool run_until(F done) {
        return kiru::glib::run_until(nullptr, done, std::chrono::seconds(20));
    }
};

TEST_F(PortalShortcuts, BothFormsHoldTheShortcutsAndOnlyTheSessionsActivationsCount) {
    for (auto form : {FakePortal::Form::kde, FakePortal::Form::documented}) {
        SCOPED_TRACE(form == FakePortal::Form::kde ? "kde" : "documented");
        FakePortal portal(address);
        portal.form = form;
        settled.reset();
        activated.clear();
        auto shortcuts = start();
        ASSERT_TRUE(run_until([&] { return settled.has_value(); }));
        EXPECT_TRUE(settled->ok()) << settled->error();
        // KDE keeps a program's shortcuts under its session token: the same at every start.
        EXPECT_EQ(portal.session_token, "kiru");
        EXPECT_EQ(portal.created_with, (std::set<std::string>{"ask", "shot", "toggle", "voice"}));
        // Where the session holds them already, BindShortcuts (which makes KDE open its settings) is not
        // called.
        EXPECT_EQ(portal.calls,
                  form == FakePortal::Form::kde
                      ? (std::vector<std::string>{"CreateSession", "ListShortcuts"})
                      : (std::vector<std::string>{"CreateSession", "ListShortcuts", "BindShortcuts"}));
        // The foreign activation is sent first on purpose. Signals from one connection arrive in
        // order, so by the time "shot" is seen, a wrongly accepted "voice" would already be in
        // activated.
        portal.activate(portal.session + "_other", "voice");
        portal.activate(portal.session, "shot");
        ASSERT_TRUE(run_until([&] { return !activated.empty(); }));
        EXPECT_EQ(activated, std::vector<std::string>{"shot"});
    }
}

TEST_F(PortalShortcuts, NoPortalARefusalAndNothingBoundAreSaid) {
    {
        FakePortal none(address, false);
        settled.reset();
        auto shortcuts = start();
        ASSERT_TRUE(run_until([&] { return settled.has_value(); }));
        EXPECT_FALSE(settled->ok());
    }
    for (std::uint32_t code : {1u, 2u}) {
        FakePortal refusing(address);
        // Only this form leads to BindShortcuts; in the KDE form the list is already full and
        // bind_code would never be used.
        refusing.form = FakePortal::Form::documented;
        refusing.bind_code = code;
        settled.reset();
        auto shortcuts = start();
        ASSERT_TRUE(run_until([&] { return settled.has_value(); }));
        // An assertion that stops the test, because error() is read next and has meaning only for
        // a failure.
        ASSERT_FALSE(settled->ok());
        EXPECT_EQ(settled->error(),
                  "the desktop did not bind the shortcuts (answer " + std::to_string(code) + ")");
    }
    {
        // A portal that takes the call and never answers is given up at the bound.
        FakePortal silent(address);
        silent.answers = false;
        settled.reset();
        auto shortcuts = start(std::chrono::milliseconds(200));
        ASSERT_TRUE(run_until([&] { return settled.has_value(); }));
        EXPECT_EQ(settled->error(), "the portal did not answer CreateSession");
        // After the timeout the client goes no further: neither ListShortcuts nor BindShortcuts
        // follows.
        EXPECT_EQ(silent.calls, std::vector<std::string>{"CreateSession"});
    }
}

// Needs no bus, hence no fixture. Modifiers become upper-case words joined by "+", Primary gives
// CTRL just as Control does, and the key name keeps its case.
TEST(PortalTriggers, FromGtkAccelerators) {
    EXPECT_EQ(GlobalShortcuts::portal_trigger("<Control><Alt>k"), "CTRL+ALT+k");
    EXPECT_EQ(GlobalShortcuts::portal_trigger("<Control><Alt>Return"), "CTRL+ALT+Return");
    EXPECT_EQ(GlobalShortcuts::portal_trigger("<Primary><Shift>s"), "CTRL+SHIFT+s");
    EXPECT_EQ(GlobalShortcuts::portal_trigger("F9"), "F9");
}

}  // namespace
