#pragma once
// Kiru's gateway on Windows: no second process and no socket, the gateway's core inside kiru.exe behind the
// same HttpClient the relay and the listening use, so that the relay, the reply stream and every text are
// those of Linux. A POST to http://localhost/api/chat runs the exchange on the in-process loop and answers
// with the stream of `data: {"content": …}` lines kiru-gateway writes; /api/transcribe transcribes one
// recording; /api/setup/{look,models,check,save} are the set-up panel's, answered by kiru-gateway's own
// panel (gateway/setup/panel.hpp), its save written private and read from the next question on;
// /api/health says the gateway is there. The bounds are kiru-gateway's: the body cap, the
// questions answered at once. The user's key stays in the settings file, which is read again whenever it
// has changed since it was last read.

#include <memory>
#include <string>

#include "gateway/inprocess/winhttp_fetch.hpp"
#include "platform/http.hpp"

namespace kiru::gateway::inprocess {

struct ClientOptions {
    // The settings file; empty: default_settings_path().
    std::string config_path;
    WinHttpOptions http;
};

// Any thread. The client's worker is the gateway's loop: `done` and the body's sink are called there.
std::shared_ptr<platform::HttpClient> make_client(ClientOptions options = {});

}  // namespace kiru::gateway::inprocess
