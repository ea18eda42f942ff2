#pragma once
// One JSON line per agent event, for a program's standard output.

#include <cstdint>
#include <string>

#include <kelmo/contracts/events.hpp>
#include <kelmo/contracts/json_types.hpp>

namespace voice_demo {

// "t_ms", "type", "stream_id", "turn_id" and "sequence" (null when absent), "metadata", then the
// event's own fields under their C++ names: absent optionals as null, a latency as its stages and
// total, an error as its public view.
kelmo::JsonObject event_json(const kelmo::AgentEvent& event, std::int64_t t_ms);
// event_json as one line of text, without the line end; floating-point numbers as number_text writes them.
std::string event_line(const kelmo::AgentEvent& event, std::int64_t t_ms);

// A floating-point number as JSON text: its shortest round-trip digits, in plain decimal form from
// 1e-4 up to 1e16 and with an exponent beyond; ".0" is added to a whole number (1.0 is "1.0"); a
// number that is not finite is null.
std::string number_text(double value);

}  // namespace voice_demo
