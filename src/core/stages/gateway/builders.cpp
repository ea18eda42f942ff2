/*
 * Builds the stages of a managed agent. The voice-activity stage is whatever the injected factory
 * returns. The three gateway stages are constructed over the transport held here, each after its
 * key has passed accept_api_key. That call pins the first key seen, so every later gateway stage
 * must be given the same key.
 */
#include "core/stages/gateway/builders.hpp"

#include <utility>

#include "core/stages/gateway/stages.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::stages::gateway {

GatewayStageBuilders::GatewayStageBuilders(Options options)
    : build_vad_(std::move(options.build_vad)), transport_(std::move(options.transport)) {}

std::shared_ptr<protocols::VadStage> GatewayStageBuilders::build_vad(const VadConfig& config) {
  return build_vad_(config);
}

std::shared_ptr<protocols::AsrStage> GatewayStageBuilders::build_asr(const std::string& api_key,
                                                                     const AsrConfig& config) {
  accept_api_key(api_key);
  return std::make_shared<GatewayAsrStage>(api_key, config, transport_);
}

std::shared_ptr<protocols::LlmStage> GatewayStageBuilders::build_llm(const std::string& api_key,
                                                                     const LlmConfig& config) {
  accept_api_key(api_key);
  return std::make_shared<GatewayLlmStage>(api_key, config, transport_);
}

std::shared_ptr<protocols::TtsStage> GatewayStageBuilders::build_tts(const std::string& api_key,
                                                                     const TtsConfig& config) {
  accept_api_key(api_key);
  return std::make_shared<GatewayTtsStage>(api_key, config, transport_);
}

void GatewayStageBuilders::accept_api_key(const std::string& api_key) {
  // The first key is stored whatever its text. A mismatch on a later call throws before any stage
  // is constructed.
  if (!api_key_) {
    api_key_ = api_key;
    return;
  }
  // The comparison is exact and case-sensitive. The error text names neither key.
  if (api_key != *api_key_) throw ValueError("managed Gateway stages require one API key");
}

}  // namespace kelmo::core::stages::gateway
