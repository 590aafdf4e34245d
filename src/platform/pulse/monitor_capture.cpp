/*
 * Records what the default sink plays and hands it on as 16-bit samples. Once the context is
 * ready, control runs from ask_default_sink through ask_monitor_of to record_from, and the
 * stream's data then arrives in read; a vanished sink or an ended stream goes through
 * ask_again_soon back to the first step. The shared state is in Impl, touched by the loop's
 * thread, by start() under the loop's lock, or by stop() once that thread has ended. The flag
 * ended closes the path for good: callbacks that come later find it set and do nothing.
 */
#include "platform/pulse/monitor_capture.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kiru::pulse {

// Its address is the user data of the libpulse callbacks, so it must stay in place until the
// loop's thread has ended; hence it is held by pointer and freed last in stop().
struct MonitorCapture::Impl {
    Options options;
    Events events;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* start_timer = nullptr;
    pa_time_event* retry_timer = nullptr;
    std::string sink;     // the default sink recorded from
    std::string monitor;  // its monitor source
    bool recording = false;
    // Set once and not cleared: a new start() makes a new Impl instead.
    bool ended = false;
    int refused = 0;  // tries in a row that found nothing to record: a stream that ended, a sink gone
    // A sample split between two pieces.
    std::vector<std::int16_t> piece;
    // While true, carried holds the low byte of a sample whose high byte opens the next piece.
    bool odd_byte = false;
    unsigned char carried = 0;

    pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop); }

    // Loop thread: the capture has ended; said once.
    void fail(const std::string& reason) {
        if (ended) return;
        // Set before the stream is dropped and the event is called, so that anything either of
        // them leads to finds the capture over. The event runs on the loop's thread and so must
        // not call stop(), which waits for that very thread.
        ended = true;
        drop_stream();
        if (events.failed) events.failed(reason);
    }

    // The context keeps only its latest error, so this is read right after the call that failed.
    // Callers build the text before fail() runs, and dropping the stream there cannot replace the
    // error.
    std::string error_text() { return pa_strerror(pa_context_errno(context)); }

    void drop_stream() {
        if (!stream) return;
        // The callbacks go before the disconnect: the disconnect ends the stream, and the state
        // callback would otherwise take that for a lost monitor and ask for the sink again.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        recording = false;
    }

    void ask_default_sink() {
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* self) {
                auto* impl = static_cast<Impl*>(self);
                if (impl->ended) return;
                if (!info || !info->default_sink_name || !*info->default_sink_name)
                    return impl->fail("нет устройства вывода звука");
                std::string sink = info->default_sink_name;
                // A server event need not mean another sink. A stream on the same one, even one
                // still connecting, is left alone.
                if (sink == impl->sink && impl->stream) return;
                impl->ask_monitor_of(sink);
            },
            this);
        if (op)
            pa_operation_unref(op);
        else
            fail("звуковой сервер не ответил: " + error_text());
    }

    // The callback comes once with the sink (eol 0) and once more to close the list (eol not 0). A
    // sink that no longer exists gives only the closing call, with found still false, and that
    // leads to a retry. The Ask must therefore live until the closing call, which frees it.
    void ask_monitor_of(const std::string& sink_name) {
        asks.push_back(std::make_unique<Ask>(Ask{this, sink_name, false}));
        Ask* ask = asks.back().get();
        pa_operation* op = pa_context_get_sink_info_by_name(
            context, sink_name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                auto* ask = static_cast<Ask*>(p);
                Impl* impl = ask->impl;
                if (eol != 0) {
                    // Copied out first, since forget() destroys the Ask.
                    const bool found = ask->found;
                    impl->forget(ask);
                    // The sink went between the two answers (unplugged): what is default now is asked again
                    // in a moment, a few times at most.
                    if (!found && !impl->ended && !impl->stream) impl->ask_again_soon();
                    return;
                }
                if (!info || impl->ended) return;
                ask->found = true;
                if (!info->monitor_source_name || !*info->monitor_source_name)
                    return impl->fail("у устройства вывода звука нет монитора");
                impl->record_from(ask->sink, info->monitor_source_name,
                                  info->description ? info->description : "");
            },
            ask);
        if (op) {
            pa_operation_unref(op);
        } else {
            // No query was made, so no closing call will come to free the Ask.
            forget(ask);
            fail("звуковой сервер не ответил: " + error_text());
        }
    }

    // Queries on their way; those the server never answered go with the capture.
    struct Ask {
        Impl* impl;
        std::string sink;
        bool found = false;
    };
    // Held by pointer, because the callbacks keep the address of an Ask while the vector grows and
    // shrinks around it.
    std::vector<std::unique_ptr<Ask>> asks;

    void forget(Ask* ask) {
        std::erase_if(asks, [ask](const std::unique_ptr<Ask>& a) { return a.get() == ask; });
    }

    // The first three calls without a working stream between them wait for a timer and ask again;
    // the fourth ends the capture. A call made while a timer is pending still counts, but sets no
    // second one.
    void ask_again_soon() {
        if (++refused > 3) return fail("нет устройства вывода звука");
        if (retry_timer) return;
        timeval when{};
        // In microseconds: a quarter of a second.
        pa_timeval_add(pa_gettimeofday(&when), 250'000);
        retry_timer = api()->time_new(
            api(), &when,
            [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
                auto* impl = static_cast<Impl*>(self);
                api->time_free(e);
                // Cleared along with the free, so that stop() does not free the timer twice and
                // the next retry can set a new one.
                impl->retry_timer = nullptr;
                if (!impl->ended) impl->ask_default_sink();
            },
            this);
    }

    void record_from(const std::string& sink_name, const std::string& monitor_name,
                     const std::string& description) {
        // The old stream goes first, so at most one stream exists. The sink's name is noted before
        // connecting, so a server event in the meantime does not start the same recording over.
        drop_stream();
        sink = sink_name;
        monitor = monitor_name;
        const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
        stream = pa_stream_new(context, "Kiru: что говорит собеседник", &format, nullptr);
        if (!stream) return fail("звуковой сервер не дал записи: " + error_text());
        pa_stream_set_state_callback(
            stream,
            [](pa_stream* s, void* self) {
                auto* impl = static_cast<Impl*>(self);
                if (s != impl->stream || impl->ended) return;
                switch (pa_stream_get_state(s)) {
                    case PA_STREAM_READY: {
                        // What the server connected is what was asked for, or nothing is recorded.
                        const char* device = pa_stream_get_device_name(s);
                        if (!device || impl->monitor != device)
                            return impl->fail("звуковой сервер записывает не вывод звука");
                        impl->recording = true;
                        // Only a stream that really records clears the count; finding a sink or
                        // connecting to it does not.
                        impl->refused = 0;
                        // The time limit covers the first stream alone. Streams made after a
                        // change of sink find no timer here.
                        if (impl->start_timer) {
                            impl->api()->time_free(impl->start_timer);
                            impl->start_timer = nullptr;
                        }
                        // Called for each stream that becomes ready, so again after a change of
                        // sink, with the new description.
                        if (impl->events.recording) impl->events.recording(impl->description);
                        return;
                    }
                    case PA_STREAM_FAILED:
                    case PA_STREAM_TERMINATED:
                        // A monitor that went (its sink unplugged) ends the stream; the default sink now is
                        // asked for again.
                        impl->drop_stream();
                        impl->sink.clear();
                        // A monitor that cannot be recorded at all is not asked for without end.
                        if (impl->refused >= 3)
                            return impl->fail("звуковой сервер не даёт записать вывод звука");
                        // Below three the count goes up here. If each new stream fails at once,
                        // the first three failures each lead to a retry and the fourth ends the
                        // capture above.
                        impl->ask_again_soon();
                        return;
                    default:
                        return;
                }
            },
            this);
        pa_stream_set_read_callback(
            stream, [](pa_stream* s, size_t, void* self) { static_cast<Impl*>(self)->read(s); }, this);
        // Bytes for one piece at 16000 samples a second, two bytes each: 100 ms gives 16000 * 2 *
        // 100 / 1000 = 3200 bytes, or 1600 samples.
        const auto piece_bytes = static_cast<std::uint32_t>(16000 * 2 * options.piece.count() / 1000);
        pa_buffer_attr attr{};
        // The largest value leaves the buffer's limit to the server. With
        // PA_STREAM_ADJUST_LATENCY, fragsize is what sets the latency.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = piece_bytes;
        this->description = description.empty() ? sink_name : description;
        // A negative result is an immediate refusal. One that comes later arrives as
        // PA_STREAM_FAILED in the state callback.
        if (pa_stream_connect_record(stream, monitor.c_str(), &attr,
                                     pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0)
            fail("звуковой сервер не дал записи: " + error_text());
    }

    void read(pa_stream* s) {
        if (s != stream || ended) return;
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) return fail("запись звука прервалась: " + error_text());
            // With no bytes there is no fragment to drop, so the loop ends before pa_stream_drop.
            if (bytes == 0) break;  // nothing buffered
            piece.clear();
            if (data) {
                const auto* b = static_cast<const unsigned char*>(data);
                size_t i = 0;
                // Samples are little-endian: a carried 0x34 and a first byte 0x12 make 0x1234. A
                // fragment of five bytes with nothing carried gives two samples and carries the
                // fifth byte over. At least one byte is present here, so b[0] can be read.
                if (odd_byte) {
                    piece.push_back(static_cast<std::int16_t>(carried | (b[0] << 8)));
                    i = 1;
                    odd_byte = false;
                }
                for (; i + 1 < bytes; i += 2)
                    piece.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
                if (i < bytes) {
                    carried = b[i];
                    odd_byte = true;
                }
            } else {
                // A hole in the buffer: as long a silence.
                piece.assign(bytes / 2, 0);
            }
            // Dropping makes the data invalid, so the samples are copied into piece before it. A
            // hole is dropped the same way, or the next peek would return it again.
            pa_stream_drop(s);
            // A lone byte with nothing carried makes no sample yet, and then the event is not
            // called.
            if (!piece.empty() && events.samples) events.samples(piece);
            if (ended) return;
        }
    }

    std::string description;
};

