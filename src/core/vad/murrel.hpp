#pragma once
// The neural voice-activity stage: its configuration and derived detection settings, the frames it
// yields, the hysteresis that turns block probabilities into speech starts and stops, the per-block
// conversions around the model (PCM to model input, resampling to 16 kHz, block scoring), its
// prepared runs, the one-session lane and the background settlement of work whose owner stopped
// waiting.
//
// Every session creation, inference and close runs on a worker thread and is never cut short; an
// owner that stops waiting for one (its signal fired or its task was cancelled) hands it, with the
// session and the lane, to a settlement task tracked by the stage. Everything else runs on the loop.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/audio/resampling.hpp"
#include "core/protocols/frames.hpp"
#include "core/protocols/stages.hpp"
#include "core/vad/murrel_session.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/generator.hpp"
#include "kelmo/aio/lock.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/aio/thread_future.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::vad {

// Called on the event loop; must answer at once.
using Guard = std::function<bool()>;

// A guard that never holds.
Guard never_guarded();

// What the stage derives from its configuration.
struct DetectionSettings {
  double positive_threshold;  // a block at or above it is positive and can start speech
  double negative_threshold;  // while speaking, a block strictly below it is quiet
  int silence_frames;         // quiet blocks that stop speech, at least 1

  friend bool operator==(const DetectionSettings&, const DetectionSettings&) = default;
};

struct MurrelVadStageTestAccess;

namespace detail {
struct StageCore;
}

// The hold of a stage's session lane: at most one inference session of a stage exists at a time.
// Move-only; release() is idempotent and runs on the loop thread; destroying a token that still
// holds the lane releases it.
class LaneToken {
 public:
  LaneToken() noexcept = default;
  // Takes over the lane that the caller has just acquired.
  explicit LaneToken(std::shared_ptr<detail::StageCore> stage) noexcept;
  LaneToken(LaneToken&& other) noexcept = default;
  LaneToken& operator=(LaneToken&& other) noexcept;
  LaneToken(const LaneToken&) = delete;
  LaneToken& operator=(const LaneToken&) = delete;
  ~LaneToken() { release(); }

  void release() noexcept;
  [[nodiscard]] bool held() const noexcept { return static_cast<bool>(stage_); }

 private:
  std::shared_ptr<detail::StageCore> stage_;
};

// A run's session with the lane it was created under; they always change hands together. Empty
// once handed over.
struct SessionLease {
  std::shared_ptr<InferenceSession> session;
  LaneToken lane;

  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(session); }
};

class PreparedMurrelVadRun;

// Cancellable voice-activity stage that emits data observations only: "started" and "stopped".
// Building it touches neither ONNX Runtime nor the model asset. Held by shared_ptr, used on the
// event loop; its runs follow each other through the stage's one-session lane.
class MurrelVadStage final : public protocols::PreparableVadStage {
 public:
  struct Options {
    double sensitivity;
    int silence_threshold_ms;
    std::string stream_id = "vad-input";
    // Not checked here: an empty factory fails when a run creates its session.
    SessionFactory session_factory = default_session_factory();
    // True while output audio is playing or just finished: a start then needs two positive blocks.
    Guard playback_guard = never_guarded();
    // True while the initial playback window is open: no start at all.
    Guard initial_playback_guard = never_guarded();
  };

  // The same as Options without the two settings that come from a VadConfig.
  struct ConfigOptions {
    std::string stream_id = "vad-input";
    SessionFactory session_factory = default_session_factory();
    Guard playback_guard = never_guarded();
    Guard initial_playback_guard = never_guarded();
  };

  struct FrameRequest {
    protocols::VadState state;
    std::optional<double> probability;  // absent: empty metadata
    bool final;
  };

  // Checks, in this order: ValueError "sensitivity must be finite and within (0, 1]",
  // "silence_threshold_ms must be a positive integer", "stream_id must not be empty"; TypeError
  // "playback_guard must be callable", then "initial_playback_guard must be callable".
  explicit MurrelVadStage(Options options);
  MurrelVadStage(const MurrelVadStage&) = delete;
  MurrelVadStage& operator=(const MurrelVadStage&) = delete;

  // The stage from the configured sensitivity and silence threshold; the constructor's checks.
  static std::shared_ptr<MurrelVadStage> from_config(const VadConfig& config, ConfigOptions options);
  static std::shared_ptr<MurrelVadStage> from_config(const VadConfig& config);

