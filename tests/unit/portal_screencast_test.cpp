// The screen cast's exchange with the portal, over a private bus, against a fake portal that answers as told:
// what goes into the selection (one monitor, the pointer hidden, remembered, the kept token), the token
// replaced after the start, a cancel said as such, silence bounded with the question closed, and the
// Screenshot portal taking over where there is no cast, or no frame. No PipeWire is reached here: the remote
// the fake hands over leads nowhere, which is what "no frame" looks like.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/portal/frame.hpp"
#include "platform/portal/screencast.hpp"
#include "portal_bus.hpp"
#include "support/glib/wait.hpp"

using kiru::codec::ScanlineImage;
using kiru::platform::Monitor;
using kiru::testing::connect_to;
using kiru::testing::own_portal_name;
using kiru::testing::release_portal_name;

namespace {

// Plays a whole portal exchange in the test process, with FakeCast answering on its own bus
// connection. A capture goes through CreateSession, SelectSources and Start; each returns a
// request handle first and delivers its result later in a Response signal. OpenPipeWireRemote then
// hands over a dead socket, so the capture ends at the Screenshot portal. Tests set the fake's
// public fields before capturing and afterwards read the calls and options it recorded. The fake's
// handlers run while the fixture's capture() turns the default main context.
constexpr const char* portal_xml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
  </interface>
</node>)";
// Both interfaces are exported together at every request and session path, so a Close is told
// apart by its interface name and not by where it arrived.
constexpr const char* object_xml = R"(<node>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)";

// GDBusNodeInfo is reference counted by GLib, so unique_ptr needs this in place of delete.
struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
};

