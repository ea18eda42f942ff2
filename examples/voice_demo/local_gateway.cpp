// The one file of the example that reaches past the public API: the composition's internal entry,
// which lets a developer point the agent's one gateway transport at a loopback gateway.

#include "voice_demo/local_gateway.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/composition.hpp"
#include "core/gateway/https_client.hpp"
#include "kelmo/error.hpp"

namespace voice_demo {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + " cannot be read; is the gateway double running?");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t read_port(const std::filesystem::path& path) {
  std::string text = read_text(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
    throw std::runtime_error(path.string() + " does not hold a port number");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::shared_ptr<kelmo::VoiceDialogueAgent> create_local_gateway_agent(const kelmo::KelmoVoiceDialogueAgentConfig& config,
                                                                      const std::filesystem::path& dir) {
  namespace gateway = kelmo::core::gateway;
  const gateway::HttpsClientOptions client_options{
      .trusted_ca_pem = read_text(dir / "ca.pem"),
      .connect_to = gateway::HttpsEndpoint{.host = "127.0.0.1", .port = read_port(dir / "port")},
  };
  // Built once here, so a CA file the client refuses is reported now rather than at the first request.
  try {
    const gateway::HttpsClient probe(client_options);
  } catch (const kelmo::ValueError&) {
    throw std::runtime_error((dir / "ca.pem").string() + " is not a usable CA certificate");
  }
  kelmo::core::CompositionOptions options{
      .transport = {.client_factory = [client_options] { return std::make_shared<gateway::HttpsClient>(client_options); }}};
  return kelmo::core::create_managed_agent(config, std::move(options));
}

}  // namespace voice_demo
