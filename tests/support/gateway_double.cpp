#include "support/gateway_double.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <kelmo/aio/thread.hpp>

#include "core/gateway/base64.hpp"
#include "core/gateway/constants.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/speech_audio.hpp"

namespace kelmo::testing {

namespace json = boost::json;
namespace gw = core::gateway;

// Reached by the GatewayDouble and by every respond coroutine through shared_ptr copies, so a
// request still being answered keeps it alive.
struct GatewayDouble::State {
  GatewayDoubleOptions options;
  // Request counter; respond pre-increments it, so the first request is number 1.
  std::size_t requests = 0;
  // Index of the next configured transcript; answer_recognition clamps it to the last entry but
  // keeps counting.
  std::size_t transcripts_used = 0;
  std::vector<GatewayRequestSummary> summaries;
  // A pair of events passed to Reply::stall: release is what the stalled stream waits on, and
  // reached is handed over alongside it.
  struct Hold {
    std::shared_ptr<aio::Event> release;
    std::shared_ptr<aio::Event> reached;
  };
  // FIFO of holds per endpoint name ("asr", "llm", "tts"); each streamed reply to that endpoint
  // takes at most one from the front, and names other than these three are never consumed.
  std::map<std::string, std::deque<Hold>> holds;
};

namespace {

using DoubleState = GatewayDouble::State;

// A request outside the endpoint's shapes; answered 400 invalid_request_error with this reason.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses unless `condition` holds.
void require(bool condition, const char* reason) {
  if (!condition) throw Refusal(reason);
}

// Upper bound on sample_rate, shared by the recognition form field and the synthesis JSON field.
constexpr int MAX_SAMPLE_RATE = 192000;
// Recordings whose level is at or above this get a transcript; quieter ones, and silent ones at
// minus infinity, get an empty transcript.
constexpr double SILENCE_DBFS = -50.0;

// Unknown targets keep the raw path, so the summary shows what was asked for and answer replies
// 404 to it.
std::string endpoint_of(std::string_view target) {
  if (target == gw::ASR_PATH) return "asr";
  if (target == gw::LLM_PATH) return "llm";
  if (target == gw::TTS_PATH) return "tts";
  return std::string(target);
}

// Records status, type and message in the summary before building
// {"error":{"type":...,"message":...}}; the message key is left out when message is nullopt.
Reply error_reply(int status, const std::string& type, const std::optional<std::string>& message,
                  GatewayRequestSummary& summary) {
  summary.status = status;
  summary.error_type = type;
  summary.error_message = message;
  json::object error{{"type", type}};
  if (message) error["message"] = *message;
  json::object body{{"error", std::move(error)}};
  return Reply::json(status, core::json::write(body));
}

// A streamed answer: one chunk per data line, held after the first when a hold is queued.
Reply stream_reply(DoubleState& state, const std::string& endpoint, const std::vector<std::string>& payloads,
                   GatewayRequestSummary& summary) {
  // The status is 200 even when a payload carries an error event, as on a synthesis failure.
  summary.status = 200;
  Reply reply(200);
  reply.header("Content-Type", "text/event-stream").header("Cache-Control", "no-cache");
  std::optional<DoubleState::Hold> hold;
  // Taking the front hold and popping it means queued holds are spent one per streamed reply, in
  // request order.
  if (auto found = state.holds.find(endpoint); found != state.holds.end() && !found->second.empty()) {
    hold = std::move(found->second.front());
    found->second.pop_front();
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    reply.chunk("data: " + payloads[i] + "\n\n");
    // The stall is placed after the first data line, so a held stream has already produced its
    // start when it stops.
    if (i == 0 && hold) reply.stall(hold->release, hold->reached);
  }
  // The callback is a copy of on_stream_written holding the endpoint by value, registered on the
  // reply through note after every chunk has been queued.
  if (const auto& written = state.options.on_stream_written) reply.note([written, endpoint] { written(endpoint); });
  return reply;
}

std::string event(const json::object& value) { return core::json::write(value); }

// Blank means only spaces or characters from tab through carriage return; an empty view counts as
// blank because all_of over nothing is true.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// `text` without surrounding white space and without the sentence marks at its end, so that it can
// stand inside a sentence of the double's own.
std::string clause_of(std::string_view text) {
  while (!text.empty() && is_blank(text.substr(0, 1))) text.remove_prefix(1);
  // Trailing white space and any mix of . ! ? are stripped together, e.g. "Hello there!! " becomes
  // "Hello there".
  while (!text.empty() && (is_blank(text.substr(text.size() - 1)) || std::string_view(".!?").find(text.back()) != std::string_view::npos)) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// `text` cut before each run of spaces that follows a word; the pieces join to `text` again.
std::vector<std::string> word_pieces(const std::string& text) {
  // Trace of "a b ": first "a", then " b" (the space goes with the word after it), then " " for
  // trailing spaces; empty text gives no pieces.
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    while (at < text.size() && text[at] == ' ') ++at;
    while (at < text.size() && text[at] != ' ') ++at;
    pieces.push_back(text.substr(start, at - start));
  }
  return pieces;
}

// At most nine digits, so the value stays below 1,000,000,000 and cannot overflow int; leading
// zeros are accepted, while signs, an empty string and "0" are not.
std::optional<int> positive_decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? std::optional<int>(value) : std::nullopt;
}

// Only an exact "Bearer <api_key>" header passes; any other scheme, spacing or letter case fails.
bool authorised(const RecordedRequest& request, const std::string& api_key) {
  const auto authorization = request.header("Authorization");
  return authorization && *authorization == "Bearer " + api_key;
}

// ---- Recognition ---------------------------------------------------------------------------------

double level_dbfs(std::string_view pcm) {
  // Samples are little-endian signed 16-bit; an odd trailing byte is ignored.
  const std::size_t samples = pcm.size() / 2;
  double sum = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto bits = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                                 (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
    const double sample = static_cast<std::int16_t>(bits);
    sum += sample * sample;
  }
  // Empty or all-zero audio gives minus infinity, which is below SILENCE_DBFS and which to_json
  // writes as null.
  if (samples == 0 || sum == 0.0) return -std::numeric_limits<double>::infinity();
  // RMS relative to the 32768 full scale: a signal at ±3277 has RMS ratio about 0.1, so
  // 20·log10(0.1) gives about -20 dBFS.
  return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(samples)) / 32768.0);
}

