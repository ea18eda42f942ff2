#pragma once
// The voice-dialogue agent: the one object a host holds. Build one from a configuration record with
// `create_managed_agent`, subscribe to its events with `on_event`, `start` it, talk to it, `stop` it.
//
// What a host must know:
// - One event loop. Every operation and every listener runs on the one event loop that runs the agent
//   (`kelmo::aio::run`); the agent is not thread-safe, and nothing may call it from another thread.
// - Creation is inert. `create_managed_agent` needs no running loop, starts no task and performs no
//   input or output; everything begins with `start`. Its refusals of the configuration are raised by
//   the call itself.
// - Listeners are called synchronously, in publication order, on the loop. They must not block: a
//   listener that waits stalls the audio. A listener that throws is logged and the others still get
//   the event.
// - Lifetime. Keep the `shared_ptr` until `stop()` has returned. The agent's own tasks keep it alive
//   meanwhile; when `aio::run` ends, it cancels whatever is left of them. An agent let go of before
//   any start has begun is marked stopped: a `start()` still pending (in a task, or a coroutine not
//   yet awaited) fails with "stopped agent cannot be restarted". An agent that was started and is let
//   go of without `stop()` stops itself: dropping it marks it stopped, so nothing more is admitted or
//   published, and, while the loop runs, starts its teardown without waiting for it (a failure of
//   that teardown goes to the error log). That teardown runs only while the loop keeps running: an
//   agent dropped as `aio::run`'s main coroutine ends, or during the cancellation with which
//   `aio::run` ends, stops nothing or only its first steps, and the microphone, the output sink (a
//   sink that writes a file on `stop` writes nothing), the echo canceller and the gateway are left as
//   they are. Await `stop()` before the main coroutine ends. Releasing the last reference is a call
//   too: release it on the loop's thread. A listener that holds the agent's `shared_ptr` keeps it
//   alive: hold it weakly there, or unsubscribe.
// - A public call raises only the cancellation its own caller asked for. A switch whose change the
//   host's own later switch aborts (a camera or microphone switch-on that a switch-off overtakes
//   before it has opened the device, while it waits behind an earlier switch or while it opens the
//   device) raises "<mic input|synth|camera> control was cancelled". From the switch-off on, a device
//   `start` not yet called is never called for it; one running is cancelled once, and the device's
//   `stop` follows once, whatever that `start` then ends with: the microphone's once its `start` has
//   ended, the camera's once its `start` has ended or, if that `start` still runs 1.5 s after its
//   cancellation, beside it (see CameraSnapshotSource).
// - The host's last word wins. Switches are applied in the order they are made, also while `start()`
//   runs: once `start()` and the switches have returned, each device is in the state of the host's
//   last successful call (a microphone switched off while `start()` opens it is stopped before
//   `start()` returns; a camera switched off then leaves the agent started with the camera off).
//   Three exceptions: a camera wished on whose device `start` fails under `start()` loses the wish, so
//   after a retried `start()` succeeds it is off until switched on again; once voice input has ended
//   (a microphone switch-off that `start()` applies and whose `stop` fails ends it, not `start()`),
//   the microphone follows no more switches; and once the camera is faulted (see
//   `set_camera_enabled`), it follows no more switches: every switch raises. A switch-off ends an
//   open in progress (see above). A microphone switch-off on a running agent returns once the
//   microphone is closed; made while `start()` runs, it returns at once, and `start()` returns once
//   the microphone is closed. Only a microphone `start` that ignores its cancellation still holds the
//   switch-off, or `start()` after it, until `stop()`. A camera switch-off returns once the camera is
//   closed (the aborted open's end, if an open had begun, then its `stop`), also while `start()`
//   runs, and `start()` does not wait for it. A camera open or capture still running 1.5 s after its
//   cancellation, a `stop` still running 1.5 s after its call, or a `stop` that fails makes the
//   switch-off raise the camera's stop fault ("stop", "operation_failed", fatal) without waiting for
//   the camera to close.
// - A stop ends everything. From the moment `stop()` (or a drop) begins, a call still waiting raises
//   "agent stopped during start" or "agent stopped during <mic input|synth|camera> control", whatever
//   its work met after that: a device fault the stop provokes is the stop's to report. The stop
//   aborts a microphone or camera open still in progress, then stops the device; an open that had
//   not begun is never made (the microphone sees neither `start` nor `stop`; the camera still gets
//   its `stop`, as at every stop). No `start()` or switch waits past the stop's deadline (the
//   settlement time after the first stop began): a device call that ignores its cancellation is left
//   running (for a camera open or capture, the camera's `stop` is then called beside it), and
//   `stop()` then raises "agent stop did not settle", or the camera's stop fault ("stop",
//   "operation_failed", fatal) when the camera has not closed cleanly by then, whatever else still
//   runs. From the moment the stop begins, too, no audio reaches the echo canceller's far end or the
//   output sink's `enqueue`; `flush`, `drain` and `stop` still do.
// - The API key never appears in any output: no event, error text, log line or text form shows it.

#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelmo/aio/coro.hpp"
#include "kelmo/contracts/config.hpp"
#include "kelmo/contracts/events.hpp"
#include "kelmo/contracts/messages.hpp"

namespace kelmo {

class VoiceDialogueAgent {
 public:
  virtual ~VoiceDialogueAgent() = default;
  VoiceDialogueAgent(const VoiceDialogueAgent&) = delete;
  VoiceDialogueAgent& operator=(const VoiceDialogueAgent&) = delete;

