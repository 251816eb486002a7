// The compiled-in configuration, the capability check, version order, the
// large-stack thread, and the page side of the channel (its scripts run in
// Node).

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_api.hpp"
#include "page_channel.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/random.hpp"
#include "pemberdax/shell/capabilities.hpp"
#include "pemberdax/shell/configuration.hpp"
#include "pemberdax/testing/process.hpp"

namespace {

using namespace pemberdax;
using namespace pemberdax::shell;

// Compared as one string, so the order, the separators and the missing semicolon at the end are
// fixed along with the sources.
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
  // Pairs put both sides of a window into one comparison, so a failure shows width and height
  // together.
  EXPECT_EQ(std::pair(c.unlock_window.width, c.unlock_window.height), std::pair(420, 520));
  EXPECT_EQ(std::pair(c.main_window.min_width, c.main_window.min_height), std::pair(980, 640));
  EXPECT_EQ(c.main_window.background, (Rgba{248, 250, 251, 255}));
  // The host goes between the scheme and the fixed path, while the names in double braces stay in
  // the endpoint as plain text.
  EXPECT_EQ(c.updater.endpoint, "https://updates.example.org/updates/{{target}}/{{arch}}/{{current_version}}");
  // Without a host the endpoint is empty as a whole, not an address with a gap where the host
  // belongs.
  EXPECT_TRUE(build_application_configuration(BuildSettings{}).updater.endpoint.empty());
}

TEST(Configuration, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The callable writes to this test's locals by reference, so the test relies on
  // run_on_large_stack returning only after the callable has ended. That is also why the two
  // results can be read below without a lock.
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attr;
    // This GNU extension reads the attributes of the running thread, so the size is the one the
    // thread really has. It fills attr with resources of its own, which pthread_attr_destroy
    // releases.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  }));
  EXPECT_TRUE(other_thread);
  // At least, not exactly, 8,388,608 bytes: the system may give a thread more than was asked for.
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
}

TEST(Versions, OnlyANewerReleaseCounts) {
  struct Case {
    const char *candidate, *running;
    bool newer;
  };
  // A pre-release ranks below its own release but above the release before it: 0.1.87-rc.1 is
  // newer than 0.1.86, while 0.1.86-rc.1 is not. Numeric parts compare as numbers, so rc.2 comes
  // before rc.10, and words compare as text, so beta follows alpha. A leading v and build data
  // after a plus do not count.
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
  // Exactly three numbers are needed, without leading zeros, and a hyphen must be followed by a
  // pre-release name.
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
  // Names without the "plugin:" prefix depend only on the origin, so an unlisted window may still
  // call them from a local page. Plugin commands also need a grant for that window, and labels
  // match with their case, so "Main" gets nothing. Grants are per command: dialog open passes
  // where dialog message is refused.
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
    // The message names the command alone, so a refusal reads the same whether the window, the
    // origin or a missing grant caused it.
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
  // A star stands for any run of characters, even an empty one, and a question mark for exactly
  // one. The pattern must cover the whole text, which is why "main" does not match "main2".
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("a?c", "abc"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("main", "main2"));
}

// Builds a JavaScript literal in single quotes, for text that is placed inside a script.
// Backslashes and single quotes are escaped and a line break becomes \n, since a raw one would end
// the literal with a syntax error. Other bytes pass unchanged, so UTF-8 text stays readable in the
// script.
std::string json_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Runs `script` in Node with a stand-in page API that prints each event.
std::vector<std::string> run_in_node(const std::string& script) {
  // JSON.stringify escapes line breaks inside strings, so each event prints as exactly one line
  // and the lines can be counted.
  const std::string prelude =
      "globalThis.window = { __PEMBERDAX__: { __emit: (n, p) => console.log(JSON.stringify([n, p])) } };\n";
  // The dash makes Node read the program from standard input, so the script needs no quoting for a
  // shell.
  return pemberdax::testing::run_filter("node -", prelude + script + "\n");
}

TEST(PageApi, EventScriptCarriesNameAndPayloadAsData) {
  struct Case {
    std::string name, payload, printed;
  };
  // The third payload holds text that would close a call and end Node if it were pasted in as
  // code; it must come out as an ordinary string. The fourth has U+2028 as an escape and U+2029 as
  // raw bytes, and both print as the characters themselves. An empty payload arrives as null.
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
    // One line, no more and no fewer: a script that failed to parse or ended early would print
    // none.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), c.printed);
  }
}

