#pragma once
// ContinuousIntakePipeline: continuous voice input for the managed dialogue runtime. Input runs in
// numbered input generations; per generation a producer task pulls microphone chunks through
// near-end processing, keeps the audio heard before speech in a lead-in buffer, drives one prepared
// voice-activity run and turns its frames into voice turns: a speech start opens a turn (a fresh work
// scope, the owner's admission, then speech-started), a speech stop publishes speech-stopped and
// queues the utterance, lead-in included, for recognition.
//
// Stale work is inert: every step first checks that its generation is still the active one (the same
// record) and not cancelled, and that its voice turn is still the generation's latest; stale work
// returns without events and without failures.
//
// Per generation three tasks run, created in this order once the source has started: the recognition
// worker (one recognition at a time, each in a task of its own under a scope of its own, so a newer
// speech start cancels a recognition still waiting for its final without disturbing the worker), the
// producer, and the supervisor, which tears the generation down and faults the pipeline for good when
// the producer or the worker fails, or when both end.
//
// Back-pressure is intended: the producer is the run's only consumer and the run reads its input on
// demand, so while the producer waits for the owner's admission or for room in the utterance backlog
// no audio is read; the host's microphone source absorbs it.
//
// Everything runs on the event loop. The pipeline keeps its state in a shared_ptr that its tasks
// hold, so a task never outlives what it touches.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/controls/mic_input.hpp"
#include "core/frames/identity.hpp"
#include "core/protocols/configuration.hpp"
#include "core/protocols/frames.hpp"
#include "core/protocols/stages.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/utterance_backlog.hpp"
#include "core/telemetry/timing.hpp"
#include "core/vad/lead_in.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/event.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/contracts/events.hpp"
#include "kelmo/contracts/json_types.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::runtime {

// Everything the pipeline publishes; nothing else passes through the sink's `publish`.
using IntakePipelineEvent =
    std::variant<SpeechStartedEvent, SpeechStoppedEvent, TranscriptPartialEvent, TranscriptFinalEvent>;

// The owner of the pipeline (the managed runtime).
class IntakePipelineSink {
 public:
  virtual ~IntakePipelineSink() = default;
  // Awaited at each speech start; speech-started is published only after it returns.
  virtual aio::Coro<void> admit_speech(frames::WorkScope scope) = 0;
  // Every speech and transcript event, synchronously and in order.
  virtual void publish(IntakePipelineEvent event) = 0;
  // Each final transcript that is not blank, as recognised (untrimmed), after its final event; not
  // awaited, so the owner starts the assistant turn in work of its own.
  virtual void accept_assistant(frames::WorkScope scope, std::string text,
                                std::shared_ptr<telemetry::TurnTiming> timing) = 0;
};

// Gives a plain voice-activity stage the shape of a prepared run: `detect` delegates once, with the
// signal given here; `close` does nothing.
class DirectPreparedVadRun final : public protocols::PreparedVadRun {
 public:
  DirectPreparedVadRun(std::shared_ptr<protocols::VadStage> vad, std::shared_ptr<CancellationSignal> signal);

  // StateError "Prepared VAD run is already used" from the second call on; the run counts as used
  // also when the stage's `detect` fails.
  aio::AsyncGenerator<protocols::VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio) override;
  aio::Coro<void> close() override;

 private:
  std::shared_ptr<protocols::VadStage> vad_;
  std::shared_ptr<CancellationSignal> signal_;
  bool used_ = false;
};

namespace detail {

// One running speech recognition.
struct Recognition {
  frames::WorkScope scope;
  std::shared_ptr<CancellationScope> cancellation;
  aio::Task<void> task = {};  // empty until the task is stored
  bool valid = true;          // the recognition may still act
  bool committed = false;     // its final transcript arrived: spared from supersession
};

// One input generation: one numbered period of listening. Compared by identity.
struct InputGeneration {
  std::int64_t number;
  // Cancels everything the generation runs; the signal of its voice-activity run and of the source's
  // frame stream. Once cancelled the generation is stale.
  std::shared_ptr<CancellationScope> cancellation;
  vad::LeadInBuffer lead_in;
  UtteranceBacklog queue;
  std::shared_ptr<protocols::PreparedVadRun> prepared_vad = nullptr;
  // The source's start while `enable` opens the generation: a stop or a switch-off cancels it here,
  // so one that has not begun never calls the device. It is asked once, whoever asks: a second
  // request would interrupt the device's own clean-up of a half-made open.
  aio::Task<void> start_task = {};
  aio::Task<void> producer_task = {};  // empty while `enable` is still opening the generation
  aio::Task<void> worker_task = {};
  aio::Task<void> supervisor_task = {};
  // The most recent speech start: the only voice turn whose work is still accepted.
  std::optional<frames::WorkScope> latest_scope = std::nullopt;
  // The open utterance: all three set, or all three absent.
  std::optional<frames::WorkScope> current_scope = std::nullopt;
  std::optional<std::vector<AudioChunk>> current_chunks = std::nullopt;
  std::shared_ptr<telemetry::TurnTiming> current_timing = nullptr;
  std::shared_ptr<Recognition> recognition = nullptr;
  // The cleaned chunk last handed to the run, until the run asks for the next one.
  std::optional<AudioChunk> pending_chunk = std::nullopt;
  bool pending_chunk_claimed = false;
};

}  // namespace detail

