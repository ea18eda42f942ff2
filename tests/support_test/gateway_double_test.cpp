/*
 * Tests GatewayDouble end to end through the real HttpxGatewayTransport and HttpsClient. Each test
 * builds a Rig, whose client trusts the double's TLS server, sends gateway requests inside
 * aio::run, and checks both the streamed answers and the per-request summaries the double records.
 * The helpers build chat, speech and recognition requests in the field shapes the double accepts,
 * and split event-stream bodies into their data payloads. Requests on one Rig get trace ids
 * local-1, local-2 and so on, and summaries are indexed in the same order. Each Rig's transport is
 * closed with aclose before the test's coroutine returns.
 */
#include "support/gateway_double.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/gateway/base64.hpp"
#include "core/gateway/constants.hpp"
#include "core/gateway/errors.hpp"
#include "core/gateway/models.hpp"
#include "core/gateway/transport.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/stages/gateway/stages.hpp"
#include "kelmo/aio.hpp"
#include "kelmo/contracts/errors.hpp"
#include "support/speech_audio.hpp"

namespace kelmo::testing {
namespace {

namespace gw = core::gateway;
namespace json = boost::json;
using core::runtime::CancellationScope;

// The key the default Rig accepts; a request with any other key is answered 401.
const std::string KEY = "sk-local-test";

// Views the raw bytes as chars so that payloads and PCM can be compared as strings.
std::string text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A double and a real transport whose client trusts it.
struct Rig {
  // The factory captures the client options by value, so every client it makes trusts the double's
  // CA and connects to its port.
  explicit Rig(GatewayDoubleOptions options = {.api_key = KEY}) : gateway(std::move(options)) {
    const auto client_options = gateway.server().client_options();
    transport = std::make_shared<gw::HttpxGatewayTransport>(gw::HttpxGatewayTransport::Options{
        .client_factory = [client_options] { return std::make_shared<gw::HttpsClient>(client_options); }});
  }
  // Declared first, so it is constructed before the constructor body reads its client options, and
  // destroyed after the transport.
  GatewayDouble gateway;
  std::shared_ptr<gw::HttpxGatewayTransport> transport;
  // A single scope is passed to every send made through this Rig.
  std::shared_ptr<CancellationScope> scope = std::make_shared<CancellationScope>();
};

struct Answer {
  int status = 0;
  std::optional<std::string> trace_id;
  std::string body = {};

