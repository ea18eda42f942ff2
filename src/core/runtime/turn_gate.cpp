#include "core/runtime/turn_gate.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "contracts/print.hpp"
#include "core/runtime/cancellation.hpp"
#include "kelmo/aio/event.hpp"
#include "kelmo/aio/wait.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::runtime {

namespace detail {

void require_interruption_reason(std::string_view reason) {
  if (std::find(INTERRUPTION_REASONS.begin(), INTERRUPTION_REASONS.end(), reason) == INTERRUPTION_REASONS.end()) {
    throw ValueError("interruption reason must be user_speech or manual_text");
  }
}

}  // namespace detail

// ---- records ---------------------------------------------------------------------------------

TurnLease::TurnLease(Fields fields) : fields_(std::move(fields)) {
  if (fields_.epoch <= 0) throw ValueError("epoch must be a positive integer");
  if (!fields_.signal) throw TypeError("signal must satisfy CancellationSignal");
}

std::ostream& operator<<(std::ostream& os, const TurnLease& lease) {
  kelmo::detail::RecordPrinter(os, "TurnLease")("scope", lease.scope())("epoch", lease.epoch())(
      "signal", lease.signal() ? "<set>" : "null")("owner_token", lease.owner_token() ? "<set>" : "null");
  return os;
}

TurnActivation::TurnActivation(Fields fields) : fields_(std::move(fields)) {
  if (!fields_.lease) throw TypeError("lease must be a TurnLease");
}

std::ostream& operator<<(std::ostream& os, const TurnActivation& activation) {
  kelmo::detail::RecordPrinter(os, "TurnActivation")("lease", *activation.lease())("created", activation.created());
  return os;
}

InterruptionDecision::InterruptionDecision(Fields fields) : fields_(std::move(fields)) {
  if (fields_.incoming_scope == fields_.replaced_scope) throw ValueError("a turn cannot interrupt itself");
  detail::require_interruption_reason(fields_.reason);
}

std::ostream& operator<<(std::ostream& os, const InterruptionDecision& decision) {
  kelmo::detail::RecordPrinter(os, "InterruptionDecision")("incoming_scope", decision.incoming_scope())(
      "replaced_scope", decision.replaced_scope())("reason", decision.reason());
  return os;
}

// ---- arbiter state ---------------------------------------------------------------------------

namespace {

// The arbiter's working record of its active turn. Compared by pointer.
struct ActiveTurn {
  TurnLeasePtr lease;
  std::shared_ptr<CancellationScope> cancellation;  // the lease's signal is this scope's view
  frames::WorkScope scope;
  std::int64_t epoch;
  std::shared_ptr<CancellationSignal> signal;
  aio::Task<void> runner_task = {};  // set right after activation starts it
};
using ActiveTurnPtr = std::shared_ptr<ActiveTurn>;

struct OwnerIdentity {};

// A stop that finds nothing to wait for still hands out a task: one that yields the recorded failure.
aio::Coro<std::exception_ptr> return_failure(std::exception_ptr failure) { co_return failure; }

// Waits for a teardown or stop transition without letting the caller's cancellation reach it: a
// cancelled caller keeps waiting until the transition has ended, then gets a new cancellation. The
// transition's own error or cancellation comes first.
aio::Coro<std::exception_ptr> await_internal(TeardownTask transition) {
  bool caller_cancelled = false;
  while (!transition.done()) {
    try {
      co_await transition.ref().wait_done();
    } catch (const aio::Cancelled&) {
      caller_cancelled = true;
    }
  }
  std::exception_ptr result = transition.result();
  if (caller_cancelled) throw aio::Cancelled{};
  co_return result;
}

}  // namespace

struct TurnGateArbiter::State {
  std::string session_id;
  std::function<aio::Coro<void>()> flush_output;
  OwnerToken owner_token = std::make_shared<const OwnerIdentity>();
  ActiveTurnPtr active;
  IncomingAdmissionPtr latest_admission;
  std::optional<InterruptionDecision> pending_decision;
  TeardownTask pending_cleanup;  // the teardown started last
  std::int64_t next_epoch = 1;
  std::int64_t next_admission = 1;
  bool stopped = false;
  std::exception_ptr failure;  // the first recorded failure; never cleared
  aio::Event failure_ready;    // set right after `failure` is recorded
  TeardownTask stop_task;      // the transition every stop waits for
  std::exception_ptr stop_failure;

