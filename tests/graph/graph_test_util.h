// Shared pieces of the Microsoft Graph tests: a file-mode secret store in a private folder, a
// settable clock, and a flow signed in against the fake identity platform without a browser.
#pragma once

#include "connectors/graph_auth.h"
#include "fakes/fake_microsoft.h"
#include "support/test_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace brelvo::testing {

struct ManualClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1'700'000'000.0);
  std::function<double()> fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void advance(double seconds) { now->store(now->load() + seconds); }
};

inline std::shared_ptr<TokenStore> file_store(const TempDir& dir) {
  return std::make_shared<TokenStore>(dir / "tokens.json", nullptr, "tests");
}

// GET `url` without following redirects; the Location header of the answer ("" when none).
inline std::string redirect_target(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  std::string location;
  if (curl_easy_perform(curl) == CURLE_OK) {
    char* where = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where) location = where;
  }
  curl_easy_cleanup(curl);
  return location;
}

// The value of query parameter `name` in `url`, decoded.
inline std::string query_param(const std::string& url, const std::string& name) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* query = nullptr;
    if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
      std::string q = query;
      curl_free(query);
      size_t pos = 0;
      while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        std::string pair = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name && eq != std::string::npos) {
          std::string v = pair.substr(eq + 1);
          for (auto& c : v)
            if (c == '+') c = ' ';
          int len = 0;
          char* decoded = curl_easy_unescape(nullptr, v.c_str(), static_cast<int>(v.size()), &len);
          out.assign(decoded, len);
          curl_free(decoded);
          break;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
      }
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Runs start → authorize (the fake's redirect) → handle_callback for `instance_id`.
inline json sign_in(GraphAuthFlow& flow, const std::string& instance_id) {
  json started = flow.start(instance_id);
  EXPECT_TRUE(started.value("ok", false)) << started.dump();
  std::string back = redirect_target(started["authorize_url"].get<std::string>());
  std::string code = query_param(back, "code");
  std::string error = query_param(back, "error");
  return flow.handle_callback(query_param(back, "state"), code.empty() ? std::nullopt : std::optional(code),
                              error.empty() ? std::nullopt : std::optional(error));
}

inline GraphOAuthConfig fake_config(const FakeMicrosoft& ms, const std::string& client_id = "app-123") {
  GraphOAuthConfig c;
  c.client_id = client_id;
  c.authority = ms.authority();
  c.redirect_uri = "http://localhost:9/graph/oauth/callback";
  return c;
}

}  // namespace brelvo::testing
