// The Windows side of tests/windows_e2e/test_opener.py: the page's links go through the same check as on
// Linux (commands::open_external) and then to the shell's "open" verb; under Wine that reaches winebrowser,
// which the test points at a script of its own.

#include "platform/win32/opener.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/window.hpp"

namespace kiru::win32 {
namespace {

// Reads one link a line from standard input and answers "opened" or "refused <error>" for each, until the
// input ends.
TEST(DISABLED_OpenerChild, OpensTheLinksItIsGiven) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)));
    ShellOpener opener;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string url(line);
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        // "\x01" in the test's text stands for a control character the page might send.
        for (std::size_t at; (at = url.find("\\x01")) != std::string::npos;)
            url = url.substr(0, at) + '\x01' + url.substr(at + 4);
        Status opened = commands::open_external(opener, url);
        if (opened)
            std::printf("opened\n");
        else
            std::printf("refused %s\n", opened.error().c_str());
        std::fflush(stdout);
    }
    CoUninitialize();
}

}  // namespace
}  // namespace kiru::win32