  void require_admission(const IncomingAdmissionPtr& admission) const {
    if (!admission) throw TypeError("admission must be an IncomingAdmission");
    if (admission->fields_.owner_token != owner_token) {
      throw ValueError("incoming admission belongs to another arbiter");
    }
  }

  void raise_if_unavailable() const {
    if (stopped) throw StateError("stopped turn gate cannot accept work");
    if (failure) throw StateError("turn gate is faulted", failure);
  }

  // The teardown still running, if any.
  [[nodiscard]] TeardownTask current_cleanup() const {
    if (pending_cleanup && !pending_cleanup.done()) return pending_cleanup;
    return {};
  }

  // The first failure wins; later ones are dropped.
  void record_failure(std::exception_ptr error) {
    if (failure) return;
    failure = std::move(error);
    failure_ready.set();
  }

  [[nodiscard]] bool accepts(const TurnLeasePtr& lease) const {
    if (!lease || stopped || failure) return false;
    if (lease->owner_token() != owner_token) return false;
    if (!active || active->lease != lease) return false;
    if (active->epoch != lease->epoch() || active->scope != lease->scope() || active->signal != lease->signal()) {
      return false;
    }
    if (lease->scope().session_id() != session_id) return false;
    return !active->cancellation->cancelled() && !active->signal->cancelled();
  }

  // Ends `turn` at once, without suspending: clears it, cancels its scope and (unless it is the caller)
  // its runner, and starts the teardown that waits for the runner and flushes the output.
  static TeardownTask invalidate_active(const std::shared_ptr<State>& self, ActiveTurnPtr turn) {
    if (self->active == turn) self->active.reset();
    turn->cancellation->cancel();
    const aio::TaskRef current = aio::current_task().value_or(aio::TaskRef());
    const aio::Task<void>& runner = turn->runner_task;
    if (runner && runner.ref() != current && !runner.done()) runner.cancel();
    self->pending_cleanup = aio::create_task(cleanup_active(self, turn, current, nullptr));
    return self->pending_cleanup;
  }

  // The body of every teardown task; yields the teardown's failure or null.
  static aio::Coro<std::exception_ptr> cleanup_active(std::shared_ptr<State> self, ActiveTurnPtr turn,
                                                      aio::TaskRef exclude, std::exception_ptr initial_failure) {
    std::exception_ptr failure = std::move(initial_failure);
    const aio::Task<void> runner = turn->runner_task;
    if (runner && runner.ref() != exclude) {
      // Collects the runner's outcome without raising it. Cancelling the teardown here passes on to the
      // runner, and the teardown then ends cancelled without flushing.
      std::vector<aio::Task<void>> runners{runner};
      const auto outcomes = co_await aio::gather_outcomes(std::move(runners));
      const std::exception_ptr& outcome = outcomes.front().failure;
      if (!failure && outcome && !runner.cancelled()) failure = outcome;
    }
    try {
      aio::Coro<void> flush = self->flush_output();
      if (!flush.valid()) throw TypeError("flush_output must return a coroutine");
      co_await std::move(flush);
    } catch (const aio::Cancelled&) {
      // Nobody cancels a teardown: a flush that ends cancelled failed, and a caller that settles on
      // this teardown must not take the cancellation for its own.
      if (!failure) {
        failure = std::make_exception_ptr(StateError("turn gate output flush was cancelled", std::current_exception()));
      }
    } catch (...) {  // anything else the flush raises is the teardown's outcome
      if (!failure) failure = std::current_exception();
    }
    if (failure) self->record_failure(failure);
    co_return failure;
  }

  // The body of a runner task.
  static aio::Coro<void> run_owned(std::shared_ptr<State> self, ActiveTurnPtr turn, TurnRunner runner) {
    std::exception_ptr failure;
    bool cancelled = false;
    try {
      aio::Coro<void> body = runner(turn->lease);
      if (!body.valid()) throw TypeError("runner must return a coroutine");
      co_await std::move(body);
    } catch (const aio::Cancelled&) {
      cancelled = true;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      if (self->active == turn) self->active.reset();
      co_return;
    }
    if (self->active != turn) {
      // Invalidated by the arbiter: its cancellation is the expected end; an error is left to the
      // teardown that waits for this task.
      if (cancelled) co_return;
      std::rethrow_exception(failure);
    }
    if (cancelled) {
      failure = std::make_exception_ptr(StateError("active turn runner cancelled outside arbiter teardown", failure));
    }
    co_await fail_active(self, turn, failure);
  }

