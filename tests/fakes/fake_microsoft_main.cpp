// The Microsoft identity and Graph stand-in as a program, for tests that drive the backend from
// outside (the browser tests):
//   brelvo-fake-microsoft [--client-id ID] [--script FILE]
// FILE is a JSON object: "targets" maps a Graph target (path and query, e.g.
// "/v1.0/me/chats?$top=50") to {"status", "body"}; "prefixes" does the same for every target
// starting with the key. Each "{base}" inside a text of a body becomes the server's address, so
// paging links point back at it. The first line on standard output is "port=<n>"; the program
// ends when its standard input closes, so a test that dies leaves none behind.
#include "fakes/fake_microsoft.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using brelvo::json;
using brelvo::testing::FakeMicrosoft;

json with_base(const json& value, const std::string& base) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size()))
      text.replace(at, 6, base);
    return text;
  }
  if (value.is_array() || value.is_object()) {
    json out;
    if (value.is_array()) {
      out = json::array();
      for (const auto& member : value) out.push_back(with_base(member, base));
    } else {
      out = json::object();
      for (const auto& [key, member] : value.items()) out[key] = with_base(member, base);
    }
    return out;
  }
  return value;
}

FakeMicrosoft::Reply reply_of(const json& spec, const std::string& base) {
  FakeMicrosoft::Reply reply;
  if (!spec.is_object()) return reply;
  reply.status = spec.value("status", 200);
  reply.body = with_base(spec.contains("body") ? spec.at("body") : json::object(), base);
  return reply;
}

int usage() {
  std::fprintf(stderr, "usage: brelvo-fake-microsoft [--client-id ID] [--script FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string client_id = "app-123";
  std::string script_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--client-id") == 0 && i + 1 < argc) {
      client_id = argv[++i];
    } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script_file = argv[++i];
    } else {
      return usage();
    }
  }
  json script = json::object();
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    std::stringstream text;
    text << in.rdbuf();
    script = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!in || !script.is_object()) {
      std::fprintf(stderr, "brelvo-fake-microsoft: %s is not a JSON object\n", script_file.c_str());
      return 2;
    }
  }

  FakeMicrosoft fake(client_id);
  const std::string base = fake.authority();
  if (auto it = script.find("targets"); it != script.end() && it->is_object())
    for (const auto& [target, spec] : it->items()) fake.script(target, reply_of(spec, base));
  if (auto it = script.find("prefixes"); it != script.end() && it->is_object())
    for (const auto& [prefix, spec] : it->items()) fake.script_prefix(prefix, reply_of(spec, base));

  std::printf("port=%d\n", fake.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Ends at once: the servers' own stop can wait on a listener that has not started yet.
  std::_Exit(0);
}
