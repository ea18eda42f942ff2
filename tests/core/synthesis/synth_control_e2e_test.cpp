// A reply spoken end to end: the gateway's speech stage over loopback TLS, the controller and its
// reply session, and the media switch over recording endpoints, all logging into one log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/gateway/base64.hpp"
#include "core/gateway/https_client.hpp"
#include "core/gateway/transport.hpp"
#include "core/runtime/media_switch.hpp"
#include "core/stages/gateway/stages.hpp"
#include "core/synthesis/synth_control.hpp"
#include "kelmo/aio.hpp"
#include "support/recording_media.hpp"
#include "support/recording_route.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::core::synthesis {
namespace {

namespace gw = core::gateway;
using kelmo::testing::CallLog;
using kelmo::testing::Reply;
using Log = std::vector<std::string>;

// The media switch as a playback route; `routed` is set after each chunk it has taken.
class SwitchRoute final : public PlaybackRoute {
 public:
  explicit SwitchRoute(std::shared_ptr<const MediaTransports> transports) : media_(std::move(transports)) {}

  aio::Coro<void> route_tts(AudioChunk c) override {
    co_await media_.route_tts(std::move(c));
    routed->set();
  }
  aio::Coro<void> drain() override { return media_.drain(); }
  aio::Coro<void> flush() override { return media_.flush(); }

  std::shared_ptr<aio::Event> routed = std::make_shared<aio::Event>();

 private:
  runtime::MediaSwitch media_;
};

// A speech delta whose PCM is `pcm` (two bytes: one whole sample, so each delta is one frame).
std::string delta(const std::string& pcm) {
  return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" + gw::base64_encode(Bytes::from_text(pcm).span()) +
         "\"}\n\n";
}
const std::string DONE = "data: {\"type\":\"speech.audio.done\"}\n\n";

aio::Coro<Reply> answer(Reply reply) { co_return reply; }

// A gateway whose answers are chosen by the requested input, each request logged as it arrives.
struct Rig {
  Rig() {
    gateway.set_responder([log = endpoints.log, answers = answers](testing::RecordedRequest request) {
      const std::string input(request.json().at("input").as_string());
      log->push_back("request:" + input);
      return answer(answers->at(input));
    });
    const auto options = gateway.client_options();
    transport = std::make_shared<gw::HttpxGatewayTransport>(gw::HttpxGatewayTransport::Options{
        .client_factory = [options] { return std::make_shared<gw::HttpsClient>(options); }});
    stage = std::make_shared<stages::gateway::GatewayTtsStage>("test-key", TtsConfig{.model = "speech-1"}, transport);
    route = std::make_shared<SwitchRoute>(std::make_shared<const MediaTransports>(endpoints.transports()));
    controller = std::make_unique<SentenceSynthController>(
        SentenceSynthController::Options{.stage = stage, .route = route});
  }

  testing::TlsGateway gateway;
  testing::RecordingEndpoints endpoints;
  std::shared_ptr<std::map<std::string, Reply>> answers = std::make_shared<std::map<std::string, Reply>>();
  std::shared_ptr<gw::HttpxGatewayTransport> transport;
  std::shared_ptr<stages::gateway::GatewayTtsStage> stage;
  std::shared_ptr<SwitchRoute> route;
  std::unique_ptr<SentenceSynthController> controller;
};

TEST(SentenceSynthControllerEndToEnd, SpeaksTwoSentencesOneRequestAfterTheOther) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    (*rig.answers)["One."] = Reply::event_stream({delta("1a"), delta("1b"), DONE});
    (*rig.answers)["Two."] = Reply::event_stream({delta("2a"), delta("2b"), DONE});
    auto session = rig.controller->begin_reply(testing::logging_callbacks(rig.endpoints.log));
    session->push("One. Two. ");
    session->finish_text();
    co_await session->wait();

    // Each chunk reaches the far end, then the sink; the second request follows the first answer.
    const Log expected = {"request:One.", "first_audio", "far:1a",  "enqueue:1a", "started", "far:1b",  "enqueue:1b",
                          "request:Two.", "far:2a",      "enqueue:2a", "far:2b", "enqueue:2b", "drain", "stopped"};
    EXPECT_EQ(*rig.endpoints.log, expected);
    EXPECT_EQ(rig.gateway.requests().size(), 2U);
    co_await aio::sleep(0);
    EXPECT_TRUE(session->done());
    co_await rig.transport->aclose();
  }());
}

TEST(SentenceSynthControllerEndToEnd, ASwitchOffWhileAnAnswerStallsClosesItsConnection) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    auto stalled = std::make_shared<aio::Event>();
    Reply second(200);
    second.header("Content-Type", "text/event-stream").chunk(delta("2a")).chunk(delta("2b")).stall(nullptr, stalled);
    (*rig.answers)["One."] = Reply::event_stream({delta("1a"), delta("1b"), DONE});
    (*rig.answers)["Two."] = second;
    auto session = rig.controller->begin_reply(testing::logging_callbacks(rig.endpoints.log));
    session->push("One. Two. ");
    session->finish_text();

    // "2a" is routed once "2b" arrived; the worker then waits for the rest of the stalled body.
    co_await stalled->wait();
    while (std::find(rig.endpoints.log->begin(), rig.endpoints.log->end(), "enqueue:2a") == rig.endpoints.log->end()) {
      rig.route->routed->clear();
      co_await rig.route->routed->wait();
    }
    EXPECT_EQ(rig.gateway.open_connections(), 1U);
    rig.endpoints.log->push_back("off");
    co_await rig.controller->set_enabled(false);
    co_await aio::wait_for(rig.gateway.wait_for_open_connections(0), 1.0);
    co_await session->wait();

    const Log expected = {"request:One.", "first_audio", "far:1a",     "enqueue:1a", "started", "far:1b", "enqueue:1b",
                          "request:Two.", "far:2a",      "enqueue:2a", "off",        "flush",   "stopped"};
    EXPECT_EQ(*rig.endpoints.log, expected);
    EXPECT_TRUE(session->done());
    EXPECT_FALSE(rig.controller->enabled());
    co_await rig.transport->aclose();
  }());
}

}  // namespace
}  // namespace kelmo::core::synthesis
