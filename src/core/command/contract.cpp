/*
 * Gives each command rejection reason its fixed text, for direct use or for streaming; each text
 * is the enumerator's own name, so a log line names the failed check.
 */
#include "core/command/contract.hpp"

#include <ostream>

namespace kelmo::core::command {

std::string_view to_string(CommandRejectionReason reason) {
  switch (reason) {
    case CommandRejectionReason::unknown_command: return "unknown_command";
    case CommandRejectionReason::invalid_json: return "invalid_json";
    case CommandRejectionReason::invalid_arguments: return "invalid_arguments";
    case CommandRejectionReason::missing_argument: return "missing_argument";
    case CommandRejectionReason::invalid_argument_type: return "invalid_argument_type";
    case CommandRejectionReason::invalid_argument_value: return "invalid_argument_value";
    case CommandRejectionReason::additional_argument: return "additional_argument";
  }
  // A value outside the listed enumerators, such as one cast from an integer, falls through the
  // switch and reads "unknown".
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, CommandRejectionReason reason) {
  return os << to_string(reason);
}

}  // namespace kelmo::core::command
