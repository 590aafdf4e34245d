/*
 * Runs the gateway as a process, from the settings it loads to the exit code it returns.
 * Service::run loads the settings, prepares the signals, makes the loop and the Gateway, then
 * either asks the model one question (--check) or serves until a signal handler quits the loop.
 * The signal callbacks carry a bare pointer to the Service and use its loop and Gateway, so both
 * must exist before the loop dispatches any of them. A reload runs as one of these callbacks and
 * hands new settings to the same Gateway, while the listeners stay as they were opened.
 */
#include "gateway/service/service.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "codec/url.hpp"
#include "codec/utf8.hpp"
#include "gateway/service/pid_file.hpp"
#include "gateway/setup/check.hpp"
#include "gateway/setup/setup.hpp"
#include "gateway/transport/listener.hpp"
#include "support/glib/guard.hpp"

namespace kiru::gateway {

namespace {

using codec::printable;

int run_check(const Gateway& gateway) {
    const Settings& s = gateway.settings();
    std::printf("settings: %s%s\n", s.config_path.c_str(), s.config_read ? "" : " (not found: defaults)");
    // Says only where the key came from, never the key: a source of "$OPENAI_API_KEY" prints "from
    // $OPENAI_API_KEY". The joined string is a temporary that lives until printf returns, so its
    // c_str() is good for the call.
    std::printf("key: %s\n", s.upstream.api_key.empty()  ? "none"
                             : s.key_source == "api_key" ? "api_key in the settings file"
                                                         : ("from " + s.key_source).c_str());
    // Into a pipe, stdout is buffered in blocks; without the flush these lines would stay unseen
    // while the model is awaited.
    std::fflush(stdout);
    // Server and model are printed from the Api handed to the callback, not from the settings,
    // whose url may be empty.
    auto outcome = ask_model(gateway, [](const Api& api) {
        std::printf("upstream: %s\nmodel: %s\nasking one short question...\n",
                    printable(codec::url_for_display(api.url)).c_str(),
                    printable(api.model, model_name_bytes).c_str());
        std::fflush(stdout);
    });
    using End = CheckOutcome::End;
    switch (outcome.end) {
        case End::answered:
            std::printf("OK: the model answered: %s\n",
                        outcome.text.empty() ? "(an empty answer)" : printable(outcome.text).c_str());
            break;
        case End::refused:
            std::printf("FAILED: %s\n", printable(outcome.text).c_str());
            break;
        case End::broke_off:
            std::printf("FAILED: the answer broke off\n");
            break;
        case End::dropped:
            std::printf("FAILED: given up\n");
            break;
        case End::timed_out:
            std::printf("FAILED: no answer in time\n");
            break;
    }
    std::fflush(stdout);
    return outcome.end == End::answered ? 0 : 1;
}

// A process that can hold more connections than the usual soft limit of 1,024 should: the hard limit is the
// system's word on it.
void raise_descriptor_limit() {
    // With a soft limit of 1,024 and a hard one of 4,096, the soft limit becomes 4,096. A failure
    // of either call is not reported: the process goes on with the limit it has.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// listen_loopback needs no comparison, as it is derived from listen_host.
bool same_listening(const Settings& a, const Settings& b) {
    return a.listen_tcp == b.listen_tcp && a.listen_host == b.listen_host && a.listen_port == b.listen_port;
}

}  // namespace

Service::Service(ServiceOptions options, Environment env)
    : options_(std::move(options)), env_(std::move(env)) {}

// The main context holds its own reference to an attached source, so dropping ours would leave
// callbacks with a dangling `this`. This matters when serve() returns early because no listener
// could be opened; after a normal stop the list is already empty.
Service::~Service() {
    for (auto& source : signals_) g_source_destroy(source.get());
}

int Service::run() {
    auto settings = load_settings(options_.config, options_.config_given, env_);
    if (!settings) {
        std::fprintf(stderr, "kiru-gateway: %s\n", settings.error().c_str());
        return 1;
    }
    for (const auto& w : settings->warnings) std::fprintf(stderr, "kiru-gateway: warning: %s\n", w.c_str());

    take_signals();
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    gateway_.emplace(std::move(settings.value()));
    if (options_.check) return run_check(*gateway_);
    // Must come before serve() writes the pid file: setup sends SIGHUP to the process named there,
    // and SIGHUP without a handler ends a process.
    watch_signals();
    return serve();
}

void Service::take_signals() {
    // A client that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGQUIT ends the gateway as SIGTERM does, through the loop.
    sigset_t quit_set;
    sigemptyset(&quit_set);
    sigaddset(&quit_set, SIGQUIT);
    // A signalfd yields only blocked signals; left unblocked, SIGQUIT would take its default
    // action and kill the process with a core dump.
    pthread_sigmask(SIG_BLOCK, &quit_set, nullptr);
    quit_fd_.reset(signalfd(-1, &quit_set, SFD_CLOEXEC | SFD_NONBLOCK));
    raise_descriptor_limit();
}

void Service::watch_signals() {
    auto on_signal = [&](int number, GSourceFunc handler) {
        signals_.emplace_back(g_unix_signal_source_new(number));
        g_source_set_callback(signals_.back().get(), handler, this, nullptr);
        // The null context is the default one, which loop_ was also made on. Handlers therefore
        // run as ordinary loop callbacks, not inside the signal, and may print and allocate.
        g_source_attach(signals_.back().get(), nullptr);
    };
    auto quit = [](gpointer self) -> gboolean {
        g_main_loop_quit(static_cast<Service*>(self)->loop_.get());
        return G_SOURCE_CONTINUE;
    };
    on_signal(SIGTERM, quit);
    on_signal(SIGINT, quit);
    if (quit_fd_) {
        signals_.emplace_back(g_unix_fd_source_new(quit_fd_.get(), G_IO_IN));
        // GLib calls a descriptor source's callback with three arguments, hence the cast from the
        // generic one-argument type.
        g_source_set_callback(signals_.back().get(),
                              G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer self) -> gboolean {
                                  signalfd_siginfo info{};
                                  // Reads until nothing is left, since a descriptor still readable
                                  // would dispatch this source again. It is non-blocking, so the
                                  // last read fails instead of hanging the loop.
                                  while (::read(fd, &info, sizeof info) > 0) {
                                  }
                                  g_main_loop_quit(static_cast<Service*>(self)->loop_.get());
                                  return G_SOURCE_CONTINUE;
                              }),
                              this, nullptr);
        g_source_attach(signals_.back().get(), nullptr);
    }
    // Without a handler, SIGUSR1 would end the process.
    on_signal(SIGUSR1, [](gpointer) -> gboolean {
        g_printerr("kiru-gateway: SIGUSR1 means nothing here; SIGHUP reads the settings again\n");
        return G_SOURCE_CONTINUE;
    });
    on_signal(SIGHUP, [](gpointer self) -> gboolean {
        glib::guarded("reloading the settings", [&] { static_cast<Service*>(self)->reload(); });
        return G_SOURCE_CONTINUE;
    });
}