// The program's side of the sealed line in WebCrypto: it opens a line, reads
// each call and answers with our envelopes; `lock()` forgets its key.
std::string fake_program(const std::string& answers) {
  // An open message carries the page's public key and is answered with a new one. Both sides feed
  // the shared bits to HKDF with an empty salt and an info of label, page key and program key in
  // that order; another order gives another key. Calls and replies are a nonce and a ciphertext
  // joined by a dot, with the direction and command name as additional data. Without a key, a call
  // gets the plain text "reopen".
  return "const subtle = crypto.subtle, enc = new TextEncoder(), dec = new TextDecoder();\n"
         "const b64 = (u) => Buffer.from(u).toString('base64'), unb64 = (t) => new Uint8Array(Buffer.from(t, "
         "'base64'));\n"
         "const P256 = { name: 'ECDH', namedCurve: 'P-256' };\n"
         "let key = null; const seen = []; const lock = () => { key = null; };\n"
         "const answers = " +
         answers +
         ";\n"
         "globalThis.window = { webkit: { messageHandlers: { pemberdax: { postMessage: async (m) => {\n"
         "  if (m.open) {\n"
         "    const pair = await subtle.generateKey(P256, false, ['deriveBits']);\n"
         "    const mine = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));\n"
         "    const page = unb64(m.open);\n"
         "    const bits = await subtle.deriveBits({ name: 'ECDH', public: await subtle.importKey('raw', page, P256, "
         "false, []) }, pair.privateKey, 256);\n"
         "    const info = new Uint8Array([...enc.encode(" +
         json_quote(std::string(kChannelInfo)) +
         "), ...page, ...mine]);\n"
         "    key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info },\n"
         "      await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']), { name: 'AES-GCM', length: 256 }, "
         "false, ['encrypt', 'decrypt']);\n"
         "    seen.push('open');\n"
         "    return b64(mine);\n"
         "  }\n"
         "  if (!key) { seen.push('reopen ' + m.name); return 'reopen'; }\n"
         "  const [iv, data] = m.sealed.split('.');\n"
         "  seen.push(m.name + ' ' + dec.decode(await subtle.decrypt({ name: 'AES-GCM', iv: unb64(iv), "
         "additionalData: enc.encode(" +
         json_quote(std::string(kCallLabelPrefix)) +
         " + m.name) }, key, unb64(data))));\n"
         "  const out = answers[m.name] ?? '{\"ok\":false,\"error\":\"no kind\"}';\n"
         "  const riv = crypto.getRandomValues(new Uint8Array(12));\n"
         "  return b64(riv) + '.' + b64(new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: riv, "
         "additionalData: enc.encode(" +
         json_quote(std::string(kReplyLabelPrefix)) +
         " + m.name) }, key, enc.encode(out))));\n"
         "} } } } };\n";
}

