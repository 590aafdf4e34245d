#include "commands/store.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "app/settings.hpp"
#include "codec/json_check.hpp"
#include "codec/json_text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kiru::commands {

namespace fs = std::filesystem;

struct ChatStore::Buffers {
    simdjson::dom::parser parser;      // the save's DOM; its memory is reused by the next save
    simdjson::ondemand::parser probe;  // checks a loaded file without copying its strings
    std::string input;                 // the save's argument text with the parser's padding
    std::string output;                // one chunk of the file text on its way to the disk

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
        // Blocks below malloc's mmap threshold (which rises after large frees) stay with the allocator
        // otherwise.
        if (released) malloc_trim(0);
    }
};

namespace {

constexpr std::string_view kEmptyList = R"({"chats":[]})";
// Deeper values are refused rather than risking the writer thread's stack; the page nests four levels.
constexpr size_t kMaxDepth = 1024;
constexpr size_t kChunk = size_t{1} << 20;

const bridge::Command& save_command_spec() {
    static const bridge::Command command{
        "save_chats", bridge::ArgSpec{"chats", bridge::ArgType::any}, {}, {}};
    return command;
}

// ---- The file's text form --------------------------------------------------------------------------------

// Collects the file text and hands it to the file a chunk at a time, so a 50 MB list never needs a second
// 50 MB buffer.
class Output {
  public:
    Output(std::string& buffer, platform::FileSink& disk) : buf_(buffer), disk_(disk) { buf_.clear(); }

    void put(char c) { buf_.push_back(c); }
    void put(std::string_view s) { buf_.append(s); }
    void newline(size_t depth) {
        buf_.push_back('\n');
        buf_.append(2 * depth, ' ');
    }
    void chunk_done() {
        if (buf_.size() >= kChunk) flush();
    }
    void flush() {
        disk_.write(buf_);
        buf_.clear();
    }

  private:
    std::string& buf_;
    platform::FileSink& disk_;
};

// The length of the leading run of `p` that a string can hold unescaped: everything except the quotation
// mark, the backslash and U+0000 to U+001F.
size_t plain_run(const char* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        __m128i hit =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
    }
    return i;
}

void put_string(Output& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    while (true) {
        size_t run = plain_run(s.data(), s.size());
        out.put(s.substr(0, run));
        if (run == s.size()) break;
        auto c = static_cast<unsigned char>(s[run]);
        switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\b':
                out.put("\\b");
                break;
            case '\t':
                out.put("\\t");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\f':
                out.put("\\f");
                break;
            case '\r':
                out.put("\\r");
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.put(std::string_view(escape, sizeof escape));
            }
        }
        s.remove_prefix(run + 1);
    }
    out.put('"');
}

