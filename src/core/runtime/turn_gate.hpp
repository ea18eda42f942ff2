#pragma once
// Turn arbitration: which assistant turn of a session may act, and what an incoming user turn cancels.
//
// Every incoming user turn passes the arbiter in three steps: `admit` claims the latest incoming order
// synchronously and invalidates a running assistant turn of another scope at once (no suspension
// point); `settle` waits for the teardown of what the claim replaced; `activate` runs the assistant turn
// under a lease, in a runner task that the arbiter owns. A teardown waits for the replaced runner to end
// and then flushes the output. A failed flush, an error escaping a runner, or a runner cancelled by
// anything but the arbiter's own teardown faults the arbiter for good. A flush that ends cancelled
// fails as the StateError "turn gate output flush was cancelled", with the cancellation as its cause.
//
// A runner task cancelled from outside before its first step never runs the runner; the fault is
// raised by its done callback, one loop turn after the task ended. During that turn the turn is still
// active: `active_scope` names it, `accepts` takes its lease, `activate` re-attaches to it (handing out
// the ended task), `faulted` is false and `wait_failure` waits on. An `admit` of another scope or a
// `stop` in that turn ends it as an ordinary replacement or shutdown: its teardown takes the runner's
// cancellation for its own, flushes, and the arbiter is not faulted.
//
// Everything here runs on the event loop thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/frames/identity.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/task.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::core::runtime {

// Why an incoming turn replaced the running one: a user spoke over assistant work ("user_speech") or
// the host submitted a text turn ("manual_text").
using InterruptionReason = std::string;
inline constexpr std::array<std::string_view, 2> INTERRUPTION_REASONS = {"user_speech", "manual_text"};

// The identity of one arbiter, put into every admission and lease it issues; compared by pointer.
using OwnerToken = std::shared_ptr<const void>;

// Read-only capability for one assistant activation. Held by shared_ptr: the arbiter accepts only the
// very lease object it handed out, while `==` compares values.
class TurnLease {
 public:
  struct Fields {
    frames::WorkScope scope;
    std::int64_t epoch;  // 1 for an arbiter's first lease, then counting up
    std::shared_ptr<CancellationSignal> signal;  // reads cancelled once the arbiter ends the turn
    OwnerToken owner_token;  // not checked

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit TurnLease(Fields fields);

  [[nodiscard]] const frames::WorkScope& scope() const noexcept { return fields_.scope; }
  [[nodiscard]] std::int64_t epoch() const noexcept { return fields_.epoch; }
  [[nodiscard]] const std::shared_ptr<CancellationSignal>& signal() const noexcept { return fields_.signal; }
  [[nodiscard]] const OwnerToken& owner_token() const noexcept { return fields_.owner_token; }

  friend bool operator==(const TurnLease&, const TurnLease&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const TurnLease& lease);

using TurnLeasePtr = std::shared_ptr<const TurnLease>;

// The body of one assistant turn, run by the arbiter in a task of its own.
using TurnRunner = std::function<aio::Coro<void>(TurnLeasePtr lease)>;

// The result of `activate`. `runner_task` is the task that runs (or ran) the turn; it ends when the
// turn has ended, also when an invalidation cancelled it before the runner was ever called. Wait on it
// (`wait_done`); cancelling it from outside faults the arbiter. Equality compares `lease` by value
// and `created`.
class TurnActivation {
 public:
  struct Fields {
    TurnLeasePtr lease;
    bool created;  // true: this call created the lease and started the runner; false: re-attached
    aio::TaskRef runner_task = {};
  };

  explicit TurnActivation(Fields fields);

  [[nodiscard]] const TurnLeasePtr& lease() const noexcept { return fields_.lease; }
  [[nodiscard]] bool created() const noexcept { return fields_.created; }
  [[nodiscard]] const aio::TaskRef& runner_task() const noexcept { return fields_.runner_task; }

  friend bool operator==(const TurnActivation& a, const TurnActivation& b) {
    return *a.fields_.lease == *b.fields_.lease && a.fields_.created == b.fields_.created;
  }

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const TurnActivation& activation);

// One incoming user turn that actually replaced active assistant work.
class InterruptionDecision {
 public:
  struct Fields {
    frames::WorkScope incoming_scope;
    frames::WorkScope replaced_scope;
    InterruptionReason reason;

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit InterruptionDecision(Fields fields);

  [[nodiscard]] const frames::WorkScope& incoming_scope() const noexcept { return fields_.incoming_scope; }
  [[nodiscard]] const frames::WorkScope& replaced_scope() const noexcept { return fields_.replaced_scope; }
  [[nodiscard]] const InterruptionReason& reason() const noexcept { return fields_.reason; }

  friend bool operator==(const InterruptionDecision&, const InterruptionDecision&) = default;