Reply answer_recognition(DoubleState& state, const RecordedRequest& request, GatewayRequestSummary& summary) {
  std::vector<FormPart> parts;
  try {
    // Any runtime_error from parsing the multipart body becomes a refusal rather than escaping to
    // the caller.
    parts = request.form_parts();
  } catch (const std::runtime_error&) {
    throw Refusal("body is not multipart form data");
  }
  // Field names must match this list exactly and in this order; extra or reordered fields are
  // refused.
  static const std::vector<std::string> names = {"model", "stream", "audio_format", "sample_rate", "channels", "file"};
  require(parts.size() == names.size() &&
              std::equal(parts.begin(), parts.end(), names.begin(), [](const FormPart& p, const std::string& n) { return p.name == n; }),
          "multipart fields missing or out of order");
  require(!parts[0].data.empty(), "model is missing");
  summary.model = parts[0].data;
  require(parts[1].data == "true", "stream must be true");
  require(parts[2].data == "pcm", "audio_format must be pcm");
  const auto rate = positive_decimal(parts[3].data);
  require(rate && *rate <= MAX_SAMPLE_RATE, "sample_rate must be a positive integer");
  const auto channels = positive_decimal(parts[4].data);
  require(channels && *channels <= 32, "channels must be a positive integer");
  require(parts[5].filename.has_value(), "file must be a file upload");
  summary.sample_rate = rate;
  summary.channels = channels;
  const std::string& audio = parts[5].data;
  // The byte count must be whole frames of 2×channels bytes, e.g. a multiple of 4 for two
  // channels.
  require(audio.size() % (2 * static_cast<std::size_t>(*channels)) == 0, "audio is not whole samples");
  // The division is exact after the check above: 32000 bytes of mono at 16000 Hz is 16000 frames,
  // i.e. 1.0 second.
  const double seconds = static_cast<double>(audio.size() / (2 * static_cast<std::size_t>(*channels))) / *rate;
  summary.audio_ms = seconds * 1000.0;
  // The level covers all interleaved channels together, not each channel alone.
  summary.level_dbfs = level_dbfs(audio);

  std::string transcript;
  // For quiet audio the transcript stays empty, so word_pieces yields no deltas and only the done
  // event and [DONE] are sent.
  if (*summary.level_dbfs >= SILENCE_DBFS) {
    const auto& configured = state.options.transcripts;
    if (configured.empty()) {
      char text[64];
      std::snprintf(text, sizeof text, "I heard %.1f seconds of speech.", seconds);
      transcript = text;
    } else {
      // Once the list is used up its last transcript repeats, e.g. with two entries the third and
      // later requests get the second.
      transcript = configured[std::min(state.transcripts_used++, configured.size() - 1)];
    }
  }
  std::vector<std::string> payloads;
  // One delta per word piece; the deltas concatenate to exactly the text in the done event.
  for (std::string& piece : word_pieces(transcript)) {
    payloads.push_back(event({{"type", "transcript.text.delta"}, {"delta", std::move(piece)}}));
  }
  payloads.push_back(event({{"type", "transcript.text.done"}, {"text", transcript}}));
  payloads.emplace_back("[DONE]");
  return stream_reply(state, "asr", payloads, summary);
}