template <class Int>
void put_integer(Output& out, Int value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.put(std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

// The shortest text that reads back as the same double, laid out as Python's float repr does: positional
// for decimal exponents from -4 to 15 (with ".0" on whole numbers), otherwise d.ddde±XX.
void put_double(Output& out, double value) {
    if (!std::isfinite(value)) {  // no JSON text reads as these; the JSON writers agree on null
        out.put("null");
        return;
    }
    char sci[40];
    auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    std::string_view text(sci, static_cast<size_t>(end - sci));
    std::string result;
    if (text.front() == '-') {
        result += '-';
        text.remove_prefix(1);
    }
    size_t e = text.find('e');
    std::string digits(1, text[0]);
    if (e > 1) digits.append(text.substr(2, e - 2));
    int exponent = 0;
    std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
    if (text[e + 1] == '-') exponent = -exponent;

    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= -4 || point > 16) {
        result += digits[0];
        if (count > 1) result.append(".").append(digits, 1);
        result += exponent < 0 ? "e-" : "e+";
        int magnitude = std::abs(exponent);
        if (magnitude < 10) result += '0';
        result += std::to_string(magnitude);
    } else if (point <= 0) {
        result.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
    } else if (point >= count) {
        result.append(digits).append(static_cast<size_t>(point - count), '0').append(".0");
    } else {
        result.append(digits, 0, static_cast<size_t>(point))
            .append(".")
            .append(digits, static_cast<size_t>(point));
    }
    out.put(result);
}

Error too_deep() {
    return make_error("the chat list is nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Members sorted by name, byte by byte (which is code point order for UTF-8); of repeated names the last
// one counts, as every JSON reader here keeps it.
template <class Value>
void sort_members(std::vector<std::pair<std::string_view, Value>>& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto last = std::unique(members.rbegin(), members.rend(),
                            [](const auto& a, const auto& b) { return a.first == b.first; });
    members.erase(members.begin(), last.base());
}

Status write_value(Output& out, simdjson::dom::element value, size_t depth) {
    using simdjson::dom::element_type;
    if (depth > kMaxDepth) return too_deep();
    switch (value.type()) {
        case element_type::ARRAY: {
            simdjson::dom::array array = value.get_array().value_unsafe();
            if (array.begin() == array.end()) {
                out.put("[]");
                break;
            }
            out.put('[');
            bool first = true;
            for (simdjson::dom::element item : array) {
                if (!first) out.put(',');
                first = false;
                out.newline(depth + 1);
                if (auto s = write_value(out, item, depth + 1); !s) return s;
            }
            out.newline(depth);
            out.put(']');
            break;
        }
        case element_type::OBJECT: {
            std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
            simdjson::dom::object object = value.get_object().value_unsafe();
            for (simdjson::dom::key_value_pair field : object) {
                members.emplace_back(field.key, field.value);
            }
            if (members.empty()) {
                out.put("{}");
                break;
            }
            sort_members(members);
            out.put('{');
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out.put(',');
                first = false;
                out.newline(depth + 1);
                put_string(out, key);
                out.put(": ");
                if (auto s = write_value(out, member, depth + 1); !s) return s;
            }
            out.newline(depth);
            out.put('}');
            break;
        }
        case element_type::STRING:
            put_string(out, value.get_string().value_unsafe());
            break;
        case element_type::INT64:
            put_integer(out, value.get_int64().value_unsafe());
            break;
        case element_type::UINT64:
            put_integer(out, value.get_uint64().value_unsafe());
            break;
        case element_type::DOUBLE:
            put_double(out, value.get_double().value_unsafe());
            break;
        case element_type::BOOL:
            out.put(value.get_bool().value_unsafe() ? "true" : "false");
            break;
        case element_type::NULL_VALUE:
            out.put("null");
            break;
    }
    out.chunk_done();
    return {};
}

// The same form from the general reader's model, for what the fast reader refuses but JSON allows
// (integers beyond 64 bits).
Status write_value(Output& out, const nlohmann::json& value, size_t depth) {
    using t = nlohmann::json::value_t;
    if (depth > kMaxDepth) return too_deep();
    switch (value.type()) {
        case t::array:
        case t::object: {
            const bool object = value.is_object();
            if (value.empty()) {
                out.put(object ? "{}" : "[]");
                break;
            }
            out.put(object ? '{' : '[');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {  // objects iterate in name order
                if (!first) out.put(',');
                first = false;
                out.newline(depth + 1);
                if (object) {
                    put_string(out, it.key());
                    out.put(": ");
                }
                if (auto s = write_value(out, *it, depth + 1); !s) return s;
            }
            out.newline(depth);
            out.put(object ? '}' : ']');
            break;
        }
        case t::string:
            put_string(out, value.get_ref<const std::string&>());
            break;
        case t::number_integer:
            put_integer(out, value.get<std::int64_t>());
            break;
        case t::number_unsigned:
            put_integer(out, value.get<std::uint64_t>());
            break;
        case t::number_float:
            put_double(out, value.get<double>());
            break;
        case t::boolean:
            out.put(value.get<bool>() ? "true" : "false");
            break;
        default:
            out.put("null");
            break;
    }
    out.chunk_done();
    return {};
}

// ---- The file ------------------------------------------------------------------------------------------

// The file text written a chunk at a time, replacing the file whole; folders it needs are made the user's
// alone, as the chats hold private conversations.
template <class Produce>
Status replace_file(const fs::path& file, std::string& chunk, Produce&& produce) {
    if (auto made = platform::make_private_folders(file.parent_path()); !made) return made;
    return platform::replace_atomically(file, [&](platform::FileSink& disk) -> Status {
        Output out(chunk, disk);
        if (auto produced = produce(out); !produced) return produced;
        out.flush();
        return {};
    });
}

// Moves an unreadable chat file out of the way under a name no earlier one has, so the page's next save
// cannot overwrite what the user had. `set_aside` tells whether the file is out of the way, so that a save
// can no longer replace it.
Error unreadable(const fs::path& file, std::string description, bool& set_aside) {
    auto kept = platform::move_aside(file, "corrupt");
    if (!kept) return make_error(description + " (" + kept.error() + ")");
    set_aside = true;
    return make_error(description + "; it was kept as " + kept->string());
}

// ---- The two operations --------------------------------------------------------------------------------

// The file's text, checked. A file that cannot be read now (no permission, too many open files, an I/O
// error, no memory) is left where it is: only the next load can tell whether it still holds the chats.
// A file whose content is unusable is set aside (`set_aside`), so that the page can start afresh.
Result<std::string> load_file(const fs::path& file, ChatStore::Buffers& buffers, bool& set_aside) {
    // A link is followed, so that what is set aside is the file it leads to and the link stays a link.
    auto target = platform::final_target(file);
    if (!target) return make_error(target.error());
    // The page loads once, at its start: the time to collect what a save cut short by a crash left.
    platform::remove_leftovers(*target);
    auto read = platform::read_whole_file(file, simdjson::SIMDJSON_PADDING);
    if (!read) return make_error(read.error());  // it only hides the file for now
    if (!*read) return std::string(kEmptyList);  // no file yet (or no data folder): no chats
    std::string text = std::move(**read);

    if (text.empty()) return unreadable(*target, "the chat file " + file.string() + " is empty", set_aside);
    // Editors on other systems like to start UTF-8 files with a byte-order mark; it is not part of the value.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (!simdjson::validate_utf8(text)) {
        return unreadable(*target, "the chat file " + file.string() + " is not valid UTF-8", set_aside);
    }
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    auto repaired = codec::repair_lone_surrogates(text);
    if (repaired) repaired->reserve(repaired->size() + simdjson::SIMDJSON_PADDING);
    if (!codec::quick_check_json(buffers.probe, repaired ? *repaired : text)) {
        auto parsed = codec::parse(text);
        if (!parsed)
            return unreadable(*target, "the chat file " + file.string() + " is not JSON: " + parsed.error(),
                              set_aside);
    }
    // Answered as it is: the page reads lone surrogate escapes itself, and nothing is re-written here.
    return text;
}

Status save_file(const fs::path& file, std::string args_text, ChatStore::Buffers& buffers) {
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
        return replace_file(file, buffers.output, [&](Output& out) { return write_value(out, *chats, 0); });
    }
    // Refused by the fast reader: the general one gives the exact description, or reads what it could not.
    auto chats = bridge::extract_arg_from_text(save_command_spec(), args_text);
    if (!chats) return make_error(chats.error());
    return replace_file(file, buffers.output, [&](Output& out) { return write_value(out, *chats, 0); });
}

}  // namespace

