// The settings screen's service: reads and changes the language-model settings and key, the
// storage, prompt, consent, onboarding, trigger, hotkey, tag and execution settings, and tries
// or warms the configured model. Holds no state of its own: everything lives in the shared
// configuration and the secret store of `Facilities`, which the service refers to and does not
// own. Refusals throw SettingRefused (400) or SecretStoreRefused (503); a busy model throws
// ModelBusy. Safe from any thread.
#pragma once

#include "config/app_config.h"
#include "config/settings_changes.h"
#include "services/facilities.h"
#include "triggers/trigger_rules.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// The secret store refused to keep or forget a key; the text says why and what to do.
struct SecretStoreRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The trigger settings of one request; absent optionals keep their value.
struct TriggerChange {
  bool enabled = false;
  std::vector<TriggerRule> rules;
  std::optional<double> context_seconds;
  std::optional<double> forward_seconds;
  std::optional<std::vector<std::string>> user_names;
  std::optional<bool> question_alerts_enabled;
};

class SettingsService {
 public:
  // `sweep_trash` purges the trash under the configured retention; it may throw.
  SettingsService(Facilities& facilities, std::function<void()> sweep_trash);

  // The language model.
  json llm_settings() const;
  void set_llm(const LLMConfig& config);
  json set_llm_key(const std::string& provider, const std::string& api_key);
  void clear_llm_key(const std::optional<std::string>& provider);
  // A five-token completion: {ok, model, sample, ms} or {ok: false, error...}; the outcome counts
  // toward the model's health.
  json test_llm();
  // Preloads a local model for 30 minutes: {ok, warmed} or {ok: false, error}.
  json warm_engine();
  json list_llm_models(const LLMConfig& config);

  // Storage, prompts, consent and onboarding.
  json storage() const;
  // Saves the change; then purges the trash when the retention changed (a failed purge throws
  // with the change already saved).
  void set_storage(StorageChange change);
  json prompts() const;
  void set_prompts(const json& texts);
  bool others_consent_dont_ask() const;
  void set_others_consent_dont_ask(bool dont_ask);
  bool capture_others() const;
  void set_capture_others(bool on);
  json onboarding() const;
  void complete_onboarding();

  // Capture: triggers, hotkeys, tags, execution mode.
  json triggers() const;
  void set_triggers(const TriggerChange& change);
  json hotkeys() const;
  json set_hotkeys(const json& given);  // the stored hotkeys after the change
  json tags() const;
  void set_tags(const std::vector<std::string>& tags, const std::optional<std::string>& capture_mode);
  bool dry_run() const;
  void set_dry_run(bool dry_run);

 private:
  void add_key_place(const std::string& provider, json& out) const;

  Facilities& f_;
  std::function<void()> sweep_trash_;
};

}  // namespace brelvo
