#pragma once
// Hands a URL to the user's default handler for its scheme through the shell's "open" verb, without any
// command line in between. Which URLs may be opened is decided before this (commands::open_external): it
// opens what it is handed. UI thread, which must have COM initialised (apartment-threaded) as the shell's
// does for the web view.

#include "platform/shell.hpp"

namespace kiru::win32 {

class ShellOpener final : public platform::Opener {
  public:
    // Returns once the handler has been started; an error in the system's words when none could be.
    Status open_uri(const std::string& uri) override;
};

}  // namespace kiru::win32
