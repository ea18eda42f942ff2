#pragma once
// Scripted stage doubles, one class per stage. Each call of a stage takes the next script queued
// with `add` (a call beyond the queued scripts fails the test and its stream) and plays it step by
// step, so ordering tests need no sleeps:
//
//   frame(f)       yield the frame f (the stage's own builders make well-formed ones; any raw frame
//                  serves for contract tests: wrong kind, both or neither flag, a frame after the final)
//   fail(error)    raise `error` from the stream
//   end()          end the stream here, whatever steps follow
//   gate(ev, re)   set `re` (when given: "the stream is here"), then wait until `ev` is set
//   stubborn(ev, re) as gate, but a cancellation of the wait is ignored: the script goes on at once
//   hang()         wait until the call's signal reads cancelled, then end the stream
//   repeat(f)      ignore the signal and any cancellation: yield f again and again, one loop turn
//                  apart, until the consumer closes the stream (at most REPEAT_LIMIT times)
//   close_fails(error)  yield nothing; from here on, a close of the stream by its consumer raises
//                  `error` once the stream's clean-up has run
//
// A script that runs out ends its stream normally. Every call is recorded (`calls`, in call order):
// the signal it was given, what it received (messages, text items, audio chunks), how many frames it
// yielded, whether the consumer closed the stream before its end (`closed_early`), whether the
// script ran to its end (`finished`) and whether its clean-up ran, however it ended (`ended`). A stage
// that takes an input stream closes that input when its own stream ends or is closed, as the stage
// contract asks.
//
// Stages and their records are used on the event loop only.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/command/contract.hpp"
#include "core/protocols/frames.hpp"
#include "core/protocols/stages.hpp"
#include "core/runtime/emotion.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

using core::protocols::AudioStageFrame;
using core::protocols::FrameEnvelope;
using core::protocols::LlmToolCallRef;
using core::protocols::StageMessage;
using core::protocols::TextStageFrame;
using core::protocols::VadStageFrame;

// The envelope of a scripted frame.
inline FrameEnvelope scripted_envelope(std::string kind, bool partial, bool final) {
  return FrameEnvelope({.kind = std::move(kind),
                        .stream_id = "scripted",
                        .turn_id = std::nullopt,
                        .partial = partial,
                        .final = final});
}

// One step of a script of `Frame`s; see the file comment.
template <class Frame>
struct ScriptStep {
  std::optional<Frame> frame = std::nullopt;
  std::exception_ptr failure = nullptr;
  std::shared_ptr<aio::Event> gate = nullptr;
  std::shared_ptr<aio::Event> reached = nullptr;
  bool end = false;
  bool hang = false;
  bool repeat = false;
  bool ignore_cancellation = false;  // of the gate's wait
  std::exception_ptr close_failure = nullptr;

  static ScriptStep yield(Frame f) { return ScriptStep{.frame = std::move(f)}; }
  template <class E>
  static ScriptStep fail(E error) {
    return ScriptStep{.failure = std::make_exception_ptr(std::move(error))};
  }
  static ScriptStep fail_with(std::exception_ptr error) { return ScriptStep{.failure = std::move(error)}; }
  static ScriptStep stop_here() { return ScriptStep{.end = true}; }
  static ScriptStep gate_on(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> reached = nullptr) {
    return ScriptStep{.gate = std::move(event), .reached = std::move(reached)};
  }
  static ScriptStep hang_until_cancelled() { return ScriptStep{.hang = true}; }
  static ScriptStep repeat_ignoring_cancellation(Frame f) { return ScriptStep{.frame = std::move(f), .repeat = true}; }
  template <class E>
  static ScriptStep failing_close(E error) {
    return ScriptStep{.close_failure = std::make_exception_ptr(std::move(error))};
  }
  static ScriptStep stubborn_gate(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> reached = nullptr) {
    return ScriptStep{.gate = std::move(event), .reached = std::move(reached), .ignore_cancellation = true};
  }
};

inline constexpr std::size_t REPEAT_LIMIT = 1000;

// What every call records.
struct StageCall {
  std::shared_ptr<CancellationSignal> signal;
  std::size_t yielded = 0;
  bool closed_early = false;  // the consumer closed the stream at a pending frame
  bool finished = false;      // the script ran to its end (or to `end()`/`hang()`)
  bool ended = false;         // its clean-up ran: it ran out, failed, was cancelled or closed
};

