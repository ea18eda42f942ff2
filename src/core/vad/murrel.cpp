#include "core/vad/murrel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/runtime/cancellation.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::vad {

namespace {

constexpr double BLOCK_MS = 32.0;

DetectionSettings derive_settings(double sensitivity, int silence_threshold_ms) {
  // The stop threshold stays above 0: right after speech the model scores silence at about 0.002 to
  // 0.03 for up to two seconds, so a threshold at 0 would never stop and one near 0 stops late. From
  // a sensitivity of 0.2 up this is sensitivity - 0.15; below, 0.05, and half the start threshold
  // under 0.1, so it always stays below the start threshold.
  const double negative = std::max(sensitivity - 0.15, std::min(0.05, sensitivity / 2.0));
  const int silence_frames =
      std::max(1, static_cast<int>(std::ceil(static_cast<double>(silence_threshold_ms) / BLOCK_MS)));
  return {.positive_threshold = sensitivity, .negative_threshold = negative, .silence_frames = silence_frames};
}

// Runs `operation`, replacing any ordinary failure by the diagnostic of `message`.
template <class F>
auto mapped(std::string_view message, F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const std::exception&) {
    throw vad_error(message);
  }
}

}  // namespace

Guard never_guarded() {
  return [] { return false; };
}

MurrelVadStage::MurrelVadStage(Options options) {
  const double sensitivity = options.sensitivity;
  if (!std::isfinite(sensitivity) || sensitivity <= 0.0 || sensitivity > 1.0) {
    throw ValueError("sensitivity must be finite and within (0, 1]");
  }
  if (options.silence_threshold_ms <= 0) throw ValueError("silence_threshold_ms must be a positive integer");
  if (options.stream_id.empty()) throw ValueError("stream_id must not be empty");
  if (!options.playback_guard) throw TypeError("playback_guard must be callable");
  if (!options.initial_playback_guard) throw TypeError("initial_playback_guard must be callable");
  state_ = std::make_shared<detail::StageCore>(
      derive_settings(sensitivity, options.silence_threshold_ms), std::move(options.stream_id),
      std::move(options.session_factory), std::move(options.playback_guard), std::move(options.initial_playback_guard));
}

std::shared_ptr<MurrelVadStage> MurrelVadStage::from_config(const VadConfig& config, ConfigOptions options) {
  return std::make_shared<MurrelVadStage>(Options{
      .sensitivity = config.sensitivity,
      .silence_threshold_ms = config.silence_threshold_ms,
      .stream_id = std::move(options.stream_id),
      .session_factory = std::move(options.session_factory),
      .playback_guard = std::move(options.playback_guard),
      .initial_playback_guard = std::move(options.initial_playback_guard),
  });
}

std::shared_ptr<MurrelVadStage> MurrelVadStage::from_config(const VadConfig& config) {
  return from_config(config, ConfigOptions{});
}

const DetectionSettings& MurrelVadStage::settings() const noexcept { return state_->settings; }
const std::string& MurrelVadStage::stream_id() const noexcept { return state_->stream_id; }

protocols::VadStageFrame MurrelVadStage::frame(FrameRequest request) const { return state_->frame(std::move(request)); }

namespace detail {

StageCore::StageCore(DetectionSettings settings, std::string stream_id, SessionFactory session_factory,
                     Guard playback_guard, Guard initial_playback_guard)
    : settings(settings),
      stream_id(std::move(stream_id)),
      session_factory(std::move(session_factory)),
      playback_guard(std::move(playback_guard)),
      initial_playback_guard(std::move(initial_playback_guard)) {}

protocols::VadStageFrame StageCore::frame(MurrelVadStage::FrameRequest request) const {
  JsonObject metadata;
  if (request.probability) metadata["confidence"] = *request.probability;
  protocols::FrameEnvelope envelope({
      .kind = "vad",
      .stream_id = stream_id,
      .turn_id = std::nullopt,
      .partial = !request.final,
      .final = request.final,
      .metadata = std::move(metadata),
  });
  return {.envelope = std::move(envelope), .state = std::move(request.state)};
}

}  // namespace detail

