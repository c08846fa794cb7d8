// The fake identity platform and Graph (fakes/fake_microsoft.h) as a program, for tests in other
// processes and languages. Usage: brelvo-fake-microsoft [--client-id ID] [--script FILE]
// (client id default app-123). FILE is a JSON object scripted before the ready line: "targets"
// maps a Graph target (path and query) to {"status", "body"}; "prefixes" does the same for every
// target starting with the key. Each "{base}" inside a text of a body becomes the server's
// address, so paging links point back at it.
//
// Its first line on standard output is {"event":"ready","port":N,"authority":URL,"graph_base":URL}.
// Each line on standard input is one JSON command; each gets one answer line, in order:
//   {"script":TARGET,"status":200,"body":{...}}   Graph answers TARGET (path and query) so
//                                                 -> {"event":"done","command":"script"}
//   {"hold":TARGET} / {"release":TARGET}          GETs of TARGET wait / go on
//                                                 -> {"event":"done","command":"hold"|"release"}
//   {"wait_held":TARGET}                          -> {"event":"held","target":TARGET} once a GET of
//                                                 TARGET waits (other commands are answered meanwhile)
//   {"fail_graph":401}  (null: stop failing)      -> {"event":"done","command":"fail_graph"}
//   {"throttle":N,"retry_after":S}  (N 0: off)    N Graph requests, then 429 with Retry-After S
//                                                 for S seconds, over again
//                                                 -> {"event":"done","command":"throttle"}
//   {"throttled":true}                            -> {"event":"throttled","count":429 answers so far}
//   {"revoke_tokens":true}                        access tokens so far answer 401 until refreshed
//                                                 -> {"event":"done","command":"revoke_tokens"}
//   {"refuse_sign_in":ERROR}                      -> {"event":"done","command":"refuse_sign_in"}
//   {"refresh_mode":"invalid_grant"}  ("normal", "without_refresh_token", "server_error")
//                                                 -> {"event":"done","command":"refresh_mode"}
//   {"requests":true}                             -> {"event":"requests","requests":[{"method","target"}...]}
// A line it cannot read answers {"event":"error","detail":...}. It ends when standard input
// closes, so a test that fails or dies leaves no server behind.
#include "fakes/fake_microsoft.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using brelvo::json;
using brelvo::testing::FakeMicrosoft;

namespace {

std::mutex out_mutex;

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

void emit(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << '\n' << std::flush;
}

json handle(FakeMicrosoft& ms, const json& command) {
  if (command.contains("script")) {
    FakeMicrosoft::Reply reply;
    reply.status = command.value("status", 200);
    reply.body = command.value("body", json());
    reply.raw = command.value("raw", "");
    ms.script(command.at("script").get<std::string>(), reply);
    return {{"event", "done"}, {"command", "script"}};
  }
  if (command.contains("hold")) {
    ms.hold(command.at("hold").get<std::string>());
    return {{"event", "done"}, {"command", "hold"}};
  }
  if (command.contains("release")) {
    ms.release(command.at("release").get<std::string>());
    return {{"event", "done"}, {"command", "release"}};
  }
  if (command.contains("wait_held")) {
    const std::string target = command.at("wait_held").get<std::string>();
    std::thread([&ms, target] {
      while (!ms.wait_held(target, std::chrono::seconds(1))) {
      }
      emit({{"event", "held"}, {"target", target}});
    }).detach();
    return nullptr;
  }
  if (command.contains("fail_graph")) {
    const json& status = command.at("fail_graph");
    ms.fail_graph(status.is_number_integer() ? std::optional<int>(status.get<int>()) : std::nullopt);
    return {{"event", "done"}, {"command", "fail_graph"}};
  }
  if (command.contains("throttle")) {
    ms.throttle(command.at("throttle").get<int>(), command.value("retry_after", 1));
    return {{"event", "done"}, {"command", "throttle"}};
  }
  if (command.contains("throttled")) return {{"event", "throttled"}, {"count", ms.throttled()}};
  if (command.contains("revoke_tokens")) {
    ms.revoke_access_tokens();
    return {{"event", "done"}, {"command", "revoke_tokens"}};
  }
  if (command.contains("refuse_sign_in")) {
    ms.refuse_sign_in(command.at("refuse_sign_in").get<std::string>(), command.value("description", ""));
    return {{"event", "done"}, {"command", "refuse_sign_in"}};
  }
  if (command.contains("refresh_mode")) {
    static const std::map<std::string, FakeMicrosoft::RefreshMode> modes = {
        {"normal", FakeMicrosoft::RefreshMode::normal},
        {"without_refresh_token", FakeMicrosoft::RefreshMode::without_refresh_token},
        {"invalid_grant", FakeMicrosoft::RefreshMode::invalid_grant},
        {"server_error", FakeMicrosoft::RefreshMode::server_error}};
    auto mode = modes.find(command.at("refresh_mode").get<std::string>());
    if (mode == modes.end()) return {{"event", "error"}, {"detail", "unknown refresh mode"}};
    ms.set_refresh_mode(mode->second);
    return {{"event", "done"}, {"command", "refresh_mode"}};
  }
  if (command.contains("requests")) {
    json list = json::array();
    for (const auto& r : ms.requests()) list.push_back({{"method", r.method}, {"target", r.target}});
    return {{"event", "requests"}, {"requests", list}};
  }
  return {{"event", "error"}, {"detail", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string client_id = "app-123";
  std::string script_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--client-id" && i + 1 < argc) {
      client_id = argv[++i];
    } else if (arg == "--script" && i + 1 < argc) {
      script_file = argv[++i];
    } else {
      std::cerr << "usage: brelvo-fake-microsoft [--client-id ID] [--script FILE]\n";
      return 2;
    }
  }
  json script = json::object();
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    std::stringstream text;
    text << in.rdbuf();
    script = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!in || !script.is_object()) {
      std::cerr << "brelvo-fake-microsoft: " << script_file << " is not a JSON object\n";
      return 2;
    }
  }
  FakeMicrosoft ms(client_id);
  const std::string base = ms.authority();
  if (auto it = script.find("targets"); it != script.end() && it->is_object())
    for (const auto& [target, spec] : it->items()) ms.script(target, reply_of(spec, base));
  if (auto it = script.find("prefixes"); it != script.end() && it->is_object())
    for (const auto& [prefix, spec] : it->items()) ms.script_prefix(prefix, reply_of(spec, base));
  emit({{"event", "ready"}, {"port", ms.port()}, {"authority", ms.authority()}, {"graph_base", ms.graph_base()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      answer = handle(ms, json::parse(line));
    } catch (const std::exception& e) {
      answer = {{"event", "error"}, {"detail", e.what()}};
    }
    if (!answer.is_null()) emit(answer);
  }
  // Input closed: end at once; held requests and waiting threads need no orderly end here.
  std::fflush(stdout);
  std::_Exit(0);
}