namespace detail {

// Runs a step's gate, failure, end and hang. True when its frame (if any) is to be yielded, false
// when the stream ends here.
template <class Frame>
aio::Coro<bool> enter_step(const ScriptStep<Frame>& step, const std::shared_ptr<CancellationSignal>& signal) {
  if (step.reached) step.reached->set();
  if (step.gate && step.ignore_cancellation) {
    try {
      co_await step.gate->wait();
    } catch (const aio::Cancelled&) {  // a stage that ignores its cancellation goes on
    }
  } else if (step.gate) {
    co_await step.gate->wait();
  }
  if (step.failure) std::rethrow_exception(step.failure);
  if (step.end) co_return false;
  if (step.hang) {
    if (signal) co_await signal->wait();
    co_return false;
  }
  co_return true;
}

// Inside a handler: the failure that ends a scripted stream; a GeneratorExit means the consumer
// closed it early.
inline std::exception_ptr ending_failure(StageCall& call) {
  auto failure = std::current_exception();
  try {
    throw;
  } catch (const aio::GeneratorExit&) {
    call.closed_early = true;
  } catch (...) {
  }
  return failure;
}

// Plays `steps` as a stream, recording into `call`; closes `input` (when valid) on every way out.
template <class Frame, class In>
aio::AsyncGenerator<Frame> play(std::vector<ScriptStep<Frame>> steps, std::shared_ptr<StageCall> call,
                                aio::AsyncGenerator<In> input) {
  std::exception_ptr failure;
  std::exception_ptr close_failure;
  try {
    bool go_on = true;
    for (auto& step : steps) {
      if (step.close_failure) close_failure = step.close_failure;
      go_on = co_await enter_step(step, call->signal);
      if (!go_on) break;
      if (step.repeat) {
        // Heeds neither the signal nor the consumer's cancellation, so only a close ends it.
        for (std::size_t i = 0; i < REPEAT_LIMIT; ++i) {
          try {
            co_await aio::sleep(0);
          } catch (const aio::Cancelled&) {  // ignoring cancellation is this step's purpose
          }
          auto copy = *step.frame;
          co_yield std::move(copy);
          ++call->yielded;
        }
        continue;
      }
      if (step.frame) {
        co_yield std::move(*step.frame);
        ++call->yielded;
      }
    }
    call->finished = true;
  } catch (...) {
    failure = ending_failure(*call);
    if (call->closed_early && close_failure) failure = close_failure;
  }
  co_await input.aclose();
  call->ended = true;
  if (failure) std::rethrow_exception(failure);
}

// Reads the whole input stream into `into`.
template <class In>
aio::Coro<void> read_all(aio::AsyncGenerator<In>& input, std::vector<In>& into) {
  while (auto item = co_await input.next()) into.push_back(std::move(*item));
}

template <class Frame, class In>
aio::AsyncGenerator<Frame> read_then_play(aio::AsyncGenerator<In> input, std::vector<In>* received,
                                          std::vector<ScriptStep<Frame>> steps, std::shared_ptr<StageCall> call,
                                          std::shared_ptr<std::vector<std::string>> log = nullptr) {
  co_await read_all(input, *received);
  if constexpr (std::is_same_v<In, std::string>) {
    if (log) {
      for (const auto& item : *received) log->push_back("synth:" + item);
    }
  }
  auto played = play<Frame, In>(std::move(steps), std::move(call), std::move(input));
  std::exception_ptr failure;
  try {
    while (true) {
      auto frame = co_await played.next();
      if (!frame) break;
      co_yield std::move(*frame);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await played.aclose();
  if (failure) std::rethrow_exception(failure);
}

// The failure of a call beyond the queued scripts.
inline std::logic_error no_script_left(const char* stage) {
  ADD_FAILURE() << stage << " stage called beyond its scripts";
  return std::logic_error(std::string(stage) + " stage has no script left");
}

// The next script of a stage, or one that fails (and fails the test) when none is left.
template <class Frame>
std::vector<ScriptStep<Frame>> next_script(std::deque<std::vector<ScriptStep<Frame>>>& scripts, const char* stage) {
  if (scripts.empty()) return {ScriptStep<Frame>::fail(no_script_left(stage))};
  auto script = std::move(scripts.front());
  scripts.pop_front();
  return script;
}
}  // namespace detail

// ---- language model ----

using LlmStep = ScriptStep<TextStageFrame>;
using LlmScript = std::vector<LlmStep>;

struct LlmCall : StageCall {
  std::vector<StageMessage> messages;
  std::optional<std::vector<core::command::ProviderNeutralTool>> tools;
  bool classification = false;  // an emotion classification request
};

// Two script queues, as the two kinds of request interleave: emotion classification requests (a
// system message carrying the classification prompt's version marker) take the scripts queued with
// `add_classification`, every other request those queued with `add`. `calls` holds both kinds.
// Steps: `partial(text)`, `final(tool_call?)`, `frame(raw)`, `fail(error)`, `end()`, `gate(event)`,
// `hang()`, `close_fails(error)`.
class ScriptedLlmStage final : public core::protocols::LlmStage {
 public:
  static TextStageFrame llm_frame(std::string text, bool partial, bool final,
                                  std::optional<LlmToolCallRef> tool_call = std::nullopt, std::string kind = "llm") {
    return TextStageFrame({.envelope = scripted_envelope(std::move(kind), partial, final),
                           .text = std::move(text),
                           .tool_call = std::move(tool_call)});
  }
  static LlmStep partial(std::string text) { return LlmStep::yield(llm_frame(std::move(text), true, false)); }
  static LlmStep final(std::optional<LlmToolCallRef> tool_call = std::nullopt, std::string text = "") {
    return LlmStep::yield(llm_frame(std::move(text), false, true, std::move(tool_call)));
  }
  static LlmStep frame(TextStageFrame f) { return LlmStep::yield(std::move(f)); }
  template <class E>
  static LlmStep fail(E error) {
    return LlmStep::fail(std::move(error));
  }
  static LlmStep end() { return LlmStep::stop_here(); }
  static LlmStep gate(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> reached = nullptr) {
    return LlmStep::gate_on(std::move(event), std::move(reached));
  }
  static LlmStep hang() { return LlmStep::hang_until_cancelled(); }
  template <class E>
  static LlmStep close_fails(E error) {
    return LlmStep::failing_close(std::move(error));
  }

  void add(LlmScript script) { scripts.push_back(std::move(script)); }
  void add_classification(LlmScript script) { classification_scripts.push_back(std::move(script)); }

  aio::AsyncGenerator<TextStageFrame> generate(
      std::vector<StageMessage> messages, std::shared_ptr<CancellationSignal> signal,
      std::optional<std::vector<core::command::ProviderNeutralTool>> tools) override {
    auto call = std::make_shared<LlmCall>();
    call->signal = std::move(signal);
    call->messages = std::move(messages);
    call->tools = std::move(tools);
    call->classification = is_classification(call->messages);
    calls.push_back(call);
    auto script = call->classification ? detail::next_script(classification_scripts, "LLM classification")
                                       : detail::next_script(scripts, "LLM");
    return detail::play<TextStageFrame, int>(std::move(script), call, {});
  }

  // The calls of one kind, in call order.
  [[nodiscard]] std::vector<std::shared_ptr<LlmCall>> calls_of(bool classification) const {
    std::vector<std::shared_ptr<LlmCall>> out;
    for (const auto& call : calls) {
      if (call->classification == classification) out.push_back(call);
    }
    return out;
  }

  std::deque<LlmScript> scripts;
  std::deque<LlmScript> classification_scripts;
  std::vector<std::shared_ptr<LlmCall>> calls;

 private:
  static bool is_classification(const std::vector<StageMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const StageMessage& message) {
      const auto* text = std::get_if<std::string>(&message.content());
      return message.role() == "system" && text &&
             text->find(core::runtime::EMOTION_PROMPT_VERSION_MARKER) != std::string::npos;
    });
  }
};