  // Starts the agent: the camera, the microphone when input is wanted, the greeting when one is
  // configured. A failed start leaves the agent created, and `start` may be tried again; a stopped
  // agent cannot be restarted.
  [[nodiscard]] aio::Coro<void> start() { return do_start(); }
  // Stops the agent for good within a bounded time and releases what it holds; a later `stop` raises
  // the first stop's error again, if it had one.
  [[nodiscard]] aio::Coro<void> stop() { return do_stop(); }

  // Runs one text turn, interrupting the current one, and completes when its reply is done.
  [[nodiscard]] aio::Coro<void> submit_text(std::string text, SubmitTextOptions options = {}) {
    return do_submit_text(std::move(text), std::move(options));
  }

  // The switches take a bool and nothing else: an integer, a pointer or a string does not compile.
  // Before `start` a switch only records the wish: `start` applies the microphone's and the camera's
  // (and raises their failures, but for a microphone switch-off whose `stop` fails, also the `stop`
  // owed by an open that a switch-off ended: that ends voice input, not `start`, and its error event
  // on "voice-input" reports it), and each turn takes the synthesis one as it begins. After a `start`
  // that failed, a camera switch no longer only records the wish: it acts on the camera at once, as on
  // a running agent.

  // Listening. A failure of the microphone's `start` is raised (see MicInputSource), and a later
  // switch-on tries again. A switch-off raises a failure that ends voice input while it runs, one
  // that came just before it (a recognition's provider error such as "Gateway request failed") or
  // one of its own teardown (the microphone's `stop`, also the one owed by an open it ended): voice
  // input has then ended, and its error
  // event on "voice-input" reports the same failure. Once voice input has ended, a later switch-off
  // raises "Unexpected error" whose cause is "intake pipeline is faulted" (caused by the first
  // failure), and a switch-on returns without listening: a new agent is the way back.
  [[nodiscard]] aio::Coro<void> set_mic_input_enabled(bool enabled) { return do_set_mic_input_enabled(enabled); }
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_mic_input_enabled(T enabled) = delete;

  // Speech output. Switching it off during a turn ends that turn's synthesis and flushes the output
  // sink. A synthesis that fails as it is ended (its stage raises rather than stopping) makes the
  // switch-off raise that failure, which the turn also reports in its error event: a provider error
  // such as "Gateway request failed" as the very same error. Any other failure makes the switch-off
  // raise "Unexpected error" (source "runtime") with it as the cause, while the turn's error event
  // reports "Unexpected tts provider error" (provider "tts") with the same cause. A failure of the
  // sink's `flush` is raised too.
  [[nodiscard]] aio::Coro<void> set_tts_enabled(bool enabled) { return do_set_tts_enabled(enabled); }
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_tts_enabled(T enabled) = delete;

  // The still camera, for the snapshots of voice turns. It raises MediaErrors of role "camera":
  // - with no camera (`MediaTransports::camera` null), every switch-on raises "start" "not_configured"
  //   (not fatal), and the switch-offs after one raise that same error;
  // - a switch-on whose device `start` failed raises "start" with the reason of that failure (not
  //   fatal; see CameraSnapshotSource); the switch-offs after it raise that same error, until the
  //   next switch-on, which tries the device again;
  // - a camera wished on when `start()` opens it, whose device `start` fails there, makes `start()`
  //   raise that error and drops the wish: once a retried `start()` succeeds, the camera is off until
  //   it is switched on again;
  // - after a camera fault (a capture that did not end within 1.5 s of its cancellation or time-out,
  //   a switch-off whose aborted device `start` or `capture` did not end within 1.5 s, or whose device
  //   `stop` failed or did not settle within 1.5 s of its call), every later switch raises a new fatal
  //   error, "start" or "stop", "operation_failed", and calls nothing on the camera. The switch-off
  //   that causes the fault raises it itself ("stop", "operation_failed", fatal), without waiting for
  //   the camera to close. `stop()` still calls the camera's `stop` (a second time after a switch-off
  //   whose `stop` failed or overran, beside it if it still runs), and raises the camera's stop fault
  //   only when the camera does not close cleanly by the stop's deadline (an aborted `start` still
  //   running then, say).
  [[nodiscard]] aio::Coro<void> set_camera_enabled(bool enabled) { return do_set_camera_enabled(enabled); }
  template <class T>
    requires(!std::same_as<T, bool>)
  aio::Coro<void> set_camera_enabled(T enabled) = delete;

  // Copies of the final user and assistant messages so far, oldest first.
  [[nodiscard]] std::vector<ConversationMessage> get_messages() const { return do_get_messages(); }

  // Adds a listener for every later event; the returned function removes it.
  Unsubscribe on_event(AgentEventListener listener) { return do_on_event(std::move(listener)); }

 protected:
  VoiceDialogueAgent() = default;

 private:
  virtual aio::Coro<void> do_start() = 0;
  virtual aio::Coro<void> do_stop() = 0;
  virtual aio::Coro<void> do_submit_text(std::string text, SubmitTextOptions options) = 0;
  virtual aio::Coro<void> do_set_mic_input_enabled(bool enabled) = 0;
  virtual aio::Coro<void> do_set_tts_enabled(bool enabled) = 0;
  virtual aio::Coro<void> do_set_camera_enabled(bool enabled) = 0;
  [[nodiscard]] virtual std::vector<ConversationMessage> do_get_messages() const = 0;
  virtual Unsubscribe do_on_event(AgentEventListener listener) = 0;
};

// A new agent for `config`, not started. Raises the configuration's refusals: among them a negative
// initial playback guard window, voice-activity settings out of range, and media transports without
// voice-activity settings or without an input, output or echo canceller.
[[nodiscard]] std::shared_ptr<VoiceDialogueAgent> create_managed_agent(const KelmoVoiceDialogueAgentConfig& config);

}  // namespace kelmo
