// The managed runtime's voice-turn camera capture: scheduling per admitted voice turn, publication of
// each capture's outcome while its work is current, the hand-over of the snapshot to the turn, the
// cancellation of stale work and the one camera fault report.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio.hpp"
#include "support/failure.hpp"
#include "support/managed_harness.hpp"

namespace kelmo::core::runtime {
namespace {

using frames::WorkScope;
using kelmo::testing::EndpointFailure;
using kelmo::testing::FakeCamera;
using kelmo::testing::ManagedHarness;
using kelmo::testing::raised_by;
using ManagedAccess = ManagedDialogueRuntimeTestAccess;
using Snapshot = std::optional<CameraSnapshot>;

// A runtime with media and a camera, its metadata set, the camera switched on before start; emotion
// classification on when asked; the camera keeper's own settlement time when given.
struct CameraHarness : ManagedHarness {
  // Defaults are a 2000 ms capture timeout, emotion off and no settlement override. The adjust
  // lambda copies all three arguments by value, so it holds its own copies of them.
  explicit CameraHarness(int capture_timeout_ms = 2000, bool emotion = false,
                         std::optional<double> camera_settlement = std::nullopt)
      : ManagedHarness({.media = true,
                        .adjust = [capture_timeout_ms, emotion, camera_settlement](ManagedRuntimeOptions& options) {
                          // The success test compares the image event's metadata with the runtime
                          // state's metadata, while the failure test expects an error event to
                          // carry none.
                          options.metadata["agent"] = "kiosk";
                          // The failure table passes 20 ms here, so a capture the fake camera
                          // holds until release hits this timeout quickly.
                          options.camera = CameraConfig{.capture_timeout_ms = capture_timeout_ms};
                          if (emotion) kelmo::testing::enable_emotion(options);
                          // Only overridden when a value is given; the camera fault test passes
                          // the overrun value so a hung, cancelled capture faults the camera.
                          if (camera_settlement) options.camera_settlement_seconds = camera_settlement;
                        }}) {}

  aio::Coro<void> start() {
    // The camera is enabled before start. The "camera off" scheduling case skips this step, and
    // then no capture is scheduled.
    co_await state().camera->set_enabled(true);
    co_await runtime->start();
  }
  // A voice turn that is the pending speech admission, as speech admission leaves it.
  WorkScope admit_voice() {
    // Each call yields a new turn scope; the tests call it again whenever they need "another"
    // voice turn than the pending one.
    auto scope = state().identities->voice_turn(std::string(VOICE_STREAM_ID));
    // Scheduling only accepts a scope equal to this pending admission's scope. The admission
    // itself is left null because scheduling reads only the scope.
    state().speech_admission = detail::SpeechAdmission{.scope = scope, .admission = nullptr};
    return scope;
  }
  WorkScope admit_and_schedule() {
    auto scope = admit_voice();
    // Scheduling is synchronous here; work() can be checked right after it returns, with no await.
    ManagedAccess::schedule_camera_capture(*runtime, scope);
    return scope;
  }
  // `admit_and_schedule`, returning once the capture has reached the camera.
  aio::Coro<WorkScope> capture_in_camera() {
    // The number of capture tasks seen so far is counted before scheduling, so the loop below
    // waits for this call's capture and not an earlier one.
    const auto calls = camera->tasks_of("capture").size();
    auto scope = admit_and_schedule();
    while (camera->tasks_of("capture").size() == calls) co_await aio::sleep(0);
    co_return scope;
  }
  static TurnLeasePtr lease(const WorkScope& scope) {
    // Each call builds a distinct lease: a fixed epoch of 1, a fresh cancellation scope and a new
    // owner token. Only its scope ties it to a capture.
    return std::make_shared<const TurnLease>(TurnLease::Fields{.scope = scope,
                                                               .epoch = 1,
                                                               .signal = std::make_shared<CancellationScope>(),
                                                               .owner_token = std::make_shared<int>(0)});
  }
  // The snapshot a voice turn with user text gets.
  aio::Coro<Snapshot> snapshot_for(const WorkScope& scope) {
    // The user text is non-empty because only voice turns with user text wait for their capture,
    // as the test below checks.
    return ManagedAccess::camera_snapshot_for_turn(*runtime, lease(scope), "what is this?");
  }
  // Null once a turn has taken the work, or when nothing was scheduled.
  [[nodiscard]] std::shared_ptr<const detail::CameraCaptureWork> work() const { return state().camera_capture_work; }