// ---- speech recognition ----

using AsrStep = ScriptStep<TextStageFrame>;
using AsrScript = std::vector<AsrStep>;

struct AsrCall : StageCall {
  std::vector<AudioChunk> chunks;  // the audio it received, read to its end before the first step
};

// Reads its whole audio input, then plays its script: one script per utterance, in call order.
// Steps: `partial(text)`, `final(text)` (blank text allowed), `frame(raw)` (another kind, both or no
// flags, a frame after the final), `fail(error)`, `end()`, `gate(event)` (before or after the final),
// `hang()`, `repeat(frame)`.
class ScriptedAsrStage final : public core::protocols::AsrStage {
 public:
  static TextStageFrame asr_frame(std::string text, bool partial, bool final, std::string kind = "asr") {
    return TextStageFrame({.envelope = scripted_envelope(std::move(kind), partial, final), .text = std::move(text)});
  }
  static AsrStep partial(std::string text) { return AsrStep::yield(asr_frame(std::move(text), true, false)); }
  static AsrStep final(std::string text) { return AsrStep::yield(asr_frame(std::move(text), false, true)); }
  static AsrStep frame(TextStageFrame f) { return AsrStep::yield(std::move(f)); }
  template <class E>
  static AsrStep fail(E error) {
    return AsrStep::fail(std::move(error));
  }
  static AsrStep end() { return AsrStep::stop_here(); }
  static AsrStep gate(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> reached = nullptr) {
    return AsrStep::gate_on(std::move(event), std::move(reached));
  }
  static AsrStep hang() { return AsrStep::hang_until_cancelled(); }
  static AsrStep repeat(TextStageFrame f) { return AsrStep::repeat_ignoring_cancellation(std::move(f)); }