// Near-end processing applied to every microphone chunk, synchronously on the event loop.
using NearEndProcessor = std::function<AudioChunk(const AudioChunk&)>;

// `enable`, `disable` and `stop` run in the caller's task and shield nothing; one control lock
// serialises them and every teardown. `disable` and `stop` first cancel a generation that `enable` is
// still opening, then wait for the lock.
class ContinuousIntakePipeline final : public controls::MicInputLifecycle {
 public:
  struct Options {
    std::shared_ptr<MicInputSource> input_source;
    NearEndProcessor process_near_end;
    std::shared_ptr<protocols::VadStage> vad;
    std::shared_ptr<protocols::AsrStage> asr;
    std::shared_ptr<IntakePipelineSink> sink;
    std::shared_ptr<frames::IdentitySource> identities;
    std::shared_ptr<frames::StreamSequence> sequences;
    std::string voice_stream_id;
    int lead_in_window_ms;
    std::int64_t queue_capacity = 1;
    std::shared_ptr<protocols::InitialPlaybackGuardControl> initial_playback_guard = nullptr;
  };

  // Checks, in this order: TypeError "process_near_end must be callable", "identities must be an
  // IdentitySource", "sequences must be a StreamSequence" (null), ValueError "voice_stream_id must
  // not be empty" (blanks are accepted), TypeError "sink has an incomplete intake pipeline contract"
  // (null); then the window and the capacity through the lead-in buffer's and the backlog's own
  // checks; then TypeError "input_source must be a MicInputSource", "vad must be a VadStage", "asr
  // must be an AsrStage" (null). Touches neither the source, the stages nor the sink; needs no
  // running loop. The collaborators are shared, never closed (the source is only started and stopped).
  explicit ContinuousIntakePipeline(Options options);
  ContinuousIntakePipeline(const ContinuousIntakePipeline&) = delete;
  ContinuousIntakePipeline& operator=(const ContinuousIntakePipeline&) = delete;

  // An input generation is active (also while it is being opened).
  [[nodiscard]] bool enabled() const noexcept override;
  [[nodiscard]] bool stopped() const noexcept;
  // A failure has been recorded; final.
  [[nodiscard]] bool faulted() const noexcept;
  // The active generation's number.
  [[nodiscard]] std::optional<std::int64_t> input_generation() const noexcept;

  // Waits until a failure is recorded and returns it as a value: the same pointer to every caller,
  // at once for calls made after it was recorded. Without a failure it waits until cancelled.
  aio::Coro<std::exception_ptr> wait_failure();