// ---- JSON requests -------------------------------------------------------------------------------

json::object json_body(const RecordedRequest& request) {
  const auto content_type = request.header("Content-Type");
  // A prefix match, so parameters such as "; charset=utf-8" are accepted.
  require(content_type && content_type->starts_with("application/json"), "body must be JSON");
  json::value value;
  try {
    value = core::json::read(request.body);
  } catch (const core::json::ReadError&) {
    throw Refusal("body is not JSON");
  }
  require(value.is_object(), "body must be a JSON object");
  return std::move(value.as_object());
}

// Null when the key is missing or its value is not a string, so callers treat both the same.
const json::string* text_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

bool is_text(const json::object& object, std::string_view key, std::string_view expected) {
  const json::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

bool is_filled_text(const json::object& object, std::string_view key) {
  const json::string* text = text_member(object, key);
  return text != nullptr && !text->empty();
}

bool is_number(const json::value& value) { return value.is_int64() || value.is_uint64() || value.is_double(); }

// ---- Language model ------------------------------------------------------------------------------

void check_content_part(const json::value& value) {
  const json::object* part = value.if_object();
  require(part != nullptr, "content part must be an object");
  // Text parts need only a string "text", which may be empty.
  if (is_text(*part, "type", "text")) {
    require(text_member(*part, "text") != nullptr, "text part needs text");
    return;
  }
  require(is_text(*part, "type", "image_url"), "content part type must be text or image_url");
  const json::value* image = part->if_contains("image_url");
  require(image != nullptr && image->is_object(), "image_url must be an object");
  const json::string* url = text_member(image->as_object(), "url");
  // Only the data-URL prefix and the ";base64," marker are checked; the payload itself is not
  // decoded.
  require(url != nullptr && url->starts_with("data:image/") && std::string_view(*url).find(";base64,") != std::string_view::npos,
          "image url must be a base64 data URL of an image");
}

void check_message(const json::value& value) {
  const json::object* message = value.if_object();
  require(message != nullptr, "message must be an object");
  const json::string* role = text_member(*message, "role");
  require(role != nullptr && (*role == "system" || *role == "user" || *role == "assistant" || *role == "tool"),
          "message role must be system, user, assistant or tool");
  const json::value* content = message->if_contains("content");
  require(content != nullptr, "message needs content");
  // Tool messages need a non-empty tool_call_id and string content, and return before the
  // tool_calls and content-part rules.
  if (*role == "tool") {
    require(is_filled_text(*message, "tool_call_id") && content->is_string(), "tool message needs tool_call_id and text content");
    return;
  }
  require(!message->contains("tool_call_id"), "only tool messages carry tool_call_id");
  if (const json::value* calls = message->if_contains("tool_calls")) {
    require(*role == "assistant" && content->is_string(), "tool calls need an assistant message with text content");
    // Exactly one call is accepted; tool_call_payloads likewise always streams index 0.
    require(calls->is_array() && calls->as_array().size() == 1 && calls->as_array()[0].is_object(), "tool_calls must hold one call");
    const json::object& call = calls->as_array()[0].as_object();
    const json::value* function = call.if_contains("function");
    require(is_filled_text(call, "id") && is_text(call, "type", "function") && function != nullptr && function->is_object() &&
                is_filled_text(function->as_object(), "name") && text_member(function->as_object(), "arguments") != nullptr,
            "tool call needs id, type function, name and arguments");
    return;
  }
  // String content is accepted for any role; arrays of parts are only for user messages and must
  // not be empty.
  if (content->is_string()) return;
  require(*role == "user" && content->is_array() && !content->as_array().empty(), "content must be text or user content parts");
  for (const json::value& part : content->as_array()) check_content_part(part);
}

void check_tool(const json::value& value) {
  const json::object* tool = value.if_object();
  require(tool != nullptr && is_text(*tool, "type", "function"), "tool type must be function");
  const json::value* function = tool->if_contains("function");
  require(function != nullptr && function->is_object(), "tool needs a function object");
  const json::object& fn = function->as_object();
  require(is_filled_text(fn, "name") && text_member(fn, "description") != nullptr, "tool needs a name and a description");
  const json::value* parameters = fn.if_contains("parameters");
  require(parameters != nullptr && parameters->is_object(), "tool needs parameters");
  const json::object& schema = parameters->as_object();
  const json::value* properties = schema.if_contains("properties");
  require(is_text(schema, "type", "object") && properties != nullptr && properties->is_object(),
          "parameters must be an object schema with properties");
  // Each property must be an object with string type and description; enum is optional but must be
  // an array.
  for (const auto& property : properties->as_object()) {
    const json::object* parameter = property.value().if_object();
    require(parameter != nullptr && text_member(*parameter, "type") != nullptr && text_member(*parameter, "description") != nullptr,
            "parameter needs a type and a description");
    const json::value* enumeration = parameter->if_contains("enum");
    require(enumeration == nullptr || enumeration->is_array(), "parameter enum must be an array");
  }
  if (const json::value* required = schema.if_contains("required")) {
    require(required->is_array(), "required must be an array");
    for (const json::value& name : required->as_array()) {
      // Every required name must be a declared property, which call_arguments relies on when it
      // uses at() without checks.
      require(name.is_string() && properties->as_object().contains(name.as_string()), "required names a missing parameter");
    }
  }
  const json::value* additional = schema.if_contains("additionalProperties");
  // additionalProperties must be present and literally false; leaving it out is refused.
  require(additional != nullptr && additional->is_bool() && !additional->as_bool(), "additionalProperties must be false");
}

// The text of a message's content: the text itself, or its text part.
std::string text_of(const json::object& message) {
  // Assumes check_message passed; returns the first text part of an array, or an empty string when
  // there are only images.
  const json::value& content = message.at("content");
  if (const json::string* text = content.if_string()) return std::string(*text);
  for (const json::value& part : content.as_array()) {
    if (is_text(part.as_object(), "type", "text")) return std::string(part.as_object().at("text").as_string());
  }
  return {};
}

bool same_letter(char a, char b) {
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return lower(a) == lower(b);
}

// Case-insensitive substring match with no word boundaries; an empty word never matches, so an
// empty tool_trigger never starts a tool call.
bool holds_word(std::string_view text, std::string_view word) {
  return !word.empty() && std::search(text.begin(), text.end(), word.begin(), word.end(), same_letter) != text.end();
}

// `word` in `text` in any letter case, with no letter or digit right before or after it.
bool names_word(std::string_view text, std::string_view word) {
  const auto inside_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (word.empty()) return false;
  // Each rejected match moves the search one step on, so overlapping hits are tried too: for
  // "cold" in "scold, cold" the first hit is preceded by s and rejected, and the second is
  // accepted.
  for (auto at = text.begin();; ++at) {
    at = std::search(at, text.end(), word.begin(), word.end(), same_letter);
    if (at == text.end()) return false;
    const auto after = at + static_cast<std::ptrdiff_t>(word.size());
    if ((at == text.begin() || !inside_word(at[-1])) && (after == text.end() || !inside_word(*after))) return true;
  }
}

// The enum value the user named (the first in the enum's order when several are), else the first.
const json::value& named_choice(const json::array& choices, std::string_view user_text) {
  // Enum order decides, not position in the text: enum ["low","high"] and text "high, not low"
  // give "low"; non-string entries are skipped, yet front() may still be one.
  for (const json::value& choice : choices) {
    if (choice.is_string() && names_word(user_text, choice.get_string())) return choice;
  }
  return choices.front();
}

// User text that parses as a JSON object with an "utterance" key is treated as an emotion job;
// parse failures just mean no.
bool is_emotion_job(const std::string& text) {
  try {
    const json::value value = core::json::read(text);
    return value.is_object() && value.as_object().contains("utterance");
  } catch (const core::json::ReadError&) {
    return false;
  }
}

// What a tool result says: its "message", else the content as it is.
std::string result_message(const std::string& content) {
  // A result like {"message":"Lights on."} gives "Lights on", so it can sit inside "Done: ... .
  // Anything else?".
  try {
    const json::value value = core::json::read(content);
    if (const json::object* result = value.if_object()) {
      if (const json::string* message = text_member(*result, "message")) return clause_of(*message);
    }
  } catch (const core::json::ReadError&) {
  }
  return clause_of(content);
}

// Arguments of a call to `function`: each required parameter gets the enum value named in the user's
// text (named_choice), else by its type the user's text, 1 or true.
std::string call_arguments(const json::object& function, const std::string& user_text) {
  // Relies on check_tool having validated this function, so at() and as_object() find what they
  // expect.
  const json::object& schema = function.at("parameters").as_object();
  const json::object& properties = schema.at("properties").as_object();
  json::object arguments;
  if (const json::value* required = schema.if_contains("required")) {
    for (const json::value& name : required->as_array()) {
      const json::object& parameter = properties.at(name.as_string()).as_object();
      const json::value* enumeration = parameter.if_contains("enum");
      const json::string& type = parameter.at("type").as_string();
      // An empty enum falls through to the type defaults below.
      if (enumeration != nullptr && !enumeration->as_array().empty()) {
        arguments[name.as_string()] = named_choice(enumeration->as_array(), user_text);
      } else if (type == "number" || type == "integer") {
        arguments[name.as_string()] = 1;
      } else if (type == "boolean") {
        arguments[name.as_string()] = true;
      } else {
        // Strings and any other declared type receive the whole user text.
        arguments[name.as_string()] = user_text;
      }
    }
  }
  return core::json::write(arguments);
}

json::object chat_chunk(const GatewayRequestSummary& summary, json::object delta, const char* finish_reason) {
  // finish_reason is an explicit null on every chunk except the last, where it names why the
  // stream ends.
  json::object choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}};
  if (finish_reason != nullptr) choice["finish_reason"] = finish_reason;
  return {{"id", "chatcmpl-local-" + std::to_string(summary.number)},
          {"object", "chat.completion.chunk"},
          {"model", summary.model.value_or("")},
          {"choices", json::array{std::move(choice)}}};
}

