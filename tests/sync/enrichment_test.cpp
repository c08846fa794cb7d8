// Enrichment of synced items against the fake model server: summaries kept once, tasks imported
// with their link, removed tasks never brought back, and the backend entry's hand-off.
#include "sync/enrichment.h"

#include "fakes/fake_llm_server.h"
#include "llm/extraction.h"
#include "llm/openai_provider.h"
#include "llm/prompts.h"
#include "support/require.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "sync_test_util.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

using testing::FakeLlmServer;
using testing::RecordedRequest;
using testing::TempDir;
namespace oa = testing::openai_replies;

// The first task has no excerpt and the second brings its own, so one reply covers both the
// fallback and the model's value.
const std::string kTasks = R"([{"task": "Reply to Ana about the budget", "owner": "me"},
                               {"task": "Book the review room", "excerpt": "from the model"}])";

class Enrichment : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(testing::keyring_session() != nullptr, testing::SecretServiceSession::missing_tools());
    store_ = testing::keyring_store(dir_ / "store.db");
    queue_ = std::make_shared<QueueStore>(dir_ / "queue.json");
    // The replies are read from the fixture's fields when a request arrives, so a test can change
    // them after SetUp. A system message that starts with the grounding text and "Summarize" asks
    // for a summary; any other gets the task reply.
    server_.set_handler([this](const RecordedRequest& r) {
      std::string system = r.json_body()["messages"][0]["content"];
      if (system.rfind(std::string(GROUNDING) + " Summarize", 0) == 0) return oa::chat(summary_reply_);
      return oa::chat(tasks_reply_);
    });
  }

  std::unique_ptr<OpenAICompatibleProvider> provider() {
    OpenAICompatibleProvider::Options o;
    o.api_key = "k";
    o.base_url = server_.base_url();
    return std::make_unique<OpenAICompatibleProvider>("model-x", o);
  }

  // Returns what the store hands back from the upsert, because the checks need the item_id it
  // carries. The source id goes into the subject, link and thread, which keeps items apart and
  // makes each value easy to trace.
  Item stored_item(const std::string& source_id, const std::string& provider = "local_outlook",
                   const std::string& cap = "email") {
    Item i;
    i.instance_id = "inst-1";
    i.provider = provider;
    i.capability = cap;
    i.source_id = source_id;
    i.ts = 0;
    i.author = "ana@example.com";
    i.subject = "Budget " + source_id;
    i.body = "Can you confirm the budget by Friday?";
    i.url = "https://mail.example/" + source_id;
    i.thread_id = "thread-" + source_id;
    return store_->upsert_item(i);
  }

  std::vector<RecordedRequest> summary_requests() {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.completion_requests())
      if (std::string(r.json_body()["messages"][0]["content"]).find(" Summarize") != std::string::npos)
        out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order, so the directory must be declared first to outlast the
  // store and the queue, whose files are inside it.
  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<QueueStore> queue_;
  FakeLlmServer server_{FakeLlmServer::Flavor::OpenAI};
  std::string summary_reply_ = "  Ana asks to confirm the budget by Friday.  ";
  std::string tasks_reply_ = kTasks;
};

