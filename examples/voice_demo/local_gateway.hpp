#pragma once
// Developer use: an agent that talks to the local gateway double instead of the managed gateway.

#include <filesystem>
#include <memory>

#include <kelmo/agent.hpp>

namespace voice_demo {

// Builds the agent as create_managed_agent does, but its HTTPS client trusts only `dir`/ca.pem and
// connects to 127.0.0.1 at the port in `dir`/port. The gateway URL, Host header and TLS server name
// stay the built-in ones, so the certificate check is the real one. Raises std::runtime_error when
// the files are missing or unusable.
std::shared_ptr<kelmo::VoiceDialogueAgent> create_local_gateway_agent(const kelmo::KelmoVoiceDialogueAgentConfig& config,
                                                                      const std::filesystem::path& dir);

}  // namespace voice_demo
