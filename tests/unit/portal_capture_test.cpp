// Capture through the desktop portal: the picture's parts against files written here, the exchange over
// D-Bus against a fake portal on a private bus.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/portal/picture.hpp"
#include "platform/portal/screenshot.hpp"
#include "platform/session.hpp"
#include "portal_bus.hpp"
#include "support/glib/wait.hpp"

using kiru::codec::ScanlineImage;
using kiru::platform::Monitor;
using kiru::portal::monitor_in_picture;
using kiru::portal::Rect;
using kiru::testing::connect_to;
using kiru::testing::own_portal_name;
using kiru::testing::release_portal_name;

namespace {

// The colour every test picture has at (x, y): each pixel tells where it came from.
std::array<std::uint8_t, 4> colour_at(int x, int y) {
    // The products wrap at 256: (37, 0) gives red 259 - 256 = 3. Alpha is 0 in each third column
    // and 90 elsewhere, never 255, so a reader that kept the file's alpha would fail the opaque
    // check in expect_part.
    return {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
            static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(x % 3 == 0 ? 0 : 90)};
}

// A PNG file in any of the layouts a portal might write, through libpng.
void write_png(const std::string& path, int width, int height, int colour_type, int bit_depth,
               bool interlaced) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // An ASSERT returns from this helper only; the calling test goes on, without its picture.
    ASSERT_TRUE(file) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bit_depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Any type but RGB and RGBA is laid out as one channel, which fits the grey pictures of these
    // tests but not a palette or grey with alpha.
    const int channels = colour_type == PNG_COLOR_TYPE_RGB ? 3 : colour_type == PNG_COLOR_TYPE_RGBA ? 4 : 1;
    // Only depths of 8 and 16 work here: a smaller one would give 0 bytes and empty rows.
    const int bytes = bit_depth / 8;
    // The whole picture is kept in memory, because an interlaced file goes over the rows several
    // times.
    std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(width * channels * bytes));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto c = colour_at(x, y);
            for (int ch = 0; ch < channels; ++ch) {
                // A grey picture carries the red value of colour_at, and expect_part looks for the
                // same value in all three colours.
                std::uint8_t v = channels == 1 ? c[0] : c[ch];
                // Sixteen bits: value × 257, which any conversion to 8 bits takes back to the value.
                for (int b = 0; b < bytes; ++b) rows[y][(x * channels + ch) * bytes + b] = v;
            }
        }
    }
    // These point into rows, which must neither grow nor go before png_write_image is done with
    // them.
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    // Makes all the Adam7 passes itself when the file is interlaced, so one call serves both
    // kinds.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// The part of a test picture the crop should give, checked pixel for pixel, every one opaque.
