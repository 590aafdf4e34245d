/*
 * Reads the JSON a model server gives of its models and works out which of them to offer a user,
 * with those that take pictures first. parse_model_list keeps what the list itself says, as sight
 * and chat; models_to_offer then drops what cannot chat and asks best_sight, which turns to
 * sight_by_name when the list left the sight unknown. sight_from_show reads a separate answer
 * about a single model. Parsing throws nothing: a broken body ends as an empty list or as
 * Sight::unknown. No state is kept between calls.
 */
#include "gateway/translation/model_list.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "gateway/pictures/image_profile.hpp"

namespace kiru::gateway {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can be for a byte of a UTF-8 letter.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The model's own name: OpenRouter's "vendor/model" and Ollama's "name:tag" by the part that names it.
std::string base_name(std::string_view id) {
    // The last slash counts, so "a/b/GPT-4o" gives "gpt-4o". A tag stays on the name:
    // sight_by_name needs it to tell "gemma3:1b" from its larger relatives.
    if (auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
    return lower(id);
}

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A missing or misshapen field is unknown, which leaves the question to the name; an array without
// "image", even an empty one, is the list's own no, and best_sight then never looks at the name.
Sight sight_of_modalities(const nlohmann::json& entry) {
    auto architecture = entry.find("architecture");
    if (architecture == entry.end() || !architecture->is_object()) return Sight::unknown;
    auto inputs = architecture->find("input_modalities");
    if (inputs == architecture->end() || !inputs->is_array()) return Sight::unknown;
    for (const auto& m : *inputs) {
        if (m.is_string() && m.get_ref<const std::string&>() == "image") return Sight::yes;
    }
    return Sight::no;
}

}  // namespace

std::vector<ListedModel> parse_model_list(std::string_view body) {
    std::vector<ListedModel> out;
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    // A body that does not parse gives a discarded value, which is no object and so leaves here
    // too.
    if (!value.is_object()) return out;
    auto list = value.find("data");
    if (list == value.end() || !list->is_array()) list = value.find("models");  // Ollama's own form
    if (list == value.end() || !list->is_array()) return out;
    std::set<std::string> seen;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        std::string id;
        // The first of these that is a string with something in it wins: {"id": "", "name":
        // "llava"} is listed as "llava".
        for (const char* name : {"id", "name", "model"}) {
            auto it = entry.find(name);
            if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                id = it->get<std::string>();
                break;
            }
        }
        // insert tells whether the id was new, so of two entries with one id the first keeps its
        // place, sight and chat flag.
        if (id.empty() || !seen.insert(id).second) continue;
        ListedModel model{id, sight_of_modalities(entry), true};
        // Read after the modalities and so stronger than they are: "vlm" or "llm" replaces the
        // sight found there. Other types leave it as it was.
        if (auto type = entry.find("type"); type != entry.end() && type->is_string()) {
            const auto& t = type->get_ref<const std::string&>();
            if (t == "vlm") model.sight = Sight::yes;
            if (t == "llm") model.sight = Sight::no;
            if (t == "embeddings" || t == "embedding") model.chat = false;
        }
        out.push_back(std::move(model));
    }
    return out;
}

Sight sight_by_name(std::string_view id) {
    const std::string name = base_name(id);
    // Hosted families that all take pictures.
    static constexpr std::array<std::string_view, 9> hosted{"gpt-4o",  "gpt-4.1",    "gpt-5",   "o1",    "o3",
                                                            "o4-mini", "chatgpt-4o", "gemini-", "grok-4"};
    // The small early reasoning models read text alone.
    if (name.starts_with("o1-mini") || name.starts_with("o1-preview") || name.starts_with("o3-mini"))
        return Sight::unknown;
    // This has to come after the return above: "o1-mini" also starts with "o1" and "o3-mini" with
    // "o3", so in the other order both would count as seeing.
    for (auto prefix : hosted) {
        if (name.starts_with(prefix)) return Sight::yes;
    }
    // Every Claude since 3 sees; the 2.x ones did not, and their names say "claude-2" or "claude-instant".
    if (name.starts_with("claude-") && !name.starts_with("claude-2") && !name.starts_with("claude-instant"))
        return Sight::yes;
    // Local families with vision: their names carry it, as their makers publish them.
    static constexpr std::array<std::string_view, 19> local{"vision",
                                                            "-vl",
                                                            "_vl",
                                                            "vl-",
                                                            "llava",
                                                            "bakllava",
                                                            "gemma3",
                                                            "gemma-3",
                                                            "qwen2.5vl",
                                                            "qwen3vl",
                                                            "minicpm-v",
                                                            "moondream",
                                                            "pixtral",
                                                            "mllama",
                                                            "granite3.2-vision",
                                                            "llama4",
                                                            "mistral-small3.1",
                                                            "mistral-small3.2",
                                                            "internvl"};
    // These may stand anywhere in the lowercased name: "Qwen2-VL-7B" matches by "-vl". Skipping a
    // Gemma part goes on to the next one rather than giving up. "gemma-3-1b-it" matches nothing
    // else and ends as unknown, while "gemma-3-12b-it" holds no "-1b" and is a yes.
    for (auto part : local) {
        // Gemma 3's 1B model is the one of its family that reads text alone.
        if ((part == "gemma3" || part == "gemma-3") && has(name, part) &&
            (has(name, ":1b") || has(name, "-1b")))
            continue;
        if (has(name, part)) return Sight::yes;
    }
    return Sight::unknown;
}

bool cannot_chat_by_name(std::string_view id) {
    const std::string name = base_name(id);
    static constexpr std::array<std::string_view, 13> parts{
        "embed",   "whisper", "tts",      "dall-e",        "moderation",     "transcribe", "gpt-image",
        "davinci", "babbage", "realtime", "audio-preview", "search-preview", "sora"};
    // The parts of the table count anywhere, as "embed" in "nomic-embed-text"; the two names here
    // count only at the start.
    return std::any_of(parts.begin(), parts.end(), [&](auto p) { return has(name, p); }) ||
           name.starts_with("imagen") || name.starts_with("rerank");
}

Sight sight_from_show(std::string_view body) {
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return Sight::unknown;
    auto capabilities = value.find("capabilities");
    if (capabilities == value.end() || !capabilities->is_array()) return Sight::unknown;
    // An empty list is still the server's word and ends as no, unlike a missing one.
    for (const auto& c : *capabilities) {
        if (c.is_string() && c.get_ref<const std::string&>() == "vision") return Sight::yes;
    }
    return Sight::no;
}

std::vector<ListedModel> models_to_offer(std::vector<ListedModel> models, bool hosted) {
    std::vector<ListedModel> seeing, others;
    for (auto& m : models) {
        // Either source can rule a model out: the list's type or the name. A list that says
        // nothing leaves chat true, so then the name alone decides.
        if (!m.chat || cannot_chat_by_name(m.id)) continue;
        const Sight sight = best_sight(m);
        if (sight == Sight::yes) {
            seeing.push_back(std::move(m));
        } else if (!hosted || image_profile(m.id).family != "general") {
            // A hosted list holds a hundred names of which few answer a chat well; a local one what its user
            // installed.
            if (sight != Sight::no || !hosted) others.push_back(std::move(m));
        }
    }
    seeing.insert(seeing.end(), std::make_move_iterator(others.begin()),
                  std::make_move_iterator(others.end()));
    return seeing;
}

}  // namespace kiru::gateway
