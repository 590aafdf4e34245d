#pragma once
// One tiny question to the model, asked the way Kiru asks (the same exchange, the same failures and texts):
// what `--check`, `kiru-gateway setup` and Kiru's set-up panel report. Loop thread only.

#include <functional>
#include <memory>
#include <string>

#include "gateway/core/loop.hpp"
#include "gateway/exchange/exchange.hpp"
#include "gateway/service/settings.hpp"

namespace kiru::gateway {

struct CheckOutcome {
    enum class End { answered, refused, broke_off, dropped, timed_out };
    End end = End::timed_out;
    std::string text;  // answered: the model's words; refused: why, the Russian text Kiru would show
};

// Asks the model of `side`'s settings "Ответь одним словом: «работает».": returns at once and calls `done`
// once, from `loop`, with the outcome, once the answer is whole or given up: no longer than the settings'
// connect and first-byte bounds and 5 s more. `on_upstream` hears which server and model were chosen,
// before the question goes. `side` runs over `loop`.
void check_model(Loop& loop, std::shared_ptr<ModelSide> side, std::function<void(CheckOutcome)> done,
                 std::function<void(const Api&)> on_upstream = {});

// The outcome in one line for the user: "Модель ответила: «…»." or "Модель не ответила: …", with `detail`
// (the server's own words, when known) in brackets.
std::string check_report(const CheckOutcome& outcome, const std::string& detail = {});

}  // namespace kiru::gateway
