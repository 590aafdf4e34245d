// A question's life as sequences of events: what the exchange writes toward Kiru, and whether the model's
// request is cancelled, handed over or never made. The model's side and the answer's wire are fakes; the
// loop (GLib's), the timers and the preparation's threads are real.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "codec/png.hpp"
#include "gateway/exchange/exchange.hpp"
#include "gateway/service/glib_loop.hpp"
#include "support/glib/loop.hpp"

namespace kiru::gateway {
namespace {

// Drives an Exchange through a question's events with both of its neighbours faked: FakeAnswer
// records each write toward the client as a string, and FakeSide hands out FakeCall objects whose
// stored callbacks a test fires by hand, as a model's server would. Most tests begin with
// ExchangeTest::asked(), which starts the question and turns GLib's default context until a call
// has been made. They then raise events and compare the recorded strings, the exchange's state and
// the call's flags. The fake side's results are queued with glib::run_soon, so they arrive only
// while run_until is turning that context.
const std::string key = "sk-test-4f9c1e77aa";

// Each write becomes one string, arguments included where a test needs them, so a single vector
// comparison checks content, order and the absence of extra writes.
struct FakeAnswer final : Answer {
    std::vector<std::string> wrote;
    std::size_t waiting = 0;  // what unsent() says
    std::size_t room_at = 0;
    // Held rather than run: the test lowers `waiting` and calls it, playing the part of a client
    // that has caught up.
    std::function<void()> room;
    void refuse(int status, std::string_view text) override {
        wrote.push_back("refuse " + std::to_string(status) + " " + std::string(text));
    }
    void head() override { wrote.push_back("head"); }
    void piece(std::string_view text) override { wrote.push_back("piece " + std::string(text)); }
    // The text is dropped, so tests depend on a comment being sent and not on its wording.
    void comment(std::string_view) override { wrote.push_back("comment"); }
    void finish() override { wrote.push_back("finish"); }
    void break_off() override { wrote.push_back("break_off"); }
    void drop() override { wrote.push_back("drop"); }
    std::size_t unsent() const override { return waiting; }
    void on_room(std::size_t bytes, std::function<void()> then) override {
        room_at = bytes;
        room = std::move(then);
    }
};

// Stands for one request to the model. It does nothing by itself: the flags record what the
// exchange asked of it, and `events` lets the test speak for the server.
struct FakeCall final : ModelCall {
    ChatCall::Events events;
    std::string body;
    bool cancelled = false;
    bool draining = false;
    bool paused = false;
    void cancel() override { cancelled = true; }
    void pause() override { paused = true; }
    void resume() override { paused = false; }
    bool connected() const override { return true; }
    // The end is queued for a later turn of the loop, so `done` does not run inside the exchange's
    // own call to drain().
    void drain(std::function<void()> done) override {
        draining = true;
        glib::run_soon("test drain", std::move(done));
    }
};

struct FakeSide final : ModelSide {
    Settings s;
    std::vector<FakeCall*> calls;  // owned by the exchange or by `kept`
    // Holding the handed-over calls here keeps a test's FakeCall reference valid after the
    // exchange has let go of its call.
    std::vector<std::unique_ptr<ModelCall>> kept;
    std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(1 << 20);
    // Initialised before the constructor's body runs, which reads it with std::get<Api>; a Failure
    // as the default would throw there.
    std::variant<Api, Failure> upstream = Api{"https://models.example/v1", "m", key};

