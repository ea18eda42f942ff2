/*
 * Runs the real continuous intake pipeline over a scripted microphone and records when it
 * publishes speech starts and stops. RigSource hands the chunks over and counts the samples handed
 * so far in a shared Rig. RigSink stamps each start or stop with that count, and InstantAsr
 * consumes each utterance and answers once. listen builds the pipeline and hands it to
 * listen_until, which stops once the source sets `drained`, the point where it has been asked for
 * more than there is. Detections round-trip through text files as "state offset" lines.
 */
#include "support/listening_rig.hpp"

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/frames/identity.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/intake_pipeline.hpp"
#include "core/vad/murrel.hpp"
#include "kelmo/aio.hpp"
#include "support/speech_audio.hpp"

namespace kelmo::testing {

namespace {

namespace runtime = core::runtime;
namespace protocols = core::protocols;

// State shared by the source and the sink for one run; it is only touched on the loop thread.
struct Rig {
  bool paced = false;
  std::function<void(std::size_t)> on_request;
  // Counts 16-bit mono samples, i.e. bytes / 2: a 1920-byte chunk adds 960, which is 20 ms at 48
  // kHz.
  std::int64_t handed_samples = 0;
  std::vector<Detection> detections;
  aio::Event drained;  // the pipeline asked for more than there is
};

// Hands the chunks over one per request, paced from one timer each when asked to; then stays open
// until cancelled, as a microphone does.
class RigSource final : public MicInputSource {
 public:
  RigSource(std::vector<AudioChunk> chunks, std::shared_ptr<Rig> rig) : chunks_(std::move(chunks)), rig_(std::move(rig)) {}
  aio::Coro<void> start() override { co_return; }
  aio::Coro<void> stop() override { co_return; }
  aio::AsyncGenerator<AudioChunk> frames(std::shared_ptr<CancellationSignal> signal) override {
    return stream(std::move(chunks_), rig_, std::move(signal));
  }

 private:
  static aio::AsyncGenerator<AudioChunk> stream(std::vector<AudioChunk> chunks, std::shared_ptr<Rig> rig,
                                                std::shared_ptr<CancellationSignal> signal) {
    // Taken at the first request, so every due time is relative to when the pipeline started
    // reading.
    const double started_at = aio::get_running_loop().time();
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      if (rig->on_request) rig->on_request(index);
      if (rig->paced) {
        // Due times from the first chunk on, so late hand-overs do not accumulate.
        const double due = started_at + static_cast<double>(index) * LISTENING_CHUNK_MS / 1000.0;
        const double wait = due - aio::get_running_loop().time();
        // Behind schedule, the wait is zero or negative and the chunk is handed over at once, so a
        // late chunk does not delay the ones after it.
        if (wait > 0) co_await aio::sleep(wait);
      }
      // Counted before the yield, so a detection published while this chunk is processed already
      // includes its samples.
      rig->handed_samples += static_cast<std::int64_t>(chunks[index].data.size() / 2);
      co_yield std::move(chunks[index]);
    }
    // The index equal to the chunk count marks the request after the last chunk.
    if (rig->on_request) rig->on_request(chunks.size());
    rig->drained.set();
    // Stays open like a live microphone; the generator only ends when the signal fires.
    co_await signal->wait();
  }

  std::vector<AudioChunk> chunks_;
  std::shared_ptr<Rig> rig_;
};

// Wraps the event wait in a coroutine so it can run as a task and race the pipeline's failure.
aio::Coro<void> wait_set(aio::Event& event) { co_await event.wait(); }

// Admits every speech start at once and records each detection.
class RigSink final : public runtime::IntakePipelineSink {
 public:
  explicit RigSink(std::shared_ptr<Rig> rig) : rig_(std::move(rig)) {}
  // Returns at once, so no admission delay shifts the offsets.
  aio::Coro<void> admit_speech(core::frames::WorkScope) override { co_return; }
  void publish(runtime::IntakePipelineEvent event) override {
    if (std::holds_alternative<SpeechStartedEvent>(event)) {
      rig_->detections.push_back({.state = "started", .sample_offset = rig_->handed_samples});
    } else if (std::holds_alternative<SpeechStoppedEvent>(event)) {
      rig_->detections.push_back({.state = "stopped", .sample_offset = rig_->handed_samples});
    }
  }
  // Assistant replies are ignored; the rig only measures detection.
  void accept_assistant(core::frames::WorkScope, std::string, std::shared_ptr<core::telemetry::TurnTiming>) override {}

 private:
  std::shared_ptr<Rig> rig_;
};

// Reads the utterance to its end and answers with one final transcript.
class InstantAsr final : public protocols::AsrStage {
 public:
  aio::AsyncGenerator<protocols::TextStageFrame> transcribe(aio::AsyncGenerator<AudioChunk> audio,
                                                            std::shared_ptr<CancellationSignal>) override {
    return answer(std::move(audio));
  }