  // Opens the next input generation: prepares its voice-activity run, starts the source, then starts
  // the generation's worker, producer and supervisor. Does nothing while a generation is active.
  // StateError "stopped intake pipeline cannot be enabled", then "intake pipeline is faulted" (caused
  // by the recorded failure). An owed source stop is made first; its failure reaches the caller. A
  // generation that fails to open is torn down without recording anything and the error is raised;
  // ended by a `disable` or `stop` (its scope cancelled; a source start in progress is cancelled and
  // then stopped), `enable` returns normally, unless the caller itself was cancelled meanwhile: then
  // the cancellation is raised.
  //
  // The switch is asked for at the call: a `begin_disable` made after it ends it whatever the opening
  // then ends with. Nothing more is opened (the source's start is not called once the switch-off was
  // made, a start in progress is cancelled, a completed one does not start the generation), and the
  // generation is left active but ended, its scope cancelled, for that switch-off's `disable` to tear
  // down (making the owed source stop and recording its failure, as any switch-off does); `enable`
  // raises the cancellation. An ended generation that no `disable` tore down is torn down by the
  // next `enable` before it opens one, and its failure reaches that caller.
  aio::Coro<void> enable() override;
  // Ends the active generation, letting a recognition whose final arrived finish first. StateError
  // "stopped intake pipeline cannot be disabled", then "intake pipeline is faulted". A failure the
  // teardown surfaces is recorded (the pipeline is then faulted) and raised. An owed source stop is
  // left for `stop` or the next `enable`.
  aio::Coro<void> disable() override;
  // Ends the pipeline for good: the active generation is torn down (every recognition cancelled), or
  // else an owed source stop is made. A teardown failure is recorded and raised; a failed source stop
  // without a generation is raised unrecorded and stays owed, so a later `stop` makes it again.
  // Otherwise a repeated call does nothing. Works on a faulted pipeline too.
  aio::Coro<void> stop();
  // The part of a stop that does not wait, for an owner whose own stop begins before it can await
  // `stop`: from now on the pipeline counts as stopped, so `enable` and `disable` refuse (an `enable`
  // still opening a generation ends it without calling the source), and a source start that has not
  // begun never begins; one already running is cancelled. `stop` still tears down and makes an owed
  // source stop.
  void begin_stop();
  // The part of a switch-off that does not wait: ends every `enable` asked for before it (see
  // `enable`). The switch-off itself is the `disable` that follows.
  void begin_disable() override;

 private:
  friend struct IntakePipelineTestAccess;
  struct State;

  using StatePtr = std::shared_ptr<State>;
  using GenerationPtr = std::shared_ptr<detail::InputGeneration>;

  // The producer of one generation: drives its prepared run over the cleaned audio and segments
  // speech. On every way out it closes the frame stream, then the cleaned audio (and with it the
  // source's stream), closes the run, drops the open utterance, empties the lead-in buffer and closes
  // the backlog.
  static aio::Coro<void> run_vad(StatePtr self, GenerationPtr generation);
  // The opening steps of a generation: the next number from the identity source, a new record (its
  // cancellation scope, lead-in buffer and backlog), made the active one, the guard armed for it.
  static GenerationPtr open_generation(State& self);
  static aio::Coro<std::shared_ptr<protocols::PreparedVadRun>> prepare_vad_run(StatePtr self,
                                                                             GenerationPtr generation);
  static aio::AsyncGenerator<AudioChunk> clean_audio(StatePtr self, GenerationPtr generation);
  static aio::Coro<void> start_utterance(StatePtr self, GenerationPtr generation, JsonObject metadata);
  static aio::Coro<void> stop_utterance(StatePtr self, GenerationPtr generation);
  static aio::Coro<std::exception_ptr> wait_failure_of(StatePtr self);

  static aio::Coro<void> enable_of(StatePtr self, std::uint64_t asked_at);
  static aio::Coro<void> disable_of(StatePtr self);
  static aio::Coro<void> stop_of(StatePtr self);
  // A `disable`, `stop` or `begin_disable` cancels a generation that `enable` is still opening, and
  // its source start, before it waits for the lock.
  static void cancel_opening(State& self);
  // A switch-off was made since the `enable` that read `asked_at` was asked for.
  static bool switched_off_since(const State& self, std::uint64_t asked_at);
  // The opening is still wanted: the generation is the active one and not cancelled, the pipeline
  // not stopped, and no switch-off was made since it was asked for.
  static bool opening_wanted(const State& self, const detail::InputGeneration& generation, std::uint64_t asked_at);