  template <class E>
  [[nodiscard]] std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& event : recorder.events()) {
      // Keeps only the recorder's variant events that hold alternative E, copying them out in
      // recorded order.
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }
};

// "camera capture <reason> fatal|recoverable" of a media error.
std::string describe(const StructuredErrorPtr& error) {
  // The reference dynamic_cast throws std::bad_cast for any error that is not a MediaError, which
  // fails the test. For example, role "camera", operation "capture", reason "timeout", not fatal
  // gives "camera capture timeout recoverable".
  const auto& media = dynamic_cast<const MediaError&>(*error);
  return media.role() + " " + media.operation() + " " + media.reason() + (media.fatal() ? " fatal" : " recoverable");
}

aio::Coro<void> settle(int turns = 5) {
  // A fixed number of zero-length sleeps lets already scheduled tasks run a few steps; it does not
  // wait for any condition.
  for (int i = 0; i < turns; ++i) co_await aio::sleep(0);
}

// ---- scheduling ------------------------------------------------------------------------------------

TEST(ManagedCamera, ScheduleNeedsARunningAgentItsPendingVoiceTurnAndAnActiveCamera) {
  // Each case arranges a runtime state and says whether scheduling should then produce capture
  // work.
  struct Case {
    const char* name;
    std::function<aio::Coro<void>(CameraHarness&)> arrange;
    bool schedules;
  };
  const Case cases[] = {
      {"all hold", [](CameraHarness& h) { return h.start(); }, true},
      {"not started",
       [](CameraHarness& h) -> aio::Coro<void> {
         co_await h.state().camera->set_enabled(true);
       },
       false},
      {"camera off", [](CameraHarness& h) { return h.runtime->start(); }, false},
  };
  // A fresh harness per case, so no work or events carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraHarness h;
    // The coroutine lambda takes h and c as parameters instead of capturing them. Parameters are
    // stored in the coroutine frame, whereas a temporary lambda's captures would be destroyed
    // while the coroutine still ran.
    aio::run([](CameraHarness& h, const Case& c) -> aio::Coro<void> {
      co_await c.arrange(h);
      const auto scope = h.admit_and_schedule();
      EXPECT_EQ(h.work() != nullptr, c.schedules);
      if (h.work()) {
        EXPECT_EQ(h.work()->scope, scope);
        // The capture task's name is "kelmo-camera-turn-" followed by the turn id.
        EXPECT_EQ(h.work()->task.get_name(), "kelmo-camera-turn-" + scope.turn_id());
        // The task is tracked among background tasks; the stop test shows that set empty after
        // stop.
        EXPECT_TRUE(h.state().background.contains(h.work()->task));
      }
      // Every case stops the runtime so its background work is awaited before the harness is
      // destroyed.
      co_await h.runtime->stop();
    }(h, c));
  }
  // Another turn than the pending admission, or none.
  CameraHarness h;
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    const auto pending = h.admit_voice();
    // A fresh voice turn differs from the pending admission's scope, so nothing is scheduled.
    ManagedAccess::schedule_camera_capture(*h.runtime, h.state().identities->voice_turn(std::string(VOICE_STREAM_ID)));
    EXPECT_FALSE(h.work());
    h.state().speech_admission.reset();
    // Now the scope is the earlier pending one, but no admission is pending any more, so
    // scheduling is refused again.
    ManagedAccess::schedule_camera_capture(*h.runtime, pending);
    EXPECT_FALSE(h.work());
    co_await h.runtime->stop();
  }(h));
}