std::optional<SpeechTransition> Hysteresis::observe(double probability, bool guarded, bool initial_guarded) noexcept {
  if (probability >= settings_.positive_threshold) {
    quiet_frames_ = 0;
    if (speaking_) return std::nullopt;
    if (initial_guarded) {
      positive_candidates_ = 0;
      return std::nullopt;
    }
    ++positive_candidates_;
    if (positive_candidates_ < (guarded ? 2 : 1)) return std::nullopt;
    speaking_ = true;
    positive_candidates_ = 0;
    return SpeechTransition::started;
  }
  positive_candidates_ = 0;
  if (!speaking_ || probability >= settings_.negative_threshold) return std::nullopt;
  if (++quiet_frames_ < settings_.silence_frames) return std::nullopt;
  speaking_ = false;
  quiet_frames_ = 0;
  return SpeechTransition::stopped;
}

std::vector<float> pcm_to_float32(std::span<const std::byte> data) {
  if (data.size() % 2 != 0) throw ValueError("pcm_s16le audio must contain complete samples");
  std::vector<float> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<std::uint16_t>(data[2 * i]);
    const auto high = static_cast<std::uint16_t>(data[2 * i + 1]);
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

double infer_block(InferenceSession& session, std::span<const std::byte> block) {
  const std::vector<float> samples = mapped(AUDIO_ERROR_MESSAGE, [&] { return pcm_to_float32(block); });
  try {
    return session.infer(samples);
  } catch (const MurrelDiagnostic&) {
    throw;
  } catch (const std::exception&) {
    throw vad_error(INFERENCE_ERROR_MESSAGE);
  }
}

audio::PcmS16leResampler create_resampler(const AudioChunk& chunk) {
  if (!audio::is_device_sample_rate(chunk.sample_rate)) throw vad_error(AUDIO_ERROR_MESSAGE);
  return mapped(AUDIO_ERROR_MESSAGE, [&] {
    return audio::PcmS16leResampler({.source_sample_rate = chunk.sample_rate,
                                     .target_sample_rate = MURREL_SAMPLE_RATE,
                                     .channels = chunk.channels,
                                     .format = chunk.format});
  });
}

std::optional<AudioChunk> resample_push(audio::PcmS16leResampler& resampler, const AudioChunk& chunk) {
  return mapped(AUDIO_ERROR_MESSAGE, [&] { return resampler.push(chunk); });
}

std::optional<AudioChunk> resample_finish(audio::PcmS16leResampler& resampler) {
  return mapped(AUDIO_ERROR_MESSAGE, [&] { return resampler.finish(); });
}

}  // namespace kelmo::core::vad

// ---- cancellable waits ------------------------------------------------------------------------

