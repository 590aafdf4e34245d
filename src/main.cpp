// Process entry: the start sequence. Command-line arguments are ignored.

#include <cstdio>
#include <string>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "platform/gtk/application.hpp"
#include "platform/gtk/opener.hpp"

#ifndef KIRU_AUTOMATION
#define KIRU_AUTOMATION 0
#endif

namespace {

[[noreturn]] void fatal(const std::string& description) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kiru::settings::fatal_prefix.size()),
                 kiru::settings::fatal_prefix.data(), description.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

int main() {
    kiru::gtk::Application app({.automation = KIRU_AUTOMATION != 0});
    if (auto started = app.init(); !started) fatal(started.error());

    kiru::gtk::GioOpener opener;
    auto table = kiru::app::make_command_table({app, opener});
    app.set_command_table(&table);

    if (auto created = app.create_window(); !created) fatal(created.error());

    int code = app.run();
    // Work still in flight (a reply awaited from the AI service) is abandoned, not waited for.
    std::fflush(nullptr);
    std::_Exit(code);
}
