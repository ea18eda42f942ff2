#pragma once
// GatewayStageBuilders: the stage builders of a managed agent. Speech recognition, language model
// and speech synthesis are always the gateway stages, all over the one transport given here and under
// one API key; the voice-activity stage comes from a factory that the creator injects. Used once,
// synchronously, while an agent is composed; it owns nothing, and every stage it builds belongs to
// the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/gateway/models.hpp"
#include "core/protocols/configuration.hpp"
#include "core/protocols/stages.hpp"
#include "kelmo/contracts/config.hpp"

namespace kelmo::core::stages::gateway {

class GatewayStageBuilders final : public protocols::ManagedStageBuilders {
 public:
  using VadFactory = std::function<std::shared_ptr<protocols::VadStage>(const VadConfig&)>;

  struct Options {
    // Not checked here: an empty factory fails when build_vad first calls it.
    VadFactory build_vad;
    // Absent: every gateway stage sends through a new transport of its own.
    std::shared_ptr<core::gateway::GatewayTransport> transport = nullptr;
  };

  explicit GatewayStageBuilders(Options options);

  // The factory's stage, for the settings as given; its failures pass unchanged. No key involved.
  std::shared_ptr<protocols::VadStage> build_vad(const VadConfig& config) override;

  // A new gateway stage over the transport. The first key is accepted whatever its text (the empty one
  // included) and fixed before the stage is built; a different key later is a ValueError "managed
  // Gateway stages require one API key", and builds nothing. Stage failures pass unchanged.
  std::shared_ptr<protocols::AsrStage> build_asr(const std::string& api_key, const AsrConfig& config) override;
  std::shared_ptr<protocols::LlmStage> build_llm(const std::string& api_key, const LlmConfig& config) override;
  std::shared_ptr<protocols::TtsStage> build_tts(const std::string& api_key, const TtsConfig& config) override;

 private:
  friend struct GatewayStageBuildersTestAccess;

  void accept_api_key(const std::string& api_key);

  VadFactory build_vad_;
  std::shared_ptr<core::gateway::GatewayTransport> transport_;
  // The key of the first gateway stage built; never shown.
  std::optional<std::string> api_key_;
};

}  // namespace kelmo::core::stages::gateway