namespace kelmo::core::vad {

namespace {

// Waits until every task has ended, also when the calling task is cancelled meanwhile: that
// cancellation is raised once they have.
aio::Coro<void> wait_ended(std::vector<aio::TaskRef> tasks) {
  std::exception_ptr cancelled;
  for (const aio::TaskRef& task : tasks) {
    while (!task.done()) {
      try {
        co_await task.wait_done();
      } catch (const aio::Cancelled&) {
        cancelled = std::current_exception();
      }
    }
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

// Cancels the unfinished helper tasks of a wait, in order, then waits until they have ended.
aio::Coro<void> end_helpers(std::vector<aio::TaskRef> helpers) {
  for (const aio::TaskRef& helper : helpers) {
    if (!helper.done()) helper.cancel();
  }
  co_await wait_ended(std::move(helpers));
}

bool ended_well(const aio::TaskRef& task) { return task.done() && !task.cancelled() && !task.exception(); }

// The helper tasks a race ends: its work and, for a signal that is not this library's own, the
// task of the signal's wait (first when `signal_first`).
std::vector<aio::TaskRef> race_helpers(const runtime::SignalRace& race, aio::TaskRef work, bool signal_first) {
  std::vector<aio::TaskRef> helpers{std::move(work)};
  if (const auto& wait_task = race.wait_task()) {
    helpers.insert(signal_first ? helpers.begin() : helpers.end(), *wait_task);
  }
  return helpers;
}

}  // namespace

aio::Coro<bool> wait_operation(aio::Coro<void> operation_done, std::shared_ptr<CancellationSignal> signal) {
  if (signal->cancelled()) co_return false;
  const aio::TaskRef operation = aio::create_task(std::move(operation_done));
  const runtime::SignalRace race(signal);
  bool finished = false;
  std::exception_ptr failure;
  try {
    std::vector<aio::TaskRef> work{operation};
    co_await race.wait_first(std::move(work));
    finished = ended_well(operation) && !signal->cancelled();
    if (!finished) race.raise_failure();  // a failing signal wait propagates
  } catch (...) {
    failure = std::current_exception();
  }
  co_await end_helpers(race_helpers(race, operation, true));
  if (failure) std::rethrow_exception(failure);
  co_return finished;
}

aio::Coro<std::optional<AudioChunk>> next_or_cancel(aio::AsyncGenerator<AudioChunk>& input,
                                                    std::shared_ptr<CancellationSignal> signal) {
  if (signal->cancelled()) co_return std::nullopt;
  const aio::Task<std::optional<AudioChunk>> next_task = aio::create_task(aio::as_coro(input.next()));
  const runtime::SignalRace race(signal);
  std::optional<AudioChunk> chunk;
  std::exception_ptr failure;
  try {
    std::vector<aio::TaskRef> work{next_task};
    co_await race.wait_first(std::move(work));
    if (race.ended() || signal->cancelled()) {
      race.raise_failure();
    } else {
      chunk = next_task.result();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await end_helpers(race_helpers(race, next_task, false));
  if (failure) std::rethrow_exception(failure);
  co_return chunk;
}

// ---- the lane and background settlement ---------------------------------------------------------

LaneToken::LaneToken(std::shared_ptr<detail::StageCore> stage) noexcept : stage_(std::move(stage)) {
  ++stage_->lane_acquisitions;
}

LaneToken& LaneToken::operator=(LaneToken&& other) noexcept {
  if (this != &other) {
    release();
    stage_ = std::move(other.stage_);
  }
  return *this;
}

void LaneToken::release() noexcept {
  const std::shared_ptr<detail::StageCore> stage = std::exchange(stage_, nullptr);
  if (!stage) return;
  ++stage->lane_releases;
  if (stage->lane.locked()) stage->lane.release();
}

namespace detail {

namespace {

using CreateFuture = aio::ThreadFuture<std::shared_ptr<InferenceSession>>;

aio::ThreadFuture<void> submit_close(const std::shared_ptr<InferenceSession>& session) {
  auto job = [session] { session->close(); };
  return aio::submit_to_thread(std::move(job));
}

// Each settlement waits for its worker call without passing a cancellation on (nothing cancels a
// worker call). Its own task is cancelled only by the loop's final clean-up; it then hands its work
// to a new settlement and ends. False when that happened before the call ended.
template <class R>
aio::Coro<bool> call_ended(aio::ThreadFuture<R> call) {
  bool ended = true;
  try {
    co_await call.wait_done();
  } catch (const aio::Cancelled&) {
    ended = false;
  }
  co_return ended;
}

aio::Coro<void> settle_close(std::shared_ptr<StageCore> self, aio::ThreadFuture<void> close, LaneToken lane) {
  const bool ended = co_await call_ended(close);
  if (!ended) {
    self->transfer_close(std::move(close), std::move(lane));
    co_return;
  }
  if (const std::exception_ptr failure = close.exception()) self->record_cleanup_failure(failure);
  lane.release();
}

aio::Coro<void> settle_session(std::shared_ptr<StageCore> self, SessionLease lease) {
  aio::ThreadFuture<void> close = submit_close(lease.session);
  co_await settle_close(std::move(self), std::move(close), std::move(lease.lane));
}

aio::Coro<void> settle_inference(std::shared_ptr<StageCore> self, aio::ThreadFuture<double> inference,
                                 SessionLease lease) {
  const bool ended = co_await call_ended(inference);
  if (!ended) {
    self->transfer_inference(std::move(inference), std::move(lease));
    co_return;
  }
  // The inference's outcome is of no use any more; its session is closed now that it has ended.
  co_await settle_session(std::move(self), std::move(lease));
}

aio::Coro<void> settle_create(std::shared_ptr<StageCore> self, CreateFuture create, LaneToken lane) {
  const bool ended = co_await call_ended(create);
  if (!ended) {
    self->transfer_create(std::move(create), std::move(lane));
    co_return;
  }
  if (create.exception()) {  // nothing was made; the failure is dropped
    lane.release();
    co_return;
  }
  SessionLease lease{.session = create.result(), .lane = std::move(lane)};
  co_await settle_session(std::move(self), std::move(lease));
}

}  // namespace

void StageCore::transfer_create(CreateFuture create, LaneToken lane) {
  track(settle_create(shared_from_this(), std::move(create), std::move(lane)));
}

void StageCore::transfer_inference(aio::ThreadFuture<double> inference, SessionLease lease) {
  track(settle_inference(shared_from_this(), std::move(inference), std::move(lease)));
}

void StageCore::transfer_session(SessionLease lease) { track(settle_session(shared_from_this(), std::move(lease))); }

void StageCore::transfer_close(aio::ThreadFuture<void> close, LaneToken lane) {
  track(settle_close(shared_from_this(), std::move(close), std::move(lane)));
}

void StageCore::record_cleanup_failure(std::exception_ptr error) {
  if (!cleanup_failure) cleanup_failure = release_error(std::move(error));
}

void StageCore::track_task(aio::TaskRef task) {
  background.insert(task);
  // Weak: a task dropped unrun at loop teardown keeps its callbacks, which must not keep the stage.
  task.add_done_callback([weak = weak_from_this()](aio::TaskRef done) {
    if (const auto self = weak.lock()) self->background.erase(done);
  });
}

void StageCore::track(aio::Coro<void> work) { track_task(aio::create_task(std::move(work))); }

aio::Coro<void> StageCore::close_owned_session(std::shared_ptr<StageCore> self, SessionLease lease,
                                               std::shared_ptr<CancellationSignal> signal) {
  aio::ThreadFuture<void> close = submit_close(lease.session);
  bool closed = false;
  try {
    closed = co_await wait_operation(close, signal);
  } catch (...) {
    // Cancelled, or the signal's wait failed: the close runs on and its settlement frees the lane.
    self->transfer_close(std::move(close), std::move(lease.lane));
    throw;
  }
  if (!closed) {
    self->transfer_close(std::move(close), std::move(lease.lane));
    co_return;
  }
  if (const std::exception_ptr failure = close.exception()) {
    const std::exception_ptr diagnostic = release_error(failure);
    self->record_cleanup_failure(diagnostic);
    lease.lane.release();
    std::rethrow_exception(diagnostic);
  }
  lease.lane.release();
}

aio::Coro<std::optional<LaneToken>> StageCore::acquire_session_lane(std::shared_ptr<StageCore> self,
                                                                    std::shared_ptr<CancellationSignal> signal) {
  if (signal->cancelled()) co_return std::nullopt;
  const aio::Task<void> acquire_task = aio::create_task(aio::as_coro(self->lane.acquire()));
  const runtime::SignalRace race(signal);
  // Held here from the moment the lane is obtained: every way out that does not keep it releases it,
  // a second cancellation during the clean-up below included.
  std::optional<LaneToken> token;
  bool keep = false;
  std::exception_ptr failure;
  try {
    std::vector<aio::TaskRef> work{acquire_task};
    co_await race.wait_first(std::move(work));
    if (acquire_task.done()) {
      acquire_task.result();
      token.emplace(self);
      if (!signal->cancelled()) {
        if (self->cleanup_failure) std::rethrow_exception(release_error(self->cleanup_failure));
        keep = true;
      }
    } else {
      race.raise_failure();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr cancelled;
  try {
    co_await end_helpers(race_helpers(race, acquire_task, false));
  } catch (const aio::Cancelled&) {
    cancelled = std::current_exception();
  }
  if (!token && ended_well(acquire_task)) token.emplace(self);
  if (cancelled) std::rethrow_exception(cancelled);
  if (failure) std::rethrow_exception(failure);
  if (!keep) co_return std::nullopt;
  co_return std::move(token);
}

aio::Coro<std::shared_ptr<PreparedMurrelVadRun>> StageCore::prepare_run(std::shared_ptr<StageCore> self,
                                                                        std::shared_ptr<CancellationSignal> signal) {
  std::optional<LaneToken> lane = co_await acquire_session_lane(self, signal);
  if (!lane) throw aio::Cancelled{};
  // From here every failure leaves with `lane` released, unless a hand-over took it.
  auto job = [factory = self->session_factory] { return create_session(factory); };
  CreateFuture create = aio::submit_to_thread(std::move(job));
  bool created = false;
  try {
    created = co_await wait_operation(create, signal);
  } catch (...) {
    // Cancelled, or the signal's wait failed: releasing the lane while the creation runs on would
    // allow a second session, so the creation is settled in the background either way.
    self->transfer_create(std::move(create), std::move(*lane));
    throw;
  }
  if (!created) {
    self->transfer_create(std::move(create), std::move(*lane));
    throw aio::Cancelled{};
  }
  SessionLease lease{.session = create.result(), .lane = std::move(*lane)};
  if (signal->cancelled()) {
    self->transfer_session(std::move(lease));
    throw aio::Cancelled{};
  }
  co_return std::make_shared<PreparedMurrelVadRun>(std::move(self), std::move(lease), std::move(signal));
}

}  // namespace detail

// ---- the stage's entry points ---------------------------------------------------------------------

namespace {

aio::Coro<std::shared_ptr<protocols::PreparedVadRun>> prepare_for_caller(std::shared_ptr<detail::StageCore> stage,
                                                                         std::shared_ptr<CancellationSignal> signal) {
  co_return co_await detail::StageCore::prepare_run(std::move(stage), std::move(signal));
}

// True when `failure` is a cancellation that only stands for the signal: the signal is cancelled
// and the consumer's task got no cancellation request since `requests_at_start`.
bool signal_cancellation(const std::exception_ptr& failure, const CancellationSignal& signal,
                         std::size_t requests_at_start) {
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    const std::optional<aio::TaskRef> task = aio::current_task();
    return signal.cancelled() && (!task || task->cancelling() <= requests_at_start);
  } catch (...) {
    return false;
  }
}

aio::AsyncGenerator<protocols::VadStageFrame> stage_detection(std::shared_ptr<detail::StageCore> stage,
                                                              aio::AsyncGenerator<AudioChunk> audio,
                                                              std::shared_ptr<CancellationSignal> signal) {
  const std::optional<aio::TaskRef> consumer = aio::current_task();
  const std::size_t requests_at_start = consumer ? consumer->cancelling() : 0;
  std::optional<aio::AsyncGenerator<protocols::VadStageFrame>> frames;
  std::exception_ptr failure;
  try {
    const std::shared_ptr<PreparedMurrelVadRun> prepared =
        co_await detail::StageCore::prepare_run(std::move(stage), signal);
    frames.emplace(prepared->detect(std::move(audio)));
    while (auto frame = co_await frames->next()) {
      co_yield std::move(*frame);
    }
  } catch (...) {  // a cancellation, a failure or the consumer's close: decided below
    failure = std::current_exception();
  }
  // An early close of this stream closes the run's stream now, which closes the run and frees the
  // lane; a failure of that close replaces what was being raised.
  if (frames) {
    std::exception_ptr close_failure;
    try {
      co_await frames->aclose();
    } catch (...) {
      close_failure = std::current_exception();
    }
    if (close_failure) failure = close_failure;
  }
  if (failure && !signal_cancellation(failure, *signal, requests_at_start)) std::rethrow_exception(failure);
}

}  // namespace

aio::Coro<std::shared_ptr<protocols::PreparedVadRun>> MurrelVadStage::prepare_run(
    std::shared_ptr<CancellationSignal> signal) {
  return prepare_for_caller(state_, std::move(signal));
}

aio::AsyncGenerator<protocols::VadStageFrame> MurrelVadStage::detect(aio::AsyncGenerator<AudioChunk> audio,
                                                                     std::shared_ptr<CancellationSignal> signal) {
  return stage_detection(state_, std::move(audio), std::move(signal));
}

}  // namespace kelmo::core::vad

// ---- prepared runs --------------------------------------------------------------------------------

namespace kelmo::core::vad {

namespace {

constexpr std::size_t BLOCK_BYTES = MURREL_FRAME_SAMPLES * 2;

}  // namespace

PreparedMurrelVadRun::PreparedMurrelVadRun(std::shared_ptr<detail::StageCore> stage, SessionLease lease,
                                           std::shared_ptr<CancellationSignal> signal)
    : stage_(std::move(stage)), lease_(std::move(lease)), signal_(std::move(signal)) {}

aio::AsyncGenerator<protocols::VadStageFrame> PreparedMurrelVadRun::detect(aio::AsyncGenerator<AudioChunk> audio) {
  return detection(shared_from_this(), std::move(audio));
}

aio::Coro<void> PreparedMurrelVadRun::close() { return wait_closed(shared_from_this()); }

aio::Coro<void> PreparedMurrelVadRun::wait_closed(std::shared_ptr<PreparedMurrelVadRun> self) {
  if (!self->close_task_) {
    // Created, stored and tracked in one step, so concurrent callers share the one task.
    self->close_task_ = aio::create_task(close_once(self));
    self->stage_->track_task(*self->close_task_);
  }
  const aio::Task<void> task = *self->close_task_;
  self.reset();  // a cancelled caller stops waiting; the task holds the run meanwhile
  co_await aio::shield(task);
}

aio::Coro<void> PreparedMurrelVadRun::close_once(std::shared_ptr<PreparedMurrelVadRun> self) {
  if (!self->lease_) co_return;  // handed over already
  if (self->pending_inference_) {
    // The session is closed once that inference has ended, in the background.
    self->detach_inference(*self->pending_inference_);
    co_return;
  }
  SessionLease lease = std::move(self->lease_);
  if (self->signal_->cancelled()) {
    self->stage_->transfer_session(std::move(lease));
    co_return;
  }
  co_await detail::StageCore::close_owned_session(self->stage_, std::move(lease), self->signal_);
}

void PreparedMurrelVadRun::detach_inference(aio::ThreadFuture<double> inference) {
  if (!lease_) return;
  SessionLease lease = std::move(lease_);
  pending_inference_.reset();
  stage_->transfer_inference(std::move(inference), std::move(lease));
}

void PreparedMurrelVadRun::detach_session() {
  if (!lease_) return;
  if (pending_inference_) {
    detach_inference(*pending_inference_);
    return;
  }
  stage_->transfer_session(std::move(lease_));
}

bool PreparedMurrelVadRun::last_guarded() const { return guard_at_submit_ || stage_->playback_guard(); }

bool PreparedMurrelVadRun::last_initial_guarded() const {
  return initial_guard_at_submit_ || stage_->initial_playback_guard();
}

aio::Coro<std::optional<double>> PreparedMurrelVadRun::infer(Bytes block) {
  if (!lease_) {
    if (signal_->cancelled()) co_return std::nullopt;
    throw StateError("Murrel inference session is unavailable");
  }
  guard_at_submit_ = stage_->playback_guard();
  initial_guard_at_submit_ = stage_->initial_playback_guard();
  auto job = [session = lease_.session, block = std::move(block)] { return infer_block(*session, block.span()); };
  const aio::ThreadFuture<double> inference = aio::submit_to_thread(std::move(job));
  pending_inference_ = inference;
  bool scored = false;
  try {
    scored = co_await wait_operation(inference, signal_);
  } catch (...) {
    // Cancelled, or the signal's wait failed: the inference runs on, so its session must not be
    // closed under it; it goes to the background with the session.
    detach_inference(inference);
    throw;
  }
  pending_inference_.reset();
  if (!scored) {
    detach_inference(inference);
    co_return std::nullopt;
  }
  co_return inference.result();
}

aio::AsyncGenerator<protocols::VadStageFrame> PreparedMurrelVadRun::detection(
    std::shared_ptr<PreparedMurrelVadRun> self, aio::AsyncGenerator<AudioChunk> audio) {
  PreparedMurrelVadRun& run = *self;
  if (run.used_) throw StateError("Prepared VAD run is already used");
  run.used_ = true;
  if (!run.lease_) {
    if (run.signal_->cancelled()) co_return;
    throw StateError("Prepared VAD run is already closed");
  }
  const CancellationSignal& signal = *run.signal_;
  const detail::StageCore& stage = *run.stage_;
  Hysteresis hysteresis(stage.settings);
  std::optional<audio::PcmS16leResampler> resampler;
  // 16 kHz bytes not inferred yet: one converted chunk plus fewer than one block; read from `offset`.
  std::vector<std::byte> pending;
  std::size_t offset = 0;
  std::exception_ptr cancelled;        // the consumer's task was cancelled
  std::exception_ptr primary_failure;  // the consumer's close included
  try {
    bool input_ended = false;
    while (!signal.cancelled()) {
      std::optional<AudioChunk> chunk = co_await next_or_cancel(audio, run.signal_);
      std::optional<AudioChunk> converted;
      if (chunk) {
        if (!resampler) resampler.emplace(create_resampler(*chunk));
        converted = resample_push(*resampler, *chunk);
      } else {
        input_ended = true;
        if (signal.cancelled()) break;
        if (resampler) converted = resample_finish(*resampler);
      }
      if (converted) pending.insert(pending.end(), converted->data.begin(), converted->data.end());
      bool ended = false;
      // After the input's end nothing more is inferred once the signal is cancelled.
      while (pending.size() - offset >= BLOCK_BYTES && !(input_ended && signal.cancelled())) {
        Bytes block(std::span<const std::byte>(pending.data() + offset, BLOCK_BYTES));
        offset += BLOCK_BYTES;
        const std::optional<double> probability = co_await run.infer(std::move(block));
        if (!probability || signal.cancelled()) {
          ended = true;
          break;
        }
        const bool guarded = run.last_guarded();
        const bool initial_guarded = run.last_initial_guarded();
        const std::optional<SpeechTransition> transition = hysteresis.observe(*probability, guarded, initial_guarded);
        if (transition) {
          const bool started = *transition == SpeechTransition::started;
          protocols::VadStageFrame frame =
              stage.frame({.state = started ? "started" : "stopped", .probability = *probability, .final = !started});
          co_yield std::move(frame);
        }
      }
      if (ended) break;
      if (input_ended) {
        if (!signal.cancelled() && hysteresis.speaking()) {
          protocols::VadStageFrame frame = stage.frame({.state = "stopped", .probability = std::nullopt, .final = true});
          co_yield std::move(frame);
        }
        break;  // fewer than one block left: dropped
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
      offset = 0;
    }
  } catch (const aio::Cancelled&) {
    cancelled = std::current_exception();
  } catch (...) {
    primary_failure = std::current_exception();
  }

  // Closing: the run first (its session goes to the background when the consumer was cancelled),
  // then the input, whatever happened.
  std::exception_ptr close_cancelled;
  std::exception_ptr cleanup_failure;
  try {
    if (cancelled) run.detach_session();
    co_await run.close();
  } catch (const aio::Cancelled&) {
    close_cancelled = std::current_exception();
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  co_await audio.aclose();
  if (close_cancelled) std::rethrow_exception(close_cancelled);
  if (!primary_failure && cleanup_failure) std::rethrow_exception(cleanup_failure);
  if (cancelled) std::rethrow_exception(cancelled);
  if (primary_failure) std::rethrow_exception(primary_failure);
}

}  // namespace kelmo::core::vad
