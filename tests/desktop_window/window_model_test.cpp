// The window layer's parts that need no display: the compiled-in manifest and the context built
// from it, the permission list, URL scopes, the bridge's messages and user script, and the
// plugin commands against recording stand-ins of the desktop.
#include "gtk/accelerator.h"
#include "gtk/app_context.h"
#include "gtk/bridge_protocol.h"
#include "gtk/permissions.h"
#include "gtk/plugins.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace brelvo::shell {
namespace {

using brelvo::testing::ChildProcess;
using brelvo::testing::TempDir;

// The environment variable wins over the path compiled in, so a built test can be pointed at
// another source tree without a rebuild.
fs::path source_dir() {
  const char* dir = std::getenv("BRELVO_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(BRELVO_SOURCE_DIR_FALLBACK);
}

// Reads the manifest from the source tree, whereas the Context and PluginCommands tests get theirs
// through embedded_bundle().
std::string manifest_text() {
  return brelvo::testing::read_text(source_dir() / "desktop/ui/manifest/brelvo-app.json");
}

// Parses the file anew on each call, so a test may edit the result without touching what another
// case sees.
json manifest_json() {
  return parse_json(manifest_text());
}

// These are the literal values of the manifest file, so a change there has to be repeated here.
// The version, name and identifier are expected once more in AppFactsComeFromTheManifest, where
// they come from the embedded bundle.
TEST(Manifest, DescribesTheOneWindowTheProductAndTheUpdater) {
  const AppManifest m = parse_manifest(manifest_text());
  EXPECT_EQ(m.product_name, "Brelvo");
  EXPECT_EQ(m.version, "3.0.2");
  EXPECT_EQ(m.identifier, "app.brelvo.desktop");
  EXPECT_EQ(m.package_name, "brelvo-desktop");
  EXPECT_EQ(m.frontend_dist, "../dist");
  EXPECT_EQ(m.dev_server, "http://127.0.0.1:1420");
  EXPECT_EQ(m.window.label, "main");
  EXPECT_EQ(m.window.url, "index.html");
  EXPECT_EQ(m.window.title, "Brelvo");
  EXPECT_EQ(m.window.width, 1100);
  EXPECT_EQ(m.window.height, 720);
  EXPECT_EQ(m.window.min_width, 820);
  EXPECT_EQ(m.window.min_height, 520);
  EXPECT_TRUE(m.window.resizable && m.window.decorations && m.window.visible);
  EXPECT_FALSE(m.window.maximized || m.window.fullscreen);
  // The lists are compared as vectors, so the order of the icons counts as well as their names.
  EXPECT_EQ(m.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(m.external_programs, std::vector<std::string>{"binaries/brelvo-backend"});
}

TEST(Manifest, PermitsExactlyTheListedPluginCommands) {
  const Capability c = parse_manifest(manifest_text()).capability;
  // The total makes the test fail when a permission is added or dropped, even one that neither
  // list below names. Whoever changes the manifest's list has to change this number with it.
  EXPECT_EQ(c.permissions.size(), 119u);
  EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.local_content_only);
  for (const char* used :
       {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:global-shortcut|register",
        "plugin:global-shortcut|unregister", "plugin:notification|is_permission_granted", "plugin:opener|open_url",
        "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"}) {
    EXPECT_TRUE(c.permissions.count(used)) << used;
  }
  // Some of these are close neighbours of permitted commands: unregister is listed and
  // unregister_all is not, open_url is and open_path is not. A match by prefix or by plugin name
  // would let them through.
  for (const char* refused : {"plugin:global-shortcut|unregister_all", "plugin:opener|open_path", "plugin:window|close",
                              "plugin:process|exit", "plugin:shell|execute"}) {
    EXPECT_FALSE(c.permissions.count(refused)) << refused;
  }
  EXPECT_EQ(c.scopes.at("plugin:opener|open_url"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*", "x-apple.systempreferences:*",
                                      "message:*"}));
}

// The policy is compared as one exact string, so the order of directives, the separators and the
// spaces are all part of what is agreed. Without script hashes there is no script-src directive;
// with them it comes last, with 'self' ahead of the hashes in the order given.
TEST(Manifest, ContentSecurityPolicyIsOneLineInDirectiveOrder) {
  const AppManifest m = parse_manifest(manifest_text());
  EXPECT_EQ(content_security_policy(m, {}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "media-src 'self' blob: data:; connect-src ipc: http://ipc.localhost ws://127.0.0.1:1420");
  EXPECT_EQ(content_security_policy(m, {"'sha256-AAA='", "'sha256-BBB='"}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "media-src 'self' blob: data:; connect-src ipc: http://ipc.localhost ws://127.0.0.1:1420; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(Manifest, RefusesWhatCannotMakeAWorkingProgram) {
  // The edit gets the whole manifest by reference, so a case can change one member or, like the
  // first one, replace the document altogether.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // Each case breaks one thing in a manifest that otherwise parses, so the refusal can be put down
  // to that edit. A width of 500, for instance, is a valid number but lies below the minimum of
  // 820. A semicolon ends a directive in a content security policy, so a source containing one
  // could begin a directive of its own.
  const std::vector<Case> cases = {
      {"not an object", [](json& m) { m = json::array(); }},
      {"no window", [](json& m) { m.erase("window"); }},
      {"width not a number", [](json& m) { m["window"]["width"] = "wide"; }},
      {"smaller than its minimum", [](json& m) { m["window"]["width"] = 500; }},
      {"policy source with a semicolon", [](json& m) { m["content_security_policy"]["img-src"] = {"'self'; x"}; }},
      {"development server off loopback", [](json& m) { m["build"]["dev_server"] = "http://example.org:1420"; }},
      {"permission without plugin prefix", [](json& m) { m["capability"]["permissions"].push_back("open_anything"); }},
      {"permission listed twice", [](json& m) { m["capability"]["permissions"].push_back("plugin:app|version"); }},
      {"scope for an unlisted command", [](json& m) { m["capability"]["scopes"]["plugin:opener|open_path"] = {"*"}; }},
      {"capability not bound to main", [](json& m) { m["capability"]["windows"] = {"other"}; }},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the edits from adding up; with a shared one, a later case
    // could pass because of an earlier fault.
    json m = manifest_json();
    c.edit(m);
    EXPECT_THROW(parse_manifest(m.dump()), ContextError) << c.name;
  }
  // Text that is not JSON has to come out as ContextError too, so a caller needs to catch one type
  // and not the JSON parser's own exception.
  EXPECT_THROW(parse_manifest("{not json"), ContextError);
}

TEST(Context, ServesTheEmbeddedFilesWithTypesAndScriptHashes) {
  const AppContext context = build_app_context(embedded_bundle());
  EXPECT_EQ(context.source, "test page");
  // ASSERT and not EXPECT, because the lines below dereference the result and a null pointer would
  // end the whole test program.
  ASSERT_NE(context.find_asset("/"), nullptr);
  // This compares pointers: the root path has to lead to the very same asset as /index.html, not
  // to an equal copy.
  EXPECT_EQ(context.find_asset("/"), context.find_asset("/index.html"));
  EXPECT_EQ(context.find_asset("/index.html")->mime_type, "text/html");
  ASSERT_NE(context.find_asset("/testpage.js"), nullptr);
  EXPECT_EQ(context.find_asset("/testpage.js")->mime_type, "text/javascript");
  EXPECT_EQ(context.find_asset("/testpage.css")->mime_type, "text/css");
  EXPECT_EQ(context.find_asset("/missing.js"), nullptr);
  // The path is not resolved to the index page, although dropping the ".." would give a name that
  // exists.
  EXPECT_EQ(context.find_asset("/../index.html"), nullptr);
  const std::string script_hash = script_hash_source(context.find_asset("/testpage.js")->bytes);
  // Hashes are listed sorted, so the page script's place among them follows its bytes.
  const std::string& policy = context.content_security_policy;
  const std::size_t directive = policy.find("; script-src 'self' ");
  ASSERT_NE(directive, std::string::npos) << policy;
  // The directive found begins with a semicolon itself, so the search for its end starts one
  // character later. When script-src is the last directive that search gives npos, and substr then
  // simply takes the rest of the policy.
  const std::string script_src = policy.substr(directive, policy.find(';', directive + 1) - directive);
  // The leading space ties the match to the start of a source in the list. Looking in script_src
  // and not in the whole policy makes sure the hash stands in the right directive.
  EXPECT_NE(script_src.find(" " + script_hash), std::string::npos) << policy;
  // A PNG file starts with one byte that is not text, followed by the letters PNG, hence the
  // offset of 1.
  EXPECT_EQ(context.default_window_icon.substr(1, 3), "PNG");
}

// The same context is asked twice, before and after uses_dev_server is set. Without the flag the
// development server counts as foreign, even though the manifest names it; with the flag it
// becomes the start page and is local in addition to the app's own origin.
TEST(Context, DevelopmentBuildsTreatTheDevelopmentServerAsLocal) {
  AppContext context = build_app_context(embedded_bundle());
  EXPECT_EQ(context.start_uri(), "brelvo://localhost/index.html");
  EXPECT_TRUE(context.is_local_content("brelvo://localhost/index.html"));
  EXPECT_FALSE(context.is_local_content("http://127.0.0.1:1420/"));
  EXPECT_EQ(context.local_url_patterns(), std::vector<std::string>{"brelvo://localhost/*"});

  context.uses_dev_server = true;
  EXPECT_EQ(context.start_uri(), "http://127.0.0.1:1420/");
  EXPECT_TRUE(context.is_local_content("http://127.0.0.1:1420/src/main.ts"));
  EXPECT_TRUE(context.is_local_content("brelvo://localhost/index.html"));
  EXPECT_FALSE(context.is_local_content("http://127.0.0.1:14200/"));
  EXPECT_FALSE(context.is_local_content("http://127.0.0.1:1420.evil.example/"));
  EXPECT_EQ(context.local_url_patterns(),
            (std::vector<std::string>{"brelvo://localhost/*", "http://127.0.0.1:1420/*"}));
}

// The result carries its single quotes and the sha256- prefix, which is the form
// content_security_policy takes its hashes in, so it can be passed on unchanged.
TEST(Context, ScriptHashIsTheBase64Sha256) {
  // SHA-256 of the empty text.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Context, MimeTypesByExtension) {
  // The extension is matched without regard to case, as a.MJS shows. In dir.v1/file the dot
  // belongs to the directory, so the extension has to be looked for in the last path component; a
  // name without a known one falls back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html"},
      {"assets/app-1.js", "text/javascript"},
      {"a.MJS", "text/javascript"},
      {"style.css", "text/css"},
      {"logo.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"engine.wasm", "application/wasm"},
      {"noextension", "application/octet-stream"},
      {"dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(Permissions, AppCommandsOpenPluginCommandsListedOnlyLocalMainWindow) {
  const Capability c = parse_manifest(manifest_text()).capability;
  // An InvokeSource is a window label and whether its page is local. The three sources here differ
  // from an allowed one in at most one of the two, so each refusal shows which of them was at
  // fault.
  const InvokeSource main_local{"main", true};
  const InvokeSource main_remote{"main", false};
  const InvokeSource other{"other", true};
  struct Case {
    InvokeSource source;
    std::string command;
    bool app_command;
    std::optional<std::string> refusal;
  };
  // The commands sent from main_remote and other would be allowed from the local main window, so
  // their refusal can come from the source alone. For main_local the text depends on the name: an
  // unlisted plugin command is "not allowed", while a plain name that is no app command is "not
  // found".
  const std::vector<Case> cases = {
      {main_local, "get_backend_info", true, std::nullopt},
      {main_local, "plugin:app|version", false, std::nullopt},
      {main_local, "plugin:updater|download_and_install", false, std::nullopt},
      {main_local, "plugin:global-shortcut|unregister_all", false,
       "Command not allowed: plugin:global-shortcut|unregister_all"},
      {main_local, "no_such_command", false, "Command not found: no_such_command"},
      {main_remote, "get_backend_info", true, "Command not allowed from this page: get_backend_info"},
      {main_remote, "plugin:app|version", false, "Command not allowed from this page: plugin:app|version"},
      {other, "backend_request", true, "Command not allowed from this page: backend_request"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(refusal_for(c, k.source, k.command, k.app_command), k.refusal) << k.command;
  }
}

TEST(Permissions, OnlyTheAppsOwnOriginIsLocal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"brelvo://localhost/index.html", true},
      {"brelvo://localhost/", true},
      {"brelvo://localhost", true},
      {"brelvo://localhost?x=1", true},
      {"brelvo://localhost.evil/index.html", false},
      {"brelvo://localhost:8080/", false},
      {"brelvo://other/index.html", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, local] : cases) EXPECT_EQ(is_app_origin(uri), local) << uri;
}

TEST(Permissions, OpenerUrlScope) {
  const auto scope = parse_manifest(manifest_text()).capability.scopes.at("plugin:opener|open_url");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org/page?q=1", true},
      {"HTTPS://example.org/", true},
      {"http://example.org", true},
      {"mailto:support@example.org", true},
      {"tel:+441234", true},
      {"message:abc", true},
      {"x-apple.systempreferences:com.apple.preference", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"brelvo://localhost/index.html", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"://nothing", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(url_in_scope(scope, url), allowed) << url;
  // A star may stand in the middle of a pattern and matches any run of characters. In a:XXbYYc the
  // first star takes XX and the second YY, leaving the c for the end; the next address stops after
  // YY, so the final c finds nothing.
  EXPECT_TRUE(url_in_scope({"a:*b*c"}, "a:XXbYYc"));
  EXPECT_FALSE(url_in_scope({"a:*b*c"}, "a:XXbYY"));
  // The star has to swallow 100000 characters here. A matcher that called itself once per
  // character would go that deep and could exhaust the stack.
  EXPECT_TRUE(url_in_scope({"x:*"}, "x:" + std::string(100000, 'a')));
}

TEST(BridgeMessages, InvokeNeedsATextCommandAndObjectArguments) {
  struct Case {
    json message;
    std::optional<std::string> error;
  };
  // Arguments that are absent or null are accepted and still arrive as an object, so a command
  // need not tell these cases apart. An array is refused, and the error names the command; without
  // a usable command name there is nothing to name, which gives the more general message.
  const std::vector<Case> cases = {
      {{{"kind", "invoke"}, {"cmd", "crash_state"}, {"args", json::object()}}, std::nullopt},
      {{{"kind", "invoke"}, {"cmd", "crash_state"}}, std::nullopt},
      {{{"kind", "invoke"}, {"cmd", "crash_state"}, {"args", nullptr}}, std::nullopt},
      {{{"kind", "invoke"}, {"cmd", "x"}, {"args", json::array()}},
       "invalid arguments for command x: expected an object"},
      {{{"kind", "invoke"}, {"cmd", 3}}, "invalid bridge message: no command name"},
      {{{"kind", "invoke"}, {"cmd", ""}}, "invalid bridge message: no command name"},
      {{{"kind", "listen"}, {"cmd", "x"}}, "invalid bridge message: unknown kind"},
      {json("invoke"), "invalid bridge message: not an object"},
      {json(), "invalid bridge message: not an object"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bridge_message(c.message);
    if (c.error) {
      // The parser returns either an error text or the message. The ASSERT has to come first,
      // since std::get on the other alternative throws.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.message.dump();
      EXPECT_EQ(std::get<std::string>(parsed), *c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<InvokeMessage>(parsed)) << c.message.dump();
      EXPECT_TRUE(std::get<InvokeMessage>(parsed).args.is_object());
    }
  }
}

TEST(BridgeMessages, ScriptsEmbedValuesAsEscapedJson) {
  // The check in front of the call makes the script do nothing in a page that has no bridge
  // object, where the call alone would throw.
  EXPECT_EQ(dispatch_script("sidecar-died", 3),
            "window.__BRELVO_IPC__ && window.__BRELVO_IPC__.__dispatch(\"sidecar-died\", 3);");
  // A payload cannot close the call or the script: quotes and line separators are escaped.
  const std::string script = dispatch_script("e", json("\");alert(1);//\u2028</script>"));
  EXPECT_NE(script.find("\\\");alert(1);//\\u2028</script>"), std::string::npos) << script;
  EXPECT_EQ(channel_script(7, 2, json::object({{"a", 1}})),
            "window.__BRELVO_IPC__ && window.__BRELVO_IPC__.__channel(7, 2, {\"a\": 1});");
}

// Runs the user script in Node with a stand-in of WebKit's message handler and reports what the
// page would see.
TEST(BridgeScript, InvokeListenAndOrderedChannelsBehaveAsAgreed) {
  TempDir dir;
  const std::string harness = R"JS(
const posted = [];
globalThis.window = {
  webkit: { messageHandlers: { brelvo: { postMessage(msg) {
    posted.push(msg);
    if (msg.cmd === 'ok') return Promise.resolve(JSON.stringify({ ok: true, value: { b: 1, a: [2] } }));
    if (msg.cmd === 'fails') return Promise.resolve(JSON.stringify({ ok: false, error: 'backend not ready' }));
    if (msg.cmd === 'garbled') return Promise.resolve('{not json');
    return Promise.reject(new Error('handler gone'));
  } } } },
};
require('fs');
eval(require('fs').readFileSync(process.argv[2], 'utf8'));
const ipc = window.__BRELVO_IPC__;
(async () => {
  const out = {};
  out.value = await ipc.invoke('ok', { x: 1 });
  out.keys = Object.keys(out.value);
  for (const cmd of ['fails', 'garbled', 'rejects']) {
    try { await ipc.invoke(cmd); } catch (e) { out[cmd] = { error: e, type: typeof e }; }
  }
  out.posted = posted;
  const heard = [];
  const a = ipc.listen('ev', (p) => heard.push(['a', p]));
  ipc.listen('ev', (p) => heard.push(['b', p]));
  ipc.listen('ev', () => { throw new Error('one bad listener'); });
  ipc.__dispatch('ev', 1);
  ipc.unlisten('ev', a);
  ipc.__dispatch('ev', 2);
  ipc.__dispatch('other', 3);
  out.heard = heard;
  const got = [];
  const ch = ipc.channel((m) => got.push(m));
  ipc.__channel(ch.id, 2, 'c');
  ipc.__channel(ch.id, 0, 'a');
  ipc.__channel(ch.id, 0, 'a-again');
  ipc.__channel(ch.id, 1, 'b');
  ipc.__channel(ch.id, 3, 'd');
  ipc.__channel(999, 0, 'nobody');
  out.channel = got;
  out.second_channel_id = ipc.channel(() => {}).id !== ch.id;
  try { window.__BRELVO_IPC__ = null; } catch (e) {}
  let leaked = false;
  window.webkit.messageHandlers.brelvo.postMessage = () => { leaked = true; return Promise.resolve('{"ok":true}'); };
  await ipc.invoke('ok');
  out.leaked = leaked;
  out.still_there = window.__BRELVO_IPC__ === ipc;
  console.log(JSON.stringify(out));
})();
)JS";
  // The token holds both kinds of quotation mark, so the script would not even parse if it were
  // pasted in without escaping.
  brelvo::testing::write_text(dir / "bridge.js", bridge_user_script("t0ken\"'"));
  brelvo::testing::write_text(dir / "harness.js", harness);
  ChildProcess node({.argv = {"/usr/bin/node", (dir / "harness.js").string(), (dir / "bridge.js").string()},
                     .log_dir = dir / "node"});
  // Stops here when Node fails, because stdout would then hold no result to parse; its stderr says
  // why.
  ASSERT_EQ(node.wait(std::chrono::seconds(60)), 0) << node.stderr_text();
  const json out = parse_json(node.stdout_text());
  EXPECT_EQ(out["value"], json::parse(R"({"b":1,"a":[2]})"));
  EXPECT_EQ(out["keys"], json::parse(R"(["b","a"])"));  // the record's key order survives
  EXPECT_EQ(out["fails"], json::parse(R"({"error":"backend not ready","type":"string"})"));
  EXPECT_EQ(out["garbled"], json::parse(R"({"error":"invalid reply from the desktop program","type":"string"})"));
  EXPECT_EQ(out["rejects"], json::parse(R"({"error":"handler gone","type":"string"})"));
  EXPECT_EQ(out["posted"][0], json::parse(R"({"kind":"invoke","cmd":"ok","args":{"x":1},"token":"t0ken\"'"})"));
  // The harness called invoke without arguments here, and the bridge fills in an empty object.
  EXPECT_EQ(out["posted"][1], json::parse(R"({"kind":"invoke","cmd":"fails","args":{},"token":"t0ken\"'"})"));
  // The harness swaps postMessage after the bridge script has run and then invokes again. The flag
  // stays false only if the bridge goes on using the function it took at the start.
  EXPECT_EQ(out["leaked"], false) << "a handler replaced later never sees the token";
  EXPECT_TRUE(carries_bridge_token(out["posted"][0], "t0ken\"'"));
  // The token is compared whole: a mere beginning of it, an absent token, and a number that would
  // print as the expected text are all refused.
  EXPECT_FALSE(carries_bridge_token(out["posted"][0], "t0ken"));
  EXPECT_FALSE(carries_bridge_token(json::parse(R"({"kind":"invoke","cmd":"ok","args":{}})"), "t0ken\"'"));
  EXPECT_FALSE(carries_bridge_token(json::parse(R"({"kind":"invoke","token":7})"), "7"));
  // Event 1 reaches a and b although a third listener throws. After a is removed, event 2 reaches
  // b alone, and the event named other has no listener.
  EXPECT_EQ(out["heard"], json::parse(R"([["a",1],["b",1],["b",2]])"));
  // The indexes arrive as 2, 0, 0, 1, 3. Message c waits because 0 has not come yet; a is
  // delivered, its repeat is dropped, b fills the gap and releases c, and d follows directly. The
  // message for channel 999 reaches nobody.
  EXPECT_EQ(out["channel"], json::parse(R"(["a","b","c","d"])"));
  EXPECT_EQ(out["second_channel_id"], true);
  EXPECT_EQ(out["still_there"], true);
}

TEST(Accelerators, EverySpellingOfAChordReadsTheSame) {
  // The canonical text puts Shift before Control and Control before Alt, whatever order was typed,
  // and drops spaces and the Key, Digit and Arrow prefixes. A chord needs exactly one key, and it
  // comes last: modifiers alone, two keys, an empty part between or after plus signs, an unknown
  // modifier and F25 give no chord.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"CommandOrControl+Alt+M", "Control+Alt+M"},
      {"ctrl+alt+m", "Control+Alt+M"},
      {" Alt + CmdOrCtrl + KeyM ", "Control+Alt+M"},
      {"Shift+Super+F12", "Shift+Super+F12"},
      {"Option+Digit7", "Alt+7"},
      {"Control+Shift+Space", "Shift+Control+Space"},
      {"Alt+,", "Alt+Comma"},
      {"Control+ArrowUp", "Control+Up"},
      {"F5", "F5"},
      {"", std::nullopt},
      {"Control+Alt", std::nullopt},
      {"Control++M", std::nullopt},
      {"Control+M+N", std::nullopt},
      {"Hyper+M", std::nullopt},
      {"Control+F25", std::nullopt},
      {"Control+Alt+M+", std::nullopt},
  };
  for (const auto& [chord, text] : cases) {
    // Turning a failed parse into nullopt lets one comparison serve both the readable and the
    // refused spellings.
    const auto parsed = parse_accelerator(chord);
    EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, text) << chord;
  }
}

// Records what the plugin commands ask of the desktop.
struct RecordingDesktop : Host, ShortcutService {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, json>> channel_messages;
  std::vector<fs::path> revealed;
  std::map<std::string, std::function<void(const std::string&)>> shortcuts;
  // Shortcuts are keyed by their canonical text, so two spellings of one chord collide as they
  // should. As in the other methods here that return an optional string, nullopt means success and
  // a text is the error.
  std::optional<std::string> add(const Accelerator& chord, std::function<void(const std::string&)> on_event) override {
    if (shortcuts.count(chord.text())) return "shortcut already registered: " + chord.text();
    shortcuts[chord.text()] = std::move(on_event);
    return std::nullopt;
  }
  std::optional<std::string> remove(const Accelerator& chord) override {
    // erase returns how many entries it removed, so 0 means the chord was not registered.
    if (!shortcuts.erase(chord.text())) return "shortcut not registered: " + chord.text();
    return std::nullopt;
  }
  bool has(const Accelerator& chord) const override { return shortcuts.count(chord.text()) != 0; }
  void clear() override { shortcuts.clear(); }
  void emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
  }
  // Keeps the index beside the message, because the page's side of a channel relies on it to put
  // messages in order.
  void send(std::uint64_t channel, std::uint64_t index, const json& message) override {
    channel_messages.emplace_back(channel, index, message);
  }
  void show_main_window() override {}
  void request_exit(int) override {}
  std::optional<std::string> reveal_item(const fs::path& path) override {
    revealed.push_back(path);
    return std::nullopt;
  }
  void show_error_dialog(const std::string&, const std::string&) override {}
};

class PluginCommands : public ::testing::Test {
 protected:
  // One RecordingDesktop plays the event, action and shortcut roles, so a test finds the effects
  // of a command in a single place. The services hold pointers to members of this fixture and the
  // lambdas hold this. GoogleTest builds a new fixture for each test, so the records start empty.
  void SetUp() override {
    services.app = &context;
    services.events = &desktop;
    services.actions = &desktop;
    services.shortcuts = &desktop;
    services.request_relaunch = [this] { ++relaunches; };
    services.launch_uri = [this](const std::string& uri) -> std::optional<std::string> {
      launched.push_back(uri);
      return std::nullopt;
    };
    services.notify = [this](const std::string& title, const std::string& body) -> std::optional<std::string> {
      notified.emplace_back(title, body);
      return std::nullopt;
    };
    register_plugin_commands(commands, services);
  }
  // Goes straight to the dispatcher with no InvokeSource, so these tests are about what the
  // commands do; who may call them is covered by the Permissions tests. Each call gets a new
  // CommandContext, with the recording desktop as the receiver of channel messages.
  CommandOutcome run(const std::string& name, const json& args = json::object()) {
    CommandContext context;
    context.channels = &desktop;
    return commands.execute(name, args, context);
  }

  AppContext context = build_app_context(embedded_bundle());
  RecordingDesktop desktop;
  PluginServices services;
  // Declared after context, desktop and services, and so destroyed before them, because the
  // registered commands were set up with services that point there.
  CommandDispatcher commands;
  int relaunches = 0;
  std::vector<std::string> launched;
  std::vector<std::pair<std::string, std::string>> notified;
};

TEST_F(PluginCommands, AppFactsComeFromTheManifest) {
  EXPECT_EQ(run("plugin:app|version").value, "3.0.2");
  EXPECT_EQ(run("plugin:app|name").value, "Brelvo");
  EXPECT_EQ(run("plugin:app|identifier").value, "app.brelvo.desktop");
  // Only success is checked, so the value may change without an edit here.
  EXPECT_TRUE(run("plugin:app|shell_version").ok);
  // A build without the publisher setting names no address at all.
  EXPECT_EQ(run("plugin:app|support_email").value, BRELVO_SUPPORT_EMAIL_EXPECTED);
}

TEST_F(PluginCommands, TheCarriedPluginCommandsArePermitted) {
  // Two lists have to agree for a page to use a plugin command: it must be registered with the
  // dispatcher, and the manifest must permit it. One that is registered but not listed would be
  // turned away by refusal_for.
  for (const char* name :
       {"plugin:app|version", "plugin:event|emit", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        "plugin:process|restart", "plugin:notification|is_permission_granted", "plugin:notification|notify"}) {
    EXPECT_TRUE(commands.mode(name)) << name;
    EXPECT_TRUE(context.manifest.capability.permissions.count(name)) << name;
  }
}

TEST_F(PluginCommands, EmitBroadcastsAndEmitToOnlyForTheMainWindow) {
  EXPECT_TRUE(run("plugin:event|emit", {{"event", "page-echo"}, {"payload", {{"n", 1}}}}).ok);
  EXPECT_TRUE(run("plugin:event|emit_to", {{"target", "main"}, {"event", "to-main"}}).ok);
  // The target may be given as a plain label or as an object that carries one.
  EXPECT_TRUE(
      run("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "x"}}).ok);
  // Addressing another window is no error, but nothing is emitted. That is why four successful
  // calls leave three events below; the call with the bad name adds none either.
  EXPECT_TRUE(run("plugin:event|emit_to", {{"target", "settings"}, {"event", "elsewhere"}}).ok);
  const auto bad = run("plugin:event|emit", {{"event", "bad name!"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "command plugin:event|emit: invalid event name `bad name!`");
  ASSERT_EQ(desktop.events.size(), 3u);
  EXPECT_EQ(desktop.events[0], (std::pair<std::string, json>{"page-echo", {{"n", 1}}}));
  // The call gave no payload, and it arrives as null.
  EXPECT_EQ(desktop.events[1], (std::pair<std::string, json>{"to-main", nullptr}));
  EXPECT_EQ(desktop.events[2].first, "x");
}

TEST_F(PluginCommands, OpenUrlOnlyWithinTheScope) {
  EXPECT_TRUE(run("plugin:opener|open_url", {{"url", "https://example.org/help"}}).ok);
  EXPECT_TRUE(run("plugin:opener|open_url", {{"url", "mailto:support@example.org"}}).ok);
  const auto refused = run("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Not allowed to open url file:///etc/passwd");
  // The address itself is within the scope; the request to open it with a chosen program is what
  // gets refused.
  EXPECT_FALSE(run("plugin:opener|open_url", {{"url", "https://example.org"}, {"with", "firefox"}}).ok);
  EXPECT_FALSE(run("plugin:opener|open_url", json::object()).ok);
  // The record shows that the three refused calls did not reach the launcher, beyond having
  // returned an error.
  EXPECT_EQ(launched, (std::vector<std::string>{"https://example.org/help", "mailto:support@example.org"}));
}

TEST_F(PluginCommands, RevealResolvesThePathFirst) {
  TempDir dir;
  brelvo::testing::write_text(dir / "report.zip", "z");
  // The command is given the link, and the file it points to has to be revealed.
  fs::create_symlink(dir / "report.zip", dir / "link.zip");
  EXPECT_TRUE(run("plugin:opener|reveal_item_in_dir", {{"paths", {(dir / "link.zip").string()}}}).ok);
  const auto missing = run("plugin:opener|reveal_item_in_dir", {{"path", (dir / "missing").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "No such file or directory");
  ASSERT_EQ(desktop.revealed.size(), 1u);
  // The expected path is made canonical too, since the temporary directory may itself lie behind a
  // symbolic link. The single entry shows that the path that does not exist was not passed on.
  EXPECT_EQ(desktop.revealed[0], fs::canonical(dir / "report.zip"));
}

TEST_F(PluginCommands, GlobalShortcutsStreamTheirStatesThroughTheChannel) {
  EXPECT_TRUE(run("plugin:global-shortcut|register", {{"shortcuts", {"CommandOrControl+Alt+M"}}, {"handler", 4}}).ok);
  // Another spelling of the chord registered above: both become Control+Alt+M, so the second is a
  // duplicate. Like is_registered below, the command also takes a single shortcut in place of a
  // list.
  EXPECT_EQ(run("plugin:global-shortcut|register", {{"shortcut", "ctrl+alt+m"}, {"handler", 4}}).error,
            "shortcut already registered: Control+Alt+M");
  EXPECT_EQ(run("plugin:global-shortcut|register", {{"shortcuts", {"Hyper+X"}}, {"handler", 4}}).error,
            "invalid shortcut: Hyper+X");
  EXPECT_FALSE(run("plugin:global-shortcut|register", {{"shortcuts", {"Alt+X"}}}).ok);  // no channel
  EXPECT_EQ(run("plugin:global-shortcut|is_registered", {{"shortcut", "Control+Alt+M"}}).value, true);
  EXPECT_EQ(run("plugin:global-shortcut|is_registered", {{"shortcut", "Control+Alt+Q"}}).value, false);

  // Calls the stored callback as a real shortcut service would on a key press and release.
  desktop.shortcuts.at("Control+Alt+M")("Pressed");
  desktop.shortcuts.at("Control+Alt+M")("Released");
  ASSERT_EQ(desktop.channel_messages.size(), 2u);
  // The message goes to the channel given as handler and names the shortcut as the page wrote it,
  // not in its canonical form, so the page can match it with its own text.
  EXPECT_EQ(desktop.channel_messages[0],
            std::make_tuple(std::uint64_t{4}, std::uint64_t{0},
                            json{{"shortcut", "CommandOrControl+Alt+M"}, {"state", "Pressed"}}));
  // The index goes up by one with each message, which is what the bridge's ordered delivery needs.
  EXPECT_EQ(std::get<1>(desktop.channel_messages[1]), 1u);
  EXPECT_EQ(std::get<2>(desktop.channel_messages[1])["state"], "Released");

  // A third order of the same chord removes it, and a second attempt then finds nothing. The error
  // uses the canonical text, unlike the channel messages.
  EXPECT_TRUE(run("plugin:global-shortcut|unregister", {{"shortcuts", {"Alt+Control+M"}}}).ok);
  EXPECT_EQ(run("plugin:global-shortcut|unregister", {{"shortcut", "Alt+Control+M"}}).error,
            "shortcut not registered: Control+Alt+M");
}

TEST_F(PluginCommands, RestartAsksForARelaunchAndNotificationsNeedATitle) {
  EXPECT_TRUE(run("plugin:process|restart").ok);
  // The command asks for the relaunch through a callback, so the test can count the request
  // without its own process being restarted.
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(run("plugin:notification|is_permission_granted").value, true);
  EXPECT_EQ(run("plugin:notification|request_permission").value, "granted");
  EXPECT_TRUE(run("plugin:notification|notify", {{"options", {{"title", "Question"}, {"body", "Who owns it?"}}}}).ok);
  EXPECT_FALSE(run("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).ok);
  // The notification without a title failed before it got to the notifier, so one entry is left.
  EXPECT_EQ(notified, (std::vector<std::pair<std::string, std::string>>{{"Question", "Who owns it?"}}));
}

}  // namespace
}  // namespace brelvo::shell