// The file is loaded and checked in full before the Gateway is touched, so a bad one changes
// nothing. The environment is still this process's own: a new key in the file is picked up, one
// exported later in a shell is not.
void Service::reload() {
    auto fresh = load_settings(options_.config, options_.config_given, env_);
    if (!fresh) {
        g_printerr("kiru-gateway: the settings were not reloaded: %s; the ones in use stay\n",
                   fresh.error().c_str());
        return;
    }
    for (const auto& w : fresh->warnings) g_printerr("kiru-gateway: warning: %s\n", w.c_str());
    // Compared before the move below empties `fresh` and the Gateway's old settings give way.
    // Listeners are opened only in serve(), so a new address cannot take effect here.
    if (!same_listening(fresh.value(), gateway_->settings()))
        g_printerr("kiru-gateway: a changed listen= takes a restart; listening as before\n");
    gateway_->reload(std::move(fresh.value()));
    g_printerr("kiru-gateway: settings reloaded from %s\n", options_.config.c_str());
}

int Service::serve() {
    auto listeners = open_listeners(gateway_->settings(), env_);
    if (!listeners) {
        std::fprintf(stderr, "kiru-gateway: %s\n", listeners.error().c_str());
        return 1;
    }
    std::string where;
    // Collected before the sockets are moved into the Gateway; two listeners read as "a, b".
    for (const auto& l : listeners->sockets) where += (where.empty() ? "" : ", ") + l.description;
    // Held in a local, as the pid file is, so that both last until the loop has ended and this
    // method returns.
    std::vector<OwnSocketFile> own_files = std::move(listeners->files);
    // Where `kiru-gateway setup` finds whom to tell of new settings; under socket activation systemd is the
    // one to ask, and there is no folder of its own to write in.
    std::optional<OwnPidFile> pid_file =
        listeners->own_folder.empty() ? std::nullopt : OwnPidFile::write(listeners->own_folder);
    gateway_->serve(std::move(listeners->sockets));
    const Settings& s = gateway_->settings();
    std::string upstream = s.upstream.url.empty() ? "a local server on 127.0.0.1 (found when asked)"
                                                  : codec::url_for_display(s.upstream.url);
    std::fprintf(stderr, "kiru-gateway: listening on %s, model server: %s\n", where.c_str(),
                 upstream.c_str());
    g_main_loop_run(loop_.get());
    for (auto& source : signals_) g_source_destroy(source.get());
    signals_.clear();
    std::fprintf(stderr, "kiru-gateway: stopped\n");
    return 0;
}

}  // namespace kiru::gateway
