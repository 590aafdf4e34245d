// Saving and loading a 50 MB chat list (twenty-five 2 MB screenshots as data URLs, plus text) through the
// store's commands, as the UI thread sees it: how long each call blocks the calling thread, how long until
// its answer arrives, and, for comparison, a plain write + fsync of the same bytes in the same run. Then the
// same for a 3 MB list, the size whose buffers the writer keeps warm between calls, and the process's RSS
// after each: what the big list's buffers leave behind.
//
//   store_bench [rounds]     (default 5; the data home is a temporary folder beside /tmp's others)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_shell.hpp"
#include "bridge/command_table.hpp"
#include "bridge/reply.hpp"
#include "commands/store.hpp"
#include "fake_shell.hpp"
#include "figures.hpp"
#include "program_table.hpp"

namespace fs = std::filesystem;
using kiru::bench::Clock;
using kiru::bench::median;
using kiru::bench::ms;
using kiru::bench::ms_since;
using kiru::bench::rss_mb;

namespace {

using kiru::bench::BenchShell;

// What the page sends: {"chats": {"chats": [...]}} as compact JSON, newest chat first.
std::string make_args(size_t screenshots, size_t screenshot_bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(7);
    std::string list = R"({"chats":{"chats":[)";
    for (size_t c = 0; c < screenshots; ++c) {
        if (c) list += ',';
        std::string image = "data:image/png;base64,";
        image.reserve(image.size() + screenshot_bytes);
        for (size_t i = 0; i < screenshot_bytes; ++i) image += alphabet[random() % 64];
        list += R"({"id":"cm4x)" + std::to_string(c) + R"(","title":"Вопрос про скриншот","messages":[)";
        list +=
            R"({"role":"user","text":"📸 [Скриншот] Что здесь не так?\nПодробно, пожалуйста.","images":[")" +
            image + R"("],"audio":null},)";
        list +=
            R"({"role":"assistant","text":"На снимке видно окно с ошибкой: \"Access denied\". )"
            R"(Проверьте права доступа к папке и повторите попытку.\n\n1. Откройте свойства.\n2. Вкладка )"
            R"(«Безопасность».\n3. Добавьте пользователя."}]})";
    }
    list += "]}}";
    return list;
}

double plain_write_and_fsync(const fs::path& path, const std::string& bytes) {
    auto t = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(2);
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) std::exit(2);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) std::exit(2);
    ::close(fd);
    return ms_since(t);
}

// Saves and loads `args` `rounds` times, printing each round and a summary.
bool measure(kiru::bridge::CommandTable& table, BenchShell& shell, const fs::path& home,
             const std::string& args, int rounds) {
    std::printf("chat list: %.1f MB of argument text, %d rounds; RSS before %ld MB\n", args.size() / 1e6,
                rounds, rss_mb());

    std::vector<double> save_blocked, save_answer, save_settle, load_blocked, load_answer, load_settle, plain;
    size_t file_size = 0;
    for (int r = 0; r < rounds; ++r) {
        std::string copy =
            args;  // what the bridge hands over; its making is the bridge's cost, not the store's
        bool done = false;
        bool ok = false;
        auto t = Clock::now();
        table.dispatch("save_chats", std::move(copy), kiru::bridge::Reply([&](kiru::bridge::Answer a) {
                           ok = !a.rejected();
                           if (!ok) std::fprintf(stderr, "save rejected: %s\n", a.text.c_str());
                           done = true;
                       }));
        save_blocked.push_back(ms_since(t));
        save_settle.push_back(ms(shell.run_until([&] { return done; })));
        save_answer.push_back(ms_since(t));
        if (!ok) return false;

        file_size = fs::file_size(home / "com.kiru.desktop" / "chats.json");
        std::string same_bytes(file_size, 'x');
        plain.push_back(plain_write_and_fsync(home / "plain.bin", same_bytes));

        done = false;
        size_t answered = 0;
        t = Clock::now();
        table.dispatch("load_chats", "{}", kiru::bridge::Reply([&](kiru::bridge::Answer a) {
                           // The stored text, which the host sends on as the response body without a copy
                           // (bench/bridge_block.py measures the whole way in the real program).
                           answered = a.kind == kiru::bridge::Answer::Kind::raw_json
                                          ? a.text.size()
                                          : kiru::bridge::encode_answer(a).size();
                           done = true;
                       }));
        load_blocked.push_back(ms_since(t));
        load_settle.push_back(ms(shell.run_until([&] { return done; })));
        load_answer.push_back(ms_since(t));
        if (answered < file_size) return false;
        std::printf(
            "round %d: save blocked %.2f ms, answered after %.0f ms (settling %.2f ms) | plain write+fsync "
            "%.0f "
            "ms | load blocked %.2f ms, answered after %.0f ms (settling %.2f "
            "ms)\n",
            r + 1, save_blocked.back(), save_answer.back(), save_settle.back(), plain.back(),
            load_blocked.back(), load_answer.back(), load_settle.back());
    }

    std::printf("file: %.1f MB\n", file_size / 1e6);
    std::printf("save_chats: UI thread blocked per call, median %.2f ms, worst %.2f ms (goal <= 50 ms)\n",
                median(save_blocked), *std::max_element(save_blocked.begin(), save_blocked.end()));
    std::printf(
        "save_chats: call to answer, median %.0f ms, first %.0f ms; plain write+fsync median %.0f ms -> "
        "%.2fx "
        "(goal <= 2x)\n",
        median(save_answer), save_answer.front(), median(plain), median(save_answer) / median(plain));
    std::printf(
        "load_chats: UI thread blocked per call, median %.2f ms; call to answer median %.0f ms, first %.0f "
        "ms; "
        "settling the answer on the UI thread median %.2f ms\n",
        median(load_blocked), median(load_answer), load_answer.front(), median(load_settle));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "kiru-store-bench-XXXXXX").string();
    const fs::path home = mkdtemp(pattern.data());
    setenv("XDG_DATA_HOME", home.c_str(), 1);

    BenchShell shell;
    kiru::testing::FakeOpener opener;
    auto store = std::make_shared<kiru::commands::ChatStore>(shell, kiru::testing::real_files());
    auto table = kiru::testing::program_table(shell, opener, {.chat_store = store});

    std::printf("RSS at start %ld MB; the writer keeps buffers up to %zu MB warm\n\n", rss_mb(),
                kiru::commands::ChatStore::keep_warm >> 20);
    bool ok = true;
    {
        const std::string big = make_args(25, 2 * 1024 * 1024);
        ok = ok && measure(table, shell, home, big, rounds);
    }
    store->drain();
    std::printf("RSS after the 50 MB list is gone: %ld MB, largest buffer kept %.1f MB\n\n", rss_mb(),
                store->largest_warm_buffer() / 1e6);
    {
        const std::string small = make_args(3, 1024 * 1024);
        ok = ok && measure(table, shell, home, small, rounds);
    }
    store->drain();
    std::printf("RSS after the 3 MB list: %ld MB, largest buffer kept %.1f MB\n", rss_mb(),
                store->largest_warm_buffer() / 1e6);

    table = {};
    store.reset();
    fs::remove_all(home);
    return ok ? 0 : 1;
}
