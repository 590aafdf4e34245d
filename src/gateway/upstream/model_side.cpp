#include "gateway/upstream/model_side.hpp"

#include <glib.h>

#include "gateway/core/log.hpp"
#include "gateway/service/glib_loop.hpp"
#include "gateway/upstream/soup_fetch.hpp"
#include "gateway/upstream/upstream_side.hpp"

namespace kiru::gateway {

namespace {

// kiru-gateway's loop and libsoup's sessions, made for one settings file (its proxy) and kept by its side.
struct GlibHome {
    explicit GlibHome(const Settings& settings) : sessions(settings) {}
    GlibLoop loop;
    Sessions sessions;
};

}  // namespace

std::shared_ptr<ModelSide> make_model_side(Settings settings, std::shared_ptr<TextCache> images) {
    // The logic's lines go where GLib's do: kiru-gateway's log, or what setup's check collects.
    set_log_sink([](const std::string& line) { g_printerr("%s\n", line.c_str()); });
    auto home = std::make_shared<GlibHome>(settings);
    return make_upstream_side(std::move(settings), home->loop, home->sessions, std::move(images), home);
}

}  // namespace kiru::gateway