// Writes a flat grey 8-bit RGB picture by repeating one row: a width of 10 gives a 30-byte row,
// written height times. The tests look at its size and not at its colours.
void write_png(const std::string& path, int width, int height) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3, 0x40);
    for (int y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// org.freedesktop.portal.Desktop with a screen cast (unless told not to have one) and a Screenshot.
class FakeCast {
  public:
    bool has_cast = true;
    std::uint32_t start_code = 0;  // Start's answer
    bool start_answers = true;     // false: Start is never answered
    guint start_delay_ms = 0;      // Start's answer this long after the call, as a desktop's question takes
    // When empty, Start's results carry no restore_token at all.
    std::string new_token = "token-2";
    // The Screenshot handler writes this file on each call, so a test that may fall back to
    // screenshots sets the path before capturing.
    std::string picture;       // the Screenshot's file
    std::string reject_token;  // a restore token SelectSources refuses outright, as for a malformed one
    int refused_creates = 0;   // CreateSession answered 2 this many times first, as by a backend starting
    int refused_starts = 0;    // and Start

    // What came.
    std::map<std::string, int> calls;
    // Holds the last token sent. A later SelectSources without one does not clear it, so nullopt
    // means that no call has carried a token.
    std::optional<std::string> selected_token;
    std::optional<std::uint32_t> cursor_mode, persist_mode, types;
    bool request_closed = false, session_closed = false;

    // Registers just the Screenshot interface, so a plain FakeCast is a portal with no screen
    // cast. The name is taken last, when the object is already there to answer.
    explicit FakeCast(const std::string& address) : bus_(connect_to(address)) {
        portal_.reset(g_dbus_node_info_new_for_xml(portal_xml, nullptr));
        objects_.reset(g_dbus_node_info_new_for_xml(object_xml, nullptr));
        static const GDBusInterfaceVTable vtable{&FakeCast::on_call, &FakeCast::on_property, nullptr, {}};
        registrations_.push_back(g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                                                   portal_->interfaces[1], &vtable, this,
                                                                   nullptr, nullptr));
        EXPECT_EQ(own_portal_name(bus_), 1u);
    }
    // Adds the ScreenCast interface at the same object path. The index follows the order in
    // portal_xml: 0 is ScreenCast, 1 is Screenshot, so reordering the XML would swap them. Call it
    // before the first capture.
    void with_cast() {
        static const GDBusInterfaceVTable vtable{&FakeCast::on_call, &FakeCast::on_property, nullptr, {}};
        registrations_.push_back(g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                                                   portal_->interfaces[0], &vtable, this,
                                                                   nullptr, nullptr));
    }
    // The name is given up first, so that the next fake on the same bus can own it; several tests
    // make one fake after another. The registrations hold a bare pointer to this object and go
    // before it does.
    ~FakeCast() {
        release_portal_name(bus_);
        for (guint r : registrations_) g_dbus_connection_unregister_object(bus_, r);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

  private:
    // Sends the signal to the last caller alone, not to the whole bus. g_variant_new takes over
    // the floating results, so a caller must not release them afterwards.
    void respond(const std::string& handle, std::uint32_t code, GVariant* results) {
        g_dbus_connection_emit_signal(bus_, sender_.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    }
    // Builds the handle by the portal convention, from the caller's bus name and its own token:
    // ":1.5" with "abc" gives ".../request/1_5/abc". The caller can therefore work out the path
    // and listen on it before the answer comes. It also stores the sender, which respond() needs,
    // so it must run first.
    std::string request_path(const char* sender, GVariant* options) {
        const char* token = "";
        // "&s" lends a pointer into options, so options must stay alive until the path has been
        // built.
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string name = sender + 1;
        for (char& ch : name) ch = ch == '.' ? '_' : ch;
        sender_ = sender;
        std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
        export_objects(path);
        return path;
    }
    // The registrations are kept until the destructor, so a Close that arrives late still finds
    // its object.
    void export_objects(const std::string& path) {
        static const GDBusInterfaceVTable vtable{&FakeCast::on_call, nullptr, nullptr, {}};
        for (int i = 0; i < 2; ++i)
            registrations_.push_back(g_dbus_connection_register_object(
                bus_, path.c_str(), objects_->interfaces[i], &vtable, this, nullptr, nullptr));
    }
    // The element type is spelled out because an empty array has no child to take it from. The
    // result is floating, and whatever it is put into owns it.
    static GVariant* empty() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

    // The property name is not checked, as AvailableCursorModes is the one property declared. The
    // value is a mask, 1 for hidden plus 2 for embedded, and the client is expected to pick 1 from
    // it.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GError**, gpointer) {
        return g_variant_new_uint32(3);  // embedded and hidden
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer p) {
        auto* self = static_cast<FakeCast*>(p);
        const std::string m = method;
        ++self->calls[m];
        if (m == "Close") {
            (std::string(interface) == "org.freedesktop.portal.Session" ? self->session_closed
                                                                        : self->request_closed) = true;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (m == "Screenshot") {
            GVariant* options = g_variant_get_child_value(parameters, 1);
            const std::string handle = self->request_path(sender, options);
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
            // Written now, as by a portal: a file from before the call is not this call's picture.
            write_png(self->picture, 10, 6);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "uri",
                                  g_variant_new_string(("file://" + self->picture).c_str()));
            self->respond(handle, 0, g_variant_builder_end(&b));
            return;
        }
        if (m == "OpenPipeWireRemote") {
            // A remote that leads nowhere: no frame will come.
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            close(pair[1]);
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[0], 1);
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
            g_object_unref(fds);
            return;
        }
        const int at = m == "CreateSession" ? 0 : m == "SelectSources" ? 1 : 2;
        GVariant* options = g_variant_get_child_value(parameters, at);
        const std::string handle = self->request_path(sender, options);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        std::uint32_t code = 0;
        bool answer = true;
        if (m == "CreateSession") {
            const char* token = "";
            g_variant_lookup(options, "session_handle_token", "&s", &token);
            std::string name = sender + 1;
            for (char& ch : name) ch = ch == '.' ? '_' : ch;
            const std::string session = "/org/freedesktop/portal/desktop/session/" + name + "/" + token;
            self->export_objects(session);
            g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
            if (self->refused_creates > 0) {
                --self->refused_creates;
                code = 2;
            }
        } else if (m == "SelectSources") {
            const char* token = nullptr;
            if (g_variant_lookup(options, "restore_token", "&s", &token)) self->selected_token = token;
            if (token && token == self->reject_token) {
                g_variant_unref(options);
                g_variant_unref(g_variant_ref_sink(g_variant_builder_end(&b)));
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid restore token");
                return;
            }
            std::uint32_t v = 0;
            if (g_variant_lookup(options, "cursor_mode", "u", &v)) self->cursor_mode = v;
            if (g_variant_lookup(options, "persist_mode", "u", &v)) self->persist_mode = v;
            if (g_variant_lookup(options, "types", "u", &v)) self->types = v;
        } else {
            code = self->start_code;
            answer = self->start_answers;
            if (answer && self->refused_starts > 0) {
                --self->refused_starts;
                code = 2;
            }
            if (!self->new_token.empty())
                g_variant_builder_add(&b, "{sv}", "restore_token",
                                      g_variant_new_string(self->new_token.c_str()));
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            g_variant_builder_add(&streams, "(u@a{sv})", 42u, empty());
            g_variant_builder_add(&b, "{sv}", "streams", g_variant_builder_end(&streams));
        }
        g_variant_unref(options);
        (void)path;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        GVariant* results = g_variant_builder_end(&b);
        if (answer && m == "Start" && self->start_delay_ms > 0) {
            struct Later {
                FakeCast* fake;
                std::string handle;
                std::uint32_t code;
                GVariant* results;
            };
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, self->start_delay_ms,
                +[](gpointer data) -> gboolean {
                    auto* later = static_cast<Later*>(data);
                    later->fake->respond(later->handle, later->code, later->results);
                    return G_SOURCE_REMOVE;
                },
                new Later{self, handle, code, g_variant_ref_sink(results)},
                +[](gpointer data) {
                    auto* later = static_cast<Later*>(data);
                    g_variant_unref(later->results);
                    delete later;
                });
        } else if (answer) {
            self->respond(handle, code, results);
        } else {
            g_variant_unref(g_variant_ref_sink(results));
        }
    }

    GDBusConnection* bus_;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> portal_, objects_;
    std::vector<guint> registrations_;
    std::string sender_;
};