std::vector<std::string> tool_call_payloads(const json::object& function, const std::string& user_text,
                                            const GatewayRequestSummary& summary) {
  const std::string arguments = call_arguments(function, user_text);
  // The cut steps back over UTF-8 continuation bytes (10xxxxxx), so it lands at the start of a
  // character; "{}" splits into "{" and "}".
  std::size_t half = arguments.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(arguments[half]) & 0xC0U) == 0x80U) --half;  // whole characters
  const auto fragment = [](json::object fields) {
    fields["index"] = 0;
    return json::object{{"tool_calls", json::array{std::move(fields)}}};
  };
  // The first fragment carries id, type, function name and the assistant role; the two argument
  // halves follow, and the last chunk ends with finish_reason tool_calls.
  json::object head{{"id", "call_local_" + std::to_string(summary.number)},
                    {"type", "function"},
                    {"function", json::object{{"name", function.at("name")}}}};
  json::object first = fragment(std::move(head));
  first["role"] = "assistant";
  return {event(chat_chunk(summary, std::move(first), nullptr)),
          event(chat_chunk(summary, fragment({{"function", json::object{{"arguments", arguments.substr(0, half)}}}}), nullptr)),
          event(chat_chunk(summary, fragment({{"function", json::object{{"arguments", arguments.substr(half)}}}}), "tool_calls")),
          "[DONE]"};
}