// ---- captures and their turns ----------------------------------------------------------------------

TEST(ManagedCamera, SuccessfulCaptureIsPublishedAndHandedToItsTurn) {
  CameraHarness h;
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    const auto scope = h.admit_and_schedule();
    // Awaits the scheduled capture; the fake camera answers at once by default.
    const auto snapshot = co_await h.snapshot_for(scope);
    EXPECT_EQ(snapshot, h.camera->snapshot);
    EXPECT_FALSE(h.work());  // taken by its turn
    co_await h.runtime->stop();
  }(h));
  const auto images = h.events_of<ImageCapturedEvent>();
  // Exactly one recorded event in all: the image, with no error or other event.
  ASSERT_EQ(images.size(), 1u);
  ASSERT_EQ(h.recorder.size(), 1u);
  const auto& image = images[0];
  EXPECT_EQ(image.stream_id, "voice-input");
  // The first event on the voice-input stream takes sequence 0.
  EXPECT_EQ(image.sequence, 0);
  EXPECT_EQ(image.metadata, h.state().metadata);
  EXPECT_EQ(image.mime_type, "image/jpeg");
  // Width, height and byte size are those of the fake camera's snapshot.
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 3);
  EXPECT_EQ(image.size_bytes, h.camera->snapshot.data.size());
  EXPECT_GE(image.capture_ms, 0);
}

// A voice turn through the intake pipeline: its image comes before its reply starts, and the reply
// request's user message is the transcript, then the image. History messages and the emotion
// classification request stay plain text.
TEST(ManagedCamera, VoiceTurnSendsItsTranscriptThenItsImage) {
  using kelmo::testing::ScriptedAsrStage;
  using kelmo::testing::ScriptedLlmStage;
  using kelmo::testing::ScriptedVadStage;
  // Emotion is on, so a classification request goes to the LLM alongside the reply request.
  CameraHarness h(2000, true);
  // A committed history turn makes the reply request carry the plain-text history message
  // "before".
  h.state().history->commit_turn({.turn_id = "t0", .user_text = "before", .assistant_text = "then"});
  // Speech starts at the first mic chunk and stops at the second, which the two feeds below
  // supply.
  h.vad->scripts.front() = {ScriptedVadStage::started(0, 0.8), ScriptedVadStage::at(1, "stopped")};
  h.asr->add({ScriptedAsrStage::final("what is this?")});
  h.llm->add({ScriptedLlmStage::partial("A mug."), ScriptedLlmStage::final()});
  // One queued classification answers the emotion request.
  kelmo::testing::queue_classifications(*h.llm, 1);
  h.tts->add({kelmo::testing::ScriptedTtsStage::final(kelmo::testing::chunk("mug"))});
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    co_await h.endpoints.mic->feed(kelmo::testing::chunk("A"));
    co_await h.endpoints.mic->feed(kelmo::testing::chunk("B"));
    // Stop waits for both the reply's latency event and the emotion event, so both requests have
    // been made.
    co_await h.until_event("turn.latency");
    co_await h.until_event("emotion.detected");
    co_await h.runtime->stop();
  }(h));

  const auto types = h.recorder.types();
  const auto image = std::find(types.begin(), types.end(), "image.captured");
  ASSERT_NE(image, types.end());
  // Iterator positions in the recorded type list give event order: the image must precede the
  // start of the reply.
  EXPECT_LT(image, std::find(types.begin(), types.end(), "reply.started"));
  const auto replies = h.llm->calls_of(false);
  ASSERT_EQ(replies.size(), 1u);
  const auto& messages = replies[0]->messages;
  // Three plain-text messages, the second being the history's user text, and then the current user
  // message last.
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<std::string>(messages[i].content())) << i;
  EXPECT_EQ(std::get<std::string>(messages[1].content()), "before");
  EXPECT_EQ(messages[3].role(), "user");
  // The user message's parts are the transcript first, then the image built from the fake
  // snapshot's bytes and MIME type.
  const protocols::StageContentParts expected{
      protocols::StageTextPart{.text = "what is this?"},
      protocols::StageImagePart({.data = h.camera->snapshot.data, .mime_type = h.camera->snapshot.mime_type})};
  EXPECT_EQ(messages[3].content(), protocols::StageMessageContent(expected));
  const auto classifications = h.llm->calls_of(true);
  ASSERT_EQ(classifications.size(), 1u);
  // The classification request gets no image part; every one of its messages is a plain string.
  for (const auto& message : classifications[0]->messages) {
    EXPECT_TRUE(std::holds_alternative<std::string>(message.content()));
  }
}

