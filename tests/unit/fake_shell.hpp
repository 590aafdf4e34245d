#pragma once
// A recording stand-in for the window shell: no display, every call logged, failures on request.

#include <functional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace kiru::testing {

class FakeShell : public platform::Shell, public platform::Window {
public:
    // What happened, in order: "hide", "show", "keep_above:1", "focus", "emit:trigger-voice", "exit:0", ...
    std::vector<std::string> log;
    bool has_window = true;
    bool visible = true;
    bool loop_reachable = true;
    std::string fail_visible, fail_show, fail_hide, fail_keep_above, fail_focus, fail_emit;
    std::vector<std::function<void()>> posted;

    platform::Window* find_window(std::string_view label) override {
        return (has_window && label == "main") ? this : nullptr;
    }
    Status emit(std::string_view event, const nlohmann::json& payload) override {
        if (!fail_emit.empty()) return make_error(fail_emit);
        log.push_back("emit:" + std::string(event) + ":" + payload.dump());
        return {};
    }
    bool request_exit(int code) override {
        if (!loop_reachable) return false;
        log.push_back("exit:" + std::to_string(code));
        return true;
    }
    [[noreturn]] void exit_now(int code) override {
        log.push_back("exit_now:" + std::to_string(code));
        throw ExitNow{code};
    }
    void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
    // Runs what workers handed back, as the UI thread's loop would.
    void run_posted() {
        while (!posted.empty()) {
            auto batch = std::move(posted);
            posted.clear();
            for (auto& t : batch) t();
        }
    }

    Result<bool> is_visible() override {
        if (!fail_visible.empty()) return make_error(fail_visible);
        return visible;
    }
    Status show() override { return act("show", fail_show, [&] { visible = true; }); }
    Status hide() override { return act("hide", fail_hide, [&] { visible = false; }); }
    Status set_keep_above(bool on) override {
        return act(std::string("keep_above:") + (on ? "1" : "0"), fail_keep_above, [] {});
    }
    Status focus() override { return act("focus", fail_focus, [] {}); }

    struct ExitNow {
        int code;
    };

private:
    template <class F>
    Status act(std::string name, const std::string& failure, F&& effect) {
        if (!failure.empty()) return make_error(failure);
        log.push_back(std::move(name));
        effect();
        return {};
    }
};

class FakeOpener : public platform::Opener {
public:
    std::vector<std::string> opened;
    std::string fail;
    Status open_uri(const std::string& uri) override {
        if (!fail.empty()) return make_error(fail);
        opened.push_back(uri);
        return {};
    }
};

}  // namespace kiru::testing
