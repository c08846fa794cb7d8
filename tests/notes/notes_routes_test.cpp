/*
 * Runs a backend process over a prepared notes file and drives the list, delete and clear routes
 * over HTTP. Each change is checked in the reply, in the audit log and in the file on disk. The
 * steps build on one another: the failed delete must come before the first audit line, and the
 * clear counts what the earlier delete left.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brelvo {
namespace {

using testing::BackendProcess;
using testing::TempDir;

TEST(NotesRoutes, ListDeleteAndClearWithTheirAuditLines) {
  TempDir data;
  testing::write_text(data / "notes.json", dumps_pretty(json::array({
                                               {{"id", "aaaaaaaaaaaa"}, {"kind", "parking_lot"}, {"text", "Budget"}},
                                               {{"id", "bbbbbbbbbbbb"}, {"kind", "question"}, {"text", "When?"}},
                                           })));
  // Only the queue path is configured, yet notes.json and audit.log are expected beside it.
  BackendProcess backend({.config_json = dumps_pretty(json{{"queue_path", (data / "queue.json").string()}})});
  // Reads the whole log again on each call; a log that cannot be read counts as having no lines.
  auto audit = [&] {
    std::vector<json> out;
    std::istringstream in(read_file(data / "audit.log").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(parse_json(l));
    return out;
  };

  json notes = backend.get("/notes").json_body()["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["text"], "Budget");

  auto missing = backend.request("DELETE", "/notes/cccccccccccc");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body()["detail"], "note not found");
  EXPECT_TRUE(audit().empty());

  auto one = backend.request("DELETE", "/notes/aaaaaaaaaaaa");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json_body(), (json{{"ok", true}}));
  EXPECT_EQ(audit().back()["event"], "note_deleted");
  EXPECT_EQ(audit().back()["id"], "aaaaaaaaaaaa");
  EXPECT_EQ(parse_json(testing::read_text(data / "notes.json")).size(), 1u);

  auto cleared = backend.request("DELETE", "/notes");
  EXPECT_EQ(cleared.json_body(), (json{{"ok", true}, {"cleared", 1}}));
  EXPECT_EQ(audit().back()["event"], "notes_cleared");
  EXPECT_EQ(audit().back()["count"], 1);
  EXPECT_EQ(backend.get("/notes").json_body()["notes"], json::array());
  EXPECT_EQ(parse_json(testing::read_text(data / "notes.json")), json::array());
}

}  // namespace
}  // namespace brelvo