TEST(ManagedCamera, OnlyAVoiceTurnWithUserTextWaitsForItsOwnCapture) {
  CameraHarness h;
  // ON_RELEASE holds each capture in the camera until the test calls release.
  h.camera->script("capture", {.mode = FakeCamera::Mode::ON_RELEASE});
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    const auto scope = co_await h.capture_in_camera();
    const auto lease = CameraHarness::lease(scope);
    const conversation::GreetingPlan greeting =
        conversation::StaticGreetingPlan({.scope = h.state().identities->voice_turn("greeting"), .text = "Hello."});
    // Text, greeting and text-less turns, and a voice turn that is not the capture's, get nothing at once.
    EXPECT_EQ(co_await ManagedAccess::camera_snapshot_for_turn(*h.runtime, lease, "hi", true), std::nullopt);
    EXPECT_EQ(co_await ManagedAccess::camera_snapshot_for_turn(*h.runtime, lease, "hi", false, greeting), std::nullopt);
    EXPECT_EQ(co_await ManagedAccess::camera_snapshot_for_turn(*h.runtime, lease, std::nullopt), std::nullopt);
    // A fresh voice turn whose scope is not the capture's own.
    const auto other = h.state().identities->voice_turn(std::string(VOICE_STREAM_ID));
    EXPECT_EQ(co_await h.snapshot_for(other), std::nullopt);
    EXPECT_FALSE(h.work()->task.done());
    h.camera->release("capture");
    // After release, the capture's own turn gets the snapshot, and only one image is published.
    EXPECT_EQ(co_await h.snapshot_for(scope), h.camera->snapshot);
    co_await h.runtime->stop();
  }(h));
  EXPECT_EQ(h.events_of<ImageCapturedEvent>().size(), 1u);
}

TEST(ManagedCamera, ANewerVoiceTurnCancelsTheEarlierCapture) {
  CameraHarness h;
  h.camera->script("capture", {.mode = FakeCamera::Mode::ON_RELEASE});
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    // The first capture is held in the camera, so the second turn arrives while it is still
    // running.
    const auto first = co_await h.capture_in_camera();
    const auto first_task = h.work()->task;
    // Scheduling for a newer admission replaces the current work, cancelling the first task.
    const auto second = h.admit_and_schedule();
    EXPECT_EQ(co_await h.snapshot_for(first), std::nullopt);
    EXPECT_EQ(co_await h.snapshot_for(second), h.camera->snapshot);
    EXPECT_TRUE(first_task.done());
    // The cancelled first task ends with an empty result rather than an exception.
    EXPECT_EQ(first_task.result(), std::nullopt);
    co_await h.runtime->stop();
    const auto images = h.events_of<ImageCapturedEvent>();
    EXPECT_EQ(images.size(), 1u);
    // Only the second turn's capture publishes an image.
    for (const auto& image : images) EXPECT_EQ(image.turn_id, second.turn_id());
  }(h));
  // The cancelled capture publishes nothing, not even an error.
  EXPECT_EQ(h.recorder.size(), 1u);
  ASSERT_EQ(h.camera->tasks_of("capture").size(), 2u);
  // Index 1 is read as the first capture's call, the same index the table below uses with a single
  // capture; its signal was seen cancelled.
  EXPECT_TRUE(h.camera->calls().at(1).signal_cancelled);
}