  // The data lines of an event-stream body.
  [[nodiscard]] std::vector<std::string> payloads() const {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find("\n\n", at);
      // Each event must be exactly "data: <payload>\n\n"; anything else throws with the whole
      // body. "data: a\n\ndata: [DONE]\n\n" gives {"a", "[DONE]"}, and an empty body gives no
      // payloads.
      if (end == std::string::npos || body.compare(at, 6, "data: ") != 0) throw std::runtime_error("not an event stream: " + body);
      lines.push_back(body.substr(at + 6, end - at - 6));
      at = end + 2;
    }
    return lines;
  }
  // Throws unless the body is a JSON object with a string at error.type.
  [[nodiscard]] std::string error_type() const { return std::string(json::parse(body).at("error").at("type").as_string()); }
};

// Reads every chunk to the end of the body and then closes the response, keeping the status and
// the trace header.
aio::Coro<Answer> exchange(Rig& rig, gw::GatewayRequest request) {
  gw::GatewayResponse response = co_await rig.transport->send(std::move(request), rig.scope);
  Answer answer{.status = response.status_code, .trace_id = gw::header_value(response.headers, gw::TRACE_HEADER)};
  while (auto chunk = co_await response.chunks.next()) answer.body += text_of(*chunk);
  co_await response.close();
  co_return answer;
}

gw::GatewayRequest json_request(std::string_view path, JsonObject body, const std::string& key = KEY) {
  return {.method = "POST",
          .url = gw::gateway_url(path),
          .headers = gw::bearer_headers(key, {.json_content = true}),
          .body = gw::json_object(body)};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The order of these fields matters: the double refuses them when they are swapped or missing.
Fields upload_fields(int sample_rate = 16000, int channels = 1) {
  return {{"model", "asr-1"}, {"stream", "true"}, {"audio_format", "pcm"},
          {"sample_rate", std::to_string(sample_rate)}, {"channels", std::to_string(channels)}};
}

// A multipart body whose file part is named "file" and carries the raw PCM.
gw::GatewayRequest upload(Bytes pcm, Fields fields = upload_fields()) {
  return {.method = "POST",
          .url = gw::gateway_url(gw::ASR_PATH),
          .headers = gw::bearer_headers(KEY, {.json_content = false}),
          .body = gw::MultipartBody{.fields = std::move(fields),
                                    .file = {.field_name = "file", .filename = "audio.pcm",
                                             .content_type = "application/octet-stream", .data = std::move(pcm)}}};
}

JsonObject speech_body(std::string input = "Hello there.", int sample_rate = 24000) {
  return {{"model", "tts-1"}, {"input", std::move(input)}, {"response_format", "pcm"},
          {"stream_format", "event_stream"}, {"sample_rate", sample_rate}};
}

JsonObject message(std::string role, std::string content) { return {{"role", std::move(role)}, {"content", std::move(content)}}; }

// Adding tools also sets tool_choice to "auto", since the double refuses tools without
// tool_choice.
JsonObject chat_body(json::array messages, std::optional<json::array> tools = std::nullopt) {
  JsonObject body{{"model", "llm-1"}, {"stream", true}, {"messages", std::move(messages)}};
  if (tools) {
    body["tools"] = std::move(*tools);
    body["tool_choice"] = "auto";
  }
  return body;
}

// The wire form of set_light(room: "kitchen" | "hall" | "bedroom", on: boolean).
json::array light_tools() {
  // The enum order kitchen, hall, bedroom decides which room wins when the text names several, and
  // gives the fallback room.
  return json::array{json::parse(R"({"type":"function","function":{"name":"set_light","description":"Switch a light",
    "parameters":{"type":"object","properties":{
      "room":{"type":"string","description":"Which room","enum":["kitchen","hall","bedroom"]},
      "on":{"type":"boolean","description":"On or off"}},
    "required":["room","on"],"additionalProperties":false}}})")};
}

// ---------------------------------------------------------------------------------------------------

TEST(GatewayDouble, RefusesAForeignKeyAndRequestsOutsideTheShapes) {
  // One Rig answers every case in order, so case i gets trace id local-(i+1) and summary i.
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    JsonObject stream_false = chat_body({message("user", "hi")});
    stream_false["stream"] = false;
    JsonObject no_model = chat_body({message("user", "hi")});
    no_model.erase("model");
    JsonObject tools_without_choice = chat_body({message("user", "hi")}, light_tools());
    tools_without_choice.erase("tool_choice");
    JsonObject wav = speech_body();
    wav["response_format"] = "wav";
    JsonObject sse = speech_body();
    sse["stream_format"] = "sse";
    Fields swapped = upload_fields();
    // Swaps sample_rate and channels, so every field is still present but out of order.
    std::swap(swapped[3], swapped[4]);
    Fields no_stream = upload_fields();
    // Removes "stream", the field at index 1.
    no_stream.erase(no_stream.begin() + 1);
    struct Case {
      const char* name;
      gw::GatewayRequest request;
      int status;
      std::string type;
    };
    std::vector<Case> cases;
    cases.push_back({"foreign key", json_request(gw::LLM_PATH, chat_body({message("user", "hi")}), "sk-other"), 401, "authentication_error"});
    cases.push_back({"stream false", json_request(gw::LLM_PATH, stream_false), 400, "invalid_request_error"});
    cases.push_back({"no model", json_request(gw::LLM_PATH, no_model), 400, "invalid_request_error"});
    cases.push_back({"tools without tool_choice", json_request(gw::LLM_PATH, tools_without_choice), 400, "invalid_request_error"});
    cases.push_back({"fields out of order", upload(silence_pcm(0.1, 16000), swapped), 400, "invalid_request_error"});
    cases.push_back({"field missing", upload(silence_pcm(0.1, 16000), no_stream), 400, "invalid_request_error"});
    // Three bytes are not a whole number of 16-bit samples.
    cases.push_back({"odd audio", upload(Bytes::from_text("abc")), 400, "invalid_request_error"});
    // A stereo 16-bit frame is 4 bytes, so 2 bytes are half a frame.
    cases.push_back({"stereo, half a frame", upload(Bytes::from_text("ab"), upload_fields(16000, 2)), 400, "invalid_request_error"});
    // Refused even though 2 bytes are one whole mono sample.
    cases.push_back({"rate zero", upload(Bytes::from_text("ab"), upload_fields(0)), 400, "invalid_request_error"});
    cases.push_back({"wav", json_request(gw::TTS_PATH, wav), 400, "invalid_request_error"});
    cases.push_back({"sse", json_request(gw::TTS_PATH, sse), 400, "invalid_request_error"});
    cases.push_back({"synthesis rate zero", json_request(gw::TTS_PATH, speech_body("Hi.", 0)), 400, "invalid_request_error"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Answer answer = co_await exchange(rig, std::move(cases[i].request));
      EXPECT_EQ(answer.status, cases[i].status) << cases[i].name;
      EXPECT_EQ(answer.error_type(), cases[i].type) << cases[i].name;
      EXPECT_EQ(answer.trace_id, "local-" + std::to_string(i + 1)) << cases[i].name;
      EXPECT_EQ(rig.gateway.summaries().at(i).status, cases[i].status) << cases[i].name;
    }
    // Summaries 1, 4 and 6 belong to the cases stream false, fields out of order and odd audio.
    EXPECT_EQ(rig.gateway.summaries().at(1).error_message, "stream must be true");
    EXPECT_EQ(rig.gateway.summaries().at(4).error_message, "multipart fields missing or out of order");
    EXPECT_EQ(rig.gateway.summaries().at(6).error_message, "audio is not whole samples");
    co_await rig.transport->aclose();
  }());
}