  // Ends the active turn after its runner failed and faults the arbiter, through a teardown that
  // does not wait for `exclude` (the runner task).
  static TeardownTask start_failure_teardown(const std::shared_ptr<State>& self, const ActiveTurnPtr& turn,
                                             aio::TaskRef exclude, std::exception_ptr failure) {
    self->active.reset();
    turn->cancellation->cancel();
    self->pending_cleanup = aio::create_task(cleanup_active(self, turn, std::move(exclude), std::move(failure)));
    return self->pending_cleanup;
  }

  // The failure path inside the runner task. The teardown is waited for shielded: cancelling the
  // runner task now ends only this wait.
  static aio::Coro<void> fail_active(std::shared_ptr<State> self, ActiveTurnPtr turn, std::exception_ptr failure) {
    const aio::TaskRef current = aio::current_task().value_or(aio::TaskRef());
    const TeardownTask teardown = start_failure_teardown(self, turn, current, std::move(failure));
    (void)co_await aio::shield(teardown);
  }

  // A runner task cancelled from outside before its first step never runs `run_owned`, so it cannot
  // end its turn itself; left alone, the gate would keep accepting the lease of a turn that is gone.
  // Every other end of the task has cleared the turn by the time this runs.
  static void watch_runner_task(const std::shared_ptr<State>& self, const ActiveTurnPtr& turn) {
    turn->runner_task.add_done_callback(
        [weak_self = std::weak_ptr<State>(self), weak_turn = std::weak_ptr<ActiveTurn>(turn)](aio::TaskRef task) {
          const auto state = weak_self.lock();
          const auto ended = weak_turn.lock();
          if (!state || !ended || state->active != ended) return;
          auto failure = std::make_exception_ptr(
              StateError("active turn runner cancelled outside arbiter teardown", task.state()->failure()));
          (void)start_failure_teardown(state, ended, task, std::move(failure));
        });
  }

  static aio::Coro<std::optional<InterruptionDecision>> settle(std::shared_ptr<State> self,
                                                               IncomingAdmissionPtr admission) {
    self->require_admission(admission);
    if (const TeardownTask& settlement = admission->fields_.settlement) {
      const std::exception_ptr failure = co_await await_internal(settlement);
      if (failure) std::rethrow_exception(failure);
    }
    admission->settled_ = true;
    self->raise_if_unavailable();
    if (self->latest_admission != admission) co_return std::nullopt;
    co_return std::exchange(self->pending_decision, std::nullopt);
  }

  static aio::Coro<TurnActivation> activate(std::shared_ptr<State> self, IncomingAdmissionPtr admission,
                                            TurnRunner runner) {
    self->require_admission(admission);
    if (!runner) throw TypeError("runner must be callable");
    if (!admission->settled_) throw StateError("incoming admission must be settled before activation");
    self->raise_if_unavailable();
    if (self->latest_admission != admission) throw StateError("incoming admission is stale");
    const TurnLeasePtr& existing = admission->fields_.existing_lease;
    if (admission->consumed_) {
      if (existing && self->accepts(existing)) co_return self->reattach(existing);
      throw StateError("incoming admission was already consumed");
    }
    if (existing) {
      if (!self->accepts(existing)) throw StateError("incoming admission no longer owns its active turn");
      admission->consumed_ = true;
      co_return self->reattach(existing);
    }
    if (self->active) throw StateError("another assistant turn is already active");

    auto cancellation = std::make_shared<CancellationScope>();
    auto lease = std::make_shared<const TurnLease>(TurnLease::Fields{.scope = admission->scope(),
                                                                     .epoch = self->next_epoch,
                                                                     .signal = cancellation->signal(),
                                                                     .owner_token = self->owner_token});
    ++self->next_epoch;
    auto turn = std::make_shared<ActiveTurn>(ActiveTurn{.lease = lease,
                                                        .cancellation = std::move(cancellation),
                                                        .scope = admission->scope(),
                                                        .epoch = lease->epoch(),
                                                        .signal = lease->signal()});
    self->active = turn;
    admission->fields_.existing_lease = lease;
    admission->consumed_ = true;
    turn->runner_task = aio::create_task(run_owned(self, turn, std::move(runner)));
    watch_runner_task(self, turn);
    co_return TurnActivation({.lease = lease, .created = true, .runner_task = turn->runner_task});
  }

  // The activation of a caller that joins the running turn of its scope.
  [[nodiscard]] TurnActivation reattach(const TurnLeasePtr& lease) const {
    return TurnActivation({.lease = lease, .created = false, .runner_task = active->runner_task});
  }