 private:
  Fields fields_;
};
std::ostream& operator<<(std::ostream& os, const InterruptionDecision& decision);

// A teardown of an ended turn: its result is the teardown's failure, or null when it was clean.
using TeardownTask = aio::Task<std::exception_ptr>;

// Opaque, ordered claim created synchronously for an incoming user turn. Held by shared_ptr and
// compared by pointer: two admissions built from the same values are different claims. Only the
// arbiter reads its settlement, lease and flags.
class IncomingAdmission {
 public:
  struct Fields {
    frames::WorkScope scope;
    std::int64_t sequence;  // 1 for an arbiter's first admission, then counting up
    OwnerToken owner_token;
    TeardownTask settlement;  // the teardown this claim must wait for; empty when none
    TurnLeasePtr existing_lease;  // the running turn's lease when it has this scope; else null
    std::optional<InterruptionReason> interruption_reason;
  };

  // Stores the values as given, unchecked; the new claim is neither settled nor consumed.
  explicit IncomingAdmission(Fields fields) : fields_(std::move(fields)) {}
  IncomingAdmission(const IncomingAdmission&) = delete;
  IncomingAdmission& operator=(const IncomingAdmission&) = delete;

  [[nodiscard]] const frames::WorkScope& scope() const noexcept { return fields_.scope; }
  [[nodiscard]] std::int64_t sequence() const noexcept { return fields_.sequence; }
  [[nodiscard]] const std::optional<InterruptionReason>& interruption_reason() const noexcept {
    return fields_.interruption_reason;
  }

 private:
  friend class TurnGateArbiter;
  friend struct IncomingAdmissionTestAccess;

  Fields fields_;
  bool settled_ = false;   // set once a settlement ended without failure (or there was none)
  bool consumed_ = false;  // set once an activation was handed out for this claim
};

using IncomingAdmissionPtr = std::shared_ptr<IncomingAdmission>;

// Owns at most one active assistant turn of one session and serialises incoming admissions around the
// teardown of the turn they replace. Its state is shared with the tasks it starts, so none of them
// outlives it; dropping the arbiter does not end them (call `stop`).
class TurnGateArbiter {
 public:
  struct Options {
    std::string session_id;
    // Discards queued output; awaited once at the end of every teardown.
    std::function<aio::Coro<void>()> flush_output;
  };

  explicit TurnGateArbiter(Options options);
  TurnGateArbiter(const TurnGateArbiter&) = delete;
  TurnGateArbiter& operator=(const TurnGateArbiter&) = delete;
  ~TurnGateArbiter();

  // The scope of the active turn (the arbiter's own copy), if any.
  [[nodiscard]] std::optional<frames::WorkScope> active_scope() const;
  [[nodiscard]] bool stopped() const noexcept;
  [[nodiscard]] bool faulted() const noexcept;

  // Claims the latest incoming order without suspending. The same scope as the latest claim returns
  // that claim again; a scope other than the active turn's invalidates that turn at once and needs a
  // reason.
  IncomingAdmissionPtr admit(const frames::WorkScope& scope,
                             std::optional<InterruptionReason> interruption_reason = std::nullopt);
  // Waits for the teardown the admission depends on (a cancelled caller keeps waiting, then gets the
  // cancellation) and raises its failure. Returns the pending decision to the latest admission only.
  aio::Coro<std::optional<InterruptionDecision>> settle(IncomingAdmissionPtr admission);
  // Turns a settled, latest admission into a running turn, or re-attaches to the still-accepted turn of
  // the same admission or scope. Never suspends; the runner task has not taken its first step yet when
  // this returns, and a re-attaching activation neither calls nor keeps `runner`.
  aio::Coro<TurnActivation> activate(IncomingAdmissionPtr admission, TurnRunner runner);
  // True only for this arbiter's lease object of the turn active now, while neither that turn nor the
  // arbiter has ended. Never fails.
  [[nodiscard]] bool accepts(const TurnLeasePtr& lease) const;
  // Shuts the arbiter down once: invalidates the active turn (or takes the running teardown) and waits
  // for it; every call raises the same failure, or none. A cancelled caller keeps waiting, then gets the
  // cancellation.
  aio::Coro<void> stop();
  // The arbiter's first recorded failure, once there is one.
  aio::Coro<std::exception_ptr> wait_failure();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {
// Refuses a reason other than "user_speech" or "manual_text" (exact comparison) with a ValueError.
void require_interruption_reason(std::string_view reason);
}  // namespace detail

}  // namespace kelmo::core::runtime

template <>
struct std::hash<kelmo::core::runtime::TurnLease> {
  std::size_t operator()(const kelmo::core::runtime::TurnLease& lease) const noexcept;
};