TEST(GatewayDouble, RecognitionAnswersTheTranscriptsInTurnAndNothingForSilence) {
  aio::run([]() -> aio::Coro<void> {
    // Transcripts are handed out in turn, and once the list runs out the last one repeats.
    Rig rig({.api_key = KEY, .transcripts = {"Turn on the hall light.", "Thanks."}});
    const Bytes speech = white_noise_pcm(1.5, 16000, -20.0);
    // Noise at -20 dBFS counts as speech; the transcript arrives one word per delta, each word
    // after the first with its leading space.
    const Answer first = co_await exchange(rig, upload(speech));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.payloads(), (std::vector<std::string>{
                                    R"({"type":"transcript.text.delta","delta":"Turn"})",
                                    R"({"type":"transcript.text.delta","delta":" on"})",
                                    R"({"type":"transcript.text.delta","delta":" the"})",
                                    R"({"type":"transcript.text.delta","delta":" hall"})",
                                    R"({"type":"transcript.text.delta","delta":" light."})",
                                    R"({"type":"transcript.text.done","text":"Turn on the hall light."})", "[DONE]"}));
    // Noise at -60 dBFS counts as silence. It answers an empty text and does not use up a
    // transcript, so the next speech still gets "Thanks.".
    const Answer silent = co_await exchange(rig, upload(white_noise_pcm(1.0, 16000, -60.0)));
    EXPECT_EQ(silent.payloads(), (std::vector<std::string>{R"({"type":"transcript.text.done","text":""})", "[DONE]"}));
    std::vector<std::string> finals;
    for (int i = 0; i < 2; ++i) {
      const Answer answer = co_await exchange(rig, upload(speech));
      // The second-to-last payload is the done event; [DONE] comes last.
      finals.push_back(answer.payloads().at(answer.payloads().size() - 2));
    }
    EXPECT_EQ(finals, (std::vector<std::string>{R"({"type":"transcript.text.done","text":"Thanks."})",
                                                R"({"type":"transcript.text.done","text":"Thanks."})"}));
    const GatewayRequestSummary& summary = rig.gateway.summaries().at(0);
    EXPECT_EQ(summary.endpoint, "asr");
    EXPECT_EQ(summary.model, "asr-1");
    EXPECT_EQ(summary.sample_rate, 16000);
    EXPECT_EQ(summary.channels, 1);
    // 1.5 s at 16 kHz mono is 24000 samples, or 1500 ms.
    EXPECT_DOUBLE_EQ(summary.audio_ms.value_or(0), 1500.0);
    EXPECT_NEAR(summary.level_dbfs.value_or(0), -20.0, 0.5);
    // Summary 1 belongs to the silent upload.
    EXPECT_LT(rig.gateway.summaries().at(1).level_dbfs.value_or(0), -50.0);
    co_await rig.transport->aclose();

    // Without transcripts, the double reports the duration it heard: 0.5 s at 8 kHz.
    Rig plain;  // no transcripts configured
    const Answer heard = co_await exchange(plain, upload(white_noise_pcm(0.5, 8000, -20.0), upload_fields(8000)));
    EXPECT_EQ(heard.payloads().at(heard.payloads().size() - 2), R"({"type":"transcript.text.done","text":"I heard 0.5 seconds of speech."})");
    co_await plain.transport->aclose();
  }());
}