std::vector<std::string> content_payloads(const std::string& content, const GatewayRequestSummary& summary) {
  const std::vector<std::string> pieces = word_pieces(content);
  std::vector<std::string> payloads;
  // Two word pieces per chunk: pieces "You", " said:", " hi." give chunks "You said:" and " hi.",
  // and only the first carries the role.
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    std::string text = pieces[i] + (i + 1 < pieces.size() ? pieces[i + 1] : "");
    json::object delta{{"content", std::move(text)}};
    if (i == 0) delta["role"] = "assistant";
    payloads.push_back(event(chat_chunk(summary, std::move(delta), nullptr)));
  }
  // An empty delta closes the answer with finish_reason stop before the [DONE] line.
  payloads.push_back(event(chat_chunk(summary, {}, "stop")));
  payloads.emplace_back("[DONE]");
  return payloads;
}

Reply answer_model(DoubleState& state, const RecordedRequest& request, GatewayRequestSummary& summary) {
  const json::object body = json_body(request);
  require(is_filled_text(body, "model"), "model is missing");
  summary.model = std::string(body.at("model").as_string());
  const json::value* stream = body.if_contains("stream");
  // stream must be the JSON boolean true; a string "true" is refused.
  require(stream != nullptr && stream->is_bool() && stream->as_bool(), "stream must be true");
  const json::value* messages_value = body.if_contains("messages");
  require(messages_value != nullptr && messages_value->is_array(), "messages must be an array");
  const json::array& messages = messages_value->as_array();
  for (const json::value& message : messages) {
    check_message(message);
    // Roles are recorded in order, each only after its message passes check_message, so a refusal
    // leaves the earlier roles in the summary.
    summary.roles.emplace_back(message.as_object().at("role").as_string());
  }
  // Each sampling field may be absent, but when present it must be an integer or double.
  for (const char* key : {"temperature", "max_tokens", "max_completion_tokens"}) {
    const json::value* value = body.if_contains(key);
    require(value == nullptr || is_number(*value), "sampling limits must be numbers");
  }
  const json::value* tools = body.if_contains("tools");
  if (tools != nullptr) {
    require(tools->is_array() && !tools->as_array().empty(), "tools must be a non-empty array");
    for (const json::value& tool : tools->as_array()) {
      check_tool(tool);
      summary.tools.emplace_back(tool.as_object().at("function").as_object().at("name").as_string());
    }
  }
  if (const json::string* choice = text_member(body, "tool_choice")) summary.tool_choice = std::string(*choice);
  // tool_choice must be present exactly when tools are; it is recorded first, so a refused request
  // still shows it in the summary.
  require(body.contains("tool_choice") == (tools != nullptr), "tool_choice goes with tools");
  require(tools == nullptr || summary.tool_choice == "auto", "tool_choice must be auto");

  std::string user_text;
  // The last user message's text wins when several are present.
  for (const json::value& message : messages) {
    if (message.as_object().at("role").as_string() == "user") user_text = text_of(message.as_object());
  }
  // An empty messages array passes validation, so there may be no last message.
  const json::object* last = messages.empty() ? nullptr : &messages.back().as_object();
  std::vector<std::string> payloads;
  // Branch order matters: a trailing tool result is answered first, then emotion jobs, then tool
  // calls, and anything else is echoed.
  if (last != nullptr && last->at("role").as_string() == "tool") {
    payloads = content_payloads("Done: " + result_message(text_of(*last)) + ". Anything else?", summary);
  } else if (is_emotion_job(user_text)) {
    payloads = content_payloads(R"({"emotionCode":"neutral","confidence":0.8})", summary);
  } else if (tools != nullptr && last != nullptr && last->at("role").as_string() == "user" &&
             holds_word(user_text, state.options.tool_trigger)) {
    const json::object& function = tools->as_array()[0].as_object().at("function").as_object();
    payloads = tool_call_payloads(function, user_text, summary);
  } else {
    payloads = content_payloads("You said: " + clause_of(user_text) + ". This answer comes from the local gateway double.", summary);
  }
  return stream_reply(state, "llm", payloads, summary);
}