TEST(ItemText, HeadersAndBody) {
  // The date line shows local time, so the zone has to be fixed for the expected 08:00 to hold.
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    Item item;
    std::string text;
  };
  Item body_only;
  body_only.body = "  just the body \n";
  Item full;
  full.author = "Ana";
  full.ts = 1781078400;  // 2026-06-10 08:00 UTC
  full.subject = "Budget";
  full.body = "Please confirm.";
  Item headers_only;
  headers_only.subject = "Lunch";
  // Only headers that are set get a line, and the blank line appears only between headers and a
  // body. The body loses its surrounding whitespace, and an item with nothing set gives an empty
  // string.
  const std::vector<Case> cases = {
      {body_only, "just the body"},
      {full, "From: Ana\nDate: 2026-06-10 08:00\nSubject: Budget\n\nPlease confirm."},
      {headers_only, "Subject: Lunch"},
      {Item{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(item_to_text(c.item), c.text);
  tzset();
}

TEST(ItemTools, ByProviderAndCapability) {
  // Mail gets the calendar tool as well as its own, while calendar items get just the calendar
  // one. Other capabilities and providers have no tools, which is no error.
  EXPECT_EQ(item_tools("local_outlook", "email"), (std::vector<std::string>{"outlook.email", "outlook.calendar"}));
  EXPECT_EQ(item_tools("local_outlook", "calendar"), std::vector<std::string>{"outlook.calendar"});
  EXPECT_EQ(item_tools("msgraph", "email"), (std::vector<std::string>{"graph.email", "graph.calendar"}));
  EXPECT_EQ(item_tools("msgraph", "calendar"), std::vector<std::string>{"graph.calendar"});
  EXPECT_TRUE(item_tools("msgraph", "messages").empty());
  EXPECT_TRUE(item_tools("fake", "email").empty());
}

TEST_F(Enrichment, SummaryOnceTasksWithLinkAndTheCapabilityInstruction) {
  Item item = stored_item("m1");
  auto p = provider();
  EnrichReport first = process_items({item}, *p, *store_, *queue_, {"follow-up"});
  EXPECT_EQ(first.summaries_added, 1);
  EXPECT_EQ(first.tasks_added, 2);
  EXPECT_EQ(first.skipped, 0);

  auto summaries = store_->summaries_for(item.item_id, std::nullopt);
  ASSERT_EQ(summaries.size(), 1u);
  // The reply has spaces at both ends; the stored body is trimmed.
  EXPECT_EQ(summaries[0].body, "Ana asks to confirm the budget by Friday.");
  EXPECT_EQ(summaries[0].kind, "item");
  EXPECT_EQ(summaries[0].model, "model-x");
  EXPECT_EQ(summaries[0].thread_id, "thread-m1");

  auto reqs = server_.completion_requests();
  // One item costs two requests, in a fixed order: first the summary, then the tasks.
  ASSERT_EQ(reqs.size(), 2u);
  json sum = reqs[0].json_body();
  EXPECT_EQ(sum["messages"][0]["content"], std::string(GROUNDING) + " " + summary_instruction("email"));
  EXPECT_EQ(sum["messages"][1]["content"], item_to_text(item));
  EXPECT_EQ(sum["max_tokens"], 300);
  EXPECT_EQ(sum["temperature"], 0.0);
  json ext = reqs[1].json_body();
  std::string system = ext["messages"][0]["content"];
  EXPECT_EQ(ext["max_tokens"], 800);
  // The expected prompt is built with the real builder, so this compares the options that
  // process_items chose: the caller's categories, the tools of the provider and the instruction of
  // the capability. Changing the prompt's wording does not break the comparison, only the phrase
  // searched for after it.
  ExtractOptions expected;
  expected.categories = {"follow-up"};
  expected.tools = {"outlook.email", "outlook.calendar"};
  expected.prompt = extraction_instruction("email");
  EXPECT_EQ(system, build_extraction_system(expected));
  EXPECT_NE(system.find("From this email, extract concrete action items"), std::string::npos);

  auto tasks = queue_->all();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.link, "https://mail.example/m1");
    EXPECT_EQ(t.instance_id, "inst-1");
    EXPECT_EQ(t.source, "local_outlook");
  }
  // Without an excerpt from the model the item's subject takes its place; a given excerpt is kept.
  EXPECT_EQ(tasks[0].excerpt, "Budget m1");
  EXPECT_EQ(tasks[1].excerpt, "from the model");

  // Handed over again: no second summary, the model is still asked for tasks, none added twice.
  server_.clear_requests();
  EnrichReport second = process_items({item}, *p, *store_, *queue_, {"follow-up"});
  EXPECT_EQ(second.summaries_added, 0);
  EXPECT_EQ(second.tasks_added, 0);
  // The one remaining request is the extraction. The stored summary saves the other, but known
  // tasks are only recognised once the model has named them again.
  EXPECT_EQ(server_.completion_requests().size(), 1u);
  EXPECT_TRUE(summary_requests().empty());
  EXPECT_EQ(store_->summaries_for(item.item_id, std::nullopt).size(), 1u);
  EXPECT_EQ(queue_->size(), 2u);
}

