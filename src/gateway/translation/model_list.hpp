#pragma once
// What a model server says of its models: which can chat, and which take pictures. Read from the server's
// own lists (OpenAI's and OpenRouter's /v1/models, LM Studio's /api/v0/models, Ollama's /api/tags and
// /api/show) and, where a list is silent, from the model's name. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kiru::gateway {

// Whether a model takes pictures: said by its server, guessed from its name, or not known.
enum class Sight { yes, no, unknown };

struct ListedModel {
    std::string id;
    Sight sight =
        Sight::unknown;  // what the list itself says (OpenRouter's input_modalities, LM Studio's type)
    bool chat = true;    // false: the list says it cannot chat (an embedding model, LM Studio's type)
};

// The models a list names, in its order: OpenAI's {"data":[{"id"}]}, Ollama's {"models":[{"name"}]}, LM
// Studio's {"data":[{"id","type"}]}, OpenRouter's {"data":[{"id","architecture":{"input_modalities"}}]}.
// Entries without a name are skipped, a name given twice is kept once; an unreadable body gives none.
std::vector<ListedModel> parse_model_list(std::string_view body);

// What a name says: yes for the families known to see (gpt-4o, gpt-4.1, gpt-5, o1, o3, o4, claude-3 on,
// gemini, and local ones with vision, -vl, llava, gemma3, qwen2.5vl, minicpm-v, moondream, pixtral, …);
// unknown for everything else: a name never proves a model blind.
Sight sight_by_name(std::string_view id);

// Whether a name is one no chat goes to whatever its list says: embeddings, speech, moderation, image
// generation (text-embedding-3-small, whisper-1, tts-1, dall-e-3, omni-moderation-latest, …).
bool cannot_chat_by_name(std::string_view id);

// Ollama's POST /api/show answer: `capabilities` holding "vision" is yes, a list without it is no, none
// (an older Ollama) is unknown.
Sight sight_from_show(std::string_view body);

// The sight of a model from everything known: the list's word first, then the name's.
inline Sight best_sight(const ListedModel& model) {
    return model.sight != Sight::unknown ? model.sight : sight_by_name(model.id);
}

// The models worth offering a user who picks one for Kiru, those that take pictures first, each group in the
// list's order. Of a hosted server's list (OpenAI's holds about a hundred names) those that can chat and
// either take pictures or have a picture-size rule of their own (gateway/image_profile.hpp) without being
// known not to see; of a local server's every one that can chat: it lists what its user installed.
std::vector<ListedModel> models_to_offer(std::vector<ListedModel> models, bool hosted);

}  // namespace kiru::gateway