// The answer of a chat stream: its content joined, or its one tool call.
struct ModelAnswer {
  std::string content;
  std::size_t content_deltas = 0;
  std::string call_id, call_name, call_arguments;
  std::size_t call_events = 0;
  std::string finish_reason;
};

// Joins the content across deltas, concatenates the tool-call id, name and argument fragments, and
// keeps the last string finish_reason. The final payload must be [DONE].
ModelAnswer model_answer(const Answer& answer) {
  ModelAnswer out;
  const auto payloads = answer.payloads();
  EXPECT_EQ(payloads.back(), "[DONE]");
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
    const json::object choice = json::parse(payloads[i]).at("choices").at(0).as_object();
    const json::object& delta = choice.at("delta").as_object();
    if (const auto* content = delta.if_contains("content")) {
      out.content += content->as_string();
      ++out.content_deltas;
    }
    if (const auto* calls = delta.if_contains("tool_calls")) {
      const json::object& call = calls->at(0).as_object();
      // Only one tool call, at index 0, is expected per stream.
      EXPECT_EQ(call.at("index"), 0);
      if (const auto* id = call.if_contains("id")) out.call_id += id->as_string();
      const json::object& function = call.at("function").as_object();
      if (const auto* name = function.if_contains("name")) out.call_name += name->as_string();
      if (const auto* arguments = function.if_contains("arguments")) out.call_arguments += arguments->as_string();
      ++out.call_events;
    }
    // finish_reason is null on intermediate events, so only a string value replaces the one kept.
    if (choice.at("finish_reason").is_string()) out.finish_reason = choice.at("finish_reason").as_string();
  }
  return out;
}