TEST(ManagedCamera, CancellingWorkTable) {
  // Each case cancels in its own way, either while the capture is held or after it finished, and
  // says whether the turn still gets the snapshot.
  struct Case {
    const char* name;
    bool finish_capture_first;
    std::function<void(CameraHarness&, const WorkScope&)> cancel;
    bool snapshot_kept;
  };
  const Case cases[] = {
      {"blank final transcript",
       false,
       [](CameraHarness& h, const WorkScope& scope) {
         // A final transcript that is only whitespace ends the turn without text, and its capture
         // is cancelled.
         h.runtime->publish(TranscriptFinalEvent{.stream_id = scope.stream_id(),
                                                 .turn_id = scope.turn_id(),
                                                 .sequence = h.state().sequences->next(scope.stream_id()),
                                                 .text = "  ",
                                                 .source = "speech"});
       },
       false},
      {"text submission while running", false,
       [](CameraHarness& h, auto) { ManagedAccess::cancel_camera_capture_work(*h.runtime, std::nullopt, false); },
       false},
      {"camera off while running", false,
       [](CameraHarness& h, auto) { ManagedAccess::cancel_camera_capture_work(*h.runtime, std::nullopt, true); },
       false},
      {"camera off after the capture finished", true,
       [](CameraHarness& h, auto) { ManagedAccess::cancel_camera_capture_work(*h.runtime, std::nullopt, true); },
       true},
      {"another turn's scope", false,
       [](CameraHarness& h, auto) {
         const auto other = h.state().identities->voice_turn(std::string(VOICE_STREAM_ID));
         ManagedAccess::cancel_camera_capture_work(*h.runtime, other, false);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraHarness h;
    h.camera->script("capture", {.mode = FakeCamera::Mode::ON_RELEASE});
    aio::run([](CameraHarness& h, const Case& c) -> aio::Coro<void> {
      co_await h.start();
      const auto scope = co_await h.capture_in_camera();
      if (c.finish_capture_first) {
        h.camera->release("capture");
        // Releases and waits for completion first, so the cancel meets finished work; with the
        // camera off flag, that finished snapshot is still kept.
        co_await h.work()->task.ref().wait_done();
      }
      c.cancel(h, scope);
      co_await settle();
      // Releases any capture still held; for a cancelled one this must not bring its image back.
      h.camera->release("capture");
      const auto snapshot = co_await h.snapshot_for(scope);
      EXPECT_EQ(snapshot.has_value(), c.snapshot_kept);
      co_await h.runtime->stop();
    }(h, c));
    EXPECT_EQ(h.events_of<ImageCapturedEvent>().size(), c.snapshot_kept ? 1u : 0u);
    // No case reports a cancellation as an error event.
    EXPECT_TRUE(h.events_of<ErrorEvent>().empty());
    // A cancelled capture's signal read cancelled.
    EXPECT_EQ(h.camera->calls().at(1).signal_cancelled, !c.snapshot_kept);
  }
}

TEST(ManagedCamera, FailedCaptureIsAnErrorEventOfItsTurnWhichAnswersWithoutAnImage) {
  struct Case {
    const char* name;
    int timeout_ms;
    // The timeout case holds the capture until release and never releases it, so the 20 ms timeout
    // fires.
    bool source_fails;  // else it never answers
    std::string error;
  };
  const Case cases[] = {
      {"timeout", 20, false, "camera capture timeout recoverable"},
      {"source fails", 2000, true, "camera capture operation_failed recoverable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraHarness h(c.timeout_ms);
    if (c.source_fails) {
      h.camera->script("capture", {.mode = FakeCamera::Mode::THROW,
                                   .failure = std::make_exception_ptr(EndpointFailure("lens cap"))});
    } else {
      h.camera->script("capture", {.mode = FakeCamera::Mode::ON_RELEASE});
    }
    aio::run([](CameraHarness& h) -> aio::Coro<void> {
      co_await h.start();
      const auto scope = h.admit_and_schedule();
      // The turn still gets its answer, only without a snapshot.
      EXPECT_EQ(co_await h.snapshot_for(scope), std::nullopt);
      co_await h.runtime->stop();
    }(h));
    const auto errors = h.events_of<ErrorEvent>();
    ASSERT_EQ(errors.size(), 1u);
    // The error is the only event recorded; no image is published.
    ASSERT_EQ(h.recorder.size(), 1u);
    EXPECT_EQ(errors[0].stream_id, "voice-input");
    // Sequence 0 because it is the first event on voice-input; the error carries no metadata.
    EXPECT_EQ(errors[0].sequence, 0);
    EXPECT_TRUE(errors[0].metadata.empty());
    EXPECT_EQ(describe(errors[0].error), c.error);
  }
}

// A cancelled capture whose source ignores cancellation past the keeper's settlement time faults the
// camera: one error event on "voice-input" in the runtime's life, whoever reports it.
TEST(ManagedCamera, CameraFaultIsReportedOnce) {
  CameraHarness h(2000, false, kelmo::testing::OVERRUN_SETTLEMENT_SECONDS);
  // The first capture answers at once; the second hangs and ignores its cancellation signal.
  h.camera->script("capture", {});
  h.camera->script("capture", {.mode = FakeCamera::Mode::HANG_IGNORING_CANCEL});
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    EXPECT_TRUE(co_await h.snapshot_for(h.admit_and_schedule()));  // voice-input #0
    const auto stuck = co_await h.capture_in_camera();
    // Cancelling the stuck capture starts the settlement wait, which the hung capture overruns.
    ManagedAccess::cancel_camera_capture_work(*h.runtime, stuck, false);
    std::function<bool()> faulted = [&h] { return h.state().camera_fault_reported; };
    // Waits until the runtime's once-only fault flag is set.
    co_await h.until(std::move(faulted), "the camera fault");
    co_await settle();
    // The keeper reported it and the cancel task met its settlement error: one event so far.
    EXPECT_EQ(h.events_of<ErrorEvent>().size(), 1u);
    // A later, direct fault report with its own turn and sequence is dropped because the fault was
    // already reported.
    ManagedAccess::on_camera_fault(*h.runtime,
                                   media_error({.role = "camera", .operation = "capture",
                                                .reason = "operation_failed", .fatal = true}),
                                   "later", 9);
    // A faulted keeper is not active: no further capture is scheduled.
    h.admit_and_schedule();
    EXPECT_FALSE(h.work());
    // Releases the hung capture before stopping the runtime.
    h.camera->release("capture");
    co_await h.runtime->stop();
    const auto errors = h.events_of<ErrorEvent>();
    EXPECT_EQ(errors.size(), 1u);
    for (const auto& error : errors) {
      EXPECT_EQ(error.stream_id, "voice-input");
      // The one error belongs to the stuck turn and takes sequence 1, after the first capture's
      // image.
      EXPECT_EQ(error.turn_id, stuck.turn_id());
      EXPECT_EQ(error.sequence, 1);
      EXPECT_EQ(describe(error.error), "camera capture operation_failed fatal");
    }
  }(h));
}

TEST(ManagedCamera, NoFaultIsReportedAfterStopBegan) {
  CameraHarness h;
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    // Stop runs as a task so the test can act after it has begun but before it ends.
    auto stop = aio::create_task(h.runtime->stop());
    while (h.state().session_valid) co_await aio::sleep(0);
    // The recorder is closed with this reason once the session is no longer valid, before the
    // fault is injected.
    h.recorder.close("stop began");
    ManagedAccess::on_camera_fault(
        *h.runtime, media_error({.role = "camera", .operation = "capture", .reason = "operation_failed", .fatal = true}),
        "t", 1);
    // Once the session is invalid, the fault is neither published nor flagged as reported.
    EXPECT_FALSE(h.state().camera_fault_reported);
    co_await stop;
  }(h));
}

