/*
 * Counts the model calls in progress and gives each a Place whose destructor returns it through
 * leave(), so a caller must keep its Place alive until the call ends. One mutex guards the count,
 * and leave() wakes one waiter in enter().
 */
#include "llm/model_gate.h"

namespace brelvo {

// At least one place, since with none enter() would wait for ever.
ModelGate::ModelGate(int places) : places_(places < 1 ? 1 : places) {}

// A moved-from Place holds no gate, so a place is not given back twice.
ModelGate::Place::~Place() {
  if (gate_) gate_->leave();
}

std::optional<ModelGate::Place> ModelGate::try_enter(const std::shared_ptr<ModelGate>& gate) {
  std::lock_guard lock(gate->mutex_);
  if (gate->in_use_ >= gate->places_) return std::nullopt;
  ++gate->in_use_;
  return Place(gate);
}

ModelGate::Place ModelGate::enter(const std::shared_ptr<ModelGate>& gate) {
  std::unique_lock lock(gate->mutex_);
  gate->freed_.wait(lock, [&] { return gate->in_use_ < gate->places_; });
  ++gate->in_use_;
  return Place(gate);
}

ModelGate::Place ModelGate::enter_or_busy(const std::shared_ptr<ModelGate>& gate) {
  auto place = try_enter(gate);
  if (!place) throw ModelBusy();
  return std::move(*place);
}

int ModelGate::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void ModelGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  freed_.notify_one();
}

std::unique_ptr<LLMProvider> build_sync_provider(const LLMConfig& config, SecretReader* secrets,
                                                 std::chrono::milliseconds total, CallPacing pacing) {
  return build_provider(config, secrets, total, std::move(pacing));
}

}  // namespace brelvo
