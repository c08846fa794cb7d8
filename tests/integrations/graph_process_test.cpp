// The real `msgraph` connector through the real backend program's routes, against the fake
// identity platform and Graph run as a program: sign-in, a mailbox read in three delta pages,
// the backend ended (SIGKILL, SIGTERM) while Graph holds a page, then started again, a throttled
// mailbox, a run that fails part-way, and an access token Graph revoked before its expiry.
#include "support/require.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace brelvo::testing {
namespace {

using std::chrono::seconds;

// brelvo-fake-microsoft as a child: JSON commands on its standard input, JSON lines on its
// standard output. It ends when the test closes its input (or dies).
class MicrosoftProgram {
 public:
  explicit MicrosoftProgram(const fs::path& log_dir)
      : process_({.argv = {BRELVO_FAKE_MICROSOFT_BIN}, .log_dir = log_dir, .stdin_pipe = true}) {
    const json ready = wait_event([](const json& l) { return l.value("event", "") == "ready"; });
    port_ = ready.value("port", 0);
    authority_ = ready.value("authority", "");
    graph_base_ = ready.value("graph_base", "");
  }

  int port() const { return port_; }
  const std::string& authority() const { return authority_; }
  const std::string& graph_base() const { return graph_base_; }
  std::string link(const std::string& path) const { return graph_base_ + path; }

  // Sends `command` and returns the answer line it brings.
  json command(const json& command, const std::string& answer_event = "done") {
    const std::size_t seen = lines().size();
    process_.write_stdin(dumps_compact(command) + "\n");
    return wait_event([&](const json& l) { return l.value("event", "") == answer_event; }, seen);
  }
  void script(const std::string& target, const json& body) {
    command({{"script", target}, {"status", 200}, {"body", body}});
  }
  // The delta link at `path` (under /v1.0) answers nothing new and keeps itself: what any further
  // run, the scheduler's included, reads.
  void quiet(const std::string& path) {
    script("/v1.0" + path, {{"value", json::array()}, {"@odata.deltaLink", link(path)}});
  }
  // Targets of the Graph GETs so far, in order.
  std::vector<std::string> graph_gets() {
    std::vector<std::string> out;
    const json answer = command({{"requests", true}}, "requests");
    for (const auto& r : answer["requests"])
      if (r["method"] == "GET" && r["target"].get<std::string>().starts_with("/v1.0/")) out.push_back(r["target"]);
    return out;
  }
  // Requests to the token endpoint so far (sign-ins and refreshes).
  std::size_t token_requests() {
    const json answer = command({{"requests", true}}, "requests");
    return static_cast<std::size_t>(
        std::count_if(answer["requests"].begin(), answer["requests"].end(), [](const json& r) {
          return r["method"] == "POST" && r["target"].get<std::string>().ends_with("/oauth2/v2.0/token");
        }));
  }
  int throttled() { return command({{"throttled", true}}, "throttled").value("count", -1); }
  // The first line from index `from` on that `match` accepts.
  json wait_event(const std::function<bool(const json&)>& match, std::size_t from = 0) {
    json found;
    const bool ok = wait_until(
        [&] {
          auto all = lines();
          for (std::size_t i = from; i < all.size(); ++i)
            if (match(all[i])) {
              found = all[i];
              return true;
            }
          return !process_.running();
        },
        seconds(60));
    if (!ok || found.is_null())
      throw std::runtime_error("brelvo-fake-microsoft did not answer: " + process_.stderr_text());
    return found;
  }

 private:
  std::vector<json> lines() const {
    std::vector<json> out;
    const std::string text = process_.stdout_text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(parse_json(text.substr(start, nl - start)));
    return out;
  }

