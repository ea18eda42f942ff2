/*
 * Prints a stage set as text that names each of its four stages and shows only whether each one is
 * set.
 */
#include "core/protocols/stages.hpp"

#include <ostream>

namespace kelmo::core::protocols {

namespace {
const char* presence(bool present) { return present ? "<set>" : "null"; }
}  // namespace

std::ostream& operator<<(std::ostream& os, const StageSet& stages) {
  // Each stage is only compared with null, so printing never calls into a stage.
  return os << "StageSet(vad=" << presence(stages.vad != nullptr) << ", asr=" << presence(stages.asr != nullptr)
            << ", llm=" << presence(stages.llm != nullptr) << ", tts=" << presence(stages.tts != nullptr) << ")";
}

}  // namespace kelmo::core::protocols