TEST(GatewayDouble, ModelCallsTheToolOnTheTriggerWordAndAnswersEverythingElse) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    // The upper-case word still triggers the tool call.
    const std::string ask = "Please turn on the kitchen LIGHT.";
    // The assistant turn a client would send back after the call, carrying the id the double
    // produced.
    JsonObject call_message = message("assistant", "");
    call_message["tool_calls"] = json::parse(R"([{"id":"call_local_1","type":"function",
        "function":{"name":"set_light","arguments":"{\"room\":\"kitchen\",\"on\":true}"}}])");
    JsonObject result = message("tool", R"({"ok":true,"message":"Kitchen light on."})");
    result["tool_call_id"] = "call_local_1";

    const JsonObject ask_with_tools = chat_body({message("system", "Be brief."), message("user", ask)}, light_tools());
    const ModelAnswer call = model_answer(co_await exchange(rig, json_request(gw::LLM_PATH, ask_with_tools)));
    EXPECT_EQ(call.call_id, "call_local_1");
    EXPECT_EQ(call.call_name, "set_light");
    EXPECT_EQ(call.call_arguments, R"({"room":"kitchen","on":true})");
    // The call arrives spread over three tool_call deltas, which are joined above.
    EXPECT_EQ(call.call_events, 3u);
    EXPECT_EQ(call.finish_reason, "tool_calls");
    EXPECT_EQ(call.content, "");

    // The room the user names, as a whole word in any case; the first in the enum's order when the
    // text names several; else the enum's first value. The required boolean is always true.
    const std::vector<std::pair<std::string, std::string>> rooms = {
        {"Turn on the HALL light.", "hall"},
        {"Lights off in the bedroom, then the hall.", "hall"},
        {"Switch the light in the hallway.", "kitchen"},
        {"bedroom light", "bedroom"},
        {"Any light will do.", "kitchen"},
    };
    // Requests 1 to 5 on this Rig, one for each room case.
    for (const auto& [said, room] : rooms) {
      const JsonObject body = chat_body({message("user", said)}, light_tools());
      const ModelAnswer answer = model_answer(co_await exchange(rig, json_request(gw::LLM_PATH, body)));
      EXPECT_EQ(answer.call_arguments, R"({"room":")" + room + R"(","on":true})") << said;
    }

    struct Case {
      const char* name;
      JsonObject body;
      std::string content;
    };
    // The echo ends with a single period whether the input ended with '.' or '?'.
    const std::vector<Case> cases = {
        {"trigger without tools", chat_body({message("user", ask)}),
         "You said: Please turn on the kitchen LIGHT. This answer comes from the local gateway double."},
        {"tools without trigger", chat_body({message("user", "What time is it?")}, light_tools()),
         "You said: What time is it. This answer comes from the local gateway double."},
        {"after the tool result", chat_body({message("user", ask), call_message, result}, light_tools()),
         "Done: Kitchen light on. Anything else?"},
        {"emotion job", chat_body({message("system", "Classify."), message("user", R"({"utterance":"turn on the light"})")}),
         R"({"emotionCode":"neutral","confidence":0.8})"},
    };
    for (const Case& c : cases) {
      const ModelAnswer answer = model_answer(co_await exchange(rig, json_request(gw::LLM_PATH, c.body)));
      EXPECT_EQ(answer.content, c.content) << c.name;
      // Words are counted as spaces plus one, at two words per delta, so the count is rounded up.
      // "Done: Kitchen light on. Anything else?" has 6 words and gives 3 deltas; 5 words would
      // also give 3.
      const auto words = static_cast<std::size_t>(std::count(c.content.begin(), c.content.end(), ' ')) + 1;
      EXPECT_EQ(answer.content_deltas, (words + 1) / 2) << c.name << ": two words a delta";
      EXPECT_EQ(answer.finish_reason, "stop") << c.name;
      EXPECT_EQ(answer.call_events, 0u) << c.name;
    }
    const GatewayRequestSummary& summary = rig.gateway.summaries().at(0);
    EXPECT_EQ(summary.endpoint, "llm");
    EXPECT_EQ(summary.roles, (std::vector<std::string>{"system", "user"}));
    EXPECT_EQ(summary.tools, (std::vector<std::string>{"set_light"}));
    EXPECT_EQ(summary.tool_choice, "auto");
    // Request 3 + 5 = 8 is "after the tool result", after the call, the five room cases and two
    // other cases.
    EXPECT_EQ(rig.gateway.summaries().at(3 + rooms.size()).roles, (std::vector<std::string>{"user", "assistant", "tool"}));
    co_await rig.transport->aclose();
  }());
}