  void add(AsrScript script) { scripts.push_back(std::move(script)); }

  aio::AsyncGenerator<TextStageFrame> transcribe(aio::AsyncGenerator<AudioChunk> audio,
                                                 std::shared_ptr<CancellationSignal> signal) override {
    auto call = std::make_shared<AsrCall>();
    call->signal = std::move(signal);
    calls.push_back(call);
    return detail::read_then_play<TextStageFrame, AudioChunk>(std::move(audio), &call->chunks,
                                                              detail::next_script(scripts, "ASR"), call);
  }

  std::deque<AsrScript> scripts;
  std::vector<std::shared_ptr<AsrCall>> calls;
};

// ---- speech synthesis ----

using TtsStep = ScriptStep<AudioStageFrame>;
using TtsScript = std::vector<TtsStep>;

struct TtsCall : StageCall {
  std::vector<std::string> texts;  // the text items it received, read to their end before the first step
};

// Reads its whole text input, then plays its script. Steps: `audio(chunk)` (a partial frame),
// `final(chunk)`, `frame(raw)` and the common steps. With a `log`, each text item it reads is logged
// as "synth:<text>".
class ScriptedTtsStage final : public core::protocols::TtsStage {
 public:
  static AudioStageFrame tts_frame(AudioChunk chunk, bool partial, bool final, std::string kind = "tts.audio") {
    return AudioStageFrame{.envelope = scripted_envelope(std::move(kind), partial, final), .chunk = std::move(chunk)};
  }
  static TtsStep audio(AudioChunk chunk) { return TtsStep::yield(tts_frame(std::move(chunk), true, false)); }
  static TtsStep final(AudioChunk chunk) { return TtsStep::yield(tts_frame(std::move(chunk), false, true)); }
  static TtsStep frame(AudioStageFrame f) { return TtsStep::yield(std::move(f)); }
  static TtsStep gate(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> reached = nullptr) {
    return TtsStep::gate_on(std::move(event), std::move(reached));
  }
  static TtsStep stubborn(std::shared_ptr<aio::Event> event, std::shared_ptr<aio::Event> reached = nullptr) {
    return TtsStep::stubborn_gate(std::move(event), std::move(reached));
  }

  void add(TtsScript script) { scripts.push_back(std::move(script)); }

  aio::AsyncGenerator<AudioStageFrame> synthesize(aio::AsyncGenerator<std::string> text,
                                                  std::shared_ptr<CancellationSignal> signal) override {
    auto call = std::make_shared<TtsCall>();
    call->signal = std::move(signal);
    calls.push_back(call);
    return detail::read_then_play<AudioStageFrame, std::string>(std::move(text), &call->texts,
                                                               detail::next_script(scripts, "TTS"), call, log);
  }

  std::deque<TtsScript> scripts;
  std::vector<std::shared_ptr<TtsCall>> calls;
  std::shared_ptr<std::vector<std::string>> log;  // null: nothing is logged
};

// ---- voice activity ----

using VadStep = ScriptStep<VadStageFrame>;

