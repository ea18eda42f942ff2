#pragma once
// ScriptedTransport: a GatewayTransport whose answers a test scripts, one outcome per send, in the
// order the sends come; it records what it was asked and what became of every response.
//
//   auto transport = std::make_shared<ScriptedTransport>();
//   transport->enqueue(ScriptedReply::event_stream({"data: {\"type\":\"a\"}\n\n", "data: [DONE]\n\n"}));
//   transport->enqueue(ScriptedReply(500).header("corvane-trace-id", "t-1").chunk(R"({"error":{}})"));
//   transport->enqueue(ScriptedSend::raise(StateError("Gateway transport is closed")));
//   ... run the stage over `transport` ...
//   transport->requests()[0].url;  transport->log();  transport->response(0).close_calls;
//
// What a send does (ScriptedSend):
// - `reply(r)`, or enqueueing a ScriptedReply itself: like the real transport, GatewayCancelled when
//   the signal is already cancelled at the send; otherwise returns the response of `r` at once,
//   without suspending.
// - `reply_despite_signal(r)`: returns the response of `r` even though the signal has fired (a
//   response that won the race against the signal).
// - `raise(e)`: the send raises `e` (a GatewayError, an ordinary error, StateError "Gateway transport
//   is closed", ...), whatever the signal.
// - `hang(reached)`: the send suspends until the signal fires, then raises GatewayCancelled, as the
//   real transport does; cancelling the sending task ends it with aio::Cancelled. `reached`, when
//   given, is set once the send is suspended.
// A send with nothing scripted uses the default outcome (set_default), else fails the test and
// raises std::logic_error.
//
// What a response does (ScriptedReply), built as a timeline like TlsGateway's Reply:
// - status (200 by default) and header pairs, in order; names may repeat and have any case;
// - `chunk(bytes)`: the body stream hands out these exact bytes as one chunk;
// - `fail(e)`: the body stream raises `e` (any exception) when it gets there; later steps never run;
// - `stall(until, reached)`: the body stream waits until `until` is set (for ever without one),
//   setting `reached` (when given) as it starts waiting. Only the event, or cancellation of the
//   reading task (as the signal's race does to a real read), ends the stall; the event lets the body
//   go on with the next step, a cancellation raises aio::Cancelled from the stream;
// - after the last step the body stream ends;
// - `on_chunk(hook)`: `hook(index, bytes)` runs as each chunk is handed out (benchmarks time from
//   there), right before the chunk leaves the stream;
// - `close_raises(e)`: every `close` raises `e` after it was counted;
// - `close_stalls(until, reached)`: every `close` waits until `until` is set (for ever without one),
//   setting `reached` first; cancelling the closing task raises aio::Cancelled from it.
// The body stream can be read once; `close` may be called at any point and any number of times.
//
// What is recorded (readable at any time, also after the transport is gone through the records):
// - `requests()` and `signals()`: every send's request and signal, in order, raised sends included;
// - `log()`: one ordered list across all sends and responses of "send" (each send, as it starts),
//   "chunk" (each chunk as it is handed out) and "close" (each call of a response's close);
// - `response(i)`: the record of the i-th response handed out: chunks handed out, close calls,
//   whether its body stream was started, and whether the response was released (its body stream and
//   close both destroyed);
// - `clear_records()` forgets all of it, for benchmarks that send many times; the script is kept.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gateway/models.hpp"
#include "kelmo/aio/coro.hpp"
#include "kelmo/aio/event.hpp"
#include "kelmo/contracts/bytes.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

class ScriptedReply {
 public:
  explicit ScriptedReply(int status = 200) : status_(status) {}

  // 200 with Content-Type "text/event-stream" and one chunk per event, the text's bytes as they are.
  static ScriptedReply event_stream(const std::vector<std::string>& events);

