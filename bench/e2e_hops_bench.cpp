// End-to-end hops: the time the library adds on each hop of a turn, measured on the loop clock over
// the in-process gateway double on loopback TLS with its connections reused. The double answers
// synthesis from one prepared PCM buffer (no speech process inside the timed loop).
//
// Each of the 200 rounds runs a text turn whose drain the sink holds, then a second text turn that
// interrupts it. From the first turn of every round:
//   - final_to_model_request: the turn's final transcript published to its model request received;
//   - sentence_to_synthesis_request: the reply delta that completed the first sentence published
//     to that sentence's synthesis request received;
//   - audio_done_to_last_enqueue: "speech.audio.done" written to the answer's last chunk enqueued
//     (the stage hands the last block out at the done event), per synthesis answer.
// From the interrupting turn:
//   - interruption_to_flush: the interrupting turn's admission (its final transcript) to the sink's
//     flush of the interrupted reply. The interruption event itself follows the flush, since the
//     settlement waits for the replaced turn's teardown.
// Counters: median and p99 per hop, in microseconds. Targets: p99 under 1 ms for the first three,
// under 5 ms for the interruption.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/composition.hpp"
#include "core/gateway/https_client.hpp"
#include "core/media/fakes.hpp"
#include "core/synthesis/sentences.hpp"
#include "kelmo/agent.hpp"
#include "kelmo/aio.hpp"
#include "support/gateway_double.hpp"
#include "support/held_output_sink.hpp"
#include "support/speech_audio.hpp"

namespace {

namespace aio = kelmo::aio;
using kelmo::AgentEvent;
using kelmo::Bytes;

constexpr int ROUNDS = 200;
constexpr double TIME_OUT_S = 10.0;
const std::string KEY = "sk-bench-local";

class PassThroughAec final : public kelmo::AecProcessor {
 public:
  kelmo::AudioChunk process_near_end(const kelmo::AudioChunk& c) override { return c; }
  void push_far_end(const kelmo::AudioChunk&) override {}
  void reset(const std::string&) override {}
  void release() override {}
};

// One timestamped happening, in loop order.
struct Mark {
  enum Kind { ROUND_A, ROUND_B, FINAL, PARTIAL, INTERRUPTION, LLM_REQUEST, TTS_REQUEST, TTS_DONE_WRITTEN, ENQUEUE, FLUSH };
  Kind kind;
  double at;
  std::string text = {};
};

struct Hops {
  std::vector<double> final_to_model_request;
  std::vector<double> sentence_to_synthesis_request;
  std::vector<double> audio_done_to_last_enqueue;
  std::vector<double> interruption_to_flush;
};

// The first mark of `kind` at or after `from` within [from, end), as an index; end when none.
std::size_t next_of(const std::vector<Mark>& marks, Mark::Kind kind, std::size_t from, std::size_t end) {
  for (std::size_t i = from; i < end; ++i) {
    if (marks[i].kind == kind) return i;
  }
  return end;
}

double required_gap(const std::vector<Mark>& marks, std::size_t from, std::size_t to, std::size_t end, const char* hop) {
  if (to >= end) throw std::runtime_error(std::string("a round lacks the end of hop ") + hop);
  return marks[to].at - marks[from].at;
}

// The turn marked from `begin` to `end` as the interrupted (first) turn of its round.
void first_turn_hops(const std::vector<Mark>& marks, std::size_t begin, std::size_t end, Hops& hops) {
  const std::size_t final_at = next_of(marks, Mark::FINAL, begin, end);
  hops.final_to_model_request.push_back(
      required_gap(marks, final_at, next_of(marks, Mark::LLM_REQUEST, final_at, end), end, "final_to_model_request"));

  kelmo::core::synthesis::SentenceTextAggregator sentences;
  std::size_t completed = end;
  for (std::size_t i = begin; i < end && completed == end; ++i) {
    if (marks[i].kind == Mark::PARTIAL && !sentences.push(marks[i].text).empty()) completed = i;
  }
  hops.sentence_to_synthesis_request.push_back(required_gap(
      marks, completed, next_of(marks, Mark::TTS_REQUEST, completed, end), end, "sentence_to_synthesis_request"));

  for (std::size_t i = begin; i < end; ++i) {
    if (marks[i].kind != Mark::TTS_DONE_WRITTEN) continue;
    hops.audio_done_to_last_enqueue.push_back(
        required_gap(marks, i, next_of(marks, Mark::ENQUEUE, i, end), end, "audio_done_to_last_enqueue"));
  }
}

Hops hops_of(const std::vector<Mark>& marks) {
  Hops hops;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].kind == Mark::ROUND_A || marks[i].kind == Mark::ROUND_B) starts.push_back(i);
  }
  starts.push_back(marks.size());
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const std::size_t begin = starts[s];
    const std::size_t end = starts[s + 1];
    if (marks[begin].kind == Mark::ROUND_A) {
      first_turn_hops(marks, begin, end, hops);
    } else {
      const std::size_t final_at = next_of(marks, Mark::FINAL, begin, end);
      hops.interruption_to_flush.push_back(
          required_gap(marks, final_at, next_of(marks, Mark::FLUSH, final_at, end), end, "interruption_to_flush"));
    }
  }
  return hops;
}

