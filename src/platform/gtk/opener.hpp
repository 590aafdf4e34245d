#pragma once
// Hands a URL to the desktop's default handler through GIO, without any shell.

#include "platform/shell.hpp"

namespace kiru::gtk {

class GioOpener final : public platform::Opener {
  public:
    Status open_uri(const std::string& uri) override;
};

}  // namespace kiru::gtk