    FakeSide() {
        s.upstream = std::get<Api>(upstream);
        s.connect = std::chrono::milliseconds(5000);
        s.first_byte = std::chrono::milliseconds(5000);
    }
    const Settings& settings() const override { return s; }
    void resolve(Resolver::Done done) override {
        if (hold_resolve) {
            held = std::move(done);
            return;
        }
        // The lambda copies the outcome and does not capture the side, so the queued task neither
        // sees later changes to `upstream` nor needs the side to be alive.
        glib::run_soon("test resolve", [done, u = upstream] { done(u); });
    }
    bool hold_resolve = false;  // the test answers `held` itself
    Resolver::Done held;
    void forget_local() override {}
    void for_pictures(const Api& chosen, bool, Resolver::Done done) override {
        glib::run_soon("test for pictures", [done, chosen] { done(chosen); });
    }
    // Gives one successful transcript for each recording, so the result's length matches the
    // request's.
    void transcribe(const std::vector<Recording>& recordings, const Api&, Transcriber::Done done) override {
        std::vector<Transcript> out(recordings.size(), Transcript{true, "сказано"});
        glib::run_soon("test transcribe", [done, out] { done(out); });
    }
    // The raw pointer is noted before ownership passes to the exchange; that is how a test reaches
    // a call it does not own.
    std::unique_ptr<ModelCall> call(const Api&, std::string body, ChatCall::Events events) override {
        auto c = std::make_unique<FakeCall>();
        c->body = std::move(body);
        c->events = std::move(events);
        calls.push_back(c.get());
        return c;
    }
    void keep_draining(std::unique_ptr<ModelCall> call) override { kept.push_back(std::move(call)); }
    std::shared_ptr<TextCache> images() override { return cache; }
};

const std::string question =
    R"({"locale":"ru","messages":[{"content":"Что такое RAII?","role":"user"}],"persona":"kiru"})";

// Runs the loop until `done` holds; a generous bound turns a hang into a failure instead of a stuck run.
void run_until(const std::function<bool()>& done) {
    bool expired = false;
    glib::Timer bound;
    // Besides setting the flag, this timer wakes the blocking iteration below, which could
    // otherwise sleep for good when no other source is due.
    bound.start(std::chrono::seconds(20), "test bound", [&] { expired = true; });
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // line.
    ASSERT_FALSE(expired) << "the exchange did not get there";
}

std::vector<StreamEvent> events(std::initializer_list<StreamEvent> list) {
    return list;
}

StreamEvent piece(std::string text) {
    return {StreamEvent::Kind::piece, std::move(text), {}};
}

// Members are destroyed in reverse order, so the exchange goes first, while the loop, side and
// answer it was given still exist. Keep it declared last.
struct ExchangeTest : ::testing::Test {
    GlibLoop loop;
    std::shared_ptr<FakeSide> side = std::make_shared<FakeSide>();
    FakeAnswer answer;
    std::unique_ptr<Exchange> exchange;