// One step played after the chunk of index `after_chunk` (0-based) was pulled; steps keyed beyond the
// last chunk are played once the input has ended, in script order.
struct KeyedVadStep {
  std::size_t after_chunk;
  VadStep step;
};
using VadScript = std::vector<KeyedVadStep>;

struct VadCall : StageCall {
  std::vector<AudioChunk> chunks;  // the audio it pulled, one chunk at a time
  // The script being played. Steps appended while the call runs are played when their chunk comes;
  // one keyed to a chunk already passed is played once the input has ended.
  VadScript script;
  bool input_closed = false;  // it closed its input stream (on every way out)
};

// Pulls one chunk at a time and plays the steps keyed to it. Steps: `at(i, state)` (a frame of that
// state after chunk i: any state, also an unknown one), `started(i, confidence)` (a "started" frame
// whose metadata carries the confidence), `at(i, step)` for any step (a raw frame such as one of
// another kind, a failure, a gate, ...). The script may break the stage's contract ("started" twice,
// "stopped" first). Each call records its signal, the chunks it pulled and whether it closed its input.
class ScriptedVadStage final : public core::protocols::VadStage {
 public:
  static VadStageFrame vad_frame(std::string state, std::string kind = "vad", JsonObject metadata = {}) {
    return VadStageFrame{.envelope = FrameEnvelope({.kind = std::move(kind),
                                                    .stream_id = "scripted",
                                                    .turn_id = std::nullopt,
                                                    .partial = state == "started",
                                                    .final = state == "stopped",
                                                    .metadata = std::move(metadata)}),
                         .state = std::move(state)};
  }
  static KeyedVadStep at(std::size_t after_chunk, std::string state) {
    return KeyedVadStep{.after_chunk = after_chunk, .step = VadStep::yield(vad_frame(std::move(state)))};
  }
  static KeyedVadStep at(std::size_t after_chunk, VadStep step) {
    return KeyedVadStep{.after_chunk = after_chunk, .step = std::move(step)};
  }
  static KeyedVadStep started(std::size_t after_chunk, double confidence) {
    JsonObject metadata;
    metadata["confidence"] = confidence;
    return at(after_chunk, VadStep::yield(vad_frame("started", "vad", std::move(metadata))));
  }
  static constexpr std::size_t AFTER_INPUT = static_cast<std::size_t>(-1);

  void add(VadScript script) { scripts.push_back(std::move(script)); }

  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio,
                                            std::shared_ptr<CancellationSignal> signal) override {
    auto call = std::make_shared<VadCall>();
    call->signal = std::move(signal);
    calls.push_back(call);
    if (scripts.empty()) {
      call->script.push_back(at(0, VadStep::fail(detail::no_script_left("VAD"))));
    } else {
      call->script = std::move(scripts.front());
      scripts.pop_front();
    }
    return run(std::move(audio), call);
  }

  std::deque<VadScript> scripts;
  std::vector<std::shared_ptr<VadCall>> calls;

 private:
  static aio::AsyncGenerator<VadStageFrame> run(aio::AsyncGenerator<AudioChunk> audio, std::shared_ptr<VadCall> call) {
    std::exception_ptr failure;
    try {
      std::vector<bool> played;
      bool go_on = true;
      std::size_t index = 0;
      bool input_ended = false;
      while (go_on) {
        auto chunk = co_await audio.next();
        if (chunk) {
          call->chunks.push_back(std::move(*chunk));
        } else {
          input_ended = true;
        }
        // The script may grow while a step waits, so it is read by index and each step copied.
        for (std::size_t i = 0; go_on && i < call->script.size(); ++i) {
          if (played.size() < call->script.size()) played.resize(call->script.size(), false);
          if (played[i] || (!input_ended && call->script[i].after_chunk != index)) continue;
          played[i] = true;
          auto step = call->script[i].step;
          go_on = co_await detail::enter_step(step, call->signal);
          if (go_on && step.frame) {
            co_yield std::move(*step.frame);
            ++call->yielded;
          }
        }
        if (input_ended) break;
        ++index;
      }
      call->finished = true;
    } catch (...) {
      failure = detail::ending_failure(*call);
    }
    co_await audio.aclose();
    call->input_closed = true;
    if (failure) std::rethrow_exception(failure);
  }
};