// ---- Synthesis -----------------------------------------------------------------------------------

struct SynthesisRequest {
  std::string input;
  int sample_rate;
};

// Validates the body and records model, input and sample rate in the summary as it goes, so a
// refusal keeps what was read before it.
SynthesisRequest check_synthesis(const RecordedRequest& request, GatewayRequestSummary& summary) {
  const json::object body = json_body(request);
  require(is_filled_text(body, "model"), "model is missing");
  summary.model = std::string(body.at("model").as_string());
  const json::string* input = text_member(body, "input");
  require(input != nullptr && !is_blank(*input), "input must be text that is not blank");
  summary.input = std::string(*input);
  require(is_text(body, "response_format", "pcm"), "response_format must be pcm");
  require(is_text(body, "stream_format", "event_stream"), "stream_format must be event_stream");
  const json::value* rate = body.if_contains("sample_rate");
  // Only an int64 passes, so a number written as 16000.0 is refused here although speed and
  // pitch_rate accept doubles.
  require(rate != nullptr && rate->is_int64() && rate->get_int64() > 0 && rate->get_int64() <= MAX_SAMPLE_RATE,
          "sample_rate must be a positive integer");
  summary.sample_rate = static_cast<int>(rate->get_int64());
  require(!body.contains("voice") || body.at("voice").is_string(), "voice must be text");
  for (const char* key : {"speed", "pitch_rate"}) {
    require(!body.contains(key) || is_number(body.at(key)), "speed and pitch_rate must be numbers");
  }
  // Returns copies of the recorded values, so the synthesis job does not depend on the summary.
  return {.input = summary.input.value(), .sample_rate = *summary.sample_rate};
}