// A single-item input stream for the speech stage.
aio::AsyncGenerator<std::string> one_item(std::string text) { co_yield std::move(text); }

struct Synthesis {
  std::string pcm;
  std::size_t frames = 0;
  std::optional<std::string> failure;
};

// Runs the real speech stage against the double. A GatewayError becomes "message #trace-id", so a
// test can check both in one string.
aio::Coro<Synthesis> synthesize(Rig& rig, std::string text) {
  auto stage = std::make_shared<core::stages::gateway::GatewayTtsStage>(KEY, TtsConfig{.model = "tts-1", .sample_rate = 24000},
                                                                        rig.transport);
  Synthesis out;
  try {
    auto frames = stage->synthesize(one_item(std::move(text)), rig.scope);
    while (auto frame = co_await frames.next()) {
      out.pcm += text_of(frame->chunk.data);
      ++out.frames;
    }
  } catch (const GatewayError& e) {
    out.failure = std::string(e.what()) + " #" + e.trace_id().value_or("");
  }
  co_return out;
}

TEST(GatewayDouble, SynthesisSpeaksTheInputInDeltasWithACarriedByte) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    const Synthesis spoken = co_await synthesize(rig, "Hello there.");
    EXPECT_EQ(spoken.failure, std::nullopt);
    const GatewayRequestSummary& summary = rig.gateway.summaries().at(0);
    EXPECT_EQ(summary.input, "Hello there.");
    EXPECT_EQ(summary.sample_rate, 24000);
    // At 24 kHz, 16-bit mono, 24000 bytes are 12000 samples, or half a second.
    EXPECT_GT(summary.pcm.size(), 24000u) << "over half a second of speech";
    EXPECT_EQ(spoken.pcm, text_of(summary.pcm)) << "the stage hands on every byte sent";
    EXPECT_GT(spoken.frames, 2u);
    co_await rig.transport->aclose();

    // The deltas themselves, over prepared audio: one second at 8 kHz.
    const Bytes prepared = white_noise_pcm(1.0, 8000, -20.0);
    // The renderer ignores the text and the rate and always returns the same one second of 8 kHz
    // noise.
    Rig fixed({.api_key = KEY, .render_speech = [prepared](const std::string&, int) { return prepared; }});
    const Answer answer = co_await exchange(fixed, json_request(gw::TTS_PATH, speech_body("Hi.", 8000)));
    std::vector<std::size_t> sizes;
    std::string joined;
    const auto payloads = answer.payloads();
    for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
      const auto audio = gw::base64_decode_strict(json::parse(payloads[i]).at("audio").as_string());
      sizes.push_back(audio.value().size());
      joined += text_of(*audio);
    }
    EXPECT_EQ(payloads.back(), R"({"type":"speech.audio.done"})");
    // The 16000 bytes arrive as ten deltas. The first carries one byte more than 1600 and the
    // second one byte fewer (1601 + 1599 + 8 × 1600 = 16000), and joined they still equal the
    // prepared audio.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1601, 1599, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600}));
    EXPECT_EQ(joined, text_of(prepared));
    co_await fixed.transport->aclose();

    // A renderer that throws makes the double answer server_error and record the message in its
    // summary.
    Rig broken({.api_key = KEY, .render_speech = [](const std::string&, int) -> Bytes { throw std::runtime_error("no espeak"); }});
    const Synthesis failed = co_await synthesize(broken, "Hello.");
    EXPECT_EQ(failed.failure, "Gateway request failed: server_error #local-1");
    EXPECT_EQ(broken.gateway.summaries().at(0).error_message, "speech rendering failed: no espeak");
    co_await broken.transport->aclose();
  }());
}

