/*
 * Takes one picture from a PipeWire video node: it connects over a given remote, agrees on a
 * 32-bit pixel format, copies the first acceptable buffer into the caller's image and reports a
 * Status. start() builds everything under the thread loop's lock; after that the callbacks do the
 * work, on_process copying with the format and size that on_param_changed noted. Where the stream
 * pauses without a format, a timer has the link made from here. Results from the callbacks go
 * through State::answer, which keeps the first and queues it on the caller's main context.
 */
#include "platform/portal/pipewire_frame.hpp"

#include <glib.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/portal/frame.hpp"
#include "support/glib/guard.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::portal {

namespace {

// Knows the same six layouts that start() offers; one added there needs a case here, or
// on_param_changed ends the capture with an error.
std::optional<FrameFormat> frame_format(std::uint32_t video_format) {
    switch (video_format) {
        case SPA_VIDEO_FORMAT_BGRx:
            return FrameFormat::bgrx;
        case SPA_VIDEO_FORMAT_BGRA:
            return FrameFormat::bgra;
        case SPA_VIDEO_FORMAT_RGBx:
            return FrameFormat::rgbx;
        case SPA_VIDEO_FORMAT_RGBA:
            return FrameFormat::rgba;
        case SPA_VIDEO_FORMAT_xRGB:
            return FrameFormat::xrgb;
        case SPA_VIDEO_FORMAT_ARGB:
            return FrameFormat::argb;
        default:
            return std::nullopt;
    }
}

std::int64_t monotonic_ns(std::chrono::steady_clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC here, the clock PipeWire stamps its buffers with.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The callbacks get a bare pointer to this State, so it must outlive the loop's thread;
// ~PipeWireFrame stops that thread before letting go of state_. The PipeWire pointers are released
// by hand there, null meaning not made.
struct PipeWireFrame::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};
    spa_hook core_listener{};
    // Where no session manager links the stream to the screen's node, it is linked here, over an ordinary
    // connection to the user's PipeWire (the portal's own may not make links).
    std::uint32_t node = 0;
    spa_source* link_timer = nullptr;
    pw_core* plain_core = nullptr;
    pw_proxy* link = nullptr;

    // Written on the loop's thread with its lock held; read there too.
    std::optional<FrameFormat> format;
    int width = 0, height = 0;
    std::int64_t not_before_ns = 0;
    codec::ScanlineImage* into = nullptr;
    bool answered = false;

    // Where `done` runs, and whether the owner still wants it.
    glib::MainContextPtr reply_context;
    Done done;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // Hands the result to the owner's context; the first result only.
    void answer(Status status);

    void link_if_alone();

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error);
    static void on_link_timer(void* data, std::uint64_t expirations);
    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param);
    static void on_process(void* data);
    static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);
};

// Called with the loop's lock held. A copied frame followed by the end of the stream gives two
// calls; the second returns at once, so `done` is queued once.
void PipeWireFrame::State::answer(Status status) {
    if (answered) return;
    answered = true;
    // No more frames: the compositor need not go on copying the screen.
    if (stream) pw_stream_set_active(stream, false);
    struct Reply {
        std::weak_ptr<bool> alive;
        // A copy of its own: `done` may destroy the PipeWireFrame, and the State's copy with it,
        // while it runs.
        Done done;
        Status status;
    };
    glib::queue_on(
        reply_context.get(),
        +[](gpointer data) -> gboolean {
            auto* reply = static_cast<Reply*>(data);
            glib::guarded("a screen cast's frame", [&] {
                if (auto alive = reply->alive.lock(); alive && *alive && reply->done)
                    reply->done(std::move(reply->status));
            });
            return G_SOURCE_REMOVE;
        },
        glib::box(Reply{alive, done, std::move(status)}), glib::unbox<Reply>);
}