TEST_F(Enrichment, RemovedTasksStayRemovedUntilImportedByHand) {
  Item item = stored_item("m2");
  auto p = provider();
  process_items({item}, *p, *store_, *queue_, {});
  auto tasks = queue_->all();
  ASSERT_EQ(tasks.size(), 2u);
  // Copies are taken because the ids and the text are still needed after the queue has dropped
  // both tasks.
  Task deleted = tasks[0], cleared = tasks[1];
  ASSERT_TRUE(queue_->remove(deleted.id));
  // The second task leaves by the other route, a status change followed by a bulk removal. Both
  // routes must remember the id, otherwise the next sync would bring the task back.
  queue_->set_status(cleared.id, TaskStatus::rejected);
  ASSERT_EQ(queue_->remove_by_status(TaskStatus::rejected), 1u);

  // The list survives a restart; the queue file keeps its format (an array of tasks).
  queue_ = std::make_shared<QueueStore>(dir_ / "queue.json");
  EXPECT_TRUE(parse_json(testing::read_text(dir_ / "queue.json")).is_array());
  // The remembered ids are kept at a path of their own, readable and writable by the owner alone.
  // Masking with perms::all leaves just the mode bits, so any extra bit for group or others fails
  // the comparison.
  EXPECT_EQ(fs::status(queue_->removed_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(queue_->was_removed(deleted.id));
  EXPECT_TRUE(queue_->was_removed(cleared.id));

  // The model names the same two tasks again, and both are held back by the remembered ids.
  EnrichReport again = process_items({item}, *p, *store_, *queue_, {});
  EXPECT_EQ(again.tasks_added, 0);
  EXPECT_EQ(queue_->size(), 0u);

  // The user's own import still adds it.
  json suggestion = json::array({json{{"task", deleted.task}, {"owner", "me"}}});
  // The block applies to enrichment only: a direct import of the same text goes through.
  auto added = queue_->import_extraction(suggestion, std::string("api"));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].task, deleted.task);
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(Enrichment, SkipsEmptyRepliesAndFailures) {
  Item no_id = stored_item("m3");
  no_id.item_id.clear();
  // The author and link stay set, so this also shows that a sender without subject or body is not
  // enough to ask the model about.
  Item no_text = stored_item("m4");
  no_text.subject.reset();
  no_text.body = "";
  // This item is processed, not skipped. Its blank summary is not stored, and its empty task list
  // is a valid result.
  Item chat = stored_item("c1", "fake", "messages");
  summary_reply_ = "   ";
  tasks_reply_ = "[]";
  auto p = provider();
  EnrichReport r = process_items({no_id, no_text, chat}, *p, *store_, *queue_, {});
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(r.summaries_added, 0);
  EXPECT_TRUE(store_->summaries_for(chat.item_id, std::nullopt).empty());
  auto reqs = server_.completion_requests();
  // Both requests belong to the chat item, so a skipped item costs no call.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::string(reqs[0].json_body()["messages"][0]["content"]),
            std::string(GROUNDING) + " " + summary_instruction("messages"));
  // Only the instruction is set, since no categories were passed and this provider has no tools.
  ExtractOptions only_none;
  only_none.prompt = extraction_instruction("messages");
  EXPECT_EQ(std::string(reqs[1].json_body()["messages"][0]["content"]), build_extraction_system(only_none));

  // A failing model ends the batch; what was stored before stays.
  summary_reply_ = "Fine.";
  tasks_reply_ = "[]";
  Item a = stored_item("a1"), b = stored_item("b1");
  int calls = 0;
  // Calls 1 and 2 are the summary and the tasks of the first item. Every later call fails, so a
  // repeated request could not rescue the second item either.
  server_.set_handler([&](const RecordedRequest&) {
    return ++calls <= 2 ? oa::chat(calls == 1 ? "Fine." : "[]") : testing::server_error(500);
  });
  EXPECT_THROW(process_items({a, b}, *p, *store_, *queue_, {}), ProviderError);
  // The summary is written as each item is done, not at the end of the batch, which is why the
  // first one outlives the exception.
  EXPECT_EQ(store_->summaries_for(a.item_id, std::nullopt).size(), 1u);
  EXPECT_TRUE(store_->summaries_for(b.item_id, std::nullopt).empty());
}

TEST_F(Enrichment, TheEntryQueuesACopyOnlyWhenTheModelIsUsable) {
  // Work is collected here instead of being run, so the test decides when each batch starts and
  // can change things in between.
  std::vector<std::function<void()>> queued;
  std::optional<EnrichSettings> settings;
  int builds = 0;
  EnrichmentEntry entry;
  entry.settings = [&] { return settings; };
  entry.submit = [&](std::function<void()> work) {
    queued.push_back(std::move(work));
    return true;
  };
  entry.build_provider = [&](const LLMConfig&) -> std::unique_ptr<LLMProvider> {
    // Only the first build fails, so the two queued batches take different paths.
    if (++builds == 1) throw ProviderError("no engine running");
    return provider();
  };
  entry.store = store_;
  entry.queue = queue_;
  // The entry is moved into the enricher, but its callbacks hold references to the locals above.
  // Settings changed later are therefore seen at the next call.
  Enricher enricher = make_enricher(std::move(entry));

  std::vector<Item> items = {stored_item("e1")};
  enricher(items);
  EXPECT_TRUE(queued.empty());  // no usable model: no pool work at all

  settings = EnrichSettings{LLMConfig{}, {"follow-up"}, "strict"};
  // Two calls with the same items make two separate batches; nothing is merged at this stage.
  enricher(items);
  enricher(items);
  ASSERT_EQ(queued.size(), 2u);
  items.clear();                 // the batch works on its own copy
  EXPECT_NO_THROW(queued[0]());  // the provider cannot be built: the batch ends silently
  EXPECT_EQ(server_.request_count(), 0u);
  // The failure of the first batch leaves nothing behind that stops this one, which adds the two
  // tasks of the item.
  queued[1]();
  EXPECT_EQ(queue_->size(), 2u);
  // One build for each batch, made when the batch runs: had it been made while queueing, the first
  // error would have come out of the enricher call.
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace brelvo