void expect_part(const ScanlineImage& image, Rect part, bool grey) {
    // The sizes come first and end the check on a mismatch, so the loop below never reads past the
    // image's rows.
    ASSERT_EQ(image.width(), part.width);
    ASSERT_EQ(image.height(), part.height);
    int wrong = 0;
    for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width; ++x) {
            auto c = colour_at(part.x + x, part.y + y);
            // The image is expected to hold four bytes a pixel, whatever layout the file had.
            const std::uint8_t* p = image.row(y) + 4 * x;
            std::array<std::uint8_t, 4> want = grey ? std::array<std::uint8_t, 4>{c[0], c[0], c[0], 255}
                                                    : std::array{c[0], c[1], c[2], std::uint8_t{255}};
            // The counter rises only on a mismatch, since && stops before it otherwise. The first
            // three bad pixels are named, the rest are only counted, so a wholly wrong picture
            // does not flood the log.
            if (std::array{p[0], p[1], p[2], p[3]} != want && ++wrong < 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << " of the part";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// A folder removed with everything in it when the test ends.
struct Folder {
    // Empty when the folder could not be made; the destructor then removes nothing.
    std::string path;
    explicit Folder(const std::string& in) {
        char* real = realpath(in.c_str(), nullptr);
        std::string base = std::string(real ? real : in.c_str()) + "/kiru-portal-XXXXXX";
        std::free(real);
        // mkdtemp writes the new name over the X's in base's own buffer, so on success base
        // already holds the folder's path.
        path = mkdtemp(base.data()) ? base : "";
    }
    ~Folder() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Where the tests stand in for the user's folders (the build tree) may itself be temporary, on a CI machine.
bool in_a_temporary_folder(const std::string& path) {
    for (const char* folder : std::initializer_list<const char*>{"/tmp", "/var/tmp", std::getenv("TMPDIR"),
                                                                 std::getenv("XDG_RUNTIME_DIR")}) {
        // An unset or empty variable must be skipped: an empty one would make the prefix "/", and
        // every absolute path would count as temporary.
        if (!folder || !*folder) continue;
        char* real = realpath(folder, nullptr);
        // The closing slash keeps a neighbour such as /tmpfiles from passing for something inside
        // /tmp.
        std::string prefix = std::string(real ? real : folder) + "/";
        std::free(real);
        // True only when path starts with the prefix. Both sides have to be resolved paths, which
        // Folder provides for its own.
        if (path.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still exists. Any failure of the
    // call reads as absent.
    return lstat(path.c_str(), &st) == 0;
}

TEST(PortalSession, WaylandByTheDisplayOrTheSessionType) {
    struct Case {
        const char* display;
        const char* type;
        bool wayland;
    };
    // A display that is set decides alone, even against the type x11. An empty one counts as
    // unset, and then the type has to be exactly "wayland": a capital letter and a trailing space
    // are not forgiven.
    for (Case c :
         {Case{"wayland-0", nullptr, true}, Case{"wayland-1", "x11", true}, Case{nullptr, "wayland", true},
          Case{"", "wayland", true}, Case{"", "x11", false}, Case{nullptr, nullptr, false},
          Case{nullptr, "tty", false}, Case{nullptr, "Wayland ", false}}) {
        EXPECT_EQ(kiru::platform::is_wayland_session(c.display, c.type), c.wayland)
            << (c.display ? c.display : "(unset)") << " " << (c.type ? c.type : "(unset)");
    }
}

TEST(PortalPicture, TheMonitorsRectangleInThePicturesPixels) {
    struct Case {
        const char* what;
        std::vector<Monitor> all;
        int picture_w, picture_h;
        Rect want;
    };
    const Monitor left{"L", 0, 0, 1920, 1080, 1}, right{"R", 1920, 0, 1280, 720, 1};
    // The wanted rectangles come from the box around all monitors, stretched to the picture. For
    // {right, left} at 6400×2160 the box is 3200×1080, the factor 2, and x = 1920 × 2 = 3840. With
    // negative coordinates the box starts at (-1280, -200), so monitor A lands at 0, 0. The
    // stacked pair fills 100×100 in a picture of 300×300, so the top one is 300×150.
    const std::vector<Case> cases{
        {"one monitor: the whole picture", {left}, 1920, 1080, {0, 0, 1920, 1080}},
        {"two side by side, first at the origin", {left, right}, 3200, 1080, {0, 0, 1920, 1080}},
        {"two side by side, first on the right", {right, left}, 3200, 1080, {1920, 0, 1280, 720}},
        {"scaled desktop: picture at twice the logical size",
         {right, left},
         6400,
         2160,
         {3840, 0, 2560, 1440}},
        {"negative coordinates",
         {{"A", -1280, -200, 1280, 1024, 1}, {"B", 0, 0, 1920, 1080, 1}},
         3200,
         1280,
         {0, 0, 1280, 1024}},
        {"fractional scale rounds to the nearest pixel",
         {{"A", 0, 0, 1366, 768, 1}},
         2049,
         1152,
         {0, 0, 2049, 1152}},
        {"stacked", {{"top", 0, 0, 100, 50, 1}, {"bottom", 0, 50, 100, 50, 1}}, 300, 300, {0, 0, 300, 150}},
    };
    for (const auto& c : cases) {
        // The monitor asked for is the first of the list, so the order within a case decides which
        // rectangle is wanted.
        auto rect = monitor_in_picture(c.all, c.all.front(), c.picture_w, c.picture_h);
        ASSERT_TRUE(rect) << c.what << ": " << rect.error();
        // The inner parentheses keep the commas within the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((std::array{rect->x, rect->y, rect->width, rect->height}),
                  (std::array{c.want.x, c.want.y, c.want.width, c.want.height}))
            << c.what;
    }
    // Nothing to cut: an empty picture or monitor.
    EXPECT_FALSE(monitor_in_picture({left}, left, 0, 1080));
    // A desktop of zero size leaves nothing to scale the picture by, so it has to be refused
    // before any division.
    EXPECT_FALSE(monitor_in_picture({{"empty", 0, 0, 0, 0, 1}}, {"empty", 0, 0, 0, 0, 1}, 100, 100));
}

TEST(PortalPicture, ReadsThePartOfAnyLayoutOpaque) {
    Folder folder(".");
    ASSERT_FALSE(folder.path.empty());
    struct Case {
        const char* what;
        int colour_type, depth;
        bool interlaced;
    };
    // Columns 5 to 13 and rows 3 to 8 of a 20×12 picture: the part touches no edge, so a wrong
    // offset or row length shows up in the pixels.
    const Rect part{5, 3, 9, 6};
    for (Case c : {Case{"RGB", PNG_COLOR_TYPE_RGB, 8, false},
                   Case{"RGBA, alpha ignored", PNG_COLOR_TYPE_RGBA, 8, false},
                   Case{"RGB interlaced", PNG_COLOR_TYPE_RGB, 8, true},
                   Case{"RGBA 16-bit", PNG_COLOR_TYPE_RGBA, 16, false},
                   Case{"grey interlaced", PNG_COLOR_TYPE_GRAY, 8, true}}) {
        SCOPED_TRACE(c.what);
        const std::string path = folder / "shot.png";
        write_png(path, 20, 12, c.colour_type, c.depth, c.interlaced);
        ScanlineImage image;
        kiru::portal::ReadTimes times;
        // The reader passes the file's picture size to the callback and cuts out the rectangle
        // that comes back. This is how the portal's backend can place a monitor in a picture whose
        // size is known only once the file is open.
        auto read = kiru::portal::read_cropped(
            path,
            [&](int w, int h) {
                EXPECT_EQ(w, 20);
                EXPECT_EQ(h, 12);
                return kiru::Result<Rect>(part);
            },
            image, &times);
        ASSERT_TRUE(read) << read.error();
        expect_part(image, part, c.colour_type == PNG_COLOR_TYPE_GRAY);
    }

    // Failures: no file, not a PNG, a part outside the picture, and the cut's own refusal passed on.
    ScanlineImage image;
    auto whole = [](int w, int h) { return kiru::Result<Rect>(Rect{0, 0, w, h}); };
    auto missing = kiru::portal::read_cropped(folder / "none.png", whole, image);
    // The message has to name the file, so that a user can tell which one was missing.
    EXPECT_NE(missing.error().find("none.png"), std::string::npos) << missing.error();
    {
        std::FILE* f = std::fopen((folder / "text.png").c_str(), "wb");
        std::fputs("not a picture at all, only text", f);
        std::fclose(f);
    }
    EXPECT_FALSE(kiru::portal::read_cropped(folder / "text.png", whole, image));
    write_png(folder / "small.png", 4, 4, PNG_COLOR_TYPE_RGB, 8, false);
    // The part starts inside the 4×4 picture but ends at 2 + 3 = 5, one pixel too far each way. It
    // must be refused, not trimmed.
    EXPECT_FALSE(kiru::portal::read_cropped(
        folder / "small.png",
        [](int, int) {
            return kiru::Result<Rect>(Rect{2, 2, 3, 3});
        },
        image));
    auto refused = kiru::portal::read_cropped(
        folder / "small.png", [](int, int) { return kiru::Result<Rect>(kiru::make_error("no monitor")); },
        image);
    // The callback's own text comes back unchanged, with nothing put before it.
    EXPECT_EQ(refused.error(), "no monitor");
}

TEST(PortalPicture, OnlyFilesInTemporaryFoldersMayBeRemoved) {
    // Stand-ins for the user's folders must lie outside every temporary folder: the build tree, where the
    // tests run.
    Folder home(".");
    if (in_a_temporary_folder(home.path)) GTEST_SKIP() << "the build tree is in a temporary folder";
    Folder temp("/tmp");
    // The runtime folder lies under home, outside /tmp, so its files can count as temporary only
    // through the runtime argument.
    const std::string tmpdir = temp / "t", runtime = home / "run";
    // mkdir makes one level at a time, so each parent stands before its children in this list.
    for (const auto& dir : {tmpdir, runtime, runtime + "/doc", runtime + "/doc/1a2b", home / "Pictures"})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(symlink((home / "Pictures").c_str(), (tmpdir + "/escape").c_str()), 0);

    struct Case {
        std::string path;
        bool temporary;
    };
    // None of the pictures under the test's own folders is ever created: the folder decides, and
    // it must exist to be resolved, hence false for no-such-folder. The /tmp/../ case drops the
    // home path's leading slash with substr(1) and climbs out of /tmp into home.
    const std::vector<Case> cases{
        {tmpdir + "/shot.png", true},
        {"/tmp/out.png", true},
        {"/var/tmp/out.png", true},
        {runtime + "/screenshot.png", true},
        // The document portal's files are the user's own, exported.
        {runtime + "/doc/1a2b/shot.png", false},
        {home / "Pictures/shot.png", false},
        {tmpdir + "/escape/shot.png", false},
        {"/tmp/../" + (home / "Pictures/shot.png").substr(1), false},
        {tmpdir + "/no-such-folder/shot.png", false},
        {"relative/shot.png", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiru::portal::is_temporary_file(c.path, tmpdir, runtime), c.temporary) << c.path;
    }
    // Unset or useless variables add nothing.
    EXPECT_FALSE(kiru::portal::is_temporary_file(runtime + "/screenshot.png", "", ""));
    // With "/" accepted as a temporary folder, every file on the machine would be open to removal.
    EXPECT_FALSE(kiru::portal::is_temporary_file(home / "Pictures/shot.png", "/", "/"));
}

// --- the exchange with the portal --------------------------------------------------------------------------

constexpr const char* portal_xml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";
// Only Close is declared, as the one method a client calls here; respond() emits the Response
// signal by hand.
constexpr const char* request_xml = R"(<node>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
</node>)";

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
};

// org.freedesktop.portal.Desktop on the test bus, answering as told.
class FakePortal {
  public:
    // on_call itself sends an answer only for in_the_call. With later and never it stays silent,
    // and a test may still call respond() afterwards.
    enum class Answer { in_the_call, later, never };
    Answer answer = Answer::in_the_call;
    // The response code sent with the answer: in the portal's protocol 0 is success, 1 cancelled
    // by the user, 2 ended in some other way.
    std::uint32_t code = 0;
    // While empty, the answer has no "uri" entry at all.
    std::string uri;

    // What the last call carried, and whether its request was closed.
    std::string handle, token;
    // Stays empty when the caller sent no such option, which a plain bool could not tell from
    // false.
    std::optional<bool> interactive;
    bool closed = false;
    // Counted in PortalExchange::capture, not in on_call, so it stays as it was when the fake
    // answers within the call.
    int calls = 0;  // answered by the test's loop

    // Without the interface the fake still takes the portal's name but puts no object behind it,
    // so a call reaches a live owner and fails there. The object is registered before the name is
    // asked for, so whoever sees the name finds the object ready.
    FakePortal(const std::string& address, bool with_screenshot) : bus_(connect_to(address)) {
        if (with_screenshot) {
            portal_.reset(g_dbus_node_info_new_for_xml(portal_xml, nullptr));
            request_.reset(g_dbus_node_info_new_for_xml(request_xml, nullptr));
            static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
            registration_ =
                g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                                  portal_->interfaces[0], &vtable, this, nullptr, nullptr);
        }
        EXPECT_EQ(own_portal_name(bus_), 1u) << "the fake owns the portal's name";
    }
    ~FakePortal() {
        // The name goes first, so that the next fake can have it. The objects follow while the
        // connection is still open, because their callbacks hold a bare pointer to this fake.
        release_portal_name(bus_);
        if (request_registration_) g_dbus_connection_unregister_object(bus_, request_registration_);
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // Needs a call to have come in first, since on_call fills in both the receiver and the object
    // path. The signal goes to that caller alone, with the code and uri as they are now.
    void respond() {
        g_dbus_connection_emit_signal(bus_, sender_.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
                                      "Response", results(), nullptr);
    }

  private:
    GVariant* results() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        if (!uri.empty()) g_variant_builder_add(&b, "{sv}", "uri", g_variant_new_string(uri.c_str()));
        // Passing the builder for the a{sv} part also ends it. The result is a floating reference,
        // which the emitting call takes over.
        return g_variant_new("(ua{sv})", code, &b);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<FakePortal*>(self_ptr);
        // Both vtables lead here, so the method's name tells a request's Close from a new
        // Screenshot. Closing only sets the flag: the request stays registered, and respond() can
        // still play a late answer.
        if (std::string(method) == "Close") {
            self->closed = true;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const char* parent = nullptr;
        GVariant* options = nullptr;
        // The parent string is borrowed from parameters, while options is a new reference and has
        // to be released below.
        g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
        EXPECT_STREQ(parent, "");
        const char* token = nullptr;
        gboolean interactive = TRUE;
        // The token points into options, so it is copied before options is released.
        if (g_variant_lookup(options, "handle_token", "&s", &token)) self->token = token;
        if (g_variant_lookup(options, "interactive", "b", &interactive)) self->interactive = interactive;
        g_variant_unref(options);
        // The path the documentation prescribes: the caller's unique name without the colon, dots as
        // underscores, then the token.
        std::string name = sender + 1;
        for (char& ch : name) ch = ch == '.' ? '_' : ch;
        self->sender_ = sender;
        // For the sender ":1.42" and the token "abc" the path ends in /request/1_42/abc.
        self->handle = "/org/freedesktop/portal/desktop/request/" + name + "/" + self->token;
        static const GDBusInterfaceVTable close_vtable{&FakePortal::on_call, nullptr, nullptr, {}};
        // Only the latest request has an object: the one from the previous call is taken down
        // first.
        if (self->request_registration_)
            g_dbus_connection_unregister_object(self->bus_, self->request_registration_);
        self->request_registration_ =
            g_dbus_connection_register_object(self->bus_, self->handle.c_str(), self->request_->interfaces[0],
                                              &close_vtable, self, nullptr, nullptr);
        // Answered before the call's own reply: a client that subscribes only once it has the handle misses
        // this answer.
        if (self->answer == Answer::in_the_call) self->respond();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", self->handle.c_str()));
    }

    GDBusConnection* bus_;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> portal_, request_;
    // Zero means not registered, which the destructor and on_call both check.
    guint registration_ = 0, request_registration_ = 0;
    std::string sender_;
};

struct PortalExchange : kiru::testing::PrivateBusTest {
    std::vector<Monitor> layout{{"first", 0, 0, 10, 6, 1}};
    // Under /tmp, so that a picture put here counts as temporary and may be removed after reading.
    Folder temp{"/tmp"};
    ScanlineImage image;

    // Both bounds get the same value, so the wait does not depend on which of them applies to a
    // call.
    kiru::portal::Options options(int bound_ms = 10000) {
        return {.bus_address = address,
                .answer_bound = std::chrono::milliseconds(bound_ms),
                .first_answer_bound = std::chrono::milliseconds(bound_ms),
                .state_dir = ""};
    }

    // Runs the loop until the capture has answered; the answer, or nothing after a generous deadline. With
    // `fake`, has it answer each call once it has it.
    std::optional<kiru::Status> capture(kiru::portal::Screenshot& portal, FakePortal* fake = nullptr) {
        if (fake) fake->handle.clear();
        std::string answered;
        std::optional<kiru::Status> answer;
        portal.ask(layout, image, [&](kiru::Status s) { answer = std::move(s); });
        kiru::glib::run_until(
            nullptr,
            [&] {
                if (fake && !fake->handle.empty() && fake->handle != answered) {
                    answered = fake->handle;
                    ++fake->calls;
                    fake->respond();
                }
                return answer.has_value();
            },
            std::chrono::seconds(30));
        return answer;
    }
};

TEST_F(PortalExchange, AnAnswerSentBeforeTheCallReturnsIsCaughtAndTheFirstMonitorCutOut) {
    FakePortal fake(address, true);
    // Two monitors side by side, the picture at twice their size (a scaled output).
    layout = {{"right", 10, 0, 10, 6, 1}, {"left", 0, 0, 10, 6, 1}};
    const std::string path = temp / "shot.png";
    write_png(path, 40, 12, PNG_COLOR_TYPE_RGB, 8, false);
    fake.uri = "file://" + path;

    kiru::portal::Screenshot portal(options());
    auto answer = capture(portal);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    expect_part(image, {20, 0, 20, 12}, false);
    EXPECT_FALSE(exists(path)) << "the portal's file, in a temporary folder, is removed";
    EXPECT_EQ(fake.interactive, std::optional<bool>(false));
    EXPECT_FALSE(fake.token.empty());
    EXPECT_GT(portal.last_times().portal_ms, 0);

    // Each call has its own token.
    const std::string first_token = fake.token;
    write_png(path, 40, 12, PNG_COLOR_TYPE_RGB, 8, false);
    ASSERT_TRUE(capture(portal).value());
    EXPECT_NE(fake.token, first_token);
}

// Some desktops write the picture into the user's folders (GNOME: ~/Screenshot.png, KDE: ~/Pictures) and
// never take it back: a file written for the call goes once read. One from before the call is an earlier
// picture named again (KDE names them by the second): the portal is asked once more, and a file named again
// still is not taken, nor removed.
TEST_F(PortalExchange, ThePortalsOwnFileGoesAStaleOneIsAskedAgainForAndBadFilesAreErrors) {
    FakePortal fake(address, true);
    fake.answer = FakePortal::Answer::later;
    kiru::portal::Screenshot portal(options());
    Folder kept(".");
    const std::string fresh = kept / "Screenshot.png", old = kept / "Screenshot-old.png";
    write_png(old, 10, 6, PNG_COLOR_TYPE_RGB, 8, false);
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), long_ago, 0), 0);

    struct Case {
        std::string uri;
        bool ok;
        std::string error_part;
        int calls;
    };
    const std::vector<Case> cases{
        {"file://" + fresh, true, "", 1},
        {"file://" + old, false, "прежний снимок", 2},
        {"file://" + temp / "missing.png", false, "файл снимка не читается", 1},
        {"https://example.org/shot.png", false, "снимок передан не файлом", 1},
        {"", false, "в ответе нет файла снимка", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        if (c.uri.ends_with("/Screenshot.png")) write_png(fresh, 10, 6, PNG_COLOR_TYPE_RGB, 8, false);
        fake.uri = c.uri;
        fake.calls = 0;
        auto answer = capture(portal, &fake);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ok(), c.ok) << answer->error();
        EXPECT_EQ(fake.calls, c.calls);
        if (!c.ok) {
            EXPECT_NE(answer->error().find(c.error_part), std::string::npos) << answer->error();
            EXPECT_LE(g_utf8_strlen(answer->error().c_str(), -1), 60) << answer->error();
        }
    }
    EXPECT_FALSE(exists(fresh)) << "the file the portal wrote for the call";
    EXPECT_TRUE(exists(old)) << "a file from before the call is not the portal's to give up";
}

