#include "commands/store.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "codec/json_check.hpp"
#include "codec/json_text.hpp"
#include "codec/json_writer.hpp"
#include "config/settings.hpp"
#include "platform/files.hpp"

namespace kiru::commands {

namespace fs = std::filesystem;

struct ChatStore::Buffers {
    std::function<void()> release_heap;  // the platform's, after buffers went back; may be empty
    simdjson::dom::parser parser;        // the save's DOM; its memory is reused by the next save
    simdjson::ondemand::parser probe;    // checks a loaded file without copying its strings
    std::string input;                   // the save's argument text with the parser's padding
    std::string output;                  // one chunk of the file text on its way to the disk

    size_t largest() const {
        return std::max({parser.capacity(), probe.capacity(), input.capacity(), output.capacity()});
    }

    // Warm buffers save faulting in fresh pages on every call, which is what makes repeated calls fast; one
    // 50 MB list must not keep 50 MB of them for the rest of the run, though.
    void trim() {
        bool released = false;
        if (parser.capacity() > ChatStore::keep_warm) {
            parser = simdjson::dom::parser{};
            released = true;
        }
        if (probe.capacity() > ChatStore::keep_warm) {
            probe = simdjson::ondemand::parser{};
            released = true;
        }
        for (std::string* buffer : {&input, &output}) {
            if (buffer->capacity() > ChatStore::keep_warm) {
                std::string().swap(*buffer);
                released = true;
            }
        }
        // The allocator may keep what was freed for the process otherwise.
        if (released && release_heap) release_heap();
    }
};

namespace {

constexpr std::string_view kEmptyList = R"({"chats":[]})";
// The file text goes to the disk a chunk at a time, so that a 50 MB list never needs a second 50 MB buffer.
constexpr size_t kChunk = size_t{1} << 20;

const bridge::Command& save_command_spec() {
    static const bridge::Command command{.name = std::string(ChatStore::save_command),
                                         .arg = ChatStore::save_argument};
    return command;
}

Error too_deep() {
    return make_error("the chat list is nested deeper than " + std::to_string(codec::max_nesting) +
                      " levels");
}

// Moves an unreadable chat file out of the way under a name no earlier one has, so the page's next save
// cannot overwrite what the user had. `set_aside` tells whether the file is out of the way, so that a save
// can no longer replace it.
Error unreadable(platform::Files& files, const fs::path& file, std::string description, bool& set_aside) {
    auto kept = files.move_aside(file, "corrupt");
    if (!kept) return make_error(description + " (" + kept.error() + ")");
    set_aside = true;
    return make_error(description + "; it was kept as " + kept->string());
}

// ---- The two operations --------------------------------------------------------------------------------

// The file's text, checked. A file that cannot be read now (no permission, too many open files, an I/O
// error, no memory) is left where it is: only the next load can tell whether it still holds the chats.
// A file whose content is unusable is set aside (`set_aside`), so that the page can start afresh.
Result<std::string> load_file(platform::Files& files, const fs::path& file, ChatStore::Buffers& buffers,
                              bool& set_aside) {
    // A link is followed, so that what is set aside is the file it leads to and the link stays a link.
    auto target = files.final_target(file);
    if (!target) return make_error(target.error());
    // The page loads once, at its start: the time to collect what a save cut short by a crash left.
    files.remove_leftovers(*target);
    auto read = files.read_whole_file(file, simdjson::SIMDJSON_PADDING);
    if (!read) return make_error(read.error());  // it only hides the file for now
    if (!*read) return std::string(kEmptyList);  // no file yet (or no data folder): no chats
    std::string text = std::move(**read);

    if (text.empty())
        return unreadable(files, *target, "the chat file " + file.string() + " is empty", set_aside);
    // Editors on other systems like to start UTF-8 files with a byte-order mark; it is not part of the value.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (!simdjson::validate_utf8(text)) {
        return unreadable(files, *target, "the chat file " + file.string() + " is not valid UTF-8",
                          set_aside);
    }
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    auto repaired = codec::repair_lone_surrogates(text);
    if (repaired) repaired->reserve(repaired->size() + simdjson::SIMDJSON_PADDING);
    if (!codec::quick_check_json(buffers.probe, repaired ? *repaired : text)) {
        auto parsed = codec::parse(text);
        if (!parsed)
            return unreadable(files, *target,
                              "the chat file " + file.string() + " is not JSON: " + parsed.error(),
                              set_aside);
    }
    // Answered as it is: the page reads lone surrogate escapes itself, and nothing is re-written here.
    return text;
}

// The file in the pretty form, replaced whole; folders it needs are made the user's alone, as the chats
// hold private conversations.
template <class Value>
Status write_file(platform::Files& files, const fs::path& file, const Value& chats, std::string& chunk) {
    if (auto made = files.make_private_folders(file.parent_path()); !made) return made;
    return files.replace_atomically(file, [&](platform::FileSink& disk) -> Status {
        chunk.clear();
        codec::JsonSink sink(chunk, kChunk, [&](std::string_view text) { disk.write(text); });
        if (!codec::write_json(sink, chats, codec::JsonLayout::pretty)) return too_deep();
        sink.flush();
        return {};
    });
}

Status save_file(platform::Files& files, const fs::path& file, std::string args_text,
                 ChatStore::Buffers& buffers) {
    // A page string can hold a lone UTF-16 surrogate (a title cut inside an emoji); strict readers refuse
    // its escape, so it is kept as U+FFFD and the save still succeeds.
    if (auto repaired = codec::repair_lone_surrogates(args_text)) args_text = std::move(*repaired);

    // The fast reader needs padding after the text; copying into the warm buffer costs less than faulting in
    // fresh pages for a padded copy.
    const std::string* input = &args_text;
    if (args_text.capacity() - args_text.size() < simdjson::SIMDJSON_PADDING) {
        buffers.input.reserve(args_text.size() + simdjson::SIMDJSON_PADDING);
        buffers.input.assign(args_text);
        input = &buffers.input;
    }
    simdjson::dom::element args;
    if (!buffers.parser.parse(input->data(), input->size(), false).get(args)) {
        std::optional<simdjson::dom::element> chats;
        if (args.is_object()) {
            simdjson::dom::object members = args.get_object().value_unsafe();
            for (simdjson::dom::key_value_pair field : members) {
                if (field.key == "chats") chats = field.value;  // the last of repeated names counts
            }
        }
        if (!chats)
            return make_error(bridge::extract_arg(save_command_spec(), nlohmann::json::object()).error());
        return write_file(files, file, *chats, buffers.output);
    }
    // Refused by the fast reader: the general one gives the exact description, or reads what it could not.
    auto chats = bridge::extract_arg_from_text(save_command_spec(), args_text);
    if (!chats) return make_error(chats.error());
    return write_file(files, file, *chats, buffers.output);
}

}  // namespace