TEST(ManagedCamera, InterruptedTurnStopsWaitingWhileTheCaptureRunsOnAndStaysCurrent) {
  CameraHarness h;
  h.camera->script("capture", {.mode = FakeCamera::Mode::ON_RELEASE});
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    const auto scope = co_await h.capture_in_camera();
    const auto work = h.work();
    // The turn waits on the held capture in its own task, so it can be cancelled alone.
    auto turn = aio::create_task(h.snapshot_for(scope));
    co_await settle();
    // Cancelling the waiting turn must not cancel the capture or drop it as the current work.
    turn.cancel();
    co_await turn.ref().wait_done();
    EXPECT_TRUE(turn.cancelled());
    EXPECT_FALSE(work->task.done());
    EXPECT_EQ(h.work(), work);
    h.camera->release("capture");
    co_await work->task.ref().wait_done();
    EXPECT_EQ(work->task.result(), h.camera->snapshot);
    // The finished work stays current, so a later call for the same scope could still take it.
    EXPECT_EQ(h.work(), work);  // done, never taken
    co_await h.runtime->stop();
  }(h));
  EXPECT_EQ(h.events_of<ImageCapturedEvent>().size(), 1u);
}

// A capture cancelled before its task took a step ends cancelled without running its body: the turn
// that waits for it gets no snapshot, not a cancellation of its own.
TEST(ManagedCamera, CaptureCancelledBeforeItsFirstStepGivesTheTurnNoSnapshot) {
  CameraHarness h;
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    // Queued before scheduling, so this cancel runs before the capture task's first step, which is
    // the order the test depends on.
    aio::get_running_loop().call_soon(
        [&h] { ManagedAccess::cancel_camera_capture_work(*h.runtime, std::nullopt, true); });
    const auto scope = h.admit_and_schedule();
    const auto work = h.work();
    EXPECT_EQ(co_await h.snapshot_for(scope), std::nullopt);
    // The capture task itself ends cancelled, yet the waiting turn gets an empty snapshot instead.
    EXPECT_TRUE(work->task.cancelled());
    co_await h.runtime->stop();
  }(h));
  // Nothing is recorded: no image and no error.
  EXPECT_EQ(h.recorder.size(), 0u);
}

TEST(ManagedCamera, StopWhileACaptureIsPendingPublishesNothingAndAwaitsItsTasks) {
  CameraHarness h;
  h.camera->script("capture", {.mode = FakeCamera::Mode::ON_RELEASE});
  aio::run([](CameraHarness& h) -> aio::Coro<void> {
    co_await h.start();
    const auto scope = co_await h.capture_in_camera();
    const auto work = h.work();
    // The turn is left waiting on the held capture while stop runs.
    auto turn = aio::create_task(h.snapshot_for(scope));
    co_await settle();
    h.recorder.close("stop began");
    // Stop cancels the pending capture, awaits it and clears both the work and the background
    // tasks.
    co_await h.runtime->stop();
    EXPECT_FALSE(h.work());
    EXPECT_TRUE(work->task.done());
    EXPECT_TRUE(h.state().background.empty());
    // The waiting turn ends with no snapshot rather than a cancellation.
    EXPECT_EQ(co_await turn, std::nullopt);
  }(h));
  EXPECT_EQ(h.recorder.size(), 0u);
  // The held capture's signal was seen cancelled by stop.
  EXPECT_TRUE(h.camera->calls().at(1).signal_cancelled);
}

}  // namespace
}  // namespace kelmo::core::runtime
