#pragma once
// GatewayDouble: a local stand-in for the managed gateway, over a TlsGateway on the running loop. It
// answers the three endpoints in the gateway's own wire formats and checks requests as the gateway
// would; it understands nothing:
//
// - recognition ("/v1/audio/transcriptions"): the configured transcripts in turn (the last one
//   repeats), or "I heard N.N seconds of speech."; an empty transcript for a silent upload;
// - language model ("/llm/v1/chat/completions"): a call of the first offered tool when the latest
//   user text holds the trigger word (a required enum argument takes the value the text names as a
//   whole word in any letter case, the first in the enum's order when several are named, else the
//   enum's first value; a required boolean is true), "Done: ..." after a tool result, a fixed emotion
//   for the emotion job, else "You said: ...";
// - synthesis ("/v1/audio/speech"): the input spoken by espeak-ng at the requested rate.
//
// A key other than its own gets 401, a body outside the request shapes 400 invalid_request_error.
// Every answer carries "corvane-trace-id: local-<n>", n counting requests from 1. Each request leaves
// a summary.
//
//   GatewayDouble gateway({.api_key = "sk-local"});        // inside aio::run
//   HttpsClient client(gateway.server().client_options());
//   ...
//   gateway.summaries().at(0).endpoint == "asr";

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <kelmo/aio/coro.hpp>
#include <kelmo/aio/event.hpp>

#include "kelmo/contracts/bytes.hpp"
#include "support/tls_gateway.hpp"

namespace kelmo::testing {

// Renders `text` as mono PCM S16LE at `sample_rate`. Runs on a worker thread; a failure it raises is
// answered as an error event.
using SpeechRenderer = std::function<Bytes(const std::string& text, int sample_rate)>;

struct GatewayRequestSummary;

struct GatewayDoubleOptions {
  std::string api_key;
  // Recognition answers, one per non-silent upload; the last one repeats. Empty: "I heard N.N
  // seconds of speech."
  std::vector<std::string> transcripts = {};
  // A user text holding this word (any letter case) calls the first offered tool.
  std::string tool_trigger = "light";
  // Absent: espeak-ng speaks, sox converts to the requested rate.
  SpeechRenderer render_speech = nullptr;
  // Called on the loop with each summary as it is recorded.
  std::function<void(const GatewayRequestSummary&)> on_summary = nullptr;
  // Called on the loop with the endpoint ("asr", "llm", "tts", or the target) as each request has
  // been read, before it is answered; for timing the client's side of a hop.
  std::function<void(const std::string& endpoint)> on_request = nullptr;
  // Called on the loop with the endpoint right after the last event of a streamed answer ("[DONE]",
  // "speech.audio.done" or an error event) has been written.
  std::function<void(const std::string& endpoint)> on_stream_written = nullptr;
  TlsGatewayOptions server = {};
};

// What one request asked for and what it got.
struct GatewayRequestSummary {
  std::size_t number = 0;                  // from 1; the trace id is "local-<number>"
  std::string endpoint;                    // "asr", "llm", "tts", or the request target for any other
  int status = 0;
  std::optional<std::string> error_type;   // the error answered: a refusal or an error event
  std::optional<std::string> error_message;  // why, in words
  std::optional<std::string> model;
  // Recognition: the upload; synthesis: `sample_rate` as requested.
  std::optional<int> sample_rate;
  std::optional<int> channels;
  std::optional<double> audio_ms;
  std::optional<double> level_dbfs;        // RMS over all samples; minus infinity for digital silence
  // Language model.
  std::vector<std::string> roles;
  std::vector<std::string> tools;
  std::optional<std::string> tool_choice;
  // Synthesis.
  std::optional<std::string> input;
  Bytes pcm;                               // every delta's audio, joined

  // One JSON object with the members that apply; the PCM as its byte count "pcm_bytes".
  [[nodiscard]] boost::json::object to_json() const;
};

class GatewayDouble {
 public:
  // Starts listening; needs the running loop.
  explicit GatewayDouble(GatewayDoubleOptions options);
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;
  ~GatewayDouble();

  // The server: port, client options, the requests as received, open connections.
  [[nodiscard]] TlsGateway& server() noexcept { return *server_; }
  // In the order the answers were decided (a synthesis is decided once rendered).
  [[nodiscard]] const std::vector<GatewayRequestSummary>& summaries() const noexcept;

  // The next streamed answer of `endpoint` ("asr", "llm" or "tts") stops after its first event until
  // `release` is set; `reached`, when given, is set as the hold begins.
  void hold_next(const std::string& endpoint, std::shared_ptr<aio::Event> release,
                 std::shared_ptr<aio::Event> reached = nullptr);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TlsGateway> server_;
};

}  // namespace kelmo::testing
