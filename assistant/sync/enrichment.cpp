#include "sync/enrichment.h"

#include "common/clock.h"
#include "common/text.h"
#include "llm/extraction.h"
#include "llm/prompts.h"
#include "llm/summaries.h"

namespace brelvo {
namespace {

std::chrono::system_clock::time_point time_point_of(double epoch) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch)));
}

}  // namespace

std::string summary_instruction(const std::string& capability) {
  if (capability == "email")
    return "Summarize this email in 1-3 sentences: who sent it, what they're asking for or telling the reader, and "
           "any deadline or decision needed.";
  if (capability == "calendar")
    return "Summarize this calendar event in 1-2 sentences: what it is, when, and its purpose or agenda.";
  if (capability == "messages") return "Summarize this message in 1-2 sentences: who wrote it and what they want.";
  return "Summarize this item in 1-3 sentences.";
}

std::optional<std::string> extraction_instruction(const std::string& capability) {
  if (capability == "email")
    return "From this email, extract concrete action items it implies for the reader — things they must do, reply "
           "to, decide, or follow up on. If the email asks nothing of the reader, return an empty array.";
  if (capability == "calendar")
    return "From this calendar event, extract any preparation or follow-up action items it implies for the "
           "attendee. If none, return an empty array.";
  if (capability == "messages")
    return "From this message, extract any action items it implies for the reader. If none, return an empty array.";
  return std::nullopt;
}

std::vector<std::string> item_tools(const std::string& provider, const std::string& capability) {
  if (provider == "local_outlook") {
    if (capability == "email") return {"outlook.email", "outlook.calendar"};
    if (capability == "calendar") return {"outlook.calendar"};
  }
  if (provider == "msgraph") {
    if (capability == "email") return {"graph.email", "graph.calendar"};
    if (capability == "calendar") return {"graph.calendar"};
  }
  return {};
}

std::string item_to_text(const Item& item) {
  std::string header;
  auto add = [&](const std::string& line) {
    if (!header.empty()) header += '\n';
    header += line;
  };
  if (has_text(item.author)) add("From: " + *item.author);
  if (item.ts != 0.0) add("Date: " + local_format(time_point_of(item.ts), "%Y-%m-%d %H:%M"));
  if (has_text(item.subject)) add("Subject: " + *item.subject);
  std::string text = header;
  if (has_text(item.body)) text += (text.empty() ? "" : "\n\n") + *item.body;
  return trim(text);
}

std::string summarize_item(LLMProvider& provider, const Item& item) {
  std::string text = item_to_text(item);
  if (text.empty()) return {};
  return complete_one(provider, std::string(GROUNDING) + " " + summary_instruction(item.capability), text, 300, 0.0);
}

std::vector<json> extract_item_tasks(LLMProvider& provider, const Item& item,
                                     const std::vector<std::string>& categories, const std::string& mode) {
  std::string text = item_to_text(item);
  if (text.empty()) return {};
  ExtractOptions options;
  options.categories = categories;
  options.tools = item_tools(item.provider, item.capability);
  options.mode = mode;
  options.prompt = extraction_instruction(item.capability);
  options.max_tokens = 800;
  std::vector<json> suggestions = extract_action_items(text, provider, options);
  std::string excerpt = has_text(item.subject) ? *item.subject : utf8_head(text, 280);
  for (auto& s : suggestions) {
    if (!s.is_object()) continue;
    auto it = s.find("excerpt");
    bool has_excerpt = it != s.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
    if (!has_excerpt) s["excerpt"] = excerpt;
    if (has_text(item.url)) s["link"] = *item.url;
    if (!item.instance_id.empty()) s["instance_id"] = item.instance_id;
  }
  return suggestions;
}

EnrichReport process_items(const std::vector<Item>& items, LLMProvider& provider, Store& store, QueueStore& queue,
                           const std::vector<std::string>& categories, const std::string& mode, bool summarise) {
  EnrichReport report;
  for (const auto& item : items) {
    if (item.item_id.empty() || (!has_text(item.subject) && !has_text(item.body))) {
      ++report.skipped;
      continue;
    }
    if (summarise && store.summaries_for(item.item_id, std::nullopt).empty()) {
      std::string text = summarize_item(provider, item);
      if (!text.empty()) {
        Summary summary;
        summary.body = text;
        summary.item_id = item.item_id;
        summary.thread_id = item.thread_id;
        summary.kind = "item";
        summary.model = provider.model();
        store.add_summary(std::move(summary));
        ++report.summaries_added;
      }
    }
    json suggestions = json::array();
    for (auto& s : extract_item_tasks(provider, item, categories, mode)) suggestions.push_back(std::move(s));
    report.tasks_added += static_cast<std::int64_t>(queue.import_extraction(suggestions, item.provider).size());
  }
  return report;
}

Enricher make_enricher(EnrichmentEntry entry) {
  auto shared = std::make_shared<EnrichmentEntry>(std::move(entry));
  return [shared](const std::vector<Item>& items) {
    std::optional<EnrichSettings> settings = shared->settings();
    if (!settings) return;
    shared->submit([shared, items, settings = std::move(*settings)] {
      try {
        auto provider = shared->build_provider(settings.llm);
        process_items(items, *provider, *shared->store, *shared->queue, settings.task_tags, settings.capture_mode);
      } catch (...) {
        // A failed batch is not reported; what it stored stays.
      }
    });
  };
}

}  // namespace brelvo
