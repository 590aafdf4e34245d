#pragma once
// load_chats and save_chats: the chat list kept in chats.json.
//
// The file holds every screenshot and recording ever sent, so it reaches tens of megabytes. The UI thread
// only queues each call; one writer thread reads, parses, writes and syncs, in the order of the calls, and
// hands every answer back through Shell::post once its work is on disk.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/serial_worker.hpp"
#include "bridge/command_table.hpp"
#include "platform/files.hpp"
#include "platform/shell.hpp"

namespace kiru::commands {

// The data folder's chat file: <user data home>/com.kiru.desktop/chats.json. UI thread (reads the
// environment).
Result<std::filesystem::path> locate_chat_file(platform::Files& files);

class ChatStore {
  public:
    static constexpr std::string_view load_command = "load_chats";
    static constexpr std::string_view save_command = "save_chats";
    // save_chats' one argument.
    inline static const bridge::ArgSpec save_argument{"chats", bridge::ArgType::any};

    // `files` must outlive the store. `release_heap`, called on the writer thread after buffers grown past
    // keep_warm were freed, hands the allocator's free memory back to the system where the platform's
    // allocator would keep it (glibc's: posix::release_free_heap); empty: nothing more is done.
    ChatStore(platform::Shell& shell, platform::Files& files, std::function<void()> release_heap = {});
    // Finishes every queued call (its answer posted), then stops the writer.
    ~ChatStore();
    ChatStore(const ChatStore&) = delete;
    ChatStore& operator=(const ChatStore&) = delete;

    // UI thread. Each queues one call; its answer is posted after the answers of every earlier call.
    // Every save carries the whole list, so a save queued right behind one not yet started takes its place,
    // and the one replaced is answered with the result of the one that replaced it.
    void load(bridge::Reply reply);
    void save(std::string args_text, bridge::Reply reply);

    // Any thread except the writer. Returns once every call queued before it has finished and its answer is
    // posted, so the process may end right after it without losing a save the page has made.
    void drain();

    struct Buffers;  // the writer's scratch memory, kept warm between calls

    // Scratch buffers up to this size stay warm for the next call; larger ones, grown for one big list, go
    // back to the system after the call that needed them.
    static constexpr std::size_t keep_warm = std::size_t{8} << 20;
    // The size of the largest scratch buffer kept between calls. Only while idle (after drain()).
    std::size_t largest_warm_buffer() const;

  private:
    struct Job {
        bool save = false;
        Result<std::filesystem::path> file;
        std::string args_text;
        std::vector<bridge::Reply> replies;  // more than one: saves this one replaced
    };

    void enqueue(Job job);
    void start(const std::shared_ptr<Job>& job);
    void finish(Job job);
    bridge::Answer run_job(Job& job);

    platform::Shell& shell_;
    platform::Files& files_;
    std::mutex mutex_;
    // The save queued last, while it has not started and nothing was queued after it: the one a new save
    // replaces. Guarded by mutex_.
    std::shared_ptr<Job> waiting_save_;
    std::unique_ptr<Buffers> buffers_;
    // Set by a load that failed while the file stayed in place (it could not be read, not that its content
    // was unusable): saves are refused with this text until a load succeeds, so that the page, which started
    // with a fresh list, cannot replace chats it never saw. Writer thread only.
    std::optional<std::string> unread_;
    SerialWorker writer_;  // last: the calls still queued when the store goes use the rest
};

}  // namespace kiru::commands
