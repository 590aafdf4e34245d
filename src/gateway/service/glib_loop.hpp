#pragma once
// The gateway's Loop over GLib: the thread-default main context of the thread that makes it (kiru-gateway's
// only loop), GLib's worker pool for work off the loop.

#include "gateway/core/loop.hpp"

#include <glib.h>

#include "support/glib/owned.hpp"

namespace kiru::gateway {

class GlibLoop final : public Loop {
  public:
    GlibLoop();

    void post(const char* where, std::function<void()> task) override;
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, const char* where,
                                   std::function<void()> task) override;
    std::unique_ptr<Pending> off_loop(const char* where, std::function<void(std::stop_token)> work,
                                      std::function<void()> done) override;

  private:
    glib::MainContextPtr context_;
};

}  // namespace kiru::gateway