  ChildProcess process_;
  int port_ = 0;
  std::string authority_, graph_base_;
};

const std::string INITIAL_MAIL =
    "/v1.0/me/mailFolders/inbox/messages/delta?$select=id,receivedDateTime,from,subject,bodyPreview,body,"
    "conversationId,webLink";

json mail(int n) {
  return {{"id", "m" + std::to_string(n)},
          {"receivedDateTime", std::string(n < 10 ? "2024-03-0" : "2024-03-") + std::to_string(n) + "T09:00:00Z"},
          {"subject", "Mail " + std::to_string(n)},
          {"from", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@example.com"}}}}},
          {"body", {{"contentType", "text"}, {"content", "Body " + std::to_string(n)}}}};
}

class GraphThroughTheBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELVO_REQUIRE_COMPONENT(SecretServiceSession::tools_present(), SecretServiceSession::missing_tools());
    keyring_ = std::make_unique<SecretServiceSession>();
    ms_ = std::make_unique<MicrosoftProgram>(dir_ / "microsoft");
    fs::create_directories(dir_ / "runtime");
    env_ = keyring_->env();
    env_["BRELVO_CONFIG"] = (dir_ / "config" / "config.json").string();
    env_["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
    env_["BRELVO_MS_AUTHORITY"] = ms_->authority();
    env_["BRELVO_GRAPH_BASE"] = ms_->graph_base();
  }

  std::unique_ptr<BackendProcess> start_backend() {
    return std::make_unique<BackendProcess>(BackendProcess::Options{.env = env_});
  }

  // The user's way: the app's client id saved, an instance made, "Grant access", and the browser's
  // trip through the identity platform back to the backend's callback.
  void sign_in(const BackendProcess& backend) {
    ASSERT_EQ(backend.request("PUT", "/config/provider-auth", dumps_compact(json{{"client_id", "app-123"}})).status,
              200);
    auto made =
        backend.post("/integrations", {{"provider", "msgraph"}, {"instance_id", "work"}, {"capabilities", {"email"}}});
    ASSERT_EQ(made.status, 200) << made.body;
    browser_sign_in(backend);
  }
  // "Grant access" on the card and the browser's trip back to the backend's callback.
  void browser_sign_in(const BackendProcess& backend) {
    json grant = backend.post("/integrations/work/auth", json::object()).json_body();
    ASSERT_TRUE(grant.contains("authorize_url")) << grant;
    EXPECT_EQ(grant["ok"], false) << grant;
    const std::string authorize = grant["authorize_url"];
    ASSERT_TRUE(authorize.starts_with(ms_->authority())) << authorize;
    HttpResult redirect = http_request(ms_->port(), "GET", authorize.substr(ms_->authority().size()));
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const std::string back = redirect.headers["Location"];
    const std::size_t at = back.find("/graph/oauth/callback?");
    ASSERT_NE(at, std::string::npos) << back;
    HttpResult done = http_request(backend.port(), "GET", back.substr(at));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find("<title>Signed in</title>"), std::string::npos) << done.body;
  }

