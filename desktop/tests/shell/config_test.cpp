// The compiled-in configuration, the capability check, version order, the
// large-stack thread, and the page side of the channel (its scripts run in
// Node).

#include <gtest/gtest.h>
#include <pthread.h>

#include "page_api.hpp"
#include "pemberdax/shell/capabilities.hpp"
#include "pemberdax/shell/configuration.hpp"
#include "pemberdax/testing/process.hpp"

namespace {

using namespace pemberdax;
using namespace pemberdax::shell;

TEST(Configuration, PolicyHasItsNineDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: pemberdax://localhost data:; "
            "connect-src pemberdax://localhost https: http://127.0.0.1:* http://localhost:*; "
            "object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
}

TEST(Configuration, WindowsAndUpdaterSettings) {
  const auto c = build_application_configuration(BuildSettings{"updates.example.org", "KEY"});
  EXPECT_EQ(c.identifier, "com.pemberdax.app");
  EXPECT_EQ(c.package.version_text, "0.1.86");
  EXPECT_EQ(c.unlock_window.label, "unlock");
  EXPECT_FALSE(c.unlock_window.visible);
  EXPECT_FALSE(c.unlock_window.resizable);
  EXPECT_FALSE(c.unlock_window.devtools);
  EXPECT_EQ(std::pair(c.unlock_window.width, c.unlock_window.height), std::pair(420, 520));
  EXPECT_EQ(std::pair(c.main_window.min_width, c.main_window.min_height), std::pair(980, 640));
  EXPECT_EQ(c.main_window.background, (Rgba{248, 250, 251, 255}));
  EXPECT_EQ(c.updater.endpoint, "https://updates.example.org/updates/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(build_application_configuration(BuildSettings{}).updater.endpoint.empty());
}

TEST(Configuration, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
}

TEST(Versions, OnlyANewerReleaseCounts) {
  struct Case {
    const char *candidate, *running;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.87", "0.1.86", true},          {"0.1.86", "0.1.86", false},
      {"0.1.85", "0.1.86", false},         {"0.2.0", "0.1.86", true},
      {"1.0.0", "0.99.99", true},          {"v0.1.87", "0.1.86", true},
      {"0.1.87-rc.1", "0.1.86", true},     {"0.1.86-rc.1", "0.1.86", false},
      {"0.1.86", "0.1.86-rc.1", true},     {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-beta", "1.0.0-alpha", true}, {"0.1.86+build.5", "0.1.86", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.running);
    auto a = parse_semantic_version(c.candidate);
    auto b = parse_semantic_version(c.running);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(is_newer(*a, *b), c.newer);
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(Capabilities, PluginCommandsByWindowAndOrigin) {
  const CapabilityTable table = build_capability_table();
  struct Case {
    const char* name;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"unlock_vault_cmd", "main", PageOrigin::local, true},
      {"unlock_vault_cmd", "other", PageOrigin::local, true},  // own commands pass from own pages
      {"unlock_vault_cmd", "main", PageOrigin::remote, false},
      {"plugin:app|version", "main", PageOrigin::local, true},
      {"plugin:app|version", "unlock", PageOrigin::local, true},
      {"plugin:app|version", "Main", PageOrigin::local, false},
      {"plugin:app|version", "other", PageOrigin::local, false},
      {"plugin:app|version", "main", PageOrigin::remote, false},
      {"plugin:event|listen", "unlock", PageOrigin::local, true},
      {"plugin:dialog|open", "main", PageOrigin::local, true},
      {"plugin:dialog|save", "main", PageOrigin::local, true},
      {"plugin:dialog|message", "main", PageOrigin::local, false},
      {"plugin:dialog|ask", "main", PageOrigin::local, false},
      {"plugin:dialog|confirm", "main", PageOrigin::local, false},
      {"plugin:process|restart", "main", PageOrigin::local, true},
      {"plugin:process|exit", "main", PageOrigin::local, false},
      {"plugin:updater|check", "main", PageOrigin::local, true},
      {"plugin:updater|download_and_install", "unlock", PageOrigin::local, true},
      {"plugin:window|hide", "unlock", PageOrigin::local, false},
      {"plugin:window|close", "main", PageOrigin::local, false},
      {"plugin:window|is_visible", "main", PageOrigin::local, true},
      {"plugin:webview|create_webview", "main", PageOrigin::local, false},
      {"plugin:autostart|enable", "main", PageOrigin::local, false},
      {"plugin:autostart|is_enabled", "unlock", PageOrigin::local, false},
      {"plugin:opener|open_url", "main", PageOrigin::local, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.window);
    auto r = check_command(table, c.name, c.window, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) {
      EXPECT_EQ(r.error().message(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(Capabilities, OpenerScopeAndGlobs) {
  const CapabilityTable table = build_capability_table();
  for (const char* url : {"https://example.org/x", "http://localhost:3000", "mailto:a@b.c", "tel:+5511"}) {
    EXPECT_TRUE(opener_url_in_scope(table, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "pemberdax://localhost/", "HTTPS://x", ""}) {
    EXPECT_FALSE(opener_url_in_scope(table, url)) << url;
  }
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a?c", "abc"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("main", "main2"));
}

std::string json_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Runs `script` in Node with a stand-in page API that prints each event.
std::vector<std::string> run_in_node(const std::string& script) {
  const std::string prelude =
      "globalThis.window = { __PEMBERDAX__: { __emit: (n, p) => console.log(JSON.stringify([n, p])) } };\n";
  return pemberdax::testing::run_filter("node -", prelude + script + "\n");
}

TEST(PageApi, EventScriptCarriesNameAndPayloadAsData) {
  struct Case {
    std::string name, payload, printed;
  };
  const std::vector<Case> cases = {
      {"vault-locked", "null", R"(["vault-locked",null])"},
      {"sync-status", R"("syncing")", R"(["sync-status","syncing"])"},
      {"x", R"({"a":"\"); process.exit(3); (\"","b":"</script>"})",
       R"(["x",{"a":"\"); process.exit(3); (\"","b":"</script>"}])"},
      {"x", "{\"s\":\"\\u2028\xE2\x80\xA9\"}", "[\"x\",{\"s\":\"\xE2\x80\xA8\xE2\x80\xA9\"}]"},
      {"x", "", R"(["x",null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto out = run_in_node(event_script(c.name, c.payload));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), c.printed);
  }
}

TEST(PageApi, InvokeUnwrapsTheEnvelopeAndListenersComeAndGo) {
  // The user script over a fake channel that answers with our envelopes.
  std::string script =
      "globalThis.window = { webkit: { messageHandlers: { pemberdax: { postMessage: (m) => Promise.resolve(\n"
      "  m.name === 'ok' ? " +
      json_quote(reply_envelope({true, R"({"v":[1,2]})"})) + " : " + "  m.name === 'bad' ? " +
      json_quote(reply_envelope(rejection("Vault is locked", ErrorKind::locked))) + " : " +
      json_quote(R"({"ok":false,"error":"no kind"})") + ") } } } };\n";
  script += std::string(page_api_script());
  script +=
      "\nconst api = window.__PEMBERDAX__;\n"
      "const seen = [];\n"
      "const off = api.listen('e', (ev) => seen.push(['first', ev.event, ev.payload]));\n"
      "api.listen('e', (ev) => seen.push(['second', ev.payload]));\n"
      "api.__emit('e', 1); off(); api.__emit('e', 2); api.__emit('other', 3);\n"
      "(async () => {\n"
      "  console.log(JSON.stringify(await api.invoke('ok', {})));\n"
      // The page reads the text as before and decides on the kind beside it.
      "  try { await api.invoke('bad'); } catch (e) { console.log(typeof e, String(e), e.kind, e.status); }\n"
      "  try { await api.invoke('old'); } catch (e) { console.log(typeof e, e); }\n"
      "  console.log(JSON.stringify(seen));\n"
      "  try { window.__PEMBERDAX__ = null; } catch (e) {}\n"
      "  console.log(window.__PEMBERDAX__ === api);\n"
      "})();\n";
  const auto out = pemberdax::testing::run_filter("node -", script);
  const std::vector<std::string> expected = {R"({"v":[1,2]})", "object Vault is locked locked 0", "string no kind",
                                             R"([["first","e",1],["second",1],["second",2]])", "true"};
  EXPECT_EQ(out, expected);
}

// What a person types travels as numbers, so that no copy of the text is
// left in the engine's heap; long arguments (a whole vault) as the text.
TEST(PageApi, SmallArgumentsTravelAsByteNumbers) {
  std::string script =
      "globalThis.window = { webkit: { messageHandlers: { pemberdax: { postMessage: (m) => {\n"
      "  console.log(Array.isArray(m.args) ? 'numbers' : typeof m.args, Array.isArray(m.args) ? "
      "JSON.stringify(m.args) : m.args.length);\n"
      "  return Promise.resolve('{\"ok\":true,\"value\":null}'); } } } } };\n";
  script += std::string(page_api_script());
  script +=
      "\n(async () => {\n"
      "  await window.__PEMBERDAX__.invoke('unlock', { password: 'p\\u00e4ssw\\u00f6rd \\u{1F511}' });\n"
      "  await window.__PEMBERDAX__.invoke('save', { v: 'x'.repeat(" +
      std::to_string(kNumberArgsLimit) + ") });\n})();\n";
  const auto out = pemberdax::testing::run_filter("node -", script);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].starts_with("numbers ")) << out[0];
  SecretString decoded;
  ASSERT_TRUE(bytes_from_json_numbers(out[0].substr(8), decoded));
  EXPECT_EQ(decoded.view(), "{\"password\":\"p\xc3\xa4ssw\xc3\xb6rd \xf0\x9f\x94\x91\"}");
  EXPECT_EQ(out[1], "string " + std::to_string(kNumberArgsLimit + 8));
}

TEST(PageApi, ByteNumbersAreReadStrictly) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"[]", ""},
      {"[123,125]", "{}"},
      {"[0,255]", std::string_view("\0\xff", 2)},
      {"[256]", {}},
      {"[-1]", {}},
      {"[1,]", {}},
      {"[1 ,2]", {}},
      {"[1.5]", {}},
      {"[\"a\"]", {}},
      {"[12345]", {}},
      {"", {}},
      {"{}", {}},
      {"[1", {}},
  };
  for (const auto& [json, want] : cases) {
    SecretString out;
    const bool ok = bytes_from_json_numbers(json, out);
    EXPECT_EQ(ok, want.has_value()) << json;
    if (ok && want) {
      EXPECT_EQ(out.view(), *want) << json;
    }
  }
}

}  // namespace