MonitorCapture::MonitorCapture(Options options) : options_(options) {}

MonitorCapture::~MonitorCapture() {
    stop();
}

// A failure before the loop's thread runs is reported on the caller's thread, before start()
// returns; later ones come from the loop's thread. Either way impl_ stays, and stop() or the next
// start() frees what was made.
void MonitorCapture::start(Events events) {
    stop();
    impl_ = std::make_unique<Impl>();
    Impl& impl = *impl_;
    impl.options = options_;
    impl.events = std::move(events);
    impl.loop = pa_threaded_mainloop_new();
    if (!impl.loop) {
        impl.ended = true;
        if (impl.events.failed) impl.events.failed("нет звукового сервера");
        return;
    }
    // Held until everything is set up: the new thread must take this lock before it can run a
    // callback.
    pa_threaded_mainloop_lock(impl.loop);
    impl.context = pa_context_new(impl.api(), "Kiru");
    if (!impl.context) {
        pa_threaded_mainloop_unlock(impl.loop);
        impl.ended = true;
        if (impl.events.failed) impl.events.failed("нет звукового сервера");
        return;
    }
    pa_context_set_state_callback(
        impl.context,
        [](pa_context* c, void* self) {
            auto* impl = static_cast<Impl*>(self);
            switch (pa_context_get_state(c)) {
                case PA_CONTEXT_READY: {
                    // The subscription is asked for before the first query, so a default sink that
                    // changes in between is still noticed.
                    pa_context_set_subscribe_callback(
                        c,
                        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
                            auto* impl = static_cast<Impl*>(self);
                            if (impl->ended) return;
                            // The default sink is the server's: any change of it may name another.
                            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
                                impl->ask_default_sink();
                        },
                        impl);
                    pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
                    if (op) pa_operation_unref(op);
                    impl->ask_default_sink();
                    return;
                }
                case PA_CONTEXT_FAILED:
                    return impl->fail("нет звукового сервера: " + impl->error_text());
                case PA_CONTEXT_TERMINATED:
                    return impl->fail("звуковой сервер закончил работу");
                default:
                    return;
            }
        },
        &impl);
    // Nothing that is not there is started for Kiru: no server spawned, no client.conf autospawn.
    if (pa_context_connect(impl.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::string why = impl.error_text();
        pa_threaded_mainloop_unlock(impl.loop);
        impl.ended = true;
        if (impl.events.failed) impl.events.failed("нет звукового сервера: " + why);
        return;
    }
    // A server that takes the connection and never answers must not leave the listening hanging.
    timeval when{};
    // Milliseconds to microseconds: 5000 becomes 5,000,000.
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(options_.start_bound.count()) * 1000);
    impl.start_timer = impl.api()->time_new(
        impl.api(), &when,
        [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
            auto* impl = static_cast<Impl*>(self);
            api->time_free(e);
            impl->start_timer = nullptr;
            if (!impl->recording) impl->fail("звуковой сервер не ответил вовремя");
        },
        &impl);
    if (pa_threaded_mainloop_start(impl.loop) < 0) {
        pa_threaded_mainloop_unlock(impl.loop);
        impl.ended = true;
        if (impl.events.failed) impl.events.failed("нет звукового сервера");
        return;
    }
    pa_threaded_mainloop_unlock(impl.loop);
}

// May be called at any time, repeatedly too, but not from an event, as it waits for the loop's
// thread. Timers, stream and context belong to the loop and are released before it.
void MonitorCapture::stop() {
    if (!impl_) return;
    Impl& impl = *impl_;
    if (impl.loop) {
        // The loop's thread ends first: no callback runs while, or after, the rest goes.
        pa_threaded_mainloop_stop(impl.loop);
        impl.ended = true;
        if (impl.start_timer) impl.api()->time_free(impl.start_timer);
        impl.start_timer = nullptr;
        if (impl.retry_timer) impl.api()->time_free(impl.retry_timer);
        impl.retry_timer = nullptr;
        impl.drop_stream();
        if (impl.context) {
            pa_context_set_state_callback(impl.context, nullptr, nullptr);
            pa_context_set_subscribe_callback(impl.context, nullptr, nullptr);
            pa_context_disconnect(impl.context);
            pa_context_unref(impl.context);
        }
        pa_threaded_mainloop_free(impl.loop);
    }
    // Queries still unanswered are freed here with Impl, after the context that could have called
    // them back is gone.
    impl_.reset();
}

}  // namespace kiru::pulse