// What is said on standard error while it lives (the token's writer says it from its own thread).
class Said {
  public:
    Said() : before_(g_set_printerr_handler(&Said::add)) {
        std::lock_guard lock(mutex_);
        said_.clear();
    }
    ~Said() { g_set_printerr_handler(before_); }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return said_;
    }

  private:
    static void add(const gchar* text) {
        std::lock_guard lock(mutex_);
        said_ += text;
    }
    static inline std::mutex mutex_;
    static inline std::string said_;
    GPrintFunc before_;
};

struct ScreenCastExchange : kiru::testing::PrivateBusTest {
    const std::vector<Monitor> layout{{"first", 0, 0, 10, 6, 1}};
    ScanlineImage image;
    std::string dir;

    void SetUp() override {
        char name[] = "/tmp/kiru-cast-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    // One bound serves both the first and later answers. The default of 5 seconds leaves room for
    // a slow machine; tests about silence pass a short one.
    kiru::portal::Options options(int bound_ms = 5000) {
        return {.bus_address = address,
                .answer_bound = std::chrono::milliseconds(bound_ms),
                .first_answer_bound = std::chrono::milliseconds(bound_ms),
                .state_dir = dir};
    }
    std::string token_path() const { return dir + "/" + std::string(kiru::portal::token_file); }

    kiru::Status capture(kiru::portal::ScreenCast& cast) {
        std::optional<kiru::Status> answer;
        cast.ask(layout, image, [&](kiru::Status s) { answer = std::move(s); });
        kiru::glib::run_until(
            nullptr, [&] { return answer.has_value(); }, std::chrono::seconds(30));
        return answer.value_or(kiru::make_error("no answer"));
    }
};

TEST_F(ScreenCastExchange, TheSelectionCarriesTheKeptTokenTheNewOneReplacesItAndNoFrameMeansScreenshots) {
    FakeCast fake(address);
    fake.with_cast();
    fake.picture = dir + "/shot.png";
    write_png(fake.picture, 10, 6);
    ASSERT_TRUE(kiru::portal::write_token(token_path(), "token-1"));
    kiru::portal::ScreenCast cast(options(), std::chrono::milliseconds(300));

    ASSERT_TRUE(capture(cast)) << "the Screenshot portal took the picture the cast did not send";
    EXPECT_EQ(fake.selected_token, std::optional<std::string>("token-1"));
    EXPECT_EQ(fake.types, std::optional<std::uint32_t>(1));         // a monitor
    EXPECT_EQ(fake.cursor_mode, std::optional<std::uint32_t>(1));   // hidden
    EXPECT_EQ(fake.persist_mode, std::optional<std::uint32_t>(2));  // until taken back
    EXPECT_TRUE(fake.session_closed);
    EXPECT_EQ(fake.calls["Screenshot"], 1);
    EXPECT_EQ(image.width(), 10);

    // Once may be the desktop's passing state: the next capture tries the cast again; a cast that sends
    // nothing twice in a row is not tried again this run.
    for (int start_calls : {2, 2}) {
        write_png(fake.picture, 10, 6);
        ASSERT_TRUE(capture(cast));
        EXPECT_EQ(fake.calls["Start"], start_calls);
    }
    EXPECT_EQ(fake.calls["Screenshot"], 3);
    // The start's new token replaced the spent one, and the next capture handed it back.
    EXPECT_EQ(fake.selected_token, std::optional<std::string>("token-2"));
}

TEST_F(ScreenCastExchange, ARefusalCostsOneCaptureTheCastUnlessTheUserWasAskedOrItRepeats) {
    // The fake's cast sends no frame: each capture the cast starts for is a failure too.
    struct Case {
        const char* what;
        int refused_creates;
        std::uint32_t start_code;
        bool token;
        int creates_in_the_first;
        std::vector<int> starts_after_each;  // Start calls after each of three captures
    };
    const Case cases[] = {
        // GNOME's backend, started again after it ended, refuses the first call: asked again within the
        // capture, which goes on to Start.
        {"refused before asking, once", 1, 0, true, 2, {1, 2, 2}},
        // Refused again: one failure, and the next capture tries again.
        {"refused before asking, twice", 2, 0, true, 2, {0, 1, 1}},
        {"refused at Start with a token", 0, 2, true, 1, {1, 2, 2}},
        // The user chose a monitor and the desktop could not cast it: trying again would ask the user again.
        {"refused at Start after the user chose", 0, 2, false, 1, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCast fake(address);
        fake.with_cast();
        fake.refused_creates = c.refused_creates;
        fake.start_code = c.start_code;
        fake.new_token = c.token ? "token-2" : "";
        fake.picture = dir + "/shot.png";
        ASSERT_TRUE(kiru::portal::write_token(token_path(), c.token ? "token-1" : ""));
        kiru::portal::ScreenCast cast(options(), std::chrono::milliseconds(200));
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(capture(cast)) << "capture " << i << ": the Screenshot portal takes it";
            if (i == 0) {
                EXPECT_EQ(fake.calls["CreateSession"], c.creates_in_the_first);
            }
            EXPECT_EQ(fake.calls["Start"], c.starts_after_each[i]) << "capture " << i;
            EXPECT_EQ(fake.calls["Screenshot"], static_cast<int>(i) + 1) << "capture " << i;
        }
    }
}

TEST_F(ScreenCastExchange, AfterAQuestionClosedAtTheBoundARefusalAtStartIsAskedAgain) {
    // GNOME's backend ends when its question is closed; the next Start may meet it not yet casting.
    FakeCast fake(address);
    fake.with_cast();
    fake.start_answers = false;
    fake.picture = dir + "/shot.png";
    kiru::portal::ScreenCast cast(options(1500), std::chrono::milliseconds(200));
    EXPECT_FALSE(capture(cast));
    EXPECT_EQ(fake.calls["Start"], 1);

    fake.start_answers = true;
    fake.refused_starts = 1;
    ASSERT_TRUE(capture(cast)) << "the Screenshot portal takes the one the cast sends no frame for";
    EXPECT_EQ(fake.calls["Start"], 3) << "asked again after the refusal";
    ASSERT_TRUE(capture(cast));
    EXPECT_EQ(fake.calls["Start"], 4) << "not given up for the run: the user never chose";
}

TEST_F(ScreenCastExchange, ACancelIsSaidSilenceIsBoundedAndNoCastMeansScreenshots) {
    {
        // The user's cancel, once the question has been on the screen a while.
        FakeCast fake(address);
        fake.with_cast();
        fake.start_code = 1;
        fake.start_delay_ms = 300;
        fake.new_token.clear();
        kiru::portal::ScreenCast cast(options());
        auto answer = capture(cast);
        EXPECT_EQ(answer.error(), kiru::portal::cancelled_text);
        EXPECT_EQ(fake.calls["Screenshot"], 0) << "the user said no: nothing else asks again";
        EXPECT_EQ(kiru::portal::read_token(token_path()), std::nullopt);
    }
    {
        // A token the desktop refuses outright goes, and the desktop is asked as the first time.
        FakeCast fake(address);
        fake.with_cast();
        fake.start_code = 1;
        fake.start_delay_ms = 300;
        fake.new_token.clear();
        fake.reject_token = "stale-token";
        ASSERT_TRUE(kiru::portal::write_token(token_path(), "stale-token"));
        {
            kiru::portal::ScreenCast cast(options());
            EXPECT_EQ(capture(cast).error(), kiru::portal::cancelled_text);
            EXPECT_EQ(fake.calls["SelectSources"], 2);
        }  // its token written before it goes
        EXPECT_EQ(kiru::portal::read_token(token_path()), std::nullopt);
    }
    {
        // Nobody answers the question: the bound ends it, and the question is closed.
        FakeCast fake(address);
        fake.with_cast();
        fake.start_answers = false;
        kiru::portal::ScreenCast cast(options(200));
        auto answer = capture(cast);
        EXPECT_EQ(answer.error(), std::string(kiru::portal::no_answer_text) + " 200 мс");
        kiru::glib::run_until(
            nullptr, [&] { return fake.request_closed && fake.session_closed; }, std::chrono::seconds(10));
        EXPECT_TRUE(fake.request_closed);
        EXPECT_TRUE(fake.session_closed);
    }
    {
        // A portal with no screen cast: the Screenshot portal, at once and from then on.
        FakeCast fake(address);
        fake.picture = dir + "/shot.png";
        write_png(fake.picture, 10, 6);
        kiru::portal::ScreenCast cast(options());
        ASSERT_TRUE(capture(cast));
        EXPECT_FALSE(cast.last_times().screencast);
        write_png(fake.picture, 10, 6);
        ASSERT_TRUE(capture(cast));
        EXPECT_EQ(fake.calls["CreateSession"], 0);
        EXPECT_EQ(fake.calls["Screenshot"], 2);
    }
}

TEST_F(ScreenCastExchange, ACancelSoonerThanAnyQuestionIsADesktopThatCannotAskAndScreenshotsInstead) {
    // KDE's portal without its chooser's QML module cancels every Start at once, having shown nothing.
    struct Case {
        const char* what;
        guint delay_ms;
        bool by_the_screenshot_portal;
    };
    const Case cases[] = {
        {"cancelled at once", 0, true},
        {"cancelled once a question could have been read", 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCast fake(address);
        fake.with_cast();
        fake.start_code = 1;
        fake.start_delay_ms = c.delay_ms;
        fake.new_token.clear();
        fake.picture = dir + "/shot.png";
        Said said;
        kiru::portal::ScreenCast cast(options());
        auto answer = capture(cast);
        EXPECT_EQ(fake.calls["Start"], 1);
        if (c.by_the_screenshot_portal) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(fake.calls["Screenshot"], 1);
            EXPECT_EQ(image.width(), 10);
            EXPECT_NE(said.text().find("too soon to have asked anything"), std::string::npos) << said.text();
            EXPECT_NE(said.text().find("this screenshot through the Screenshot portal"), std::string::npos)
                << said.text();
        } else {
            EXPECT_EQ(answer.error(), kiru::portal::cancelled_text);
            EXPECT_EQ(fake.calls["Screenshot"], 0);
            EXPECT_EQ(said.text(), "");
        }
    }
}

TEST_F(ScreenCastExchange, WhatIsNotARegularFileAtTheTokensNameIsNoTokenAndNeverWaitedOn) {
    // A FIFO there held the open for ever, with the window hidden.
    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_TRUE(kiru::portal::write_token(elsewhere, "token-1"));
    struct Case {
        const char* what;
        std::function<int(const char*)> make;
        std::optional<std::string> kept_after;  // once the backend has gone: the start's token replaced it
    };
    const Case cases[] = {
        {"a FIFO", [](const char* path) { return mkfifo(path, 0600); }, "token-2"},
        {"a directory", [](const char* path) { return mkdir(path, 0700); }, std::nullopt},
        {"a link to a token", [&](const char* path) { return symlink(elsewhere.c_str(), path); }, "token-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)std::system(("rm -rf '" + token_path() + "'").c_str());
        ASSERT_EQ(c.make(token_path().c_str()), 0);
        FakeCast fake(address);
        fake.with_cast();
        fake.picture = dir + "/shot.png";
        {
            kiru::portal::ScreenCast cast(options(), std::chrono::milliseconds(200));
            ASSERT_TRUE(capture(cast)) << "the capture goes on without a token";
            EXPECT_EQ(fake.selected_token, std::nullopt);
            EXPECT_EQ(fake.calls["Start"], 1);
        }
        EXPECT_EQ(kiru::portal::read_token(token_path()), c.kept_after);
        EXPECT_EQ(kiru::portal::read_token(elsewhere), std::optional<std::string>("token-1"))
            << "nothing written through the link";
    }
}

}  // namespace
