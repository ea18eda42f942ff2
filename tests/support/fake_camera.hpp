#pragma once
// FakeCamera: a scripted CameraSnapshotSource. Each call of `start`, `capture` and `stop` takes the
// next script queued for that operation (default: succeed at once) and records the task it ran in and
// whether its signal read cancelled when it ended; `on_call` sees each call begin. Hung calls end when the test releases them:
// `release(op)` frees the calls of one operation that hang now, `release_all()` every one of them.
// Given a call log, each call also writes "camera:<operation>" into it when it begins.

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelmo/aio.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

class FakeCamera final : public CameraSnapshotSource {
 public:
  enum class Mode {
    SUCCEED,               // ends at once
    ON_RELEASE,            // ends when released; a cancellation of its task ends it cancelled
    THROW,                 // raises `failure` in its body
    THROW_AT_CALL,         // raises `failure` from the call itself, before any coroutine exists
    HANG_IGNORING_CANCEL,  // swallows every cancellation until released, then ends normally
  };
  struct Script {
    Mode mode = Mode::SUCCEED;
    std::exception_ptr failure = nullptr;
  };
  struct Call {
    std::string operation;
    std::string task;  // the name of the task the call's body ran in
    bool signal_cancelled = false;  // read when the call ended
    bool ended = false;
  };

  FakeCamera() : shared_(std::make_shared<Shared>()) {}
  explicit FakeCamera(std::shared_ptr<std::vector<std::string>> log) : FakeCamera() { shared_->log = std::move(log); }

  // Queues the behaviour of the next call of `operation` ("start", "capture" or "stop").
  void script(const std::string& operation, Script script) { shared_->scripts[operation].push_back(std::move(script)); }
  void release(const std::string& operation) {
    auto& gate = shared_->gates[operation];
    if (gate) gate->set();
    gate = std::make_shared<aio::Event>();
  }
  void release_all() {
    for (const char* operation : {"start", "capture", "stop"}) release(operation);
  }

  [[nodiscard]] const std::vector<Call>& calls() const { return shared_->calls; }
  [[nodiscard]] std::vector<std::string> tasks_of(const std::string& operation) const {
    std::vector<std::string> names;
    for (const auto& call : shared_->calls) {
      if (call.operation == operation) names.push_back(call.task);
    }
    return names;
  }
  CameraSnapshot snapshot{.data = Bytes::from_text("jpeg"), .mime_type = "image/jpeg", .width = 4, .height = 3};
  // Called with the operation as each call begins, before its script runs.
  std::function<void(const std::string&)> on_call;

  aio::Coro<void> start(std::shared_ptr<CancellationSignal> signal) override {
    return run("start", std::move(signal), next("start"), shared_);
  }
  aio::Coro<CameraSnapshot> capture(std::shared_ptr<CancellationSignal> signal) override {
    return run_capture(run("capture", std::move(signal), next("capture"), shared_), snapshot);
  }
  aio::Coro<void> stop() override { return run("stop", nullptr, next("stop"), shared_); }

 private:
  struct Shared {
    std::map<std::string, std::deque<Script>> scripts;
    std::map<std::string, std::shared_ptr<aio::Event>> gates;
    std::vector<Call> calls;
    std::shared_ptr<std::vector<std::string>> log;

    std::shared_ptr<aio::Event> gate(const std::string& operation) {
      auto& gate = gates[operation];
      if (!gate) gate = std::make_shared<aio::Event>();
      return gate;
    }
  };

  // Marks the call ended, whichever way its body leaves.
  struct EndMark {
    std::shared_ptr<Shared> shared;
    std::size_t index;
    std::shared_ptr<CancellationSignal> signal;
    ~EndMark() {
      shared->calls[index].signal_cancelled = signal && signal->cancelled();
      shared->calls[index].ended = true;
    }
  };

  Script next(const std::string& operation) {
    if (on_call) on_call(operation);
    if (shared_->log) shared_->log->push_back("camera:" + operation);
    auto& queue = shared_->scripts[operation];
    Script script;
    if (!queue.empty()) {
      script = std::move(queue.front());
      queue.pop_front();
    }
    if (script.mode == Mode::THROW_AT_CALL) {
      shared_->calls.push_back({.operation = operation, .task = task_name(), .signal_cancelled = false, .ended = true});
      std::rethrow_exception(script.failure);
    }
    return script;
  }

  static std::string task_name() {
    auto task = aio::current_task();
    return task ? task->get_name() : std::string();
  }

  static aio::Coro<void> run(std::string operation, std::shared_ptr<CancellationSignal> signal, Script script,
                             std::shared_ptr<Shared> shared) {
    shared->calls.push_back({.operation = operation, .task = task_name(), .signal_cancelled = false, .ended = false});
    EndMark mark{shared, shared->calls.size() - 1, signal};
    auto gate = shared->gate(operation);
    switch (script.mode) {
      case Mode::SUCCEED:
      case Mode::THROW_AT_CALL:
        break;
      case Mode::ON_RELEASE:
        co_await gate->wait();
        break;
      case Mode::THROW:
        std::rethrow_exception(script.failure);
      case Mode::HANG_IGNORING_CANCEL:
        while (!gate->is_set()) {
          try {
            co_await gate->wait();
          } catch (const aio::Cancelled&) {  // this source ignores cancellation
          }
        }
        break;
    }
  }

  static aio::Coro<CameraSnapshot> run_capture(aio::Coro<void> body, CameraSnapshot snapshot) {
    co_await std::move(body);
    co_return snapshot;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelmo::testing
