#include "support/unwind_count.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace {

std::atomic<std::uint64_t> count{0};
// Set by a `throw;` until the real __cxa_rethrow passes _Unwind_RaiseException, so it counts once.
thread_local bool rethrowing = false;

template <class F>
F next_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<F>(symbol);
}

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  static const Raise next = next_symbol<Raise>("_Unwind_RaiseException");
  if (!std::exchange(rethrowing, false)) count.fetch_add(1, std::memory_order_relaxed);
  return next(exception);
}

extern "C" [[noreturn]] void __cxa_rethrow() {
  using Rethrow = void (*)();
  static const Rethrow next = next_symbol<Rethrow>("__cxa_rethrow");
  count.fetch_add(1, std::memory_order_relaxed);
  rethrowing = true;
  next();
  std::abort();  // never reached: the real one does not return
}

namespace kelmo::testing {

std::uint64_t unwinds() noexcept { return count.load(std::memory_order_relaxed); }

}  // namespace kelmo::testing