aio::Coro<void> wait_event(std::shared_ptr<aio::Event> event) { co_await event->wait(); }

aio::Coro<void> within(aio::Coro<void> work, const char* what) {
  bool timed_out = false;
  try {
    co_await aio::wait_for(std::move(work), TIME_OUT_S);
  } catch (const aio::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw std::runtime_error(std::string("timed out waiting for ") + what);
}

std::string question(int round) {
  std::string text = "Tell me about round ";
  text += std::to_string(round);
  text += '.';
  return text;
}

aio::Coro<std::vector<Mark>> run_rounds(Bytes speech) {
  auto marks = std::make_shared<std::vector<Mark>>();
  auto mark = [marks](Mark::Kind kind, std::string text = {}) {
    marks->push_back({.kind = kind, .at = aio::get_running_loop().time(), .text = std::move(text)});
  };
  kelmo::testing::GatewayDouble gateway({
      .api_key = KEY,
      .render_speech = [speech](const std::string&, int) { return speech; },
      .on_request = [mark](const std::string& endpoint) {
        if (endpoint == "llm") mark(Mark::LLM_REQUEST);
        if (endpoint == "tts") mark(Mark::TTS_REQUEST);
      },
      .on_stream_written = [mark](const std::string& endpoint) {
        if (endpoint == "tts") mark(Mark::TTS_DONE_WRITTEN);
      },
  });
  auto sink = std::make_shared<kelmo::testing::HeldOutputSink>();
  sink->on_call = [mark](std::string_view operation) {
    if (operation == "enqueue") mark(Mark::ENQUEUE);
    if (operation == "flush") mark(Mark::FLUSH);
  };
  // Field by field: g++ 12 -O3 misreads an optional in the one large initialiser as uninitialised.
  kelmo::KelmoVoiceDialogueAgentConfig::Fields fields;
  fields.api_key = KEY;
  fields.asr.model = "asr-1";
  fields.llm.model = "llm-1";
  fields.tts.model = "tts-1";
  fields.vad = kelmo::VadConfig{};
  fields.transports = kelmo::MediaTransports{.input = std::make_shared<kelmo::core::media::FakeMicInputSource>(),
                                             .output = sink,
                                             .aec = std::make_shared<PassThroughAec>()};
  const auto client_options = gateway.server().client_options();
  kelmo::core::CompositionOptions composition{
      .transport = {.client_factory = [client_options] {
        return std::make_shared<kelmo::core::gateway::HttpsClient>(client_options);
      }}};
  auto agent = kelmo::core::create_managed_agent(kelmo::KelmoVoiceDialogueAgentConfig(std::move(fields)),
                                                 std::move(composition));
  auto interrupted = std::make_shared<aio::Event>();
  auto failure = std::make_shared<std::optional<std::string>>();
  agent->on_event([mark, interrupted, failure](const AgentEvent& event) {
    if (const auto* final = std::get_if<kelmo::TranscriptFinalEvent>(&event)) mark(Mark::FINAL, final->text);
    if (const auto* partial = std::get_if<kelmo::ReplyPartialEvent>(&event)) mark(Mark::PARTIAL, partial->text);
    if (std::holds_alternative<kelmo::InterruptionEvent>(event)) {
      mark(Mark::INTERRUPTION);
      interrupted->set();
    }
    if (const auto* error = std::get_if<kelmo::ErrorEvent>(&event); error != nullptr && !*failure) {
      *failure = error->error->what();
    }
  });

  co_await agent->start();
  for (int round = 0; round < ROUNDS; ++round) {
    sink->hold();
    interrupted->clear();
    mark(Mark::ROUND_A);
    auto first = aio::create_task(agent->submit_text(question(round)), "bench-first-turn");
    co_await within(wait_event(sink->drain_waiting), "the first turn's drain");
    mark(Mark::ROUND_B);
    auto second = aio::create_task(agent->submit_text("Stop there."), "bench-second-turn");
    co_await within(wait_event(interrupted), "the interruption");
    sink->release();
    co_await aio::wait_for(std::move(first), TIME_OUT_S);
    co_await aio::wait_for(std::move(second), TIME_OUT_S);
  }
  co_await agent->stop();
  if (*failure) throw std::runtime_error("the agent reported an error: " + **failure);
  co_return std::move(*marks);
}

void report(benchmark::State& state, const char* name, std::vector<double> seconds) {
  if (seconds.empty()) throw std::runtime_error(std::string("no samples for ") + name);
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const auto p99_index = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(seconds.size()))) - 1;
  std::string key(name);
  state.counters[key + "_median_us"] = median * 1e6;
  state.counters[key + "_p99_us"] = seconds[p99_index] * 1e6;
}

void BM_EndToEndHops(benchmark::State& state) {
  const Bytes speech = kelmo::testing::speech_pcm("This is the reply.", 24000).pcm;
  Hops hops;
  for (auto _ : state) hops = hops_of(aio::run(run_rounds(speech)));
  report(state, "final_to_model_request", hops.final_to_model_request);
  report(state, "sentence_to_synthesis_request", hops.sentence_to_synthesis_request);
  report(state, "audio_done_to_last_enqueue", hops.audio_done_to_last_enqueue);
  report(state, "interruption_to_flush", hops.interruption_to_flush);
}
BENCHMARK(BM_EndToEndHops)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
