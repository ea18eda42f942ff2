/*
 * Gives tests a view into a MurrelVadStage's private shared core: its background count, lane
 * acquisition and release counters, whether the lane is locked, and any recorded cleanup failure,
 * plus a way to record one.
 */
#pragma once
// The stage's shared state, for tests of its lane and background settlement.

#include <cstddef>
#include <exception>

#include "core/vad/murrel.hpp"

namespace kelmo::core::vad {

struct MurrelVadStageTestAccess {
  // Every accessor below goes through this reference, so each reads the core itself rather than a
  // copy.
  static detail::StageCore& core(const MurrelVadStage& stage) { return *stage.state_; }
  static std::size_t background(const MurrelVadStage& stage) { return core(stage).background.size(); }
  static std::size_t acquisitions(const MurrelVadStage& stage) { return core(stage).lane_acquisitions; }
  static std::size_t releases(const MurrelVadStage& stage) { return core(stage).lane_releases; }
  static bool lane_locked(const MurrelVadStage& stage) { return core(stage).lane.locked(); }
  static std::exception_ptr cleanup_failure(const MurrelVadStage& stage) { return core(stage).cleanup_failure; }
  // Changes the core through a const stage, because core returns a non-const reference.
  static void record_cleanup_failure(const MurrelVadStage& stage, std::exception_ptr error) {
    core(stage).record_cleanup_failure(std::move(error));
  }
};

}  // namespace kelmo::core::vad