Result<fs::path> locate_chat_file() {
    auto home = platform::user_data_home();
    if (!home) return make_error(home.error());
    return *home / std::string(settings::identifier) / "chats.json";
}

ChatStore::ChatStore(platform::Shell& shell) : shell_(shell), buffers_(std::make_unique<Buffers>()) {}

ChatStore::~ChatStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void ChatStore::load(bridge::Reply reply) {
    Job job{false, locate_chat_file(), {}, {}};
    job.replies.push_back(std::move(reply));
    enqueue(std::move(job));
}

void ChatStore::save(std::string args_text, bridge::Reply reply) {
    Job job{true, locate_chat_file(), std::move(args_text), {}};
    job.replies.push_back(std::move(reply));
    enqueue(std::move(job));
}

void ChatStore::enqueue(Job job) {
    std::string replaced;  // freed after the lock is let go
    std::optional<std::string> no_writer;
    {
        std::lock_guard lock(mutex_);
        if (job.save && !queue_.empty() && queue_.back().save) {
            // Writing the older list would only be overwritten by this one; its answer waits for this one's.
            Job& waiting = queue_.back();
            replaced = std::exchange(waiting.args_text, std::move(job.args_text));
            waiting.file = std::move(job.file);
            waiting.replies.push_back(std::move(job.replies.front()));
        } else if (!writer_.joinable()) {
            try {
                writer_ = std::thread([this] { run_writer(); });
                queue_.push_back(std::move(job));
            } catch (const std::system_error& e) {
                no_writer = std::string("cannot start the chat store's thread: ") + e.what();
            }
        } else {
            queue_.push_back(std::move(job));
        }
    }
    if (no_writer) {
        for (auto& reply : job.replies) reply.reject(*no_writer);
        return;
    }
    wake_.notify_one();
}

void ChatStore::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

size_t ChatStore::largest_warm_buffer() const {
    return buffers_->largest();
}

void ChatStore::run_writer() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to do
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        // The job, and its argument text, are gone before the lock is taken again. Nothing may leave this
        // thread (it would end the process): a reply that could not be handed back is dropped with its job,
        // and a dropped reply rejects its call.
        try {
            finish(std::move(job));
        } catch (...) {
        }
        try {
            buffers_->trim();
        } catch (...) {
        }
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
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
            auto saved = save_file(*job.file, std::move(job.args_text), *buffers_);
            return saved ? bridge::Answer::resolve(bridge::ok_answer())
                         : bridge::Answer::reject(saved.error());
        }
        bool set_aside = false;
        auto text = load_file(*job.file, *buffers_, set_aside);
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

void add_store_commands(bridge::CommandTable& table, std::shared_ptr<ChatStore> store) {
    table.add({"load_chats",
               std::nullopt,
               [store](nlohmann::json, bridge::Reply& reply) { store->load(std::move(reply)); },
               {}});
    table.add({"save_chats",
               bridge::ArgSpec{"chats", bridge::ArgType::any},
               {},
               [store](std::string args_text, bridge::Reply& reply) {
                   store->save(std::move(args_text), std::move(reply));
               }});
}

}  // namespace kiru::commands
