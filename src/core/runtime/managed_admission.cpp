// Turn admission: text and voice turns, their settlement and interruption event, and the greeting.

#include <utility>
#include <variant>

#include "core/platform/text.hpp"
#include "core/runtime/managed.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/aio/loop.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

using frames::WorkScope;

namespace {

// The settle step owns the gate it settles at, so it may outlive a caller that gave up.
aio::Coro<std::optional<InterruptionDecision>> settle_at(std::shared_ptr<TurnGateArbiter> arbiter,
                                                        IncomingAdmissionPtr admission) {
  co_return co_await arbiter->settle(std::move(admission));
}

const WorkScope& scope_of(const conversation::GreetingPlan& plan) {
  return std::visit([](const auto& p) -> const WorkScope& { return p.scope(); }, plan);
}

}  // namespace

aio::Coro<void> ManagedDialogueRuntime::do_submit_text(std::string text, SubmitTextOptions options) {
  return submit_text(state_, std::move(text), std::move(options));
}

aio::Coro<void> ManagedDialogueRuntime::submit_text(StatePtr self, std::string text, SubmitTextOptions options) {
  // The library's strings are UTF-8; other bytes would reach the ledger, the events and the model.
  if (!platform::is_valid_utf8(text)) throw TypeError("text must be a string");
  IncomingAdmissionPtr admission;
  {
    auto guard = co_await self->admission_lock.scoped();
    self->require_running();
    if (platform::is_blank(text)) co_return;
    const auto scope = self->identities->manual_turn(options.turn_id);
    if (self->recorded_users.contains(scope.turn_id())) {
      throw detail::lifecycle_error("turn_id has already been submitted");
    }
    self->record_user(scope, text, options.metadata);
    self->user_input_seen = true;
    // A voice turn still waiting for its transcript will not be answered.
    self->speech_admission.reset();
    admission = self->arbiter->admit(scope, "manual_text");
    cancel_camera_capture_work(self, std::nullopt);
    self->publish_event(TranscriptFinalEvent{.stream_id = scope.stream_id(),
                                             .turn_id = scope.turn_id(),
                                             .sequence = self->sequence(scope),
                                             .metadata = options.metadata,
                                             .text = text,
                                             .source = "text"});
  }
  const auto decision = co_await settle_admission(self, admission);
  publish_interruption(*self, decision);
  detail::TurnValues turn{.user_text = std::move(text), .metadata = std::move(options.metadata), .manual_text = true};
  co_await activate_and_wait(std::move(self), std::move(admission), std::move(turn));
}

aio::Coro<void> ManagedDialogueRuntime::admit_speech(frames::WorkScope scope) {
  return admit_speech(state_, std::move(scope));
}

aio::Coro<void> ManagedDialogueRuntime::admit_speech(StatePtr self, WorkScope scope) {
  IncomingAdmissionPtr admission;
  {
    auto guard = co_await self->admission_lock.scoped();
    if (self->state != detail::LifecycleState::running) co_return;
    self->user_input_seen = true;
    admission = self->arbiter->admit(scope, "user_speech");
    // Only the latest speech start can still become a turn.
    self->speech_admission = detail::SpeechAdmission{.scope = scope, .admission = admission};
  }
  std::optional<InterruptionDecision> decision;
  bool refused_by_stop = false;
  try {
    decision = co_await settle_admission(self, std::move(admission));
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    // A stop that began meanwhile refuses the settlement: no fault of voice input, and no turn.
    if (self->state != detail::LifecycleState::stopped) throw;
    refused_by_stop = true;
  }
  if (refused_by_stop) co_return;
  publish_interruption(*self, decision);
  // The camera is never waited for here: the capture starts on a later pass of the loop.
  aio::get_running_loop().call_soon([self, scope] { schedule_camera_capture(self, scope); });
}

void ManagedDialogueRuntime::accept_assistant(frames::WorkScope scope, std::string text,
                                              std::shared_ptr<telemetry::TurnTiming> timing) {
  accept_assistant(state_, std::move(scope), std::move(text), std::move(timing));
}

void ManagedDialogueRuntime::accept_assistant(const StatePtr& self, WorkScope scope, std::string text,
                                              std::shared_ptr<telemetry::TurnTiming> timing) {
  if (!self->session_valid || platform::is_blank(text)) return;
  self->track(aio::create_task(accept_speech(self, std::move(scope), std::move(text), std::move(timing)),
                               "kelmo-accept-speech"),
              self);
}

aio::Coro<void> ManagedDialogueRuntime::accept_speech(StatePtr self, WorkScope scope, std::string text,
                                                      std::shared_ptr<telemetry::TurnTiming> timing) {
  std::exception_ptr failure;
  try {
    IncomingAdmissionPtr admission;
    {
      auto guard = co_await self->admission_lock.scoped();
      if (self->state != detail::LifecycleState::running) co_return;
      // A superseded speech start, or one that a text turn or stop cleared, starts nothing.
      if (!self->speech_admission || self->speech_admission->scope != scope) co_return;
      admission = std::move(self->speech_admission->admission);
      self->speech_admission.reset();
    }
    // Activated with no suspension after the lock's release, so nothing can overtake it.
    detail::TurnValues turn{.user_text = std::move(text), .metadata = {}, .manual_text = false, .timing = std::move(timing)};
    co_await activate_and_wait(self, std::move(admission), std::move(turn));
  } catch (const aio::Cancelled&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->publish_error(scope, failure);
}

aio::Coro<std::optional<InterruptionDecision>> ManagedDialogueRuntime::settle_admission(StatePtr self,
                                                                                       IncomingAdmissionPtr admission) {
  co_return co_await detail::with_deadline(settle_at(self->arbiter, std::move(admission)), self->settlement_seconds,
                                           "turn replacement");
}

void ManagedDialogueRuntime::publish_interruption(detail::ManagedRuntimeState& self,
                                                  const std::optional<InterruptionDecision>& decision) {
  if (!decision || !self.session_valid) return;
  const auto& scope = decision->incoming_scope();
  self.publish_event(InterruptionEvent{.stream_id = scope.stream_id(),
                                       .turn_id = scope.turn_id(),
                                       .sequence = self.sequence(scope),
                                       .reason = decision->reason()});
}

aio::Coro<void> ManagedDialogueRuntime::run_greeting(StatePtr self, conversation::GreetingPlan plan) {
  const WorkScope scope = scope_of(plan);
  std::exception_ptr failure;
  try {
    IncomingAdmissionPtr admission;
    {
      auto guard = co_await self->admission_lock.scoped();
      // A user who spoke or typed first suppresses the greeting for good.
      if (self->state != detail::LifecycleState::running || self->user_input_seen) co_return;
      admission = self->arbiter->admit(scope);
    }
    // The greeting never announces an interruption.
    co_await settle_admission(self, admission);
    std::optional<std::string> fixed_reply;
    if (const auto* fixed = std::get_if<conversation::StaticGreetingPlan>(&plan)) fixed_reply = fixed->text();
    detail::TurnValues turn{.user_text = std::nullopt,
                            .metadata = self->metadata,
                            .manual_text = false,
                            .greeting = std::move(plan),
                            .fixed_reply = std::move(fixed_reply)};
    co_await activate_and_wait(self, std::move(admission), std::move(turn));
  } catch (const aio::Cancelled&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->publish_error(scope, failure, "llm");
}

}  // namespace kelmo::core::runtime
