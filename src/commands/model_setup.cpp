#include "commands/model_setup.hpp"

#include "codec/utf8.hpp"

namespace kiru::commands {

namespace {

// An answer names a few servers and their models: anything larger is not the gateway's.
constexpr std::size_t max_answer = std::size_t{4} << 20;

std::string first_line(std::string_view text) {
    if (auto end = text.find_first_of("\r\n"); end != std::string_view::npos) text = text.substr(0, end);
    return codec::printable(text, 300);
}

}  // namespace

ModelSetup::ModelSetup(platform::Shell& shell, std::shared_ptr<platform::HttpClient> client, std::string base)
    : shell_(shell), client_(std::move(client)), base_(std::move(base)) {}

bridge::Answer ModelSetup::answer_for(const platform::HttpOutcome& outcome) {
    using Stage = platform::HttpOutcome::Stage;
    if (outcome.stage != Stage::answered)
        return bridge::Answer::reject("Шлюз не отвечает: " + first_line(outcome.description) +
                                      ". Запустите kiru-gateway");
    if (outcome.status == 200 && outcome.body.size() <= max_answer) {
        auto value = nlohmann::json::parse(outcome.body, nullptr, /*allow_exceptions=*/false);
        if (value.is_object()) return bridge::Answer::resolve(std::move(value));
    }
    // The gateway's refusal of a request it could not take: its own one-line Russian text.
    if (outcome.status == 400 && !outcome.body.empty())
        return bridge::Answer::reject(first_line(outcome.body));
    if (outcome.status == 404)
        return bridge::Answer::reject("Этот kiru-gateway не умеет настраиваться из окна: обновите его");
    return bridge::Answer::reject("Шлюз ответил " + std::to_string(outcome.status) +
                                  (outcome.body.empty() ? std::string() : ": " + first_line(outcome.body)));
}

void ModelSetup::run(std::string_view command, const nlohmann::json& choice, bridge::Reply reply) {
    if (!client_) return reply.reject("Настройка модели недоступна: Kiru говорит не с kiru-gateway");
    std::string name(command.substr(std::string_view("setup_").size()));
    std::string body = choice.is_object()
                           ? choice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                           : std::string("{}");
    client_->post(
        base_ + name, "application/json", std::move(body),
        [&shell = shell_, held = bridge::share(std::move(reply))](platform::HttpOutcome outcome) {
            shell.post([held, answer = answer_for(outcome)]() mutable { held->settle(std::move(answer)); });
        });
}

}  // namespace kiru::commands