TEST_F(PortalExchange, RefusalsAMissingPortalAndSilenceAreAnsweredInRussian) {
    const std::string failed = std::string(kiru::portal::failure_text) + ": ";
    {
        FakePortal fake(address, true);
        kiru::portal::Screenshot portal(options());
        for (auto [code, text] :
             {std::pair<std::uint32_t, std::string>{1, std::string(kiru::portal::cancelled_text)},
              {2, std::string(kiru::portal::refused_text)},
              {7, failed + "непонятный ответ 7"}}) {
            fake.code = code;
            fake.uri = "file://" + temp / "never-written.png";
            auto answer = capture(portal);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->error(), text);
        }
    }
    {
        // Nobody on the bus offers the portal.
        kiru::portal::Screenshot portal(options());
        auto answer = capture(portal);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error(), kiru::portal::no_portal_text);
    }
    {
        // A portal without the Screenshot interface (xdg-desktop-portal with no backend for it).
        FakePortal fake(address, false);
        kiru::portal::Screenshot portal(options());
        auto answer = capture(portal);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error(), kiru::portal::no_portal_text);
    }
    {
        // A portal that never answers is given up after the bound, and told so.
        FakePortal fake(address, true);
        fake.answer = FakePortal::Answer::never;
        kiru::portal::Screenshot portal(options(150));
        auto answer = capture(portal);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error(), std::string(kiru::portal::no_answer_text) + " 150 мс");
        ASSERT_TRUE(kiru::glib::run_until(
            nullptr, [&] { return fake.closed; }, std::chrono::seconds(30)));
        // Its late answer is nobody's, and the picture it names after all, written for the call, goes.
        const std::string late = temp / "late.png";
        write_png(late, 10, 6, PNG_COLOR_TYPE_RGB, 8, false);
        fake.uri = "file://" + late;
        fake.respond();
        kiru::glib::run_until(
            nullptr, [&] { return !exists(late); }, std::chrono::seconds(10));
        EXPECT_FALSE(exists(late));
    }
    {
        // No bus at all.
        kiru::portal::Screenshot portal({.bus_address = "unix:path=" + temp / "no-bus",
                                         .answer_bound = std::chrono::seconds(1),
                                         .first_answer_bound = std::chrono::seconds(1),
                                         .state_dir = ""});
        auto answer = capture(portal);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error().rfind(kiru::portal::no_bus_text, 0), 0u) << answer->error();
    }
}