Result<fs::path> locate_chat_file(platform::Files& files) {
    auto home = files.user_data_home();
    if (!home) return make_error(home.error());
    return *home / std::string(settings::identifier) / "chats.json";
}

ChatStore::ChatStore(platform::Shell& shell, platform::Files& files, std::function<void()> release_heap)
    : shell_(shell), files_(files), buffers_(std::make_unique<Buffers>()) {
    buffers_->release_heap = std::move(release_heap);
}

ChatStore::~ChatStore() = default;

void ChatStore::load(bridge::Reply reply) {
    Job job{false, locate_chat_file(files_), {}, {}};
    job.replies.push_back(std::move(reply));
    enqueue(std::move(job));
}

void ChatStore::save(std::string args_text, bridge::Reply reply) {
    Job job{true, locate_chat_file(files_), std::move(args_text), {}};
    job.replies.push_back(std::move(reply));
    enqueue(std::move(job));
}

void ChatStore::enqueue(Job job) {
    std::string replaced;  // freed after the lock is let go
    Status queued;
    auto shared = std::make_shared<Job>(std::move(job));
    {
        std::lock_guard lock(mutex_);
        if (shared->save && waiting_save_) {
            // Writing the older list would only be overwritten by this one; its answer waits for this one's.
            Job& waiting = *waiting_save_;
            replaced = std::exchange(waiting.args_text, std::move(shared->args_text));
            waiting.file = std::move(shared->file);
            waiting.replies.push_back(std::move(shared->replies.front()));
            return;
        }
        waiting_save_ = shared->save ? shared : nullptr;
        queued = writer_.push([this, shared] { start(shared); });
        if (!queued) waiting_save_ = nullptr;
    }
    if (!queued) {
        for (auto& reply : shared->replies)
            reply.reject("cannot start the chat store's thread: " + queued.error());
    }
}

void ChatStore::drain() {
    writer_.drain();
}

size_t ChatStore::largest_warm_buffer() const {
    return buffers_->largest();
}

// The writer thread. Nothing may leave it (it would end the process): a reply that could not be handed back
// is dropped with its job, and a dropped reply rejects its call.
void ChatStore::start(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(mutex_);
        if (waiting_save_ == job) waiting_save_ = nullptr;  // started: a later save queues anew
    }
    try {
        finish(std::move(*job));
    } catch (...) {
    }
    try {
        buffers_->trim();
    } catch (...) {
    }
}

void ChatStore::finish(Job job) {
    bridge::Answer answer = run_job(job);
    // The Replies go back whole to the UI thread: they may only be settled or destroyed there.
    auto replies = std::make_shared<std::vector<bridge::Reply>>(std::move(job.replies));
    shell_.post([replies = std::move(replies), answer = std::move(answer)]() mutable {
        for (size_t i = 0; i + 1 < replies->size(); ++i) (*replies)[i].settle(answer);
        if (!replies->empty()) replies->back().settle(std::move(answer));
    });
}

bridge::Answer ChatStore::run_job(Job& job) {
    try {
        if (!job.file) return bridge::Answer::reject(job.file.error());
        if (job.save) {
            if (unread_) return bridge::Answer::reject(*unread_);
            auto saved = save_file(files_, *job.file, std::move(job.args_text), *buffers_);
            return saved ? bridge::Answer::resolve(bridge::ok_answer())
                         : bridge::Answer::reject(saved.error());
        }
        bool set_aside = false;
        auto text = load_file(files_, *job.file, *buffers_, set_aside);
        if (text) {
            unread_.reset();
            return bridge::Answer::resolve_raw(std::move(*text));
        }
        if (set_aside) {
            unread_.reset();
        } else {
            unread_ = text.error();
        }
        return bridge::Answer::reject(text.error());
    } catch (const std::exception& e) {
        if (!job.save) unread_ = e.what();
        return bridge::Answer::reject(e.what());
    } catch (...) {
        if (!job.save) unread_ = "the chat file could not be read";
        return bridge::Answer::reject("the chat store failed");
    }
}

}  // namespace kiru::commands
