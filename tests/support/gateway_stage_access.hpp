#pragma once
// Test access to the transport a gateway stage sends through.

#include <memory>

#include "core/gateway/models.hpp"
#include "core/stages/gateway/stages.hpp"

namespace kelmo::core::stages::gateway {

struct GatewayAsrStageTestAccess {
  static const std::shared_ptr<core::gateway::GatewayTransport>& transport(const GatewayAsrStage& stage) {
    return stage.transport_;
  }
};
struct GatewayLlmStageTestAccess {
  static const std::shared_ptr<core::gateway::GatewayTransport>& transport(const GatewayLlmStage& stage) {
    return stage.transport_;
  }
};
struct GatewayTtsStageTestAccess {
  static const std::shared_ptr<core::gateway::GatewayTransport>& transport(const GatewayTtsStage& stage) {
    return stage.transport_;
  }
};

// The transport of a stage built as `Stage`; null when it is not one.
template <class Stage, class Access, class Built>
std::shared_ptr<core::gateway::GatewayTransport> transport_of(const std::shared_ptr<Built>& built) {
  auto stage = std::dynamic_pointer_cast<Stage>(built);
  return stage ? Access::transport(*stage) : nullptr;
}

}  // namespace kelmo::core::stages::gateway