  [[nodiscard]] const DetectionSettings& settings() const noexcept;
  [[nodiscard]] const std::string& stream_id() const noexcept;

  // A "vad" frame of this stage's stream: partial = !final, metadata {"confidence": probability}
  // or {} without one.
  [[nodiscard]] protocols::VadStageFrame frame(FrameRequest request) const;

  // Takes the session lane (waiting for the previous run to release it), creates a session on a
  // worker thread and returns the run that answers for both. A signal that wins raises Cancelled
  // (without a message); a stage whose clean-up once failed raises that recorded error, after the
  // lane was obtained; a failed creation raises its diagnostic.
  aio::Coro<std::shared_ptr<protocols::PreparedVadRun>> prepare_run(
      std::shared_ptr<CancellationSignal> signal) override;

  // Prepares a run at the first request and passes its frames on. A cancellation is dropped (the
  // stream just ends) when the signal is cancelled and the consumer's task was not cancelled since
  // the stream started. The run's stream is closed on every way out.
  aio::AsyncGenerator<protocols::VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio,
                                                       std::shared_ptr<CancellationSignal> signal) override;

 private:
  friend struct MurrelVadStageTestAccess;

  std::shared_ptr<detail::StageCore> state_;
};

namespace detail {

// What a stage shares with its runs, close tasks and settlements, which may outlive a call.
struct StageCore : std::enable_shared_from_this<StageCore> {
  DetectionSettings settings;
  std::string stream_id;
  SessionFactory session_factory;
  Guard playback_guard;
  Guard initial_playback_guard;

  aio::Lock lane;  // the session lane
  // The first failure of releasing resources, already a diagnostic; once set, every run is refused.
  std::exception_ptr cleanup_failure;
  // Settlements and run close tasks, from their start until they are done.
  std::unordered_set<aio::TaskRef> background;
  std::size_t lane_acquisitions = 0;  // counted for the invariant "one release per acquisition"
  std::size_t lane_releases = 0;

  StageCore(DetectionSettings settings, std::string stream_id, SessionFactory session_factory, Guard playback_guard,
            Guard initial_playback_guard);

  [[nodiscard]] protocols::VadStageFrame frame(MurrelVadStage::FrameRequest request) const;

  // The lane, raced against the signal: a token when it is held for the caller, none when the
  // signal won. The recorded clean-up failure is raised once the lane was obtained (and released).
  static aio::Coro<std::optional<LaneToken>> acquire_session_lane(std::shared_ptr<StageCore> self,
                                                                  std::shared_ptr<CancellationSignal> signal);
  static aio::Coro<std::shared_ptr<PreparedMurrelVadRun>> prepare_run(std::shared_ptr<StageCore> self,
                                                                      std::shared_ptr<CancellationSignal> signal);

  // Hand-overs: each starts a tracked settlement and returns at once.
  void transfer_create(aio::ThreadFuture<std::shared_ptr<InferenceSession>> create, LaneToken lane);
  void transfer_inference(aio::ThreadFuture<double> inference, SessionLease lease);
  void transfer_session(SessionLease lease);
  void transfer_close(aio::ThreadFuture<void> close, LaneToken lane);

  // Closes a closing run's session in the foreground; a signal that fires or a cancellation hands
  // the close to a settlement. A failed close is recorded and raised as its release diagnostic.
  static aio::Coro<void> close_owned_session(std::shared_ptr<StageCore> self, SessionLease lease,
                                             std::shared_ptr<CancellationSignal> signal);

  // Keeps the first failure, as its release diagnostic.
  void record_cleanup_failure(std::exception_ptr error);
  // Tracks `task` in `background` until it is done; its outcome is dropped.
  void track_task(aio::TaskRef task);
  void track(aio::Coro<void> work);
};

}  // namespace detail