// Joins the node's output to this stream's input. A failed connection is no answer: nothing is
// reported and the stream goes on waiting.
void PipeWireFrame::State::link_if_alone() {
    // A format means the stream is linked already.
    if (answered || format || link || !stream) return;
    plain_core = plain_core ? plain_core : pw_context_connect(context, nullptr, 0);
    if (!plain_core) return;
    const std::string output = std::to_string(node), input = std::to_string(pw_stream_get_node_id(stream));
    pw_properties* properties = pw_properties_new("link.output.node", output.c_str(), "link.input.node",
                                                  input.c_str(), "object.linger", "false", nullptr);
    // Not lingering, the link lasts no longer than the connection that made it, so plain_core is
    // kept until the destructor.
    link = static_cast<pw_proxy*>(pw_core_create_object(plain_core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                        PW_VERSION_LINK, &properties->dict, 0));
    pw_properties_free(properties);
}

void PipeWireFrame::State::on_link_timer(void* data, std::uint64_t) {
    static_cast<State*>(data)->link_if_alone();
}

void PipeWireFrame::State::on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<State*>(data);
    if (state == PW_STREAM_STATE_PAUSED && !self->format && self->link_timer) {
        // A session manager links a new stream within milliseconds; given a moment, the link is ours to make.
        timespec delay{0, 150'000'000};
        pw_loop_update_timer(pw_thread_loop_get_loop(self->loop), self->link_timer, &delay, nullptr, false);
    }
    if (state == PW_STREAM_STATE_ERROR)
        self->answer(make_error(std::string("PipeWire: ") + (error ? error : "the stream failed")));
    if (state == PW_STREAM_STATE_UNCONNECTED && !self->answered)
        self->answer(make_error("PipeWire: the stream ended"));
}

void PipeWireFrame::State::on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<State*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->format = frame_format(info.format);
    self->width = static_cast<int>(info.size.width);
    self->height = static_cast<int>(info.size.height);
    if (!self->format) {
        self->answer(make_error("PipeWire: the screen comes in a pixel format not asked for"));
        return;
    }
    // Buffers in memory this process can map (no GPU buffers: there may be no GPU), with each buffer's header
    // for the time its frame was made.
    std::uint8_t buffer[512];
    // The built params point into this stack buffer, so they must be handed over before the
    // function returns.
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    // Two buffers preferred, one to eight accepted. One block in each is why on_process looks at
    // datas[0] alone. dataType is a set of bits, a one shifted by each memory type's number.
    params[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(2, 1, 8),
                                   SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    // Without this header there is no pts to compare, and an early frame could not be told from a
    // fresh one.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(self->stream, params, 2);
}

// Whatever becomes of its contents, a dequeued buffer is queued back at the end; buffers kept here
// would leave the stream none to fill.
void PipeWireFrame::State::on_process(void* data) {
    auto* self = static_cast<State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (!buffer) return;
    if (!self->answered && self->format) {
        spa_buffer* b = buffer->buffer;
        spa_data& d = b->datas[0];
        auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
        // With not_before_ns at 5,000,000,000, a pts of 4,990,000,000 is early and 5,010,000,000
        // is not. A missing header or a pts of 0 tells nothing, and the frame is not held to be
        // early.
        const bool early = header && header->pts > 0 && header->pts < self->not_before_ns;
        const bool corrupted = (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
                               (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED));
        // A mapped frame turned away here gives no answer, and the next buffer gets its turn. The
        // offset test keeps the subtraction below from going under zero.
        if (d.data && d.chunk->size > 0 && !corrupted && !early && d.chunk->offset < d.maxsize) {
            const auto* pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
            // Bounded by the memory there is: with maxsize 1000, offset 200 and size 900, 800
            // bytes are passed on.
            const std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - d.chunk->offset);
            // Copied before the buffer goes back to the stream; a failure of copy_frame is the
            // final answer too.
            self->answer(copy_frame(pixels, size, d.chunk->stride, self->width, self->height, *self->format,
                                    *self->into));
        } else if (!d.data && d.chunk->size > 0) {
            self->answer(make_error("PipeWire: the frame is in memory this program cannot read"));
        }
    }
    pw_stream_queue_buffer(self->stream, buffer);
}

// Ends the wait only for errors on the connection's core object; those tied to another id are
// passed over here, the stream's own failure being reported through on_state.
void PipeWireFrame::State::on_core_error(void* data, std::uint32_t id, int, int, const char* message) {
    auto* self = static_cast<State*>(data);
    if (id == PW_ID_CORE) self->answer(make_error(std::string("PipeWire: ") + (message ? message : "error")));
}

