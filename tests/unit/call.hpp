#pragma once
// Runs one page call through a command table and captures how it was settled.

#include <optional>
#include <string>

#include "bridge/command_table.hpp"

namespace kiru::testing {

struct Settled {
    int times = 0;
    bridge::Answer answer;
    bool resolved() const { return times == 1 && !answer.rejected(); }
    bool rejected_with(const std::string& text) const {
        return times == 1 && answer.rejected() && answer.text == text;
    }
};

inline bridge::Reply capture(Settled& into) {
    return bridge::Reply([&into](bridge::Answer a) {
        ++into.times;
        into.answer = std::move(a);
    });
}

inline Settled call(const bridge::CommandTable& table, const std::string& name, const std::string& args = "{}") {
    Settled s;
    table.dispatch(name, args, capture(s));
    return s;
}

}  // namespace kiru::testing