    // Brings a new exchange to the point where the model has been asked and has said nothing yet,
    // and returns that call. Settings on `side` must be changed before this, since the question
    // starts here.
    FakeCall& asked() {
        exchange = std::make_unique<Exchange>(loop, side, answer);
        exchange->start(question);
        // The fake resolver answers on a later turn, so the call cannot exist yet when start()
        // returns.
        run_until([&] { return !side->calls.empty(); });
        EXPECT_EQ(exchange->state(), Exchange::State::waiting_for_model);
        return *side->calls.back();
    }
};

// The normal course: a finished answer hands its call to keep_draining() instead of cancelling it,
// so the connection can be used again.
TEST_F(ExchangeTest, AnswerStreamsAndItsCallIsKeptForItsConnection) {
    FakeCall& call = asked();
    EXPECT_NE(call.body.find("Что такое RAII?"), std::string::npos);
    call.events.on_request_sent();
    call.events.on_head();
    // All three events come in one batch, yet each piece is expected as a write of its own, in
    // order, with the end after them.
    auto list = events({piece("Hel"), piece("lo"), {StreamEvent::Kind::done, {}, {}}});
    call.events.on_events(list);
    // A server that ends its body after [DONE] reports the end too: nothing more may be written.
    call.events.on_end({});
    EXPECT_EQ(answer.wrote, (std::vector<std::string>{"head", "piece Hel", "piece lo", "finish"}));
    EXPECT_EQ(exchange->state(), Exchange::State::finished);
    ASSERT_EQ(side->kept.size(), 1u);
    EXPECT_FALSE(call.cancelled);
}

TEST_F(ExchangeTest, ClientGoneCancelsTheModelsRequest) {
    FakeCall& call = asked();
    call.events.on_request_sent();
    exchange->client_gone();
    EXPECT_EQ(exchange->state(), Exchange::State::abandoned);
    EXPECT_TRUE(call.cancelled);
    // No head had been written, and none is sent to a client that has left: the answer is just
    // dropped.
    EXPECT_EQ(answer.wrote, (std::vector<std::string>{"drop"}));
    // The call's late events change nothing.
    auto list = events({piece("x")});
    call.events.on_events(list);
    EXPECT_EQ(answer.wrote, (std::vector<std::string>{"drop"}));
}

TEST_F(ExchangeTest, ClientGoneWhilePreparingNeverAsksTheModel) {
    exchange = std::make_unique<Exchange>(loop, side, answer);
    // A picture sends the preparation to a thread; the client leaves before it is back.
    std::string body =
        R"({"locale":"ru","messages":[{"content":[{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}],"persona":"kiru"})";
    exchange->start(body);
    // The loop has not turned since start(), so the resolver's answer is still queued and arrives
    // after the exchange was abandoned.
    exchange->client_gone();
    bool spun = false;
    glib::Timer later;
    // Turning the loop for 200 ms gives late results time to arrive; checked at once, the empty
    // list of calls would prove nothing.
    later.start(std::chrono::milliseconds(200), "test", [&] { spun = true; });
    run_until([&] { return spun; });
    EXPECT_TRUE(side->calls.empty());
    EXPECT_EQ(exchange->state(), Exchange::State::abandoned);
}

TEST_F(ExchangeTest, FailuresBeforeTheHeadAreAStatusWithoutTheKey) {
    FakeCall& call = asked();
    // The server's error text quotes the key back. The status passes through to the client, but
    // the key must be gone from the text.
    call.events.on_failed_status(401, R"({"error":{"message":"bad key Bearer )" + key + R"("}})");
    ASSERT_EQ(answer.wrote.size(), 1u);
    EXPECT_TRUE(answer.wrote[0].starts_with("refuse 401 ")) << answer.wrote[0];
    EXPECT_EQ(answer.wrote[0].find(key), std::string::npos) << answer.wrote[0];
    EXPECT_TRUE(call.cancelled);
    EXPECT_EQ(exchange->state(), Exchange::State::finished);
}

// Once the head is out a status can no longer be sent, so the error shows as a broken-off answer,
// and the call is cancelled rather than kept.
TEST_F(ExchangeTest, AnErrorAfterPiecesBreaksTheAnswerOff) {
    FakeCall& call = asked();
    call.events.on_head();
    auto list = events({piece("a"), {StreamEvent::Kind::error, "overloaded", "500"}});
    call.events.on_events(list);
    EXPECT_EQ(answer.wrote, (std::vector<std::string>{"head", "piece a", "break_off"}));
    EXPECT_EQ(exchange->state(), Exchange::State::broken_off);
    EXPECT_TRUE(call.cancelled);
    EXPECT_TRUE(side->kept.empty());
}

// What passing first_byte means depends on the model's head: without one the client gets a 504 and
// the call is cancelled; with one the model is taken to be working, and a comment goes out while
// the call lives on.
TEST_F(ExchangeTest, TheModelsClocks) {
    struct Case {
        const char* name;
        bool head;  // the model's server answered its head
        std::vector<std::string> wrote;
    };
    for (const Case& c :
         {Case{"silent server", false, {"refuse 504"}}, Case{"thinking model", true, {"head", "comment"}}}) {
        SCOPED_TRACE(c.name);
        // A new side starts with no calls. With the old one, asked() would find the previous
        // case's call and return it at once.
        side = std::make_shared<FakeSide>();
        side->s.first_byte = std::chrono::milliseconds(50);
        answer = {};
        FakeCall& call = asked();
        call.events.on_request_sent();
        if (c.head) call.events.on_head();
        // Stops at the first turn that wrote something, so the thinking model's head and comment
        // must both be written within one turn to match the count below.
        run_until([&] { return !answer.wrote.empty(); });
        ASSERT_EQ(answer.wrote.size(), c.wrote.size());
        for (std::size_t i = 0; i < c.wrote.size(); ++i) EXPECT_TRUE(answer.wrote[i].starts_with(c.wrote[i]));
        EXPECT_EQ(call.cancelled, !c.head);
    }
}

// A screenshot that takes a while to scale: a 4000×3000 screen of stripes.
std::string big_screenshot_url() {
    codec::ScanlineImage image;
    // EXPECT and not ASSERT, because gtest's fatal checks work only in functions returning void.
    EXPECT_TRUE(image.reset(4000, 3000).ok());
    for (int y = 0; y < 3000; ++y) {
        std::uint8_t* row = image.row(y);
        // Walks bytes, four to a pixel: every fourth is an opaque alpha, the others repeat along
        // diagonals. Pixel 30 of row 10 gives (30 + 10) * 7 = 280, stored as 24.
        for (int x = 0; x < 4000 * 4; ++x)
            row[x] = static_cast<std::uint8_t>((x % 4 == 3) ? 255 : (x / 4 + y) * 7);
    }
    std::vector<std::uint8_t> png;
    codec::PngEncoder encoder;
    EXPECT_TRUE(encoder.encode(image, png).ok());
    std::string url = "data:image/png;base64,";
    codec::append_base64(png.data(), png.size(), url);
    return url;
}

TEST_F(ExchangeTest, PicturesTooSlowToPrepareAreTheGatewaysFaultNotTheModels) {
    // One millisecond is far less than decoding and scaling twelve million pixels takes, so the
    // time runs out during preparation.
    side->s.first_byte = std::chrono::milliseconds(1);
    exchange = std::make_unique<Exchange>(loop, side, answer);
    exchange->start(R"({"locale":"ru","messages":[{"content":[{"image_url":{"url":")" + big_screenshot_url() +
                    R"("},"type":"image_url"}],"role":"user"}],"persona":"kiru"})");
    run_until([&] { return !answer.wrote.empty(); });
    EXPECT_EQ(answer.wrote.at(0), "refuse 504 Шлюз не успел подготовить картинки: спросите ещё раз");
    EXPECT_TRUE(side->calls.empty());
}