  ScriptedReply& header(std::string name, std::string value);
  ScriptedReply& chunk(std::string_view bytes);
  ScriptedReply& chunk(Bytes bytes);
  ScriptedReply& fail(std::exception_ptr error);
  template <class E>
  ScriptedReply& fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }
  ScriptedReply& stall(std::shared_ptr<aio::Event> until = nullptr, std::shared_ptr<aio::Event> reached = nullptr);
  ScriptedReply& on_chunk(std::function<void(std::size_t index, const Bytes& chunk)> hook);
  ScriptedReply& close_raises(std::exception_ptr error);
  template <class E>
  ScriptedReply& close_raises(E error) {
    return close_raises(std::make_exception_ptr(std::move(error)));
  }
  ScriptedReply& close_stalls(std::shared_ptr<aio::Event> until = nullptr,
                              std::shared_ptr<aio::Event> reached = nullptr);

  struct Chunk {
    Bytes bytes;
  };
  struct Fail {
    std::exception_ptr error;
  };
  struct Stall {
    std::shared_ptr<aio::Event> until;
    std::shared_ptr<aio::Event> reached;
  };
  using Step = std::variant<Chunk, Fail, Stall>;

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const core::gateway::HeaderPairs& headers() const noexcept { return headers_; }
  [[nodiscard]] const std::vector<Step>& steps() const noexcept { return steps_; }
  [[nodiscard]] const std::function<void(std::size_t, const Bytes&)>& chunk_hook() const noexcept { return hook_; }
  [[nodiscard]] const std::exception_ptr& close_error() const noexcept { return close_error_; }
  [[nodiscard]] const std::optional<Stall>& close_stall() const noexcept { return close_stall_; }

 private:
  int status_;
  core::gateway::HeaderPairs headers_;
  std::vector<Step> steps_;
  std::function<void(std::size_t, const Bytes&)> hook_;
  std::exception_ptr close_error_;
  std::optional<Stall> close_stall_;
};

class ScriptedSend {
 public:
  static ScriptedSend reply(ScriptedReply reply);
  static ScriptedSend reply_despite_signal(ScriptedReply reply);
  static ScriptedSend raise(std::exception_ptr error);
  template <class E>
  static ScriptedSend raise(E error) {
    return raise(std::make_exception_ptr(std::move(error)));
  }
  static ScriptedSend hang(std::shared_ptr<aio::Event> reached = nullptr);

  // Implicit: a reply is the common outcome.
  ScriptedSend(ScriptedReply reply);  // NOLINT(google-explicit-constructor)

  struct Reply {
    std::shared_ptr<const ScriptedReply> reply;  // shared by every send that uses this outcome
    bool despite_signal;
  };
  struct Raise {
    std::exception_ptr error;
  };
  struct Hang {
    std::shared_ptr<aio::Event> reached;
  };
  using Outcome = std::variant<Reply, Raise, Hang>;

  [[nodiscard]] const Outcome& outcome() const noexcept { return outcome_; }

 private:
  explicit ScriptedSend(Outcome outcome) : outcome_(std::move(outcome)) {}
  Outcome outcome_;
};

// What became of one response handed out by the transport.
struct ScriptedResponseRecord {
  std::size_t chunks_handed_out = 0;
  std::size_t close_calls = 0;
  bool body_started = false;
  bool released = false;
};

class ScriptedTransport final : public core::gateway::GatewayTransport {
 public:
  ScriptedTransport();

  void enqueue(ScriptedSend send);
  // The outcome of every send beyond the queue.
  void set_default(ScriptedSend send);

  aio::Coro<core::gateway::GatewayResponse> send(core::gateway::GatewayRequest request,
                                                 std::shared_ptr<CancellationSignal> signal) override;

  [[nodiscard]] const std::vector<core::gateway::GatewayRequest>& requests() const noexcept;
  [[nodiscard]] const std::vector<std::shared_ptr<CancellationSignal>>& signals() const noexcept;
  [[nodiscard]] const std::vector<std::string>& log() const noexcept;
  // Scripted outcomes not yet taken by a send.
  [[nodiscard]] std::size_t scripted_left() const noexcept;
  [[nodiscard]] std::size_t responses_handed_out() const noexcept;
  [[nodiscard]] const ScriptedResponseRecord& response(std::size_t index) const;
  // Forgets every request, signal, log entry and response record so far (long benchmark runs).
  void clear_records();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelmo::testing
