#pragma once
// HostCamera: a camera as a host might write one, whose calls take real time. Into a call log it
// writes "camera:start" as an open begins, "camera:released" once a cancelled open has released what
// it half-opened, "camera:stop" as a stop begins and "camera:stopped" as it ends.
//
// The first `held_starts` opens run until they are cancelled (their signal or their task); later
// opens end at once. A held open waits on its signal, or with `polling` resumes every loop pass and
// reads it. Once cancelled it waits `release_seconds`, then ends cancelled, or raises
// std::system_error(EIO) with `fail_when_cancelled`. With `ignores_cancel` it ignores every
// cancellation until `release()`. A stop takes `stop_seconds`, or with `stop_hangs` lasts until
// `release()`. Event loop only.

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelmo/aio.hpp"
#include "kelmo/contracts/media.hpp"

namespace kelmo::testing {

class HostCamera final : public CameraSnapshotSource {
 public:
  using Log = std::shared_ptr<std::vector<std::string>>;
  struct Behaviour {
    int held_starts = 1;
    bool polling = false;
    bool ignores_cancel = false;
    double release_seconds = 0;
    bool fail_when_cancelled = false;
    double stop_seconds = 0;
    bool stop_hangs = false;
  };

  HostCamera(Log log, Behaviour behaviour) : shared_(std::make_shared<Shared>(std::move(log), behaviour)) {}

  aio::Coro<void> start(std::shared_ptr<CancellationSignal> signal) override {
    return run_start(shared_, std::move(signal));
  }
  aio::Coro<CameraSnapshot> capture(std::shared_ptr<CancellationSignal>) override { return snapshot(); }
  aio::Coro<void> stop() override { return run_stop(shared_); }

  // Ends every call that ignores its cancellation or hangs.
  void release() { shared_->released.set(); }

 private:
  struct Shared {
    Shared(Log l, Behaviour b) : log(std::move(l)), behaviour(b) {}
    Log log;
    Behaviour behaviour;
    int starts = 0;
    aio::Event released;
  };

  // Waits until released, whatever cancels it meanwhile.
  static aio::Coro<void> until_released(std::shared_ptr<Shared> shared) {
    while (!shared->released.is_set()) {
      try {
        co_await shared->released.wait();
      } catch (const aio::Cancelled&) {  // ignored, as a blocking driver call would
      }
    }
  }

  // Runs until the open is given up: its signal fires or its task is cancelled.
  static aio::Coro<void> until_cancelled(std::shared_ptr<CancellationSignal> signal, bool polling) {
    try {
      if (polling) {
        while (!signal->cancelled()) co_await aio::sleep(0);
      } else {
        co_await signal->wait();
      }
    } catch (const aio::Cancelled&) {  // given up either way
    }
  }

  static aio::Coro<void> run_start(std::shared_ptr<Shared> shared, std::shared_ptr<CancellationSignal> signal) {
    shared->log->push_back("camera:start");
    const auto& behaviour = shared->behaviour;
    if (shared->starts++ >= behaviour.held_starts) co_return;
    if (behaviour.ignores_cancel) {
      co_await until_released(shared);
      co_return;
    }
    co_await until_cancelled(signal, behaviour.polling);
    if (behaviour.release_seconds > 0) {
      co_await aio::sleep(behaviour.release_seconds);
      shared->log->push_back("camera:released");
    }
    if (behaviour.fail_when_cancelled) throw std::system_error(EIO, std::generic_category(), "camera open aborted");
    throw aio::Cancelled{};
  }

  static aio::Coro<void> run_stop(std::shared_ptr<Shared> shared) {
    shared->log->push_back("camera:stop");
    if (shared->behaviour.stop_hangs) {
      co_await until_released(shared);
    } else if (shared->behaviour.stop_seconds > 0) {
      co_await aio::sleep(shared->behaviour.stop_seconds);
    }
    shared->log->push_back("camera:stopped");
  }

  static aio::Coro<CameraSnapshot> snapshot() {
    co_return CameraSnapshot{.data = Bytes::from_text("jpeg"), .mime_type = "image/jpeg", .width = 4, .height = 3};
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelmo::testing
