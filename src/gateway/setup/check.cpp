#include "gateway/setup/check.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "codec/text.hpp"
#include "codec/utf8.hpp"
#include "gateway/exchange/exchange.hpp"

namespace kiru::gateway {

namespace {

// The check asks for one word: of a model that goes on, the start is enough to show.
constexpr std::size_t kept_text = 4096;

// The check's end of the exchange: it only keeps what came, and writes nothing that could wait.
class CheckAnswer final : public Answer {
  public:
    explicit CheckAnswer(Loop& loop) : loop_(loop) {}
    void on_end(std::function<void(CheckOutcome)> done) { done_ = std::move(done); }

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
        loop_.post("room in the check", std::move(room));
    }
    void end(CheckOutcome::End how, std::string text) {
        if (done_) std::exchange(done_, nullptr)(CheckOutcome{how, std::move(text)});
    }

  private:
    Loop& loop_;
    std::function<void(CheckOutcome)> done_;
    std::string answer_;
};

// One check under way: its answer, its exchange and its bound. It keeps itself until its outcome is out.
struct Check {
    Loop& loop;
    CheckAnswer answer;
    Exchange exchange;
    Timer limit;
    std::shared_ptr<Check> keep;
    Check(Loop& l, std::shared_ptr<ModelSide> side)
        : loop(l), answer(l), exchange(l, std::move(side), answer), limit(l) {}
};

}  // namespace

void check_model(Loop& loop, std::shared_ptr<ModelSide> side, std::function<void(CheckOutcome)> done,
                 std::function<void(const Api&)> on_upstream) {
    const Settings& s = side->settings();
    const auto bound = s.connect + s.first_byte + std::chrono::seconds(5);
    auto check = std::make_shared<Check>(loop, side);
    check->keep = check;
    check->answer.on_end([c = check.get(), done = std::move(done)](CheckOutcome outcome) {
        c->limit.cancel();
        // Freed from the loop, never inside a call of its own exchange.
        c->loop.post("a check's end", [held = std::move(c->keep)] {});
        done(std::move(outcome));
    });
    side->resolve([weak = std::weak_ptr<Check>(check),
                   on_upstream = std::move(on_upstream)](std::variant<Api, Failure> result) {
        auto check = weak.lock();
        if (!check || !check->keep) return;
        if (auto* api = std::get_if<Api>(&result); api && on_upstream) on_upstream(*api);
        // The same question's life as Kiru's, failures and their texts included.
        check->exchange.start(
            R"({"locale":"ru","messages":[{"content":"Ответь одним словом: «работает».","role":"user"}],"persona":"check"})");
    });
    // A server that accepts and never answers must not keep the check waiting for ever.
    if (check->keep)
        check->limit.start(bound, "the check's bound",
                           [c = check.get()] { c->answer.end(CheckOutcome::End::timed_out, {}); });
}

std::string check_report(const CheckOutcome& outcome, const std::string& detail) {
    using End = CheckOutcome::End;
    std::string why;
    switch (outcome.end) {
        case End::answered:
            return "Модель ответила: «" + codec::printable(codec::trim(outcome.text), 80) + "».";
        case End::refused:
            why = outcome.text;
            break;
        case End::broke_off:
            why = "ответ оборвался";
            break;
        case End::dropped:
            why = "вопрос брошен";
            break;
        case End::timed_out:
            why = "нет ответа вовремя";
            break;
    }
    if (!detail.empty()) why += " (" + detail + ")";
    return "Модель не ответила: " + codec::printable(why, 400);
}

}  // namespace kiru::gateway
