// A host of the installed library: an agent with voice-activity detection and its own media endpoints
// hears half a second of silence. It exits 0 when the voice-activity stage pulled every chunk and the
// agent stopped without an error event, which it can only do when the library found ONNX Runtime and
// the model beside itself. First it prints a command's arguments as a host would, with Boost.JSON.
#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kelmo/agent.hpp>
#include <kelmo/aio.hpp>

// In command_arguments.cpp, which includes nothing but the library's command header.
std::string command_arguments_text(const kelmo::CommandCall& call);

namespace {

constexpr int SAMPLE_RATE = 16000;
constexpr int CHUNK_SAMPLES = 320;  // 20 ms
constexpr int CHUNKS = 25;          // half a second
constexpr double PULL_TIMEOUT_SECONDS = 10.0;

struct MicState {
  // Set once the consumer asked for the chunk after the last one.
  std::shared_ptr<kelmo::aio::Event> all_pulled = std::make_shared<kelmo::aio::Event>();
  // Set by stop() or by the stream's cancellation signal.
  std::shared_ptr<kelmo::aio::Event> closed = std::make_shared<kelmo::aio::Event>();
};

kelmo::aio::Coro<void> close_when_cancelled(std::shared_ptr<kelmo::CancellationSignal> signal,
                                            std::shared_ptr<kelmo::aio::Event> closed) {
  co_await signal->wait();
  closed->set();
}

// Cancels the signal watcher however the stream ends.
struct WatcherGuard {
  std::optional<kelmo::aio::Task<void>> task;
  ~WatcherGuard() {
    if (task && !task->done()) task->cancel();
  }
};

// Silence, then an open stream: a microphone that ended would fault voice input.
kelmo::aio::AsyncGenerator<kelmo::AudioChunk> silence_then_wait(std::shared_ptr<MicState> state,
                                                                std::shared_ptr<kelmo::CancellationSignal> signal) {
  WatcherGuard watcher;
  if (signal) watcher.task = kelmo::aio::create_task(close_when_cancelled(signal, state->closed));
  for (int i = 0; i < CHUNKS && !state->closed->is_set(); ++i) {
    kelmo::AudioChunk chunk{kelmo::Bytes(std::vector<std::byte>(CHUNK_SAMPLES * 2)), SAMPLE_RATE};
    co_yield std::move(chunk);
  }
  if (!state->closed->is_set()) state->all_pulled->set();
  co_await state->closed->wait();
}

class SilentMic final : public kelmo::MicInputSource {
 public:
  [[nodiscard]] std::shared_ptr<MicState> state() const { return state_; }
  kelmo::aio::Coro<void> start() override { co_return; }
  kelmo::aio::AsyncGenerator<kelmo::AudioChunk> frames(std::shared_ptr<kelmo::CancellationSignal> signal) override {
    return silence_then_wait(state_, std::move(signal));
  }
  kelmo::aio::Coro<void> stop() override {
    state_->closed->set();
    co_return;
  }

 private:
  std::shared_ptr<MicState> state_ = std::make_shared<MicState>();
};

class NullSink final : public kelmo::AudioOutputSink {
 public:
  kelmo::aio::Coro<void> enqueue(kelmo::AudioChunk) override { co_return; }
  kelmo::aio::Coro<void> drain() override { co_return; }
  kelmo::aio::Coro<void> flush() override { co_return; }
  kelmo::aio::Coro<void> stop() override { co_return; }
};

class PassThroughAec final : public kelmo::AecProcessor {
 public:
  kelmo::AudioChunk process_near_end(const kelmo::AudioChunk& chunk) override { return chunk; }
  void push_far_end(const kelmo::AudioChunk&) override {}
  void reset(const std::string&) override {}
  void release() override {}
};

kelmo::aio::Coro<void> wait_set(std::shared_ptr<kelmo::aio::Event> event) { co_await event->wait(); }

kelmo::aio::Coro<int> run_agent() {
  auto mic = std::make_shared<SilentMic>();
  kelmo::MediaTransports transports;
  transports.input = mic;
  transports.output = std::make_shared<NullSink>();
  transports.aec = std::make_shared<PassThroughAec>();
  kelmo::KelmoVoiceDialogueAgentConfig::Fields fields;
  fields.api_key = "install-consumer-key";
  fields.asr.model = "asr-model";
  fields.llm.model = "llm-model";
  fields.tts.model = "tts-model";
  fields.vad = kelmo::VadConfig{};
  fields.transports = std::move(transports);
  const auto agent = kelmo::create_managed_agent(kelmo::KelmoVoiceDialogueAgentConfig(std::move(fields)));

  int errors = 0;
  agent->on_event([&errors](const kelmo::AgentEvent& event) {
    if (const auto* error = std::get_if<kelmo::ErrorEvent>(&event)) {
      ++errors;
      std::cerr << "error event: " << *error << '\n';
    }
  });

  co_await agent->start();
  bool timed_out = false;
  try {
    co_await kelmo::aio::wait_for(wait_set(mic->state()->all_pulled), PULL_TIMEOUT_SECONDS);
  } catch (const kelmo::aio::TimeoutError&) {
    timed_out = true;
  }
  co_await agent->stop();
  if (timed_out) std::cerr << "the voice-activity stage did not pull every chunk in time\n";
  co_return (timed_out || errors > 0) ? 1 : 0;
}

}  // namespace

int main() {
  const kelmo::CommandCall call{.id = "c1",
                                .name = "dim",
                                .arguments_json = R"({"level":3})",
                                .arguments = {{"level", 3}},
                                .definition = {.name = "dim", .description = "Dim the lights"},
                                .stream_id = "voice-input",
                                .turn_id = "t1"};
  if (const std::string text = command_arguments_text(call); text != call.arguments_json) {
    std::cerr << "command arguments printed as " << text << '\n';
    return 1;
  }
  try {
    return kelmo::aio::run(run_agent());
  } catch (const std::exception& error) {
    std::cerr << "failed: " << error.what() << '\n';
    return 1;
  }
}