// The audio as ~100 ms deltas, the first of an odd byte count so that a byte is carried over.
std::vector<std::string> audio_payloads(const Bytes& pcm, int sample_rate) {
  // Bytes in 100 ms of mono 16-bit audio, e.g. 24000 Hz gives 2400 frames of 2 bytes, i.e. 4800
  // bytes; the minimum of 2 covers rates below 10.
  const std::size_t block = std::max<std::size_t>(2, static_cast<std::size_t>(sample_rate / 10) * 2);
  std::vector<std::string> payloads;
  // The first delta is block+1 bytes, or one byte short of the whole audio when that is smaller,
  // so it ends mid-sample; audio under 2 bytes goes out whole.
  std::size_t size = pcm.size() >= 2 ? std::min(block + 1, pcm.size() - 1) : pcm.size();
  for (std::size_t at = 0; at < pcm.size();) {
    size = std::min(size, pcm.size() - at);
    payloads.push_back(event({{"type", "speech.audio.delta"}, {"audio", gw::base64_encode(pcm.span().subspan(at, size))}}));
    at += size;
    // The second delta is block-1 bytes, putting the offset back on a boundary: 4801 + 4799 = 9600
    // = 2×4800, and every later delta is a full block.
    size = payloads.size() == 1 ? block - 1 : block;
  }
  payloads.push_back(event({{"type", "speech.audio.done"}}));
  return payloads;
}

Bytes espeak_speech(const std::string& text, int sample_rate) { return speech_pcm(text, sample_rate).pcm; }

aio::Coro<Reply> answer_synthesis(std::shared_ptr<DoubleState> state, SynthesisRequest request, GatewayRequestSummary& summary) {
  // A render_speech from the options replaces the default renderer.
  SpeechRenderer render = state->options.render_speech ? state->options.render_speech : SpeechRenderer(espeak_speech);
  // The job holds its own copies of the renderer and the request, so it stays valid on the worker
  // thread.
  auto job = [render = std::move(render), request]() { return render(request.input, request.sample_rate); };
  std::optional<std::string> failure;
  try {
    // Rendering runs off the event loop through aio::to_thread; an empty result is treated the
    // same as a thrown error.
    summary.pcm = co_await aio::to_thread(std::move(job));
    if (summary.pcm.empty()) failure = "the renderer gave no audio";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // Failures are still streamed with status 200; the summary keeps the detailed reason while the
    // client only sees "speech rendering failed".
    summary.status = 200;
    summary.error_type = "server_error";
    summary.error_message = "speech rendering failed: " + *failure;
    std::vector<std::string> payloads{event({{"error", json::object{{"type", "server_error"}, {"message", "speech rendering failed"}}}})};
    co_return stream_reply(*state, "tts", payloads, summary);
  }
  co_return stream_reply(*state, "tts", audio_payloads(summary.pcm, request.sample_rate), summary);
}

// ---- Dispatch ------------------------------------------------------------------------------------