// One detection run over one audio stream, holding its session and the stage's lane until closed.
// Made by MurrelVadStage::prepare_run only; held by shared_ptr.
class PreparedMurrelVadRun final : public protocols::PreparedVadRun,
                                   public std::enable_shared_from_this<PreparedMurrelVadRun> {
 public:
  PreparedMurrelVadRun(std::shared_ptr<detail::StageCore> stage, SessionLease lease,
                       std::shared_ptr<CancellationSignal> signal);

  // The stream keeps the run alive. StateError "Prepared VAD run is already used" for a second
  // detection and "Prepared VAD run is already closed" on a closed run with a live signal, at the
  // first request and without closing anything; otherwise the run and the input are closed on every
  // ending of the detection.
  aio::AsyncGenerator<protocols::VadStageFrame> detect(aio::AsyncGenerator<AudioChunk> audio) override;
  // Runs one close task per run, tracked by the stage; every call waits for it, shielded, and gets
  // its one outcome (the same error object).
  aio::Coro<void> close() override;

 private:
  friend struct MurrelVadStageTestAccess;

  static aio::AsyncGenerator<protocols::VadStageFrame> detection(std::shared_ptr<PreparedMurrelVadRun> self,
                                                                 aio::AsyncGenerator<AudioChunk> audio);
  static aio::Coro<void> wait_closed(std::shared_ptr<PreparedMurrelVadRun> self);
  static aio::Coro<void> close_once(std::shared_ptr<PreparedMurrelVadRun> self);
  // One block's probability, or none when the signal ended the wait.
  aio::Coro<std::optional<double>> infer(Bytes block);
  // The guard values at submission OR now.
  [[nodiscard]] bool last_guarded() const;
  [[nodiscard]] bool last_initial_guarded() const;
  void detach_inference(aio::ThreadFuture<double> inference);
  void detach_session();

  std::shared_ptr<detail::StageCore> stage_;
  SessionLease lease_;
  std::shared_ptr<CancellationSignal> signal_;
  bool used_ = false;
  std::optional<aio::ThreadFuture<double>> pending_inference_;
  std::optional<aio::Task<void>> close_task_;
  bool guard_at_submit_ = false;
  bool initial_guard_at_submit_ = false;
};

// True exactly when `operation` has ended and the signal is not cancelled; false at once for a
// cancelled signal. The operation is never cut short; the caller takes its result or hands it over.
// A failure of a host signal's wait propagates; so does the calling task's cancellation, after the
// wait's helper tasks have ended (the library's own signals need no helper task of their own).
aio::Coro<bool> wait_operation(aio::Coro<void> operation_done, std::shared_ptr<CancellationSignal> signal);
template <class R>
aio::Coro<bool> wait_operation(const aio::ThreadFuture<R>& operation, std::shared_ptr<CancellationSignal> signal) {
  return wait_operation(aio::as_coro(operation.wait_done()), std::move(signal));
}

// The next chunk, or none at the end of the input or when the signal won (a chunk read at that
// moment is dropped). The read runs as a task of its own: when the signal wins it is cancelled
// inside the input and has ended before this returns. A failure of the read propagates.
aio::Coro<std::optional<AudioChunk>> next_or_cancel(aio::AsyncGenerator<AudioChunk>& input,
                                                    std::shared_ptr<CancellationSignal> signal);

enum class SpeechTransition { started, stopped };

// The hysteresis of one detection. A start needs consecutive positive blocks: two when the playback
// guard holds for the block that would complete it, one otherwise, none while the initial playback
// guard holds. Speech stops after `silence_frames` quiet blocks since the last positive one; blocks
// between the thresholds change nothing. The guards never affect stopping.
class Hysteresis {
 public:
  explicit Hysteresis(DetectionSettings settings) noexcept : settings_(settings) {}

  // Feeds one block's probability; returns the transition it completes, if any.
  std::optional<SpeechTransition> observe(double probability, bool guarded, bool initial_guarded) noexcept;

  [[nodiscard]] bool speaking() const noexcept { return speaking_; }

 private:
  DetectionSettings settings_;
  bool speaking_ = false;
  int quiet_frames_ = 0;
  int positive_candidates_ = 0;
};

// Signed 16-bit little-endian samples divided by 32768: values in [-1, 1). ValueError for a byte
// count that is not a whole number of samples.
std::vector<float> pcm_to_float32(std::span<const std::byte> data);

// Scores one block of PCM S16LE on a worker thread: a conversion failure becomes the audio message;
// a diagnostic of the session passes unchanged, any other ordinary failure becomes the inference
// message.
double infer_block(InferenceSession& session, std::span<const std::byte> block);

// The resampler operations of a detection, every ordinary failure as the audio message. The
// resampler converts from the first chunk's rate, channels and format to 16 kHz; a first chunk at a
// rate no device has is refused before a resampler is made.
audio::PcmS16leResampler create_resampler(const AudioChunk& chunk);
std::optional<AudioChunk> resample_push(audio::PcmS16leResampler& resampler, const AudioChunk& chunk);
std::optional<AudioChunk> resample_finish(audio::PcmS16leResampler& resampler);

}  // namespace kelmo::core::vad
