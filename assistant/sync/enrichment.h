// Enrichment of synced items: a short language-model summary of each item, kept in the
// connector store, and the action items an item implies, imported into the task queue with a
// link back to it. Stateless functions; safe from any thread with a provider of that thread's
// own (the store and the queue serialise their own operations).
#pragma once

#include "config/app_config.h"
#include "llm/provider.h"
#include "store/store.h"
#include "sync/sync_engine.h"
#include "tasks/queue_store.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

struct EnrichReport {
  std::int64_t summaries_added = 0;
  std::int64_t tasks_added = 0;
  std::int64_t skipped = 0;
};

// The per-capability instructions ("any other" for capabilities outside the table).
std::string summary_instruction(const std::string& capability);
std::optional<std::string> extraction_instruction(const std::string& capability);
// Tools the extraction may suggest for items of this provider and capability ("none" aside).
std::vector<std::string> item_tools(const std::string& provider, const std::string& capability);

// "From: …", "Date: %Y-%m-%d %H:%M" (local, when the time is not 0) and "Subject: …" lines, a
// blank line, the body; trimmed.
std::string item_to_text(const Item& item);

// The item's summary (300 tokens), trimmed; empty without a call when the item has no text.
// Provider errors pass.
std::string summarize_item(LLMProvider& provider, const Item& item);

// The item's action items (800 tokens) with `excerpt` (when missing), `link` (the item's URL)
// and `instance_id` set. Errors of `extract_action_items` pass.
std::vector<json> extract_item_tasks(LLMProvider& provider, const Item& item,
                                     const std::vector<std::string>& categories, const std::string& mode = "strict");

// Items in order: skips those without an id or text, summarises each item that has no stored
// summary yet, extracts and imports its tasks (source = the item's provider). The first failure
// ends the batch and passes; what was stored before it stays.
EnrichReport process_items(const std::vector<Item>& items, LLMProvider& provider, Store& store, QueueStore& queue,
                           const std::vector<std::string>& categories, const std::string& mode = "strict",
                           bool summarise = true);

// What the backend's enrichment entry needs. `settings` gives the current language-model
// settings, tags and capture mode, or nullopt when the model is not usable.
struct EnrichSettings {
  LLMConfig llm;
  std::vector<std::string> task_tags;
  std::string capture_mode = "strict";
};
struct EnrichmentEntry {
  std::function<std::optional<EnrichSettings>()> settings;
  // Queues work on the single-worker pool; false when it no longer takes work.
  std::function<bool(std::function<void()>)> submit;
  // Builds a provider for one batch; throws ProviderError when the settings cannot work.
  std::function<std::unique_ptr<LLMProvider>(const LLMConfig&)> build_provider;
  std::shared_ptr<Store> store;
  std::shared_ptr<QueueStore> queue;
};

// The sync engine's enricher: with a usable model, queues one batch over a copy of the items
// and returns at once; the batch builds its provider itself and ends silently on any failure.
Enricher make_enricher(EnrichmentEntry entry);

}  // namespace brelvo