aio::Coro<Reply> answer(std::shared_ptr<DoubleState> state, const RecordedRequest& request, GatewayRequestSummary& summary) {
  // Checks run in this order, so a wrong key on an unknown path gets 401 and a GET to a known
  // endpoint with a good key gets 405.
  if (!authorised(request, state->options.api_key)) co_return error_reply(401, "authentication_error", std::nullopt, summary);
  if (summary.endpoint != "asr" && summary.endpoint != "llm" && summary.endpoint != "tts") {
    co_return error_reply(404, "not_found_error", std::nullopt, summary);
  }
  if (request.method != "POST") co_return error_reply(405, "method_not_allowed", std::nullopt, summary);
  std::optional<std::string> refusal;
  std::optional<SynthesisRequest> synthesis;
  try {
    // Recognition and the model are answered inside the try, so their refusals are caught;
    // synthesis is only validated here and rendered after the handler.
    if (summary.endpoint == "asr") co_return answer_recognition(*state, request, summary);
    if (summary.endpoint == "llm") co_return answer_model(*state, request, summary);
    synthesis = check_synthesis(request, summary);
  } catch (const Refusal& e) {
    refusal = e.what();
  }
  if (refusal) co_return error_reply(400, "invalid_request_error", refusal, summary);
  // Reached only for tts without a refusal, so check_synthesis has filled synthesis.
  co_return co_await answer_synthesis(state, std::move(*synthesis), summary);
}

aio::Coro<Reply> respond(std::shared_ptr<DoubleState> state, RecordedRequest request) {
  GatewayRequestSummary summary;
  summary.number = ++state->requests;
  summary.endpoint = endpoint_of(request.target);
  // on_request fires before any check, with the raw target as the name for unknown paths.
  if (state->options.on_request) state->options.on_request(summary.endpoint);
  Reply reply = co_await answer(state, request, summary);
  // Every reply, errors included, carries the trace header "local-<number>".
  reply.header(std::string(gw::TRACE_HEADER), "local-" + std::to_string(summary.number));
  // Summaries are stored when a reply is built, so overlapping requests may appear in a different
  // order than their numbers.
  state->summaries.push_back(summary);
  if (state->options.on_summary) state->options.on_summary(state->summaries.back());
  co_return reply;
}

}  // namespace

// Optional fields appear only when set and an infinite level is written as null; llm summaries
// always list roles, tools and tool_choice, and tts summaries always give pcm_bytes.
json::object GatewayRequestSummary::to_json() const {
  json::object out{{"number", number}, {"endpoint", endpoint}, {"status", status}};
  const auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("error_type", error_type);
  put("error_message", error_message);
  put("model", model);
  put("sample_rate", sample_rate);
  put("channels", channels);
  put("audio_ms", audio_ms);
  if (level_dbfs) out["level_dbfs"] = std::isfinite(*level_dbfs) ? json::value(*level_dbfs) : json::value(nullptr);
  if (endpoint == "llm") {
    out["roles"] = json::value_from(roles);
    out["tools"] = json::value_from(tools);
    out["tool_choice"] = tool_choice ? json::value(*tool_choice) : json::value(nullptr);
  }
  put("input", input);
  if (endpoint == "tts") out["pcm_bytes"] = pcm.size();
  return out;
}

// The state exists before the server, so the responder copies the shared_ptr and each respond call
// shares it.
GatewayDouble::GatewayDouble(GatewayDoubleOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  server_ = std::make_unique<TlsGateway>(state_->options.server);
  server_->set_responder([state = state_](RecordedRequest request) { return respond(state, std::move(request)); });
}

GatewayDouble::~GatewayDouble() = default;

// The reference stays valid while the double lives; the vector grows as requests finish.
const std::vector<GatewayRequestSummary>& GatewayDouble::summaries() const noexcept { return state_->summaries; }

// Queues one hold for an endpoint; each later streamed reply to that endpoint consumes the oldest
// one, and only "asr", "llm" and "tts" are ever looked up.
void GatewayDouble::hold_next(const std::string& endpoint, std::shared_ptr<aio::Event> release,
                              std::shared_ptr<aio::Event> reached) {
  state_->holds[endpoint].push_back({.release = std::move(release), .reached = std::move(reached)});
}

}  // namespace kelmo::testing