// That the desktop answered in an earlier run (so the shorter wait) a regular file says; nothing else at its
// name is taken for one, nor waited on: a FIFO there held the marker's open for ever, with the window hidden.
TEST_F(PortalExchange, TheAnsweredMarkerIsARegularFileAndNothingElseThereIsWaitedOn) {
    Folder state{"/tmp"};
    const std::string marker = state / std::string(kiru::portal::answered_marker);
    const std::string elsewhere = state / "elsewhere";
    auto touch = [](const std::string& path) { return close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); };
    struct Case {
        const char* what;
        std::function<int()> make;
        const char* first_wait;
        mode_t there_after;  // once the desktop has answered and the backend has gone
    };
    const Case cases[] = {
        {"nothing", [] { return 0; }, "600 мс", S_IFREG},
        {"a marker", [&] { return touch(marker); }, "150 мс", S_IFREG},
        {"a FIFO", [&] { return mkfifo(marker.c_str(), 0600); }, "600 мс", S_IFIFO},
        {"a directory", [&] { return mkdir(marker.c_str(), 0700); }, "600 мс", S_IFDIR},
        {"a link to a marker", [&] { return touch(elsewhere) + symlink(elsewhere.c_str(), marker.c_str()); },
         "600 мс", S_IFLNK},
    };
    kiru::portal::Options bounds = options(150);
    bounds.first_answer_bound = std::chrono::milliseconds(600);
    bounds.state_dir = state.path;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)std::system(("rm -rf '" + marker + "'").c_str());
        ASSERT_EQ(c.make(), 0);
        FakePortal fake(address, true);
        {
            kiru::portal::Screenshot portal(bounds);
            fake.answer = FakePortal::Answer::never;
            auto silent = capture(portal);
            ASSERT_TRUE(silent);
            EXPECT_EQ(silent->error(), std::string(kiru::portal::no_answer_text) + " " + c.first_wait);
            fake.answer = FakePortal::Answer::in_the_call;
            const std::string path = temp / "shot.png";
            write_png(path, 10, 6, PNG_COLOR_TYPE_RGB, 8, false);
            fake.uri = "file://" + path;
            auto taken = capture(portal);
            ASSERT_TRUE(taken);
            EXPECT_TRUE(*taken) << taken->error();
        }
        struct stat st {};
        ASSERT_EQ(lstat(marker.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.there_after);
    }
}

