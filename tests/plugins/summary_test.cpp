/*
 * Tests how a tool's name and result become a short summary with a headline, a link and a few
 * fields. The verb comes from the words of the tool name; the subject, link and fields come from
 * walking the structured value and then the content, including JSON found inside text. Where no
 * such data turns up, the headline falls back to plain text or a fixed phrase. Further tests pin
 * the cutting of long texts, the shape of issue keys, and very large or broken input.
 */
#include "plugins/result_summary.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

// Starts from an explicit array, so an empty list gives [] and not null.
json texts(std::initializer_list<std::string> items) {
  json out = json::array();
  for (const auto& t : items) out.push_back(t);
  return out;
}

TEST(Summarize, Table) {
  struct Case {
    const char* what;
    std::string tool;
    json content;
    json structured;
    std::string expected;  // the whole summary as one-line JSON
  };
  // Stands in the first row as the value of "self", which serves as the link; the numeric id
  // beside it comes out as the text "10001".
  const std::string self = "https://api.atlassian.com/ex/jira/abc12345/rest/api/3/issue/10001";
  // A key or a title comes before a bare id as the subject. With no subject, a recognised verb
  // gives "Created successfully" and an unrecognised one "Completed"; "Done" appears only in front
  // of a subject. Depth counts the steps from the root: the object under a, b, c, d is at depth 4
  // and its summary is found, while the one under a further "e" is at depth 5 and is not.
  const std::vector<Case> cases = {
      {"created issue", "createJiraIssue", texts({R"({"id": 10001, "key": "OPS-123", "self": ")" + self + R"("})"}),
       nullptr,
       R"({"headline": "Created OPS-123", "url": ")" + self + R"(", "fields": {"Key": "OPS-123", "ID": "10001"}})"},
      {"first matching verb row wins", "addCommentToJiraIssue", texts({R"({"key": "OPS-9"})"}), nullptr,
       R"({"headline": "Created OPS-9", "url": null, "fields": {"Key": "OPS-9"}})"},
      {"a read tool with a subject says Done", "getJiraIssue", json::array(), json{{"issue", {{"key", "OPS-5"}}}},
       R"({"headline": "Done OPS-5", "url": null, "fields": {"Key": "OPS-5"}})"},
      {"a status object names itself and is not the title", "updateIssue", json::array(),
       json::parse(R"({"key": "OPS-1", "status": {"name": "To Do", "id": "3"}})"),
       R"({"headline": "Updated OPS-1", "url": null, "fields": {"Key": "OPS-1", "Status": "To Do"}})"},
      {"a wrapper without a display name is walked into", "editIssue", json::array(),
       json::parse(R"({"fields": {"summary": "Fix login", "status": {"name": "Done"}}})"),
       R"({"headline": "Updated Fix login", "url": null, "fields": {"Status": "Done", "Title": "Fix login"}})"},
      {"a lower-case key is used only under key", "createIssue", json::array(),
       json::parse(R"({"ref": "ops-1", "key": "ops-123"})"),
       R"({"headline": "Created ops-123", "url": null, "fields": {"Key": "ops-123"}})"},
      {"an issue-shaped value under another key", "createIssue", json::array(),
       json::parse(R"({"key": "lower", "issue_ref": "AB-12"})"),
       R"({"headline": "Created AB-12", "url": null, "fields": {"Key": "AB-12"}})"},
      {"plain sentence, no verb", "getEvent", texts({"The meeting moved to 3pm.\nSecond line", ""}), nullptr,
       R"({"headline": "The meeting moved to 3pm.", "url": null, "fields": {}})"},
      {"nothing usable", "sync", json::array(), nullptr, R"({"headline": "Completed", "url": null, "fields": {}})"},
      {"nothing usable with a verb", "createPage", json::array(), nullptr,
       R"({"headline": "Created successfully", "url": null, "fields": {}})"},
      {"a link standing in a list is not found", "listThings", json::array(),
       json::parse(R"({"links": ["https://x.example/1"], "name": "n"})"),
       R"({"headline": "Done n", "url": null, "fields": {"Title": "n"}})"},
      {"browseUrl wins over an earlier url", "getPage", json::array(),
       json::parse(R"({"url": "https://a.example", "page": {"browseUrl": "https://b.example"}})"),
       R"({"headline": "Completed", "url": "https://b.example", "fields": {}})"},
      {"a key ending in url counts, scheme case matters", "getUser", json::array(),
       json::parse(R"({"home": "HTTPS://no.example", "avatarUrl": "https://img.example/a.png"})"),
       R"({"headline": "Completed", "url": "https://img.example/a.png", "fields": {}})"},
      {"a boolean key is never the key", "closeIssue", json::array(), json::parse(R"({"key": true, "id": 7})"),
       R"({"headline": "Deleted 7", "url": null, "fields": {"ID": "7"}})"},
      {"the text null is plain text", "getX", texts({"null"}), nullptr,
       R"({"headline": "null", "url": null, "fields": {}})"},
      {"a scalar text contributes nothing", "postMessage", texts({"42", "\"ok\""}), nullptr,
       R"({"headline": "Sent successfully", "url": null, "fields": {}})"},
      {"structured first, then content in order, odd values skipped", "createThing",
       json::array({7, nullptr, json{{"title", "From content"}}, json::array({json{{"id", "c1"}}})}),
       json::array({json::array({json{{"title", "From structured"}}}), 3}),
       R"({"headline": "Created From structured", "url": null, "fields": {"ID": "c1", "Title": "From structured"}})"},
      {"JSON inside prose", "createIssue", texts({"Created: {\"key\": \"PRJ-1\"} done"}), nullptr,
       R"({"headline": "Created PRJ-1", "url": null, "fields": {"Key": "PRJ-1"}})"},
      {"an array after a broken object", "createIssue", texts({"oops {bad} [{\"key\": \"PRJ-2\"}]"}), nullptr,
       R"({"headline": "Created PRJ-2", "url": null, "fields": {"Key": "PRJ-2"}})"},
      {"content that is not a list, structured a text", "sync", json{{"key", "OPS-1"}}, "text",
       R"({"headline": "Completed", "url": null, "fields": {}})"},
      {"scalars deeper than 4 are not walked", "getX", json::array(),
       json::parse(R"({"a": {"b": {"c": {"d": {"e": {"summary": "deep"}}}}}, "l0": [[[[{"id": "x"}]]]]})"),
       R"({"headline": "Completed", "url": null, "fields": {}})"},
      {"depth 4 is still walked", "getX", json::array(),
       json::parse(R"({"a": {"b": {"c": {"d": {"summary": "ok"}}}}})"),
       R"({"headline": "Done ok", "url": null, "fields": {"Title": "ok"}})"},
      {"an object with a display name stands for it and is not walked into", "getX", json::array(),
       json::parse(R"({"a": {"b": {"title": "shown", "key": "ZZ-1"}}})"),
       R"({"headline": "Completed", "url": null, "fields": {}})"},
  };
  // Comparing the whole text also fixes the order of the keys and the null link, which a
  // comparison of single fields would miss.
  for (const auto& c : cases)
    EXPECT_EQ(dumps(summarize(c.tool, c.content, c.structured), {.ensure_ascii = false}), c.expected) << c.what;
}

TEST(Summarize, CutsCountCodePointsAndEndInAnEllipsis) {
  std::string title(200, 'a');
  json s = summarize("getX", json::array(), json{{"title", title}});
  // The limits include the ellipsis: 119 letters and the mark make 120 for a field, 79 and the
  // mark make 80 for the subject. The verb in front of the subject is not counted.
  EXPECT_EQ(s["fields"]["Title"], std::string(119, 'a') + "…");
  EXPECT_EQ(s["headline"], "Done " + std::string(79, 'a') + "…");

  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "ü";
  s = summarize("getX", json::array(), json{{"title", umlauts}});
  EXPECT_EQ(s["fields"]["Title"].get<std::string>(), cut_text(umlauts, 120));
  // Each "ü" takes two bytes and the ellipsis three, so 120 code points are 241 bytes. A cut that
  // counted bytes would keep about half as many letters.
  EXPECT_EQ(cut_text(umlauts, 120).size(), 119 * 2 + 3);
  // Outer blanks are removed before measuring, so three letters fit a limit of 3 without an
  // ellipsis.
  EXPECT_EQ(cut_text("  abc  ", 3), "abc");
  // A limit of 5 leaves four places before the mark, "ab" and two blanks; the blanks are then
  // dropped.
  EXPECT_EQ(cut_text("ab   cdef", 5), "ab…") << "trailing blanks go before the ellipsis";

  std::string sentence = std::string(150, 'w');
  s = summarize("getX", texts({sentence}), nullptr);
  // A headline taken from plain text has its own limit of 100, the mark included.
  EXPECT_EQ(s["headline"], std::string(99, 'w') + "…");
}

TEST(Summarize, VerbWords) {
  // Words split at digits, punctuation and a capital after a small letter. "unarchive" stays one
  // word and matches nothing, and "XMLCreate" is not split after its run of capitals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v2CreateIssue", "Created"},   {"issue2delete", "Deleted"},
      {"update_page", "Updated"},     {"unarchive", "Done"},
      {"closeTicket", "Deleted"},     {"postMessage", "Sent"},
      {"XMLCreate", "Done"},          {"file-report", "Created"},
      {"transitionIssue", "Updated"}, {"", "Done"},
  };
  for (const auto& [tool, verb] : cases) EXPECT_EQ(summary_verb(tool), verb) << tool;
}

TEST(Summarize, IssueKeyShape) {
  for (const char* yes : {"OPS-123", "A1-1", "AB-0"}) EXPECT_TRUE(is_issue_key(yes)) << yes;
  // The prefix needs two characters and must start with a letter, and the whole text must match,
  // so a leading blank fails. The last entry ends in a full-width digit, which does not count as a
  // digit.
  for (const char* no : {"A-1", "ops-1", "OPS-", "OPS-1a", "1A-1", "OPS_1", " OPS-1", "OPS-１"})
    EXPECT_FALSE(is_issue_key(no)) << no;
}

TEST(Summarize, HostileTextsNeverThrowAndFallBackToPlainText) {
  // About a million opening braces, none of which starts a complete value. The text is then used
  // as the headline, ahead of "Created successfully".
  const std::string braces(1 << 20, '{');
  json s = summarize("createThing", texts({braces}), nullptr);
  EXPECT_EQ(s["headline"], std::string(99, '{') + "…");

  // Objects and arrays are opened 50,000 times and never closed, so no value can be read and no
  // field or link may appear.
  std::string unclosed;
  for (int i = 0; i < 50000; ++i) unclosed += "{\"a\": [";
  s = summarize("getX", texts({unclosed}), nullptr);
  EXPECT_EQ(s["url"], nullptr);
  EXPECT_EQ(s["fields"], json::object());

  // Well-formed JSON, but 100,000 levels deep: code that called itself once for each level could
  // exhaust the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NO_THROW(summarize("getX", texts({deep, "\xff\xfe broken utf-8"}), nullptr));
}

}  // namespace
}  // namespace brelvo