// A prepared run of ScriptedPreparableVadStage. `detect` plays the stage's next VAD script with the
// signal given to `prepare_run`; `close` counts its calls (and how many ran at once), sets
// `close_reached` when given, waits for `close_gate` when one is set and raises `close_failure` when
// one is set (every call).
class ScriptedPreparedVadRun final : public core::protocols::PreparedVadRun {
 public:
  ScriptedPreparedVadRun(std::shared_ptr<ScriptedVadStage> vad, std::shared_ptr<CancellationSignal> signal)
      : vad(std::move(vad)), signal(std::move(signal)) {}

  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio) override {
    ++detect_calls;
    return vad->detect(std::move(audio), signal);
  }
  aio::Coro<void> close() override {
    ++close_calls;
    ++closing_now;
    max_concurrent_closes = std::max(max_concurrent_closes, closing_now);
    if (close_reached) close_reached->set();
    std::exception_ptr failure;
    try {
      if (close_gate) co_await close_gate->wait();
    } catch (...) {
      failure = std::current_exception();
    }
    --closing_now;
    if (failure) std::rethrow_exception(failure);
    if (close_failure) std::rethrow_exception(close_failure);
  }

  std::shared_ptr<ScriptedVadStage> vad;
  std::shared_ptr<CancellationSignal> signal;
  int detect_calls = 0;
  int close_calls = 0;
  int closing_now = 0;
  int max_concurrent_closes = 0;
  std::shared_ptr<aio::Event> close_reached;
  std::shared_ptr<aio::Event> close_gate;
  std::exception_ptr close_failure;
};

// A voice-activity stage that prepares its runs. Scripts go to `vad` (`vad->add(...)`), which also
// records every detection. `prepare_run` records its signal, sets `prepare_reached` when given,
// then waits for `prepare_gate` when one is set, hangs until its task is cancelled with
// `hang_prepare`, waits until its signal reads cancelled and then raises aio::Cancelled (as the
// neural stage does) with `prepare_until_signal`, raises the next of `prepare_failures`, then
// `prepare_failure` when one is set, and
// otherwise returns a new run (kept in `runs`) that takes `close_reached`, `close_gate` and
// `close_failure` as they are at that moment.
class ScriptedPreparableVadStage final : public core::protocols::PreparableVadStage {
 public:
  aio::AsyncGenerator<VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio,
                                            std::shared_ptr<CancellationSignal> signal) override {
    return vad->detect(std::move(audio), std::move(signal));
  }

  aio::Coro<std::shared_ptr<core::protocols::PreparedVadRun>> prepare_run(
      std::shared_ptr<CancellationSignal> signal) override {
    prepare_signals.push_back(signal);
    if (prepare_reached) prepare_reached->set();
    if (prepare_gate) co_await prepare_gate->wait();
    if (hang_prepare) co_await never_->wait();
    if (prepare_until_signal) {
      co_await signal->wait();
      throw aio::Cancelled{};
    }
    if (!prepare_failures.empty()) {
      auto queued = prepare_failures.front();
      prepare_failures.pop_front();
      if (queued) std::rethrow_exception(queued);
    }
    if (prepare_failure) std::rethrow_exception(prepare_failure);
    auto run = std::make_shared<ScriptedPreparedVadRun>(vad, std::move(signal));
    run->close_reached = close_reached;
    run->close_gate = close_gate;
    run->close_failure = close_failure;
    runs.push_back(run);
    co_return run;
  }

  std::shared_ptr<ScriptedVadStage> vad = std::make_shared<ScriptedVadStage>();
  std::vector<std::shared_ptr<CancellationSignal>> prepare_signals;
  std::vector<std::shared_ptr<ScriptedPreparedVadRun>> runs;
  std::shared_ptr<aio::Event> prepare_reached;
  std::shared_ptr<aio::Event> prepare_gate;
  bool hang_prepare = false;
  bool prepare_until_signal = false;
  std::exception_ptr prepare_failure;
  std::deque<std::exception_ptr> prepare_failures;  // one per call, taken first (null: none)
  std::shared_ptr<aio::Event> close_reached;
  std::shared_ptr<aio::Event> close_gate;
  std::exception_ptr close_failure;

 private:
  std::shared_ptr<aio::Event> never_ = std::make_shared<aio::Event>();
};

}  // namespace kelmo::testing