TEST(PageApi, InvokeSealsUnwrapsReopensAfterALockAndListenersComeAndGo) {
  // The answers are pasted in as a JavaScript object keyed by command. The command "old" is left
  // out on purpose of the third call below and so gets the fallback envelope, which has an error
  // text but no kind.
  std::string script = fake_program("{ ok: " + json_quote(reply_envelope({true, R"({"v":[1,2]})"})) + ", bad: " +
                                    json_quote(reply_envelope(rejection("Vault is locked", ErrorKind::locked))) + " }");
  // The page script has to come second: fake_program replaces the whole window object, which would
  // wipe out an API installed before it.
  script += std::string(page_api_script());
  script +=
      "\nconst api = window.__PEMBERDAX__;\n"
      "const events = [];\n"
      "const off = api.listen('e', (ev) => events.push(['first', ev.event, ev.payload]));\n"
      "api.listen('e', (ev) => events.push(['second', ev.payload]));\n"
      "api.__emit('e', 1); off(); api.__emit('e', 2); api.__emit('other', 3);\n"
      "(async () => {\n"
      "  console.log(JSON.stringify(await api.invoke('ok', { password: 'p\\u00e4ss \\u{1F511}' })));\n"
      // The page reads the text as before and decides on the kind beside it.
      "  try { await api.invoke('bad'); } catch (e) { console.log(typeof e, String(e), e.kind, e.status); }\n"
      "  try { await api.invoke('old'); } catch (e) { console.log(typeof e, e); }\n"
      // Two calls at once after a lock open one new line between them.
      "  lock();\n"
      "  const both = await Promise.all([api.invoke('ok'), api.invoke('ok', [1])]);\n"
      "  console.log(JSON.stringify(both));\n"
      "  console.log(JSON.stringify(seen.slice(0, 4)), JSON.stringify(seen.slice(4).sort()));\n"
      "  console.log(JSON.stringify(events));\n"
      "  try { window.__PEMBERDAX__ = null; } catch (e) {}\n"
      "  console.log(window.__PEMBERDAX__ === api);\n"
      "})();\n";
  // Standard output is the only way back from Node, so each step of the script prints a line and
  // the order of the lines is part of the check.
  const auto out = pemberdax::testing::run_filter("node -", script);
  // A rejection with a kind reaches the caller as an object and one without as a bare string.
  // After the lock both calls are told to reopen, yet only one "open" follows. Those last five
  // entries are sorted because the two calls may overtake each other. Assigning null to the API
  // leaves it in place.
  const std::vector<std::string> expected = {
      R"({"v":[1,2]})",
      "object Vault is locked locked 0",
      "string no kind",
      R"([{"v":[1,2]},{"v":[1,2]}])",
      "[\"open\",\"ok {\\\"password\\\":\\\"p\xc3\xa4ss \xf0\x9f\x94\x91\\\"}\",\"bad {}\",\"old {}\"] "
      R"(["ok [1]","ok {}","open","reopen ok","reopen ok"])",
      R"([["first","e",1],["second",1],["second",2]])",
      "true"};
  EXPECT_EQ(out, expected);
}

// Our side of the line against WebCrypto's: the page's key agreement, a
// reply it opens and a call it seals.
TEST(PageChannel, AgreesWithWebCryptoAndRefusesWhatWasChanged) {
  // The test needs two Node runs, since each side must see the other's public key before it can
  // derive anything. The key pair is made extractable so that the private half can travel as JWK
  // text from this run to the next.
  const auto page = pemberdax::testing::run_filter(
      "node -",
      "(async () => {\n"
      "  const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, "
      "['deriveBits']);\n"
      "  console.log(Buffer.from(await crypto.subtle.exportKey('raw', pair.publicKey)).toString('base64'));\n"
      "  console.log(JSON.stringify(await crypto.subtle.exportKey('jwk', pair.privateKey)));\n"
      "})();\n");
  ASSERT_EQ(page.size(), 2u);
  auto page_public = crypto::base64_decode(page[0]);
  ASSERT_TRUE(page_public);
  auto opening = open_page_channel(*page_public);
  ASSERT_TRUE(opening) << opening.error().message();
  const std::string reply = "{\"ok\":true,\"value\":\"p\xc3\xa4ss\"}";
  const std::string sealed_reply = seal_for_page(opening->key, reply_label("get"), reply);
  // The sealed text must not show the plain one; the decryption in Node below then proves that the
  // content is still there.
  EXPECT_EQ(sealed_reply.find("p\xc3\xa4ss"), std::string::npos);

  // The second run rebuilds the page's side from its private key and our public key. The labels
  // are spelled out here as "reply" or "call", a line break and the command, so this also pins
  // what reply_label and call_label return.
  const auto seen = pemberdax::testing::run_filter(
      "node -",
      "(async () => {\n"
      "  const s = crypto.subtle, enc = new TextEncoder(), P256 = { name: 'ECDH', namedCurve: 'P-256' };\n"
      "  const bytes = (t) => new Uint8Array(Buffer.from(t, 'base64'));\n"
      "  const own = await s.importKey('jwk', " +
          page[1] +
          ", P256, false, ['deriveBits']);\n"
          "  const page = bytes(" +
          json_quote(page[0]) + "), ours = bytes(" + json_quote(opening->public_key) +
          ");\n"
          "  const bits = await s.deriveBits({ name: 'ECDH', public: await s.importKey('raw', ours, P256, false, []) "
          "}, own, 256);\n"
          "  const info = new Uint8Array([...enc.encode(" +
          json_quote(std::string(kChannelInfo)) +
          "), ...page, ...ours]);\n"
          "  const key = await s.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info }, await "
          "s.importKey('raw', bits, 'HKDF', false, ['deriveKey']), { name: 'AES-GCM', length: 256 }, false, "
          "['encrypt', 'decrypt']);\n"
          "  const [iv, data] = " +
          json_quote(sealed_reply) +
          ".split('.');\n"
          "  console.log(new TextDecoder().decode(await s.decrypt({ name: 'AES-GCM', iv: bytes(iv), additionalData: "
          "enc.encode('reply\\nget') }, key, bytes(data))));\n"
          "  const civ = crypto.getRandomValues(new Uint8Array(12));\n"
          "  const sealed = await s.encrypt({ name: 'AES-GCM', iv: civ, additionalData: enc.encode('call\\nget') }, "
          "key, enc.encode('{\"password\":\"p\\u00e4ss\"}'));\n"
          "  console.log(Buffer.from(civ).toString('base64') + '.' + Buffer.from(sealed).toString('base64'));\n"
          "})();\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], reply);
  const std::string& call = seen[1];
  auto opened = open_from_page(opening->key, call_label("get"), call);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), "{\"password\":\"p\xc3\xa4ss\"}");

  // Another command's label, the reply's label, a changed byte, another
  // line's key and text that is not sealed are all refused.
  std::string changed = call;
  // Swaps one character for a different one, whatever it was. It lies in the last bytes of the
  // sealed data, which belong to the authentication tag.
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
  // Opening again with the same page key must lead to another key; otherwise the call would open
  // under other->key below.
  auto other = open_page_channel(*page_public);
  ASSERT_TRUE(other);
  EXPECT_FALSE(open_from_page(opening->key, call_label("set"), call));
  EXPECT_FALSE(open_from_page(opening->key, reply_label("get"), call));
  EXPECT_FALSE(open_from_page(opening->key, call_label("get"), changed));
  EXPECT_FALSE(open_from_page(other->key, call_label("get"), call));
  // The first two have no dot, and "." has nothing on either side of it. In the last, 16
  // characters decode to a full nonce of 12 bytes, but the 3 bytes behind the dot are too few for
  // a tag of 16.
  for (const char* text : {"", "abc", "a.b", ".", "AAAAAAAAAAAAAAAA.AAAA"})
    EXPECT_FALSE(open_from_page(opening->key, call_label("get"), text)) << text;

  // Only a point of the curve opens a line.
  std::vector<std::uint8_t> off_curve(kChannelPublicKeySize, 0);
  // The 4 marks an uncompressed point. What follows is an X whose first byte is 1 and a Y of zero,
  // and P-256 has no point with a Y of zero, so the length and the mark are right and only the
  // curve check can refuse it.
  off_curve[0] = 4;
  off_curve[1] = 1;
  EXPECT_FALSE(open_page_channel(off_curve));
  // The same valid key cut from 65 bytes to 64 must be refused for its length.
  EXPECT_FALSE(open_page_channel(std::span(*page_public).first(64)));
}

