#pragma once
// One tiny question to the model, asked the way Kiru asks (the same exchange, the same failures and texts):
// what `--check` and `kiru-gateway setup` report. Main loop only.

#include <functional>
#include <memory>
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
// The same, from the loop: returns at once and calls `done` once, from the loop, with the outcome. `side` is
// the model's side of the settings to check (make_model_side).
void check_model(std::shared_ptr<ModelSide> side, std::function<void(CheckOutcome)> done,
                 std::function<void(const Api&)> on_upstream = {});

// The outcome in one line for the user: "Модель ответила: «…»." or "Модель не ответила: …", with `detail`
// (the server's own words, when known) in brackets.
std::string check_report(const CheckOutcome& outcome, const std::string& detail = {});

CheckOutcome ask_model(const Gateway& gateway, const std::function<void(const Api&)>& on_upstream = {});

}  // namespace kiru::gateway