namespace {

// PipeWire keeps a pointer to this table rather than a copy, so it has to last as long as the
// listeners do. Events left null are not delivered.
const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireFrame::State::on_state;
    e.param_changed = &PipeWireFrame::State::on_param_changed;
    e.process = &PipeWireFrame::State::on_process;
    return e;
}();

const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &PipeWireFrame::State::on_core_error;
    return e;
}();

}  // namespace

PipeWireFrame::PipeWireFrame() = default;

// `alive` goes false first, so that a reply already queued, or one queued while the stream is
// taken down, calls nothing. The PipeWire objects go under the lock, as the thread is still
// running. The lock must be released before the stop, which waits for that thread to end; hence
// this must not run on the loop's own thread. The context goes before the loop it was made on. The
// null tests serve a start() that failed halfway.
PipeWireFrame::~PipeWireFrame() {
    if (!state_) return;
    State& s = *state_;
    *s.alive = false;
    if (s.loop) {
        pw_thread_loop_lock(s.loop);
        if (s.link_timer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.link_timer);
        if (s.link) pw_proxy_destroy(s.link);
        if (s.plain_core) pw_core_disconnect(s.plain_core);
        if (s.stream) {
            pw_stream_disconnect(s.stream);
            pw_stream_destroy(s.stream);
        }
        if (s.core) pw_core_disconnect(s.core);
        pw_thread_loop_unlock(s.loop);
        pw_thread_loop_stop(s.loop);
        if (s.context) pw_context_destroy(s.context);
        pw_thread_loop_destroy(s.loop);
    }
}

// Until pw_context_connect_fd takes the descriptor, each failing path closes it. What a failure
// has already made stays in state_ for the destructor to release.
Status PipeWireFrame::start(int fd, std::uint32_t node, std::chrono::steady_clock::time_point not_before,
                            codec::ScanlineImage& into, Done done) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    state_ = std::make_shared<State>();
    State& s = *state_;
    s.into = &into;
    s.node = node;
    s.done = std::move(done);
    s.not_before_ns = monotonic_ns(not_before);
    // Looked up here on the caller's thread: the callbacks run on another one, where the
    // thread-default context would not be the caller's.
    s.reply_context.reset(g_main_context_ref_thread_default());

    s.loop = pw_thread_loop_new("kiru-cast", nullptr);
    if (!s.loop) {
        ::close(fd);
        return make_error("PipeWire: no loop");
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context) {
        ::close(fd);
        return make_error("PipeWire: no context");
    }
    if (pw_thread_loop_start(s.loop) < 0) {
        ::close(fd);
        return make_error("PipeWire: its thread did not start");
    }
    // The thread is already running; the lock holds its callbacks back until the stream is set up
    // in full.
    pw_thread_loop_lock(s.loop);
    s.link_timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &State::on_link_timer, &s);
    s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);  // the remote is the core's from here on
    if (!s.core) {
        pw_thread_loop_unlock(s.loop);
        return make_error("PipeWire: the desktop's remote refused the connection");
    }
    pw_core_add_listener(s.core, &s.core_listener, &core_events, &s);
    s.stream = pw_stream_new(s.core, "kiru-screenshot",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        pw_thread_loop_unlock(s.loop);
        return make_error("PipeWire: no stream");
    }
    pw_stream_add_listener(s.stream, &s.stream_listener, &stream_events, &s);

    // Any size, any rate, the 32-bit layouts a compositor offers; the default is the one asked for first.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{1000, 1};
    const spa_pod* params[1];
    // An enum choice lists its default first and then the alternatives: BGRx appears twice, and 1
    // + 6 makes the 7. A rate of 0/1 stands for a variable one.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                               SPA_VIDEO_FORMAT_ARGB),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    // AUTOCONNECT asks the session manager for the link; MAP_BUFFERS has the memory mapped, which
    // gives on_process its d.data.
    const int connected = pw_stream_connect(
        s.stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(s.loop);
    if (connected < 0) return make_error(std::string("PipeWire: ") + spa_strerror(connected));
    return Status::success();
}

}  // namespace kiru::portal
