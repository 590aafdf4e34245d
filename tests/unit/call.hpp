#pragma once
// Runs one page call through a command table and captures how it was settled.

#include <memory>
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

inline Settled call(const bridge::CommandTable& table, const std::string& name,
                    const std::string& args = "{}") {
    Settled s;
    table.dispatch(name, args, capture(s));
    return s;
}

// The same for a table whose commands may answer from a worker: runs what the workers hand back to the UI
// thread (the test thread) until the call is settled. `Shell` offers run_until, as FakeShell does.
template <class Shell>
Settled call_and_wait(const bridge::CommandTable& table, Shell& shell, const std::string& name,
                      const std::string& args = "{}") {
    // Shared: a call that never settles within the deadline must not write into a dead frame later.
    auto s = std::make_shared<Settled>();
    table.dispatch(name, args, bridge::Reply([s](bridge::Answer a) {
                       ++s->times;
                       s->answer = std::move(a);
                   }));
    shell.run_until([&] { return s->times > 0; });
    return *s;
}

}  // namespace kiru::testing
