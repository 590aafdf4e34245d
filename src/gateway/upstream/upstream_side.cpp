/*
 * Puts the resolver, the transcriber and the streamed chat call behind one ModelSide, over the
 * same loop, HTTP and settings. Resolving, pictures and transcription go to members that live as
 * long as the side, while each streamed call is a new object that its caller owns. A caller that
 * hands a call to keep_draining gives up that ownership: the side holds the call until its drain
 * is done, then frees it from the loop.
 */
#include "gateway/upstream/upstream_side.hpp"

#include <map>
#include <utility>

#include "gateway/upstream/chat_call.hpp"
#include "gateway/upstream/discovery.hpp"
#include "gateway/upstream/transcriber.hpp"

namespace kiru::gateway {

namespace {

// Adapts ChatCall to ModelCall with no state of its own: each method passes straight on to call_.
class ChatCallModel final : public ModelCall {
  public:
    ChatCallModel(HttpFetch& http, Loop& loop, const Api& api, std::string body, const Settings& settings,
                  ChatCall::Events events)
        : call_(http, loop, api, std::move(body), settings, std::move(events)) {}
    void cancel() override { call_.cancel(); }
    bool connected() const override { return call_.connected(); }
    void drain(std::function<void()> done) override { call_.drain(std::move(done)); }
    void pause() override { call_.pause(); }
    void resume() override { call_.resume(); }

  private:
    ChatCall call_;
};

// Must be owned by a shared_ptr, as make_upstream_side does: otherwise weak_from_this() is empty
// and a drained call never leaves the map.
class UpstreamSide final : public ModelSide, public std::enable_shared_from_this<UpstreamSide> {
  public:
    UpstreamSide(Settings settings, Loop& loop, HttpFetch& http, std::shared_ptr<TextCache> images,
                 std::shared_ptr<void> keep)
        : keep_(std::move(keep)),
          settings_(std::move(settings)),
          loop_(loop),
          http_(http),
          resolver_(settings_, http_, loop_),
          transcriber_(settings_, http_, loop_),
          images_(std::move(images)) {}

    const Settings& settings() const override { return settings_; }
    void resolve(Resolver::Done done) override { resolver_.resolve(std::move(done)); }
    void forget_local() override { resolver_.forget_local(); }
    void for_pictures(const Api& chosen, bool newest_has_picture, Resolver::Done done) override {
        resolver_.for_pictures(chosen, newest_has_picture, std::move(done));
    }
    void transcribe(const std::vector<Recording>& recordings, const Api& api,
                    Transcriber::Done done) override {
        transcriber_.transcribe(recordings, api, std::move(done));
    }
    std::unique_ptr<ModelCall> call(const Api& api, std::string body, ChatCall::Events events) override {
        return std::make_unique<ChatCallModel>(http_, loop_, api, std::move(body), settings_,
                                               std::move(events));
    }
    void keep_draining(std::unique_ptr<ModelCall> call) override {
        ModelCall* c = call.get();
        // Stored before drain() starts, so the call has an owner even if done runs at once. Moving
        // the unique_ptr leaves the object where it is, so c stays valid as the key.
        draining_.emplace(c, std::move(call));
        std::weak_ptr<UpstreamSide> weak = weak_from_this();
        c->drain([weak, c] {
            // Freed from the loop, never inside the call's own callback.
            if (auto self = weak.lock())
                self->loop_.post("a drained model call", [weak, c] {
                    // Locked again, since the side may go between the post and its run; its map
                    // then frees the call itself.
                    if (auto self = weak.lock()) self->draining_.erase(c);
                });
        });
    }
    std::shared_ptr<TextCache> images() override { return images_; }

  private:
    // First, so that it goes last: the loop and the HTTP may live in it.
    std::shared_ptr<void> keep_;
    // Declared before resolver_ and transcriber_, which are built from this member once the
    // constructor's parameter has been moved from.
    Settings settings_;
    Loop& loop_;
    HttpFetch& http_;
    Resolver resolver_;
    Transcriber transcriber_;
    std::shared_ptr<TextCache> images_;
    // Calls whose answer is whole, reading the last bytes of their body so their connection is kept.
    std::map<const ModelCall*, std::unique_ptr<ModelCall>> draining_;
};

}  // namespace

std::shared_ptr<ModelSide> make_upstream_side(Settings settings, Loop& loop, HttpFetch& http,
                                              std::shared_ptr<TextCache> images, std::shared_ptr<void> keep) {
    return std::make_shared<UpstreamSide>(std::move(settings), loop, http, std::move(images),
                                          std::move(keep));
}

}  // namespace kiru::gateway
