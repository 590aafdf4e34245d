#pragma once
// One tiny question to the model, asked the way Kiru asks (the same exchange, the same failures and texts):
// what `--check` and `kiru-gateway setup` report. Main loop only.

#include <functional>
#include <string>

#include "gateway/service/settings.hpp"
#include "gateway/transport/server.hpp"

namespace kiru::gateway {

struct CheckOutcome {
    enum class End { answered, refused, broke_off, dropped, timed_out };
    End end = End::timed_out;
    std::string text;  // answered: the model's words; refused: why, the Russian text Kiru would show
};

// Asks the model of `gateway`'s settings "Ответь одним словом: «работает»." and runs the thread's default
// main context until the answer is whole or given up: no longer than the settings' connect and first-byte
// bounds and 5 s more. `on_upstream` hears which server and model were chosen, before the question goes.
CheckOutcome ask_model(const Gateway& gateway, const std::function<void(const Api&)>& on_upstream = {});

}  // namespace kiru::gateway