TEST(GatewayDouble, HoldsAStreamAfterItsFirstEventAndTheServerNoticesAClientThatLeaves) {
  aio::run([]() -> aio::Coro<void> {
    Rig rig;
    auto release = std::make_shared<aio::Event>();
    auto reached = std::make_shared<aio::Event>();
    // The next llm stream stops after its first event until `release` is set; `reached` is set
    // once the hold begins.
    rig.gateway.hold_next("llm", release, reached);
    const JsonObject five_words = chat_body({message("user", "one two three four five")});
    gw::GatewayResponse held = co_await rig.transport->send(json_request(gw::LLM_PATH, five_words), rig.scope);
    auto first = co_await held.chunks.next();
    EXPECT_NE(text_of(first.value()).find(R"("content":"You said:")"), std::string::npos);
    // Once this returns, the server is stalled mid-body with the connection open.
    co_await reached->wait();
    EXPECT_EQ(rig.gateway.server().open_connections(), 1u);
    co_await held.close();  // mid-body: the client drops the connection
    // The hold is open-ended, so the count falls within 2 s only if the server saw the client
    // leave during the stall.
    co_await aio::wait_for(rig.gateway.server().wait_for_open_connections(0), 2.0);

    rig.gateway.hold_next("llm", release, nullptr);
    // `release` is set before the request, so this held stream passes its stall at once.
    release->set();
    const JsonObject one_word = chat_body({message("user", "six")});
    const ModelAnswer after = model_answer(co_await exchange(rig, json_request(gw::LLM_PATH, one_word)));
    EXPECT_EQ(after.content, "You said: six. This answer comes from the local gateway double.");

    // A scripted pause ends the same way when the client leaves during it.
    Reply paused = Reply::event_stream({"data: a\n\n"});
    // A 30 s pause, with the test bounded to 2 s: the pause must end because the client hangs up.
    paused.pause(30).chunk("data: b\n\n");
    // The queued reply takes precedence over the double's own answer for the next request.
    rig.gateway.server().enqueue(std::move(paused));
    gw::GatewayResponse pausing = co_await rig.transport->send(json_request(gw::LLM_PATH, one_word), rig.scope);
    auto a = co_await pausing.chunks.next();
    EXPECT_EQ(text_of(a.value()), "data: a\n\n");
    co_await pausing.close();
    co_await aio::wait_for(rig.gateway.server().wait_for_open_connections(0), 2.0);
    co_await rig.transport->aclose();
  }());
}

TEST(GatewayDouble, TellsEachRequestAndTheEndOfEachStreamAsTheyHappen) {
  aio::run([]() -> aio::Coro<void> {
    // Shared by the callbacks, so the order of their calls can be checked after the requests.
    auto log = std::make_shared<std::vector<std::string>>();
    const Bytes prepared = white_noise_pcm(0.2, 8000, -20.0);
    Rig rig({.api_key = KEY,
             .render_speech = [prepared](const std::string&, int) { return prepared; },
             .on_request = [log](const std::string& endpoint) { log->push_back("request:" + endpoint); },
             .on_stream_written = [log](const std::string& endpoint) { log->push_back("written:" + endpoint); }});
    gw::GatewayResponse response = co_await rig.transport->send(json_request(gw::TTS_PATH, speech_body("Hi.", 8000)), rig.scope);
    std::string body;
    while (auto chunk = co_await response.chunks.next()) body += text_of(*chunk);
    co_await response.close();
    EXPECT_NE(body.find("speech.audio.done"), std::string::npos);
    // A refusal streams nothing.
    const Answer refused = co_await exchange(rig, json_request(gw::LLM_PATH, chat_body({}), "sk-other"));
    EXPECT_EQ(refused.status, 401);
    // written:tts comes only after the whole speech stream; the refused llm request logs
    // request:llm but no written entry.
    const std::vector<std::string> expected{"request:tts", "written:tts", "request:llm"};
    EXPECT_EQ(*log, expected);
    co_await rig.transport->aclose();
  }());
}

}  // namespace
}  // namespace kelmo::testing
