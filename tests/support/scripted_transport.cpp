/*
 * Each send records its request, its signal and a "send" log entry in a shared State. It then
 * takes the next queued outcome, or a copy of the default one, and either raises, hangs until the
 * signal fires, or builds a response from a ScriptedReply. A response pairs a body generator that
 * plays the reply's steps in order with a close callback. Both hold the same response record and
 * one ReleaseMarker, so the record is flagged released only after both are destroyed. Every send,
 * body and close captures the State through a shared_ptr, so the records stay readable after the
 * transport object is gone.
 */
#include "support/scripted_transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "core/gateway/cancellation.hpp"
#include "kelmo/aio/generator.hpp"

namespace kelmo::testing {

namespace gw = core::gateway;

// Each event goes through chunk(string_view), so one event becomes one chunk holding exactly its
// text bytes.
ScriptedReply ScriptedReply::event_stream(const std::vector<std::string>& events) {
  ScriptedReply reply(200);
  reply.header("Content-Type", "text/event-stream");
  for (const auto& event : events) reply.chunk(event);
  return reply;
}

ScriptedReply& ScriptedReply::header(std::string name, std::string value) {
  // Pairs are appended, never replaced, so a repeated name yields several pairs in the order they
  // were added.
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedReply& ScriptedReply::chunk(std::string_view bytes) { return chunk(Bytes::from_text(bytes)); }

ScriptedReply& ScriptedReply::chunk(Bytes bytes) {
  // Chunks, failures and stalls share one step list, which scripted_body plays strictly in order.
  steps_.emplace_back(Chunk{std::move(bytes)});
  return *this;
}

ScriptedReply& ScriptedReply::fail(std::exception_ptr error) {
  steps_.emplace_back(Fail{std::move(error)});
  return *this;
}

ScriptedReply& ScriptedReply::stall(std::shared_ptr<aio::Event> until, std::shared_ptr<aio::Event> reached) {
  steps_.emplace_back(Stall{std::move(until), std::move(reached)});
  return *this;
}

ScriptedReply& ScriptedReply::on_chunk(std::function<void(std::size_t, const Bytes&)> hook) {
  // Only one hook is kept, so a second on_chunk replaces the first.
  hook_ = std::move(hook);
  return *this;
}

ScriptedReply& ScriptedReply::close_raises(std::exception_ptr error) {
  // A later call replaces the error; it applies to every close of every response built from this
  // reply.
  close_error_ = std::move(error);
  return *this;
}

ScriptedReply& ScriptedReply::close_stalls(std::shared_ptr<aio::Event> until, std::shared_ptr<aio::Event> reached) {
  // A later call replaces the stall; the stall runs before the close error, if one is set.
  close_stall_ = Stall{std::move(until), std::move(reached)};
  return *this;
}

ScriptedSend ScriptedSend::reply(ScriptedReply reply) {
  // The reply is frozen behind a pointer to const, so a default outcome reused by many sends
  // shares one script while each response still gets its own record.
  return ScriptedSend(Reply{std::make_shared<const ScriptedReply>(std::move(reply)), false});
}
ScriptedSend ScriptedSend::reply_despite_signal(ScriptedReply reply) {
  return ScriptedSend(Reply{std::make_shared<const ScriptedReply>(std::move(reply)), true});
}
ScriptedSend ScriptedSend::raise(std::exception_ptr error) { return ScriptedSend(Raise{std::move(error)}); }
ScriptedSend ScriptedSend::hang(std::shared_ptr<aio::Event> reached) { return ScriptedSend(Hang{std::move(reached)}); }
// Delegates to reply(), so enqueueing a bare ScriptedReply keeps the cancellation check.
ScriptedSend::ScriptedSend(ScriptedReply reply) : ScriptedSend(ScriptedSend::reply(std::move(reply))) {}

// The queue is consumed front first. The fallback is copied for each send beyond the queue. The
// four record vectors only grow until clear_records.
struct ScriptedTransport::State {
  std::deque<ScriptedSend> queue;
  std::optional<ScriptedSend> fallback;
  std::vector<gw::GatewayRequest> requests;
  std::vector<std::shared_ptr<CancellationSignal>> signals;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<ScriptedResponseRecord>> responses;
};

namespace {

using State = ScriptedTransport::State;
using Record = ScriptedResponseRecord;

// Marks the response released once its body stream and its close are both gone.
struct ReleaseMarker {
  // Holds the record alive, so the released flag can still be set after the transport and its
  // State are gone.
  explicit ReleaseMarker(std::shared_ptr<Record> marked) : record(std::move(marked)) {}
  ReleaseMarker(const ReleaseMarker&) = delete;
  ReleaseMarker& operator=(const ReleaseMarker&) = delete;
  // Runs when the last shared owner drops. Those owners are the body generator's frame and the
  // close lambda, so the flag flips only when both are destroyed.
  ~ReleaseMarker() { record->released = true; }

  std::shared_ptr<Record> record;
};

// reached is set before suspending, so a test waiting on it resumes while the stall is in
// progress. Without until, it waits on a local event that nothing sets, so only cancellation of
// the awaiting task ends the wait.
aio::Coro<void> wait_stall(ScriptedReply::Stall stall) {
  if (stall.reached) stall.reached->set();
  if (stall.until) {
    co_await stall.until->wait();
  } else {
    aio::Event never;
    co_await never.wait();
  }
}

// The marker parameter is never read. Its copy in the generator frame is what ties release to the
// stream's destruction.
aio::AsyncGenerator<Bytes> scripted_body(std::shared_ptr<State> state, std::shared_ptr<Record> record,
                                         std::shared_ptr<const ScriptedReply> reply,
                                         [[maybe_unused]] std::shared_ptr<ReleaseMarker> marker) {
  // This is set when the generator body starts running, which is distinct from the response being
  // handed out.
  record->body_started = true;
  std::size_t index = 0;
  for (const auto& step : reply->steps()) {
    if (const auto* chunk = std::get_if<ScriptedReply::Chunk>(&step)) {
      ++record->chunks_handed_out;
      state->log.emplace_back("chunk");
      // The count and the log entry come before the hook, and the hook comes before the yield. The
      // index counts chunks only: the steps chunk, stall, chunk give indices 0 and 1.
      if (reply->chunk_hook()) reply->chunk_hook()(index, chunk->bytes);
      ++index;
      // The bytes are copied because the script is const and may be shared with later responses;
      // moving out of it would empty those chunks.
      Bytes bytes = chunk->bytes;
      co_yield std::move(bytes);
    } else if (const auto* fail = std::get_if<ScriptedReply::Fail>(&step)) {
      // Rethrowing ends the generator, so steps after a Fail never run.
      std::rethrow_exception(fail->error);
    } else {
      // Stall is the only alternative left in the variant.
      co_await wait_stall(std::get<ScriptedReply::Stall>(step));
    }
  }
}

aio::Coro<void> scripted_close(std::shared_ptr<State> state, std::shared_ptr<Record> record,
                               std::exception_ptr error, std::optional<ScriptedReply::Stall> stall) {
  // The close is counted and logged before it stalls or raises, so a close that is cancelled or
  // fails is still counted.
  ++record->close_calls;
  state->log.emplace_back("close");
  if (stall) co_await wait_stall(*stall);
  if (error) std::rethrow_exception(error);
}

gw::GatewayResponse make_response(const std::shared_ptr<State>& state, std::shared_ptr<const ScriptedReply> reply) {
  auto record = std::make_shared<Record>();
  state->responses.push_back(record);
  auto marker = std::make_shared<ReleaseMarker>(record);
  // The close error and stall are copied out of the reply when the response is built, and every
  // call of this close reuses them.
  std::function<aio::Coro<void>()> close = [state, record, marker, error = reply->close_error(),
                                            stall = reply->close_stall()] {
    return scripted_close(state, record, error, stall);
  };
  const int status = reply->status();
  // The headers are copied because the reply is shared and const.
  gw::HeaderPairs headers = reply->headers();
  return gw::GatewayResponse{.status_code = status,
                             .headers = std::move(headers),
                             .chunks = scripted_body(state, record, reply, marker),
                             .close = std::move(close)};
}

}  // namespace

ScriptedTransport::ScriptedTransport() : state_(std::make_shared<State>()) {}

void ScriptedTransport::enqueue(ScriptedSend send) { state_->queue.push_back(std::move(send)); }
void ScriptedTransport::set_default(ScriptedSend send) { state_->fallback = std::move(send); }

aio::Coro<gw::GatewayResponse> ScriptedTransport::send(gw::GatewayRequest request,
                                                       std::shared_ptr<CancellationSignal> signal) {
  // A local copy keeps the State alive across the suspension in the hang case, even if the
  // transport is destroyed meanwhile.
  const std::shared_ptr<State> state = state_;
  // The request is recorded before any outcome is chosen, so raised sends and unscripted sends
  // appear in requests() and signals() too.
  state->requests.push_back(std::move(request));
  state->signals.push_back(signal);
  state->log.emplace_back("send");
  std::optional<ScriptedSend> next;
  if (!state->queue.empty()) {
    next.emplace(std::move(state->queue.front()));
    state->queue.pop_front();
  } else if (state->fallback) {
    // The fallback is copied rather than moved, so it stays available for every later send.
    next = state->fallback;
  } else {
    // ADD_FAILURE marks the test failed without stopping it; the throw then ends this send.
    ADD_FAILURE() << "ScriptedTransport: a send with nothing scripted";
    throw std::logic_error("ScriptedTransport: nothing scripted for this send");
  }
  // The reference points into next, which lives until the coroutine finishes.
  const ScriptedSend::Outcome& outcome = next->outcome();
  // A Raise outcome ignores the signal entirely.
  if (const auto* raise = std::get_if<ScriptedSend::Raise>(&outcome)) std::rethrow_exception(raise->error);
  if (const auto* hang = std::get_if<ScriptedSend::Hang>(&outcome)) {
    if (hang->reached) hang->reached->set();
    // This waits only on the signal. Cancelling the sending task instead ends the wait without
    // reaching the throw.
    co_await signal->wait();
    throw gw::GatewayCancelled();
  }
  const auto& reply = std::get<ScriptedSend::Reply>(outcome);
  // When despite_signal is set, an already fired signal is ignored and the response is still
  // returned.
  if (!reply.despite_signal) gw::raise_if_cancelled(*signal);
  // Nothing on the reply path awaits, so the response is produced without suspending.
  co_return make_response(state, reply.reply);
}

// The returned references point into the State, and a later send that grows the vector can
// invalidate them.
const std::vector<gw::GatewayRequest>& ScriptedTransport::requests() const noexcept { return state_->requests; }
const std::vector<std::shared_ptr<CancellationSignal>>& ScriptedTransport::signals() const noexcept {
  return state_->signals;
}
const std::vector<std::string>& ScriptedTransport::log() const noexcept { return state_->log; }
// Only queued outcomes are counted; the default outcome is never included.
std::size_t ScriptedTransport::scripted_left() const noexcept { return state_->queue.size(); }
std::size_t ScriptedTransport::responses_handed_out() const noexcept { return state_->responses.size(); }
const ScriptedResponseRecord& ScriptedTransport::response(std::size_t index) const {
  // at throws std::out_of_range for an index past the responses handed out, including after
  // clear_records.
  return *state_->responses.at(index);
}

// The queue and default are kept. Bodies and closes still alive keep updating their own records,
// but those records are no longer reachable through response().
void ScriptedTransport::clear_records() {
  state_->requests.clear();
  state_->signals.clear();
  state_->log.clear();
  state_->responses.clear();
}

}  // namespace kelmo::testing
