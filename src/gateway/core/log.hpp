#pragma once
// Where the gateway's logic says what it did not answer and why: one line, written by the platform the logic
// runs on (kiru-gateway's standard error through GLib, where `setup` catches a failure's detail to show it).

#include <string_view>

namespace kiru::gateway {

// Any thread. `line` ends with its newline.
void log_line(std::string_view line);

}  // namespace kiru::gateway
