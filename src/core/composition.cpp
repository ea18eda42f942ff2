#include "core/composition.hpp"

#include <memory>
#include <utility>

#include "core/media/playback_tracker.hpp"
#include "core/runtime/initial_playback_guard.hpp"
#include "core/runtime/managed.hpp"
#include "core/stages/gateway/builders.hpp"
#include "core/vad/murrel.hpp"

namespace kelmo::core {

namespace {

// The tail after the last playback during which speech starts still need two positive blocks.
constexpr std::int64_t PLAYBACK_TAIL_MS = 100;

// Builds the voice-activity stage wired to both guards. It holds the tracker and the guard, so a stage
// never outlives what it reads.
stages::gateway::GatewayStageBuilders::VadFactory vad_factory(std::shared_ptr<media::PlaybackTracker> tracker,
                                                              std::shared_ptr<runtime::InitialPlaybackGuard> guard) {
  return [tracker = std::move(tracker), guard = std::move(guard)](const VadConfig& vad_config)
             -> std::shared_ptr<protocols::VadStage> {
    return vad::MurrelVadStage::from_config(
        vad_config, {.playback_guard = [tracker] { return tracker->guarded(); },
                     .initial_playback_guard = [guard] { return guard->guarded(); }});
  };
}

}  // namespace

protocols::DerivedAgentConfig compose_managed_config(const KelmoVoiceDialogueAgentConfig& config,
                                                     CompositionOptions options) {
  auto transport = std::make_shared<gateway::HttpxGatewayTransport>(std::move(options.transport));
  auto tracker = std::make_shared<media::PlaybackTracker>(media::PlaybackTrackerOptions{.tail_ms = PLAYBACK_TAIL_MS});
  const std::optional<BargeInConfig> barge_in = config.barge_in();
  // Without barge-in settings there is no window at all, not the settings' default one.
  auto guard = std::make_shared<runtime::InitialPlaybackGuard>(runtime::InitialPlaybackGuard::Options{
      .duration_ms = barge_in ? barge_in->initial_playback_guard_ms : 0});
  stages::gateway::GatewayStageBuilders builders({.build_vad = vad_factory(tracker, guard), .transport = transport});

  protocols::DerivedAgentConfig derived = protocols::derive_managed_config(config, builders);
  derived.playback_tracker = std::move(tracker);
  derived.initial_playback_guard = std::move(guard);
  derived.gateway_close = [transport = std::move(transport)] { return transport->aclose(); };
  return derived;
}

std::shared_ptr<VoiceDialogueAgent> create_managed_agent(const KelmoVoiceDialogueAgentConfig& config,
                                                         CompositionOptions options) {
  return runtime::create_managed_runtime(compose_managed_config(config, std::move(options)));
}

}  // namespace kelmo::core

namespace kelmo {

std::shared_ptr<VoiceDialogueAgent> create_managed_agent(const KelmoVoiceDialogueAgentConfig& config) {
  return core::create_managed_agent(config, core::CompositionOptions{});
}

}  // namespace kelmo