TEST_F(PortalExchange, OneCaptureAtATimeAndNoAnswerOnceTheBackendIsGone) {
    FakePortal fake(address, true);
    fake.answer = FakePortal::Answer::later;
    auto portal = std::make_unique<kiru::portal::Screenshot>(options());
    int answers = 0;
    portal->ask(layout, image, [&](kiru::Status) { ++answers; });
    std::optional<kiru::Status> second;
    portal->ask(layout, image, [&](kiru::Status s) { second = s; });
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    ASSERT_TRUE(kiru::glib::run_until(
        nullptr, [&] { return !fake.handle.empty(); }, std::chrono::seconds(30)));
    portal.reset();
    fake.uri = "file://" + temp / "late.png";
    fake.respond();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answers, 0);
}

// A tool that waits for the answer runs a main context of its own meanwhile, left alone by whatever runs the
// thread's default one, until the capture has answered and nothing of it is still to come there.
TEST_F(PortalExchange, AWaitOnAContextOfItsOwnIsAnsweredThere) {
    FakePortal fake(address, true);
    const std::string path = temp / "shot.png";
    write_png(path, 10, 6, PNG_COLOR_TYPE_RGBA, 8, false);
    fake.uri = "file://" + path;
    kiru::portal::Screenshot portal(options());
    // The fake portal answers from this thread's default context, which the wait leaves alone while it runs
    // its own: another thread runs it meanwhile.
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        while (!stop) g_main_context_iteration(nullptr, TRUE);
    });
    std::optional<kiru::Status> taken;
    {
        kiru::glib::OwnContext own;
        portal.ask(layout, image, [&](kiru::Status s) { taken = std::move(s); });
        EXPECT_TRUE(kiru::glib::run_until(
            own.get(), [&] { return taken && portal.idle(); }, std::chrono::seconds(30)));
    }
    stop = true;
    g_main_context_wakeup(nullptr);
    serving.join();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(*taken) << taken->error();
    expect_part(image, {0, 0, 10, 6}, false);
}

}  // namespace
