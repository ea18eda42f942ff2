#pragma once
// The composition root of the managed agent: from one public configuration record, the objects that
// several components share (one gateway transport, one playback tracker, one initial playback guard),
// the stage set over them, and the runtime built from all of it. Every call builds a new, independent
// set; nothing here keeps state, starts a task, performs I/O or closes anything, even on failure
// (the transport opens its client at its first request, the voice-activity stage its inference
// session when a run is prepared).

#include <memory>

#include "core/gateway/transport.hpp"
#include "core/protocols/configuration.hpp"
#include "kelmo/agent.hpp"
#include "kelmo/contracts/config.hpp"

namespace kelmo::core {

// What only tests and the offline example set: the one transport's client factory, which is how they
// point the gateway stages at a loopback gateway trusted through a test CA. No public configuration
// field reaches it.
struct CompositionOptions {
  gateway::HttpxGatewayTransport::Options transport = {};
};

// The runtime's settings: the stage set built over one new transport (the voice-activity stage only
// with voice-activity settings, reading a new playback tracker with a 100 ms tail and a new initial
// playback guard through their `guarded`), with the tracker, the guard and the transport's close
// added. The guard's window is the configured barge-in window, 0 ms without barge-in settings. The
// guard's and the stage's refusals and the derivation's errors pass unchanged.
[[nodiscard]] protocols::DerivedAgentConfig compose_managed_config(const KelmoVoiceDialogueAgentConfig& config,
                                                                   CompositionOptions options);

// The managed runtime over `compose_managed_config`, returned as the agent itself, not started. The
// runtime's construction refusals pass unchanged. The public `create_managed_agent` is this with
// default options; `options` has no default, since argument-dependent lookup also finds the public
// entry and a call with the configuration alone would be ambiguous.
[[nodiscard]] std::shared_ptr<VoiceDialogueAgent> create_managed_agent(const KelmoVoiceDialogueAgentConfig& config,
                                                                      CompositionOptions options);

}  // namespace kelmo::core