// Texts are sealed and opened a block at a time: around every edge of those
// blocks (the ciphertext's, 49,152 bytes; the text's, 65,536 characters),
// and sealed from pieces, they still agree with WebCrypto's, both ways.
TEST(PageChannel, LongTextsAgreeWithWebCryptoAcrossTheBlocks) {
  // The tag adds 16 bytes, so a text of 49,136 fills one ciphertext block exactly and 98,288 fills
  // two. 49,152 and 98,304 are the same edges for the text without its tag. The last size runs
  // into a fifth block.
  const std::vector<std::size_t> sizes = {0,     1,     2,     3,     49135, 49136, 49137, 49151,
                                          49152, 49153, 98287, 98288, 98304, 98305, 200003};
  const auto text_of = [](std::size_t n) {
    std::string t(n, ' ');
    // Steps of 7 visit all 36 characters before repeating. A block of 49,152 is no multiple of 36,
    // so blocks that were swapped would not give the same text.
    for (std::size_t i = 0; i < n; ++i) t[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[i * 7 % 36];
    return t;
  };
  // The key is drawn directly and handed to Node as base64, which leaves the key agreement out of
  // this test.
  const auto key = crypto::random_block<crypto::Key32>(system_random());
  std::string ours = "[";
  for (const std::size_t n : sizes) {
    const std::string t = text_of(n);
    // In three pieces, cut where no block edge is.
    const std::string_view all(t);
    // For 200,003 the pieces are 66,667, 66,668 and 66,668 long. The minimum keeps short texts in
    // range: for 0 all three are empty, and for 1 the middle piece holds the only character.
    const std::size_t first = n / 3, second = std::min(n / 3 + 1, n - first);
    const std::string_view pieces[] = {all.substr(0, first), all.substr(first, second), all.substr(first + second)};
    // The list starts as "[" with a length of 1, so a comma is written from the second entry on.
    ours += (ours.size() > 1 ? "," : "") + json_quote(seal_for_page(key, reply_label("get"), pieces));
  }
  ours += "]";
  // Node first prints a verdict for each text sealed here and then one sealed call for each size,
  // so the output has two halves in the order of sizes.
  const auto seen = pemberdax::testing::run_filter(
      "node -",
      "(async () => {\n"
      "  const s = crypto.subtle, enc = new TextEncoder();\n"
      "  const bytes = (t) => new Uint8Array(Buffer.from(t, 'base64'));\n"
      "  const key = await s.importKey('raw', bytes(" +
          json_quote(crypto::base64_encode(key.span())) +
          "), 'AES-GCM', false, ['encrypt', 'decrypt']);\n"
          "  const text = (n) => Array.from({ length: n }, (_, i) => "
          "'abcdefghijklmnopqrstuvwxyz0123456789'[i * 7 % 36]).join('');\n"
          "  const sizes = " +
          [&] {
            // Writing the list out from sizes keeps both sides on the same lengths in the same
            // order.
            std::string list = "[";
            for (const std::size_t n : sizes) list += (list.size() > 1 ? "," : "") + std::to_string(n);
            return list + "]";
          }() +
          ";\n"
          "  const ours = " +
          ours +
          ";\n"
          "  for (let i = 0; i < sizes.length; i++) {\n"
          "    const [iv, data] = ours[i].split('.');\n"
          "    const plain = new TextDecoder().decode(await s.decrypt({ name: 'AES-GCM', iv: bytes(iv), "
          "additionalData: enc.encode('reply\\nget') }, key, bytes(data)));\n"
          "    console.log(plain === text(sizes[i]) ? 'same' : 'differs at ' + sizes[i]);\n"
          "  }\n"
          "  for (const n of sizes) {\n"
          "    const iv = crypto.getRandomValues(new Uint8Array(12));\n"
          "    const sealed = await s.encrypt({ name: 'AES-GCM', iv, additionalData: enc.encode('call\\nget') "
          "}, key, enc.encode(text(n)));\n"
          "    console.log(Buffer.from(iv).toString('base64') + '.' + Buffer.from(sealed).toString('base64'));\n"
          "  }\n"
          "})();\n");
  // Must hold before the loop, which reads both halves by index.
  ASSERT_EQ(seen.size(), 2 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(seen[i], "same") << sizes[i];
    const std::string& call = seen[sizes.size() + i];
    auto opened = open_from_page(key, call_label("get"), call);
    ASSERT_TRUE(opened) << sizes[i] << ": " << opened.error().message();
    EXPECT_EQ(opened->view(), text_of(sizes[i])) << sizes[i];
    // The buffer holds the text without the 16 bytes of the tag and without spare room from
    // growing: 49,136 for a text of that length, and the lower bound of 32 for one of 3.
    EXPECT_EQ(opened->capacity(), std::max<std::size_t>(sizes[i], 32)) << "room for the call alone";
    // A changed byte in the last block (where the tag is), a padding sign
    // inside the text, and a text cut short are refused.
    std::string changed = call;
    // Base64 ends in at most two padding signs, so the third character from the end is always
    // data. Before two padding signs it carries only two bits of the last byte, and turning A into
    // B then changes nothing but unused bits; even that must be refused.
    changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(open_from_page(key, call_label("get"), changed)) << sizes[i];
    // Four characters are one whole base64 group, so what remains is still well formed and the
    // refusal has to come from the missing bytes.
    EXPECT_FALSE(open_from_page(key, call_label("get"), call.substr(0, call.size() - 4))) << sizes[i];
    const std::size_t dot = call.find('.');
    // Applies from a size of 49,137 on, where the base64 text is longer than one block of 65,536
    // characters. Counted from the dot, the sign lands on the last character of the first block,
    // where it would be valid padding if that block stood alone.
    if (call.size() - dot - 1 > 65536) {
      std::string padded = call;
      padded[dot + 65536] = '=';
      EXPECT_FALSE(open_from_page(key, call_label("get"), padded)) << sizes[i];
    }
  }
}

}  // namespace
