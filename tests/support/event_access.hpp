#pragma once
// Test access to an aio::Event's wait list: whether any waiter (a parked task or a watch) is listed.

#include "kelmo/aio/event.hpp"

namespace kelmo::aio {

struct EventTestAccess {
  static bool has_waiters(const Event& event) noexcept { return !event.waiters_.empty(); }
};

}  // namespace kelmo::aio
