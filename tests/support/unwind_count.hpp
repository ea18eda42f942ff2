#pragma once
// Counts the exceptions thrown in this process: every throw and rethrow_exception passes
// _Unwind_RaiseException, every `throw;` __cxa_rethrow (which passes it as well, counted once). Both
// are interposed by the program that uses this count (the object is linked only where it is used).

#include <cstdint>

namespace kelmo::testing {

// Unwinds begun so far, by any thread.
std::uint64_t unwinds() noexcept;

}  // namespace kelmo::testing
