#include "gateway/setup/check.hpp"

#include <variant>

#include "gateway/exchange/exchange.hpp"
#include "gateway/service/glib_loop.hpp"
#include "support/glib/loop.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gateway {

namespace {

// The check asks for one word: of a model that goes on, the start is enough to show.
constexpr std::size_t kept_text = 4096;

// The check's end of the exchange: it only keeps what came, and writes nothing that could wait.
class CheckAnswer final : public Answer {
  public:
    explicit CheckAnswer(GMainLoop* loop) : loop_(loop) {}
    const CheckOutcome& outcome() const { return outcome_; }

    void refuse(int, std::string_view text) override { end(CheckOutcome::End::refused, std::string(text)); }
    void head() override {}
    void piece(std::string_view text) override {
        if (answer_.size() < kept_text) answer_ += cut_to(text, kept_text - answer_.size());
    }
    void comment(std::string_view) override {}
    void finish() override { end(CheckOutcome::End::answered, answer_); }
    void break_off() override { end(CheckOutcome::End::broke_off, {}); }
    void drop() override { end(CheckOutcome::End::dropped, {}); }
    std::size_t unsent() const override { return 0; }
    void on_room(std::size_t, std::function<void()> room) override {
        glib::run_soon("room in the check", std::move(room));
    }

  private:
    void end(CheckOutcome::End how, std::string text) {
        outcome_ = {how, std::move(text)};
        g_main_loop_quit(loop_);
    }

    GMainLoop* loop_;
    std::string answer_;
    CheckOutcome outcome_;
};

}  // namespace

CheckOutcome ask_model(const Gateway& gateway, const std::function<void(const Api&)>& on_upstream) {
    glib::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    auto side = gateway.model_side();
    const Settings& s = side->settings();
    CheckAnswer answer(loop.get());
    GlibLoop on_loop;
    Exchange exchange(on_loop, side, answer);
    side->resolve([&](std::variant<Api, Failure> result) {
        if (auto* api = std::get_if<Api>(&result); api && on_upstream) on_upstream(*api);
        // The same question's life as Kiru's, failures and their texts included.
        exchange.start(
            R"({"locale":"ru","messages":[{"content":"Ответь одним словом: «работает».","role":"user"}],"persona":"check"})");
    });
    // A server that accepts and never answers must not keep the check waiting for ever.
    glib::Timer limit;
    limit.start(s.connect + s.first_byte + std::chrono::seconds(5), "the check's bound",
                [&] { g_main_loop_quit(loop.get()); });
    g_main_loop_run(loop.get());
    return answer.outcome();
}

}  // namespace kiru::gateway