// GLib's loop, counting the work sent off it.
struct CountingLoop final : Loop {
    Loop& inner;
    int sent = 0;
    explicit CountingLoop(Loop& l) : inner(l) {}
    void post(const char* where, std::function<void()> task) override { inner.post(where, std::move(task)); }
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, const char* where,
                                   std::function<void()> task) override {
        return inner.after(delay, where, std::move(task));
    }
    std::unique_ptr<Pending> off_loop(const char* where, std::function<void(std::stop_token)> work,
                                      std::function<void()> done) override {
        // Counted when the work is handed over, so a task still running or dropped later counts
        // too.
        ++sent;
        return inner.off_loop(where, std::move(work), std::move(done));
    }
};

// The model's name may come after the chat is whole: its pictures wait for it, on the loop (no worker waits
// for what only the loop can learn), and take its rule; a lookup that fails ends the question with the
// lookup's own failure, and no work is done for it.
TEST_F(ExchangeTest, PicturesWaitForTheModelsNameAndTakeItsRule) {
    const std::string body = R"({"locale":"ru","messages":[{"content":[{"image_url":{"url":")" +
                             big_screenshot_url() +
                             R"("},"type":"image_url"}],"role":"user"}],"persona":"kiru"})";
    struct Case {
        const char* name;
        std::variant<Api, Failure> upstream;
    };
    const Case cases[] = {
        {"a model with a profile", Api{"https://models.example/v1", "gpt-4o-mini", key}},
        {"no model to be found", Failure{503, "Модель не настроена", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        side = std::make_shared<FakeSide>();
        // Must be set before start(), which asks the resolver straight away; the lookup then stays
        // open until the test answers it.
        side->hold_resolve = true;
        FakeAnswer out;
        CountingLoop counting(loop);
        exchange = std::make_unique<Exchange>(counting, side, out);
        exchange->start(body);
        ASSERT_TRUE(side->held);
        // The whole body is already there, so a count of zero shows that the picture is waiting
        // for the name and not for more input.
        EXPECT_EQ(counting.sent, 0);
        glib::run_soon("test resolve", [&] { side->held(c.upstream); });
        // Either outcome ends the wait: a call for the resolved model, or a refusal for the failed
        // lookup.
        run_until([&] { return !side->calls.empty() || !out.wrote.empty(); });
        if (std::holds_alternative<Failure>(c.upstream)) {
            EXPECT_EQ(counting.sent, 0);
            EXPECT_TRUE(side->calls.empty());
            EXPECT_EQ(out.wrote.at(0), "refuse 503 Модель не настроена");
            continue;
        }
        ASSERT_EQ(side->calls.size(), 1u);
        EXPECT_EQ(counting.sent,
                  1);  // the pictures; a request of a few hundred kilobytes is written on the loop
        const std::string& sent = side->calls[0]->body;
        EXPECT_NE(sent.find(R"("model":"gpt-4o-mini")"), std::string::npos);
        // 4000×3000 fitted into 2048×2048, then its short side to 768.
        auto start = sent.find("data:image/jpeg;base64,");
        ASSERT_NE(start, std::string::npos);
        start += std::string_view("data:image/jpeg;base64,").size();
        // The base64 text runs to the quote that closes the JSON string.
        auto jpeg = codec::decode_base64(std::string_view(sent).substr(start, sent.find('"', start) - start));
        ASSERT_TRUE(jpeg);
        // Steps over the two-byte start-of-image marker, then from segment to segment until the
        // baseline frame header, 0xC0. A segment's length counts its own two bytes but not the
        // marker's, so a length of 16 moves `at` by 18. The bound keeps the size fields read below
        // inside the data.
        std::size_t at = 2;
        while (at + 9 < jpeg->size() && (*jpeg)[at + 1] != 0xC0)
            at += 2 + ((*jpeg)[at + 2] << 8 | (*jpeg)[at + 3]);
        ASSERT_LT(at + 9, jpeg->size());
        // 4000×3000 becomes 2048×1536 under the long-side limit, then 1024×768 under the
        // short-side one.
        EXPECT_EQ(((*jpeg)[at + 7] << 8 | (*jpeg)[at + 8]), 1024);  // width
        EXPECT_EQ(((*jpeg)[at + 5] << 8 | (*jpeg)[at + 6]), 768);   // height
    }
}

TEST_F(ExchangeTest, AnAnswerThatNeverEndsIsBrokenOffAtItsBound) {
    // Limits the answer as a whole: a piece has arrived and the client is reading, yet the
    // exchange still ends after 100 ms.
    side->s.answer = std::chrono::milliseconds(100);
    FakeCall& call = asked();
    call.events.on_head();
    auto list = events({piece("and so on")});
    call.events.on_events(list);
    run_until([&] { return exchange->state() == Exchange::State::broken_off; });
    EXPECT_EQ(answer.wrote.back(), "break_off");
    EXPECT_TRUE(call.cancelled);
}

// A model that would go on for ever: the answer's text ends at max_answer, cut where a character begins,
// and is broken off there.
TEST_F(ExchangeTest, AnAnswerPastItsCapIsCutThereAndBrokenOff) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> wrote;
    };
    // The cap of 10 counts bytes, and each Cyrillic letter takes two. After eight digits "д" fits
    // exactly and "ы" does not; after nine, "д" would need an eleventh byte, so no piece is
    // written for it at all.
    const Case cases[] = {
        {"exactly the cap is whole", {"12345", "67890"}, {"head", "piece 12345", "piece 67890", "finish"}},
        {"a piece past it is cut", {"12345", "6789ab"}, {"head", "piece 12345", "piece 6789a", "break_off"}},
        {"never inside a character", {"12345678", "ды"}, {"head", "piece 12345678", "piece д", "break_off"}},
        {"nothing of a character that does not fit",
         {"123456789", "ды"},
         {"head", "piece 123456789", "break_off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        side = std::make_shared<FakeSide>();
        side->s.max_answer = 10;
        answer = {};
        FakeCall& call = asked();
        call.events.on_head();
        std::vector<StreamEvent> list;
        for (const auto& p : c.pieces) list.push_back(piece(p));
        // The end follows in the same batch, so a cut answer must ignore the events left in it, or
        // "finish" would appear after "break_off".
        list.push_back({StreamEvent::Kind::done, {}, {}});
        call.events.on_events(list);
        EXPECT_EQ(answer.wrote, c.wrote);
        const bool cut = c.wrote.back() == "break_off";
        EXPECT_EQ(exchange->state(), cut ? Exchange::State::broken_off : Exchange::State::finished);
        EXPECT_EQ(call.cancelled, cut);
    }
}

// Kiru reading slowly: the model is read from no more while megabytes wait, and again once most have gone;
// the time it is held back is not the model's silence.
TEST_F(ExchangeTest, AModelIsHeldBackWhileKiruCatchesUp) {
    side->s.stall = std::chrono::milliseconds(50);
    FakeCall& call = asked();
    call.events.on_head();
    auto list = events({piece("a")});
    call.events.on_events(list);
    EXPECT_FALSE(call.paused);
    EXPECT_FALSE(answer.room);

    // The fake now claims 5 MiB unsent, which is looked at when the next piece is written.
    answer.waiting = std::size_t{5} << 20;
    call.events.on_events(list);
    EXPECT_TRUE(call.paused);
    ASSERT_TRUE(answer.room);
    EXPECT_LT(answer.room_at, std::size_t{4} << 20);
    bool spun = false;
    glib::Timer later;
    // Four times the stall limit: were the clock still running while the call is paused, the
    // exchange would be broken off by now.
    later.start(std::chrono::milliseconds(200), "test", [&] { spun = true; });
    run_until([&] { return spun; });
    EXPECT_EQ(exchange->state(), Exchange::State::streaming);

    answer.waiting = 0;
    // Moved out before it runs, since the exchange may register another callback from inside it
    // and would then overwrite the function being executed.
    auto room = std::move(answer.room);
    room();
    EXPECT_FALSE(call.paused);
    // Read again, a model that stays silent is given up as before.
    run_until([&] { return exchange->state() == Exchange::State::broken_off; });
    EXPECT_TRUE(call.cancelled);
}

// Two separate limits on a body that arrives in parts: max_body for this question gives 413, and
// the allowance shared through leases gives 503.
TEST_F(ExchangeTest, ABodyOverTheCapOrWithoutRoomEndsTheExchange) {
    side->s.max_body = 10;
    Allowance room(1 << 20);
    exchange = std::make_unique<Exchange>(loop, side, answer, room.lease());
    EXPECT_TRUE(exchange->take("12345"));
    EXPECT_EQ(room.used(), 5u);
    // 5 + 6 = 11 bytes pass the limit of 10. The refusal also gives back the 5 bytes already held,
    // as the zero below checks.
    EXPECT_FALSE(exchange->take("678901"));
    EXPECT_TRUE(answer.wrote.at(0).starts_with("refuse 413")) << answer.wrote.at(0);
    EXPECT_EQ(room.used(), 0u);

    side->s.max_body = 1 << 20;
    // Here max_body would allow the text, but its 5 bytes do not fit an allowance of 4.
    Allowance small(4);
    FakeAnswer other;
    Exchange second(loop, side, other, small.lease());
    EXPECT_FALSE(second.take("12345"));
    EXPECT_TRUE(other.wrote.at(0).starts_with("refuse 503")) << other.wrote.at(0);
}

}  // namespace
}  // namespace kiru::gateway