  static json email_state(const BackendProcess& backend) {
    json health = backend.get("/integrations/work/health").json_body();
    json state = health.is_object() ? health.value("capabilities", json::object()).value("email", json::object())
                                    : json::object();
    return state.is_object() ? state : json::object();
  }
  // A sync asked for through the route; returns once the stored cursor is `cursor`.
  static void sync_until_cursor(const BackendProcess& backend, const std::string& cursor) {
    ASSERT_EQ(backend.post("/sync/work", json::object()).status, 200);
    ASSERT_TRUE(wait_until([&] { return email_state(backend).value("cursor", "") == cursor; }, seconds(60)))
        << email_state(backend);
  }
  // A text member of a state, "" when it is missing or null.
  static std::string text_of(const json& state, const char* key) {
    auto it = state.find(key);
    return it != state.end() && it->is_string() ? it->get<std::string>() : "";
  }
  // A sync asked for through the route; returns the email state once the run has ended in
  // `cursor` or in an error.
  static json sync_until_cursor_or_error(const BackendProcess& backend, const std::string& cursor) {
    const std::string before = text_of(email_state(backend), "last_error");
    EXPECT_EQ(backend.post("/sync/work", json::object()).status, 200);
    json state;
    EXPECT_TRUE(wait_until(
        [&] {
          state = email_state(backend);
          return text_of(state, "cursor") == cursor ||
                 (text_of(state, "status") == "error" && text_of(state, "last_error") != before);
        },
        seconds(60)))
        << state;
    return state;
  }
  // Mail pages 1..n, one message each: the initial read, then "/mail/page?n=<i>", the last one
  // ending in the delta link "/mail/delta?t=1", which stays quiet.
  void script_pages(int n) {
    for (int i = 1; i <= n; ++i) {
      json page{{"value", {mail(i)}}};
      if (i < n) {
        page["@odata.nextLink"] = ms_->link("/mail/page?n=" + std::to_string(i + 1));
      } else {
        page["@odata.deltaLink"] = ms_->link("/mail/delta?t=1");
      }
      ms_->script(i == 1 ? INITIAL_MAIL : "/v1.0/mail/page?n=" + std::to_string(i), page);
    }
    ms_->quiet("/mail/delta?t=1");
  }
  static std::vector<std::string> feed_ids(const BackendProcess& backend) {
    std::vector<std::string> out;
    auto r = backend.get("/integrations/items?instance_id=work");
    EXPECT_EQ(r.status, 200) << r.body;
    const json feed = r.json_body();
    for (const auto& item : feed["items"]) out.push_back(item.value("subject", ""));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<SecretServiceSession> keyring_;
  std::unique_ptr<MicrosoftProgram> ms_;
  std::map<std::string, std::string> env_;
};

TEST_F(GraphThroughTheBackend, SignInThenThreeDeltaPagesReachTheFeed) {
  ms_->script(INITIAL_MAIL, {{"value", {mail(1)}}, {"@odata.nextLink", ms_->link("/mail/page?n=2")}});
  ms_->script("/v1.0/mail/page?n=2", {{"value", {mail(2)}}, {"@odata.nextLink", ms_->link("/mail/page?n=3")}});
  ms_->script("/v1.0/mail/page?n=3", {{"value", {mail(3)}}, {"@odata.deltaLink", ms_->link("/mail/delta?t=1")}});
  ms_->quiet("/mail/delta?t=1");
  auto backend = start_backend();
  sign_in(*backend);
  sync_until_cursor(*backend, ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(feed_ids(*backend), (std::vector<std::string>{"Mail 3", "Mail 2", "Mail 1"}));
  // The first three reads are the pages in order (the scheduler may read the quiet link later).
  auto gets = ms_->graph_gets();
  ASSERT_GE(gets.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(gets.begin(), gets.begin() + 3),
            (std::vector<std::string>{INITIAL_MAIL, "/v1.0/mail/page?n=2", "/v1.0/mail/page?n=3"}));
  EXPECT_EQ(email_state(*backend).value("status", ""), "ok") << email_state(*backend);
}

// A held second page: the backend ends mid-read, and the next one reads on from the last delta
// link, so every message arrives exactly once.
TEST_F(GraphThroughTheBackend, EndedWhileGraphHoldsAPageLosesAndRepeatsNothing) {
  ms_->script(INITIAL_MAIL, {{"value", {mail(1)}}, {"@odata.deltaLink", ms_->link("/mail/delta?t=1")}});
  ms_->quiet("/mail/delta?t=1");
  auto backend = start_backend();
  sign_in(*backend);
  sync_until_cursor(*backend, ms_->link("/mail/delta?t=1"));

  int next = 2;
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    const std::string from = ms_->link("/mail/delta?t=" + std::to_string(next - 1));
    const std::string held = "/v1.0/mail/delta?t=" + std::to_string(next - 1) + "&page=2";
    const std::string to = ms_->link("/mail/delta?t=" + std::to_string(next + 1));
    ms_->script(from.substr(ms_->authority().size()),
                {{"value", {mail(next)}}, {"@odata.nextLink", ms_->authority() + held}});
    ms_->script(held, {{"value", {mail(next + 1)}}, {"@odata.deltaLink", to}});
    ms_->quiet(to.substr(ms_->graph_base().size()));
    ms_->command({{"hold", held}});
    const std::size_t before = ms_->graph_gets().size();
    ASSERT_EQ(backend->post("/sync/work", json::object()).status, 200);
    ms_->command({{"wait_held", held}}, "held");

    backend->process().signal(sig);
    const auto status = backend->process().wait(seconds(60));
    ASSERT_TRUE(status) << "the backend did not end while Graph held a page";
    if (sig == SIGTERM) {
      EXPECT_EQ(*status, 0) << backend->process().stderr_text();
    }
    ms_->command({{"release", held}});
    backend = start_backend();
    // What was stored before the end stays: the page the ended run read, but not its link, so
    // the next run reads that page again and adds nothing twice.
    EXPECT_EQ(email_state(*backend).value("cursor", ""), from);
    EXPECT_EQ(feed_ids(*backend).size(), static_cast<std::size_t>(next));

    sync_until_cursor(*backend, to);
    std::vector<std::string> want;
    for (int n = next + 1; n >= 1; --n) want.push_back("Mail " + std::to_string(n));
    EXPECT_EQ(feed_ids(*backend), want);
    // The ended run and the next both read on from the stored delta link, never from the start;
    // anything later (a scheduled run) reads the new link.
    const std::string from_target = from.substr(ms_->authority().size());
    auto gets = ms_->graph_gets();
    ASSERT_GE(gets.size(), before + 4);
    EXPECT_EQ(std::vector<std::string>(gets.begin() + before, gets.begin() + before + 4),
              (std::vector<std::string>{from_target, held, from_target, held}));
    for (auto it = gets.begin() + before + 4; it != gets.end(); ++it)
      EXPECT_EQ(*it, to.substr(ms_->authority().size()));
    EXPECT_EQ(std::count(gets.begin(), gets.end(), INITIAL_MAIL), 1);
    next += 2;
  }
}

std::vector<std::string> subjects_down_from(int n) {
  std::vector<std::string> out;
  for (int i = n; i >= 1; --i) out.push_back("Mail " + std::to_string(i));
  return out;
}

// Graph allows three requests, then asks for a second's pause: one run waits each time and reads
// all ten pages.
TEST_F(GraphThroughTheBackend, AThrottledMailboxSyncsEveryPageInOneRun) {
  script_pages(10);
  ms_->command({{"throttle", 3}, {"retry_after", 1}});
  auto backend = start_backend();
  sign_in(*backend);
  const json state = sync_until_cursor_or_error(*backend, ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(text_of(state, "status"), "ok") << state;
  EXPECT_EQ(text_of(state, "cursor"), ms_->link("/mail/delta?t=1")) << state;
  EXPECT_EQ(feed_ids(*backend), subjects_down_from(10));
  // Ten pages, three at a time: at least three refusals, each waited out.
  EXPECT_GE(ms_->throttled(), 3);
  auto gets = ms_->graph_gets();
  EXPECT_EQ(std::count(gets.begin(), gets.end(), INITIAL_MAIL), 1);
}

// A run that fails on page 3 (Graph asks for a pause longer than a run waits) keeps pages 1 and 2
// and the link to page 3; the next run reads on from there.
TEST_F(GraphThroughTheBackend, ARunFailingPartWayKeepsItsPagesAndTheNextReadsOn) {
  script_pages(5);
  ms_->command({{"throttle", 2}, {"retry_after", 120}});
  auto backend = start_backend();
  sign_in(*backend);
  json state = sync_until_cursor_or_error(*backend, ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(text_of(state, "status"), "error") << state;
  EXPECT_EQ(text_of(state, "last_error"), "GraphError: Graph request failed (429)") << state;
  EXPECT_EQ(text_of(state, "cursor"), ms_->link("/mail/page?n=3")) << state;
  EXPECT_EQ(feed_ids(*backend), subjects_down_from(2));
  EXPECT_EQ(ms_->throttled(), 1) << "a pause beyond the bound is not waited for";

  ms_->command({{"throttle", 0}});
  state = sync_until_cursor_or_error(*backend, ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(text_of(state, "status"), "ok") << state;
  EXPECT_EQ(feed_ids(*backend), subjects_down_from(5));
  auto gets = ms_->graph_gets();
  ASSERT_GE(gets.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(gets.begin(), gets.begin() + 6),
            (std::vector<std::string>{INITIAL_MAIL, "/v1.0/mail/page?n=2", "/v1.0/mail/page?n=3", "/v1.0/mail/page?n=3",
                                      "/v1.0/mail/page?n=4", "/v1.0/mail/page?n=5"}));
}

// Graph revokes the access token long before its expiry: one refresh with the stored refresh
// token, and the run reads every page.
TEST_F(GraphThroughTheBackend, ARevokedAccessTokenIsRefreshedOnceAndEveryPageSyncs) {
  script_pages(3);
  auto backend = start_backend();
  sign_in(*backend);
  const std::size_t signed_in = ms_->token_requests();
  ms_->command({{"revoke_tokens", true}}, "done");
  const json state = sync_until_cursor_or_error(*backend, ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(text_of(state, "status"), "ok") << state;
  EXPECT_EQ(feed_ids(*backend), subjects_down_from(3));
  EXPECT_EQ(ms_->token_requests(), signed_in + 1);
  auto gets = ms_->graph_gets();
  ASSERT_GE(gets.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(gets.begin(), gets.begin() + 4),
            (std::vector<std::string>{INITIAL_MAIL, INITIAL_MAIL, "/v1.0/mail/page?n=2", "/v1.0/mail/page?n=3"}));
}

// The identity platform refuses the refresh token (expired, or revoked by a password reset): the
// card says to sign in again, its sign-in opens the browser, and after it the mail reads on.
TEST_F(GraphThroughTheBackend, ARefusedRefreshTokenAsksForANewSignIn) {
  script_pages(2);
  auto backend = start_backend();
  sign_in(*backend);
  sync_until_cursor(*backend, ms_->link("/mail/delta?t=1"));
  ms_->command({{"refresh_mode", "invalid_grant"}});
  ms_->command({{"revoke_tokens", true}});
  json state = sync_until_cursor_or_error(*backend, "");
  EXPECT_EQ(text_of(state, "last_error"), "GraphAuthError: Microsoft sign-in expired — sign in again") << state;
  EXPECT_EQ(text_of(state, "cursor"), ms_->link("/mail/delta?t=1")) << state;
  json card = backend->get("/integrations/work").json_body()["health"];
  EXPECT_EQ(card["status"], "needs_auth") << card;
  EXPECT_EQ(card["detail"], "Microsoft sign-in expired — sign in again") << card;
  // A later run asks nothing of Microsoft, and the card says the same.
  const std::size_t refreshes = ms_->token_requests();
  ASSERT_EQ(backend->post("/sync/work", json::object()).status, 200);
  ASSERT_TRUE(wait_until([&] { return text_of(email_state(*backend), "status") == "needs_auth"; }, seconds(60)))
      << email_state(*backend);
  EXPECT_EQ(text_of(email_state(*backend), "last_error"), "Microsoft sign-in expired — sign in again");
  EXPECT_EQ(backend->get("/integrations/work").json_body()["health"]["detail"],
            "Microsoft sign-in expired — sign in again");
  EXPECT_EQ(ms_->token_requests(), refreshes);

  ms_->command({{"refresh_mode", "normal"}});
  browser_sign_in(*backend);
  EXPECT_NE(backend->get("/integrations/work").json_body()["health"]["detail"],
            "Microsoft sign-in expired — sign in again");
  ASSERT_EQ(backend->post("/sync/work", json::object()).status, 200);
  ASSERT_TRUE(wait_until([&] { return text_of(email_state(*backend), "status") == "ok"; }, seconds(60)))
      << email_state(*backend);
  EXPECT_EQ(text_of(email_state(*backend), "cursor"), ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(backend->get("/integrations/work").json_body()["health"]["status"], "ok");
  EXPECT_EQ(feed_ids(*backend), subjects_down_from(2));
}

// The secrets file torn, then gone, while the mailbox is synced: each time the account waits with
// its cursor and last sync time, the card names the file (and the kept copy of a torn one), and
// once the file is back the mail reads on from the cursor, never from the start.
TEST_F(GraphThroughTheBackend, AnUnreadableSecretsFileKeepsTheCursorAndNamesTheFile) {
  env_["DBUS_SESSION_BUS_ADDRESS"] = "";  // the secrets live in the file
  const fs::path config = dir_ / "config";
  const fs::path tokens = config / "mcp-tokens.json";
  script_pages(2);
  auto backend = start_backend();
  sign_in(*backend);
  sync_until_cursor(*backend, ms_->link("/mail/delta?t=1"));
  EXPECT_EQ(backend->stop(), 0);
  const std::string good = read_text(tokens);
  ASSERT_NE(good.find("graph-token:work"), std::string::npos);

  for (const bool torn : {true, false}) {
    SCOPED_TRACE(torn ? "torn" : "removed");
    if (torn) {
      write_text(tokens, good.substr(0, good.size() / 2));
    } else {
      fs::remove(tokens);
    }
    backend = start_backend();
    // Read before any run of this process (the scheduler's first comes a tick after the start).
    const json synced = email_state(*backend);
    ASSERT_TRUE(synced["last_sync_at"].is_number()) << synced;
    const json state = sync_until_cursor_or_error(*backend, "");
    EXPECT_EQ(text_of(state, "status"), "error") << state;
    EXPECT_EQ(text_of(state, "cursor"), ms_->link("/mail/delta?t=1")) << state;
    EXPECT_EQ(state["last_sync_at"], synced["last_sync_at"]) << state;
    json card = backend->get("/integrations/work").json_body()["health"];
    const std::string detail = card.value("detail", "");
    EXPECT_EQ(card["status"], "error") << card;
    EXPECT_NE(detail.find(tokens.string()), std::string::npos) << detail;
    EXPECT_EQ(detail.find("Grant access"), std::string::npos) << detail;
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(config))
      if (entry.path().filename().string().starts_with("mcp-tokens.json.corrupt-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(detail.find(kept[0].string()), std::string::npos) << detail;
    EXPECT_EQ(feed_ids(*backend), std::vector<std::string>{}) << "the mail is there, but cannot be read";

    write_file_atomic(tokens, good, WriteOptions{.owner_only = true});
    ASSERT_EQ(backend->post("/sync/work", json::object()).status, 200);
    ASSERT_TRUE(wait_until([&] { return text_of(email_state(*backend), "status") == "ok"; }, seconds(60)))
        << email_state(*backend);
    EXPECT_EQ(text_of(email_state(*backend), "cursor"), ms_->link("/mail/delta?t=1"));
    EXPECT_EQ(feed_ids(*backend), subjects_down_from(2));
    EXPECT_EQ(backend->stop(), 0);
  }
  auto gets = ms_->graph_gets();
  EXPECT_EQ(std::count(gets.begin(), gets.end(), INITIAL_MAIL), 1) << "no full read again";
}

// The account removed while its sync waits out Graph's Retry-After: the wait ends at once, the
// removal answers, and the waiting page is never asked for again.
TEST_F(GraphThroughTheBackend, RemovingAnAccountEndsItsThrottlingWait) {
  script_pages(3);
  auto backend = start_backend();
  sign_in(*backend);
  ms_->command({{"throttle", 1}, {"retry_after", 30}});
  ASSERT_EQ(backend->post("/sync/work", json::object()).status, 200);
  ASSERT_TRUE(wait_until([&] { return ms_->throttled() >= 1; }, seconds(60)));
  const std::size_t asked = ms_->graph_gets().size();
  HttpResult removed = backend->request("DELETE", "/integrations/work");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(ms_->graph_gets().size(), asked) << "the throttled page was asked again before the removal ended";
  EXPECT_EQ(backend->get("/integrations/work").status, 404);
  EXPECT_EQ(backend->stop(), 0);
}

}  // namespace
}  // namespace brelvo::testing
