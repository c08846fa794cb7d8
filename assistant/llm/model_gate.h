// The places shared by the model calls that a request waits on. A hung or slow model then holds
// at most `places` HTTP workers; the other routes keep their workers. Safe from any thread.
#pragma once

#include "llm/provider.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace brelvo {

// The longest a model call made while a request waits may take, from connect to the last byte.
inline constexpr std::chrono::milliseconds SYNC_MODEL_TIMEOUT{50000};
// Well under the HTTP server's 24 workers.
inline constexpr int MODEL_GATE_PLACES = 6;
inline constexpr const char* MODEL_BUSY_DETAIL = "the language model is busy \u2014 try again shortly";

// Every place is taken; answered 503 with MODEL_BUSY_DETAIL.
class ModelBusy : public std::runtime_error {
 public:
  ModelBusy() : std::runtime_error(MODEL_BUSY_DETAIL) {}
};

class ModelGate {
 public:
  explicit ModelGate(int places = MODEL_GATE_PLACES);

  // A taken place, given back when destroyed.
  class Place {
   public:
    explicit Place(std::shared_ptr<ModelGate> gate) : gate_(std::move(gate)) {}
    Place(Place&&) = default;
    Place& operator=(Place&&) = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    std::shared_ptr<ModelGate> gate_;
  };

  // A place when one is free at once.
  static std::optional<Place> try_enter(const std::shared_ptr<ModelGate>& gate);
  // Waits for a free place.
  static Place enter(const std::shared_ptr<ModelGate>& gate);
  // Throws ModelBusy when no place is free.
  static Place enter_or_busy(const std::shared_ptr<ModelGate>& gate);

  int in_use() const;

 private:
  void leave();
  const int places_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int in_use_ = 0;
};

// `build_provider` for a call that a request waits on: the whole exchange ends after `total`
// on the clock of `pacing`.
std::unique_ptr<LLMProvider> build_sync_provider(const LLMConfig& config, SecretReader* secrets,
                                                 std::chrono::milliseconds total = SYNC_MODEL_TIMEOUT,
                                                 CallPacing pacing = {});

}  // namespace brelvo