  // The recognition worker: takes the generation's utterances one at a time and runs one recognition
  // task per utterance, waiting for it unshielded. Ends normally when the backlog is closed, or when a
  // recognition ended cancelled and the generation is over (or the worker itself was cancelled);
  // ends with the very error of a failed recognition.
  static aio::Coro<void> run_worker(StatePtr self, GenerationPtr generation);
  // One recognition: streams the utterance to the stage, checks and publishes each frame while the
  // recognition is accepted, hands a non-blank final to the owner, and closes the stage's stream on
  // every way out (a close failure replaces the error in flight).
  static aio::Coro<void> run_asr(StatePtr self, GenerationPtr generation, QueuedUtterance item,
                                 std::shared_ptr<detail::Recognition> recognition);
  // Watches the producer and the worker; when one fails, or both end while the generation is still
  // active, tears the generation down under the lock and records the failure.
  static aio::Coro<void> supervise(StatePtr self, GenerationPtr generation);
  // Ends the active generation: detaches it, disarms the guard, cancels its work, closes its backlog,
  // drops the open utterance and the lead-in, cancels an uncommitted recognition (any, when
  // terminal), the producer and the supervisor (unless it runs this), closes the run and stops an owed
  // source in tasks of their own, then waits for all of them (for the close shielded: it runs to its
  // end even when the caller is cancelled). The first failure other than
  // cancellation, in the order producer, worker, supervisor, close, stop, is recorded (when
  // `record_failure`) and raised. Runs under the control lock.
  static aio::Coro<void> deactivate(StatePtr self, bool terminal, bool record_failure);
  // Starts the source in a task of its own, kept as the generation's `start_task` and raced against
  // the generation's cancellation (a `stop`, `disable` or switch-off while it opens) and the caller's:
  // either cancels the start once, and it is still waited for. Raises the start's outcome, or the
  // caller's own cancellation.
  static aio::Coro<void> start_input(StatePtr self, GenerationPtr generation, std::uint64_t asked_at);
  // The start task's body: asks whether the opening is still wanted right where it would call the
  // source, and ends cancelled without calling it otherwise. A stop is owed from the moment the
  // source's `start` is called, never before, so a start that never began owes nothing.
  static aio::Coro<void> call_input_start(StatePtr self, GenerationPtr generation, std::uint64_t asked_at);
  // Stops the source; the stop stays owed unless it completed.
  static aio::Coro<void> stop_input(StatePtr self);
  static aio::Coro<void> close_run(std::shared_ptr<protocols::PreparedVadRun> run);

  StatePtr state_;
};

struct ContinuousIntakePipeline::State {
  std::shared_ptr<MicInputSource> input_source;
  NearEndProcessor process_near_end;
  std::shared_ptr<protocols::VadStage> vad;
  std::shared_ptr<protocols::AsrStage> asr;
  std::shared_ptr<IntakePipelineSink> sink;
  std::shared_ptr<frames::IdentitySource> identities;
  std::shared_ptr<frames::StreamSequence> sequences;
  std::string voice_stream_id;
  int lead_in_window_ms = 0;
  std::shared_ptr<protocols::InitialPlaybackGuardControl> initial_playback_guard;
  std::int64_t queue_capacity = 1;
  // Serialises enable, disable, stop and the supervisor's teardown; not re-entrant.
  aio::Lock control_lock;
  std::shared_ptr<detail::InputGeneration> active;
  bool stopped = false;
  // The first recorded failure; never replaced. `failure_ready` is set exactly when it is.
  std::exception_ptr failure;
  aio::Event failure_ready;
  // The source's `start` was called and a stop is still owed.
  bool input_stop_pending = false;
  // Switch-offs begun so far; an `enable` asked for at an earlier count has been switched off.
  std::uint64_t switch_offs = 0;

  // `generation` is the very record held in `active`, and it is not cancelled.
  [[nodiscard]] bool accept_generation(const detail::InputGeneration& generation) const;
  // The generation is accepted and `scope` is its latest voice turn (value equality).
  [[nodiscard]] bool accept_scope(const detail::InputGeneration& generation, const frames::WorkScope& scope) const;
  // The recognition is valid, its scope not cancelled, and its voice turn still accepted.
  [[nodiscard]] bool accept_recognition(const detail::InputGeneration& generation,
                                      const detail::Recognition& recognition) const;
  // Hands the event to the sink; a failure of the sink reaches the caller.
  void publish(IntakePipelineEvent event) const;
  // Keeps the first failure and wakes every `wait_failure`; later ones are ignored.
  void record_failure(std::exception_ptr failure);
  // StateError "intake pipeline is faulted", caused by the recorded failure.
  void raise_if_faulted() const;
};

namespace detail {
// Checks a voice-activity frame: TypeError "VAD stage must emit vad frames" for another envelope
// kind, then "VAD stage emitted an unknown state" for a state that is none of the four.
void require_vad_frame(const protocols::VadStageFrame& frame);
// Checks a speech-recognition frame: TypeError "ASR stage must emit asr frames" for another envelope
// kind, then "ASR frame must be exactly partial or final".
void require_asr_frame(const protocols::TextStageFrame& frame);
// The utterance's chunks as a stream, in order, with no wait between them (copies share buffers).
aio::AsyncGenerator<AudioChunk> iterate_chunks(std::vector<AudioChunk> chunks);
}  // namespace detail

}  // namespace kelmo::core::runtime