  static aio::Coro<void> stop(std::shared_ptr<State> self) {
    if (!self->stop_task) {
      self->stopped = true;
      self->latest_admission.reset();
      self->pending_decision.reset();
      TeardownTask transition;
      if (self->active) {
        transition = invalidate_active(self, self->active);
      } else {
        transition = self->current_cleanup();
      }
      if (!transition) transition = aio::create_task(return_failure(self->failure));
      self->stop_task = transition;
    }
    const std::exception_ptr failure = co_await await_internal(self->stop_task);
    if (!failure) co_return;
    if (!self->stop_failure) self->stop_failure = failure;
    std::rethrow_exception(self->stop_failure);
  }

  static aio::Coro<std::exception_ptr> wait_failure(std::shared_ptr<State> self) {
    co_await self->failure_ready.wait();
    if (!self->failure) throw StateError("turn gate failure state is inconsistent");
    co_return self->failure;
  }
};

// ---- arbiter ---------------------------------------------------------------------------------

TurnGateArbiter::TurnGateArbiter(Options options) : state_(std::make_shared<State>()) {
  if (options.session_id.empty()) throw ValueError("session_id must not be empty");
  if (!options.flush_output) throw TypeError("flush_output must be callable");
  state_->session_id = std::move(options.session_id);
  state_->flush_output = std::move(options.flush_output);
}

TurnGateArbiter::~TurnGateArbiter() = default;

std::optional<frames::WorkScope> TurnGateArbiter::active_scope() const {
  if (!state_->active) return std::nullopt;
  return state_->active->scope;
}

bool TurnGateArbiter::stopped() const noexcept { return state_->stopped; }

bool TurnGateArbiter::faulted() const noexcept { return state_->failure != nullptr; }

IncomingAdmissionPtr TurnGateArbiter::admit(const frames::WorkScope& scope,
                                            std::optional<InterruptionReason> interruption_reason) {
  State& st = *state_;
  if (scope.session_id() != st.session_id) throw ValueError("scope belongs to another session");
  if (interruption_reason) detail::require_interruption_reason(*interruption_reason);
  st.raise_if_unavailable();

  if (st.latest_admission && st.latest_admission->scope() == scope) {
    if (st.latest_admission->interruption_reason() != interruption_reason) {
      throw ValueError("incoming interruption reason cannot change");
    }
    return st.latest_admission;
  }
  TurnLeasePtr existing_lease;
  if (st.active && st.active->scope == scope) existing_lease = st.active->lease;
  TeardownTask settlement = st.current_cleanup();
  if (st.active && !existing_lease) {
    if (!interruption_reason) throw ValueError("an active-turn replacement requires an interruption reason");
    st.pending_decision.emplace(InterruptionDecision::Fields{
        .incoming_scope = scope, .replaced_scope = st.active->scope, .reason = *interruption_reason});
    settlement = State::invalidate_active(state_, st.active);
  }
  auto admission = std::make_shared<IncomingAdmission>(IncomingAdmission::Fields{
      .scope = scope,
      .sequence = st.next_admission,
      .owner_token = st.owner_token,
      .settlement = std::move(settlement),
      .existing_lease = std::move(existing_lease),
      .interruption_reason = std::move(interruption_reason)});
  ++st.next_admission;
  st.latest_admission = admission;
  return admission;
}

aio::Coro<std::optional<InterruptionDecision>> TurnGateArbiter::settle(IncomingAdmissionPtr admission) {
  return State::settle(state_, std::move(admission));
}

aio::Coro<TurnActivation> TurnGateArbiter::activate(IncomingAdmissionPtr admission, TurnRunner runner) {
  return State::activate(state_, std::move(admission), std::move(runner));
}

bool TurnGateArbiter::accepts(const TurnLeasePtr& lease) const { return state_->accepts(lease); }

aio::Coro<void> TurnGateArbiter::stop() { return State::stop(state_); }

aio::Coro<std::exception_ptr> TurnGateArbiter::wait_failure() { return State::wait_failure(state_); }

}  // namespace kelmo::core::runtime

std::size_t std::hash<kelmo::core::runtime::TurnLease>::operator()(
    const kelmo::core::runtime::TurnLease& lease) const noexcept {
  std::size_t seed = std::hash<kelmo::core::frames::WorkScope>{}(lease.scope());
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::int64_t>{}(lease.epoch()));
  mix(std::hash<const void*>{}(lease.signal().get()));
  mix(std::hash<const void*>{}(lease.owner_token().get()));
  return seed;
}
