#pragma once
// kiru-gateway as a process: its settings read at start and again on SIGHUP, the signals that end it, its
// listeners and pid file, and the loop everything runs on. Main thread; one in a process, for it takes the
// process's signals.

#include <optional>
#include <string>
#include <vector>

#include "gateway/service/settings.hpp"
#include "gateway/transport/server.hpp"
#include "support/glib/owned.hpp"
#include "support/posix/fd.hpp"

namespace kiru::gateway {

// What the command line says.
struct ServiceOptions {
    std::string config;         // the settings file, absolute
    bool config_given = false;  // named with --config: a missing file is an error
    bool check = false;         // ask the model one question and exit
};

class Service {
  public:
    Service(ServiceOptions options, Environment env);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Until the gateway is ended (SIGTERM, SIGINT, SIGQUIT), or, with --check, until the model has answered.
    // The process's exit code; what went wrong is said on stderr.
    int run();

  private:
    // Before any thread starts, so that every thread leaves the signals the loop reads alone.
    void take_signals();
    // Before anyone can know the gateway is there, so that a SIGTERM at once still ends it cleanly.
    void watch_signals();
    int serve();
    void reload();

    ServiceOptions options_;
    Environment env_;
    posix::Fd quit_fd_;  // SIGQUIT, read from a descriptor: GLib watches only some signals itself
    glib::MainLoopPtr loop_;
    std::optional<Gateway> gateway_;
    std::vector<glib::SourcePtr> signals_;
};

}  // namespace kiru::gateway