 private:
  static aio::AsyncGenerator<protocols::TextStageFrame> answer(aio::AsyncGenerator<AudioChunk> audio) {
    // Drains the utterance to its end, so the single final frame follows the whole utterance.
    while (auto chunk = co_await audio.next()) {
    }
    auto frame = protocols::TextStageFrame(
        {.envelope = protocols::FrameEnvelope(
             {.kind = "asr", .stream_id = "asr", .turn_id = std::nullopt, .partial = false, .final = true}),
         .text = "heard"});
    co_yield std::move(frame);
  }
};

aio::Coro<void> listen(std::shared_ptr<core::vad::MurrelVadStage> stage, std::vector<AudioChunk> chunks,
                       std::shared_ptr<Rig> rig) {
  // The near-end step passes each chunk through unchanged, so the VAD sees the raw clip audio.
  runtime::ContinuousIntakePipeline pipeline({.input_source = std::make_shared<RigSource>(std::move(chunks), rig),
                                              .process_near_end = [](const AudioChunk& chunk) { return chunk; },
                                              .vad = stage,
                                              .asr = std::make_shared<InstantAsr>(),
                                              .sink = std::make_shared<RigSink>(rig),
                                              .identities = std::make_shared<core::frames::IdentitySource>(),
                                              .sequences = std::make_shared<core::frames::StreamSequence>(),
                                              .voice_stream_id = "voice-input",
                                              .lead_in_window_ms = 200});
  co_await listen_until(pipeline, rig->drained);
}

// Requests chunks the way the pipeline does, with the same pacing and on_request calls, so their
// cost can be measured without the pipeline.
aio::Coro<void> drain_source(std::vector<AudioChunk> chunks, std::shared_ptr<Rig> rig) {
  const std::size_t count = chunks.size();
  auto scope = std::make_shared<core::runtime::CancellationScope>();
  RigSource source(std::move(chunks), rig);
  aio::AsyncGenerator<AudioChunk> frames = source.frames(scope);
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<AudioChunk> chunk = co_await frames.next();
  }
  scope->cancel();  // the request after the last chunk then ends the stream
  // This request is the one after the last chunk. It sets `drained` and returns once the cancelled
  // signal ends the stream.
  std::optional<AudioChunk> end = co_await frames.next();
}

}  // namespace

void run_source_alone(std::vector<AudioChunk> chunks, const ListeningOptions& options) {
  auto rig = std::make_shared<Rig>();
  rig->paced = options.paced;
  rig->on_request = options.on_request;
  aio::run(drain_source(std::move(chunks), rig));
}

aio::Coro<void> listen_until(core::runtime::ContinuousIntakePipeline& pipeline, aio::Event& drained) {
  co_await pipeline.enable();
  // The drain and the pipeline's failure are raced; whichever completes first ends the listening.
  auto until = aio::create_task(wait_set(drained));
  auto failed = aio::create_task(pipeline.wait_failure());
  std::vector<aio::TaskRef> either{until, failed};
  co_await aio::wait(either, std::nullopt, aio::FIRST_COMPLETED);
  // Both tasks are cancelled and then awaited, so neither outlives this coroutine or the pipeline
  // it refers to.
  until.cancel();
  failed.cancel();
  co_await until.ref().wait_done();
  co_await failed.ref().wait_done();
  // The pipeline is stopped before any failure is raised, so a faulted run still tears down.
  co_await pipeline.stop();
  // A pipeline that faulted never drains its source: the run is void.
  if (!failed.cancelled()) std::rethrow_exception(failed.result());
}

std::ostream& operator<<(std::ostream& os, const Detection& detection) {
  return os << detection.state << ' ' << detection.sample_offset;
}

const std::vector<AudioChunk>& listening_audio() {
  // Built on first use and kept for the process, so the costly speech rendering happens once.
  static const std::vector<AudioChunk> chunks = [] {
    const char* sentences[] = {"Please turn on the kitchen lights.", "What is the weather like tomorrow?",
                               "Remind me to call my sister at six.", "How long does it take to boil an egg?",
                               "Play some quiet music in the living room.", "Is the front door locked?"};
    // 48000 samples of two zero bytes each: one second of leading silence at LISTENING_RATE.
    std::vector<std::byte> pcm(static_cast<std::size_t>(LISTENING_RATE) * 2);  // a second of silence first
    for (const char* sentence : sentences) {
      const auto clip =
          speech_clip(sentence, {.silence_before_s = 0.0, .silence_after_s = 4.0, .sample_rate = LISTENING_RATE});
      pcm.insert(pcm.end(), clip.pcm.begin(), clip.pcm.end());
    }
    return split_chunks(Bytes(std::move(pcm)), LISTENING_RATE, 1, LISTENING_CHUNK_MS);
  }();
  return chunks;
}

std::vector<Detection> run_listening(std::vector<AudioChunk> chunks, const ListeningOptions& options) {
  core::vad::MurrelVadStage::ConfigOptions stage_options;
  if (options.session_factory) stage_options.session_factory = options.session_factory;
  // Default VAD settings; only the session factory can be swapped.
  const auto stage = core::vad::MurrelVadStage::from_config(VadConfig{}, std::move(stage_options));
  auto rig = std::make_shared<Rig>();
  rig->paced = options.paced;
  rig->on_request = options.on_request;
  aio::run(listen(stage, std::move(chunks), rig));
  // The detections are moved out once aio::run has returned, so the run no longer touches the rig.
  return std::move(rig->detections);
}

std::vector<Detection> read_detections(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Detection> detections;
  Detection detection;
  while (in >> detection.state >> detection.sample_offset) detections.push_back(detection);
  return detections;
}

void write_detections(std::ostream& out, const std::vector<Detection>& detections) {
  // Writes each detection in the form read_detections reads back.
  for (const Detection& detection : detections) out << detection << '\n';
}

}  // namespace kelmo::testing
