#pragma once
// `kiru-gateway setup`: the settings made in a conversation on the terminal, in Russian. It looks for model
// servers and speech servers on this machine, offers what it found beside OpenAI, OpenRouter and any other
// OpenAI-compatible address, asks for the key (never echoed, never an argument) and the model, asks that
// model one tiny question, and only then writes the settings file, in one step, and has a running gateway
// read it. Enter at every question takes what is offered. Main thread, as the process's only work.

#include <functional>
#include <string>
#include <vector>

#include "gateway/setup/check.hpp"

namespace kiru::gateway {

class Gateway;

// The arguments after "setup"; the process's exit status.
int run_setup(const std::vector<std::string>& args);

// Has the gateway that reads `config` use it now: through systemd when its unit runs, else by SIGHUP to the
// gateway that wrote its pid beside its socket. One line for the terminal says what was done.
std::string apply_settings(const std::string& config);

// check_model on `gateway`'s model, the thread's default main context run until its outcome is in (the
// check bounds itself): for `--check` and the terminal, which have nothing else to do meanwhile.
CheckOutcome ask_model(const Gateway& gateway, const std::function<void(const Api&)>& on_upstream = {});

}  // namespace kiru::gateway
