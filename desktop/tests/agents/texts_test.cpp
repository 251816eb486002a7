// Redaction, secret references and host keys, and the MCP snippets,
// checked against openssl's keys, Python's json and tomllib, and Node's URL.

#include "agent_fixture.hpp"
#include "pemberdax/agents/mcp_config.hpp"
#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/references.hpp"

namespace pemberdax::agents::testing {
namespace {

std::string shell_output(const std::string& cmd) {
  std::string out;
  for (const auto& line : pemberdax::testing::run_filter(cmd, "")) out += line + "\n";
  return out;
}

RedactionList list_of(std::vector<std::string> values) {
  RedactionList l;
  l.add_all(values);
  return l;
}

TEST(RedactionTest, ShapesKeysAndKnownValues) {
  struct Case {
    std::string text, want;
  };
  const RedactionList known = list_of({"hunter2", "hunter2-long", "ab"});
  const Case cases[] = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      {"pw hunter2 and hunter2", "pw [REDACTED] and [REDACTED]"},
      {"hunter2-long hunter2", "[REDACTED] [REDACTED]"},
      {"ab stays", "ab stays"},
      {"password=abc123 next", "password=[REDACTED] next"},
      {"PassWord : 'two words' end", "PassWord : '[REDACTED]' end"},
      {"PASSWORD=\"quoted value\"", "PASSWORD=\"[REDACTED]\""},
      {"secret_key: k1 secret key=k2", "secret_key: [REDACTED] secret key=[REDACTED]"},
      {"mypassword=abc", "mypassword=abc"},
      {"password=", "password="},
      {"password=\"\"", "password=\"\""},
      {"password=a1,token=b2", "password=[REDACTED],token=[REDACTED]"},
      {"password=hunter2 x", "password=[REDACTED] x"},
      {"header BeArEr tok.en, next", "header BeArEr [REDACTED], next"},
      {"Authorization: Bearer abc\nnext", "Authorization: [REDACTED]\nnext"},
      {"authorization=Basic dXNlcjpwYXNz, x", "authorization=[REDACTED], x"},
      // Words with dots stay; only a signed token's shape is taken.
      {"version 1.2.3 host www.example.com file a.tar.gz", "version 1.2.3 host www.example.com file a.tar.gz"},
      {"backup.tar.gz notes.txt aaaaaaaaaaaaaaaaaaaaaaaa.bbbb.cccccccccccccccccccccccc",
       "backup.tar.gz notes.txt aaaaaaaaaaaaaaaaaaaaaaaa.bbbb.cccccccccccccccccccccccc"},
      // The signed example token of RFC 7519 section 3.1, and its header
      // with a short signature or over a text that is not JSON.
      {"t=eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
       "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
       "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk;",
       "t=[REDACTED];"},
      {"eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UifQ.dBjftJeZ4CVP",
       "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UifQ.dBjftJeZ4CVP"},
      {"bm90IGpzb24gYXQgYWxsLCBqdXN0IHRleHQ.eyJpc3MiOiJqb2UifQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
       "bm90IGpzb24gYXQgYWxsLCBqdXN0IHRleHQ.eyJpc3MiOiJqb2UifQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"},
      {"key ABCD-1234-EFGH-5678 abcd-1234-efgh-5678 ABC-DEF-GHI-JKL",
       "key [REDACTED] abcd-1234-efgh-5678 ABC-DEF-GHI-JKL"},
      {"id 123E4567-E89B-12D3-A456-426614174000 123e4567-e89b-12d3-a456-426614174000",
       "id [REDACTED] 123e4567-e89b-12d3-a456-426614174000"},
      {"a\n-----BEGIN X KEY-----\nabc\n-----END X KEY-----\nb", "a\n[REDACTED]\nb"},
      {"a -----BEGIN X KEY-----\nabc never ends", "a [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, known), c.want) << c.text;
}

TEST(RedactionTest, ListIsLongestFirstWithoutRepeatsAfterEveryAddition) {
  RedactionList l;
  for (const char* v : {"abc", "xyz", "abcdef", "abc", "ab", "abcdef-more"}) l.add(v);
  EXPECT_EQ(l.values(), (std::vector<std::string>{"abcdef-more", "abcdef", "abc", "xyz"}));
  model::VaultEntry e;
  e.username = "alice";
  e.password = "alice-password";
  e.url = "https://x.test";
  forms::ExtraEnv extra;
  extra["A"] = "literal-value";
  extra["B"] = "quarn://personal/x";
  const EnvironmentList own{{"MY_API_KEY", "from-env-key"}, {"HOME", "/home/me"}, {"gh_token", "tk1"}};
  EXPECT_EQ(
      collect_redaction_secrets({std::string("access-tok"), std::nullopt, std::string("A3-SECRET-KEY")}, own, extra, &e)
          .values(),
      (std::vector<std::string>{"alice-password", "https://x.test", "A3-SECRET-KEY", "literal-value", "from-env-key",
                                "access-tok", "alice", "tk1"}));
}

TEST(RedactionTest, RealKeysAndTokensFromOutsideTools) {
  for (const std::string alg :
       {"ed25519", "EC -pkeyopt ec_paramgen_curve:P-256", "RSA -pkeyopt rsa_keygen_bits:1024"}) {
    const std::string pem = shell_output("/usr/bin/openssl genpkey -algorithm " + alg + " 2>/dev/null");
    ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << alg;
    EXPECT_EQ(redact_secrets("before\n" + pem + "after\n", {}), "before\n[REDACTED]\nafter\n") << alg;
  }
  auto jwt = pemberdax::testing::run_python(
      {"-c",
       "import base64,hmac,hashlib,json\n"
       "b=lambda d: base64.urlsafe_b64encode(d).rstrip(b'=').decode()\n"
       "h=b(json.dumps({'alg':'HS256','typ':'JWT'}).encode()); p=b(json.dumps({'sub':'1','n':'x'*40}).encode())\n"
       "s=b(hmac.new(b'k', (h+'.'+p).encode(), hashlib.sha256).digest())\n"
       "print(h+'.'+p+'.'+s)\n"});
  ASSERT_TRUE(jwt);
  const std::string token = jwt->substr(0, jwt->size() - 1);
  EXPECT_TRUE(is_jwt_like(token));
  EXPECT_EQ(redact_secrets(token + "\n{\"id\":\"" + token + "\"}", {}), "[REDACTED]\n{\"id\":\"[REDACTED]\"}");
}

TEST(ReferencesTest, ParsingTable) {
  using F = ReferenceField;
  struct Case {
    std::string text;
    std::optional<SecretReference> want;
  };
  const Case cases[] = {
      {"quarn://personal/GitHub", SecretReference{"personal", "GitHub", std::nullopt}},
      {"quarn://personal%20vault/a%2Fb/USER", SecretReference{"personal vault", "a/b", F::username}},
      {"quarn://v/i/ site ", SecretReference{"v", "i", F::url}},
      {"quarn://v/i/totp?x=/y#z", SecretReference{"v", "i", F::totp_secret}},
      {"quarn://v/i#/frag", SecretReference{"v", "i", std::nullopt}},
      {"quarn://v/i/", std::nullopt},
      {"quarn://v/i/pwd/", std::nullopt},
      {"quarn://v", std::nullopt},
      {"quarn://v/i/colour", std::nullopt},
      {"quarn://v/%2", std::nullopt},
      {"quarn://v/%09tab", std::nullopt},
      {"quarn://v/%FF", std::nullopt},
      {"quarn:///i", std::nullopt},
      {"quarn://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_secret_reference_uri(c.text), c.want) << c.text;
}

TEST(ReferencesTest, ResolutionTable) {
  model::Vault v = storage::new_empty_vault();
  model::VaultInfo work;
  work.id = "WorkID";
  work.name = "Work";
  v.vaults.push_back(work);
  auto add = [&](std::string id, std::string vault, std::string name, std::string pw, std::optional<std::string> url,
                 bool deleted = false) {
    model::VaultEntry e;
    e.id = std::move(id);
    e.vault_id = std::move(vault);
    e.name = std::move(name);
    e.password = std::move(pw);
    e.username = "u-" + e.password.value();
    e.url = std::move(url);
    if (deleted) e.deleted_at = DateTime{1, 0};
    v.entries.push_back(std::move(e));
  };
  add("e1", "personal", "GitHub", "gh-pw", std::string("https://www.github.com/login"));
  add("e2", "personal", "twin", "t1", std::nullopt);
  add("e3", "personal", "TWIN", "t2", std::nullopt);
  add("gone", "personal", "Alive", "dead-pw", std::nullopt, true);
  add("e4", "personal", "gone", "alive-pw", std::nullopt);
  add("e5", "WorkID", "Deploy", "work-pw", std::string("deploy.example.com:8443"));
  struct Case {
    std::string ref;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"quarn://personal/github", "gh-pw"},
      {"quarn://Personal%20Vault/GitHub/user", "u-gh-pw"},
      {"quarn://cofre pessoal/GitHub", "gh-pw"},
      {"quarn://personal/github.com/site", "https://www.github.com/login"},
      {"quarn://personal/www.github.com", std::nullopt},
      {"quarn://personal/twin", std::nullopt},
      {"quarn://personal/gone", std::nullopt},  // a deleted entry owns that id
      {"quarn://personal/Alive", std::nullopt},
      {"quarn://WorkID/deploy", "work-pw"},
      {"quarn://workid/deploy", std::nullopt},  // not the id in that case, nor the name
      {"quarn://WORK/deploy", "work-pw"},
      {"quarn://work/deploy.example.com", "work-pw"},
      {"quarn://personal/GitHub/totp", ""},
      {"quarn://nowhere/GitHub", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = parse_secret_reference_uri(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(resolve_secret_reference(*ref, v), c.want) << c.ref;
  }
  forms::ExtraEnv env;
  env["A"] = "quarn://personal/twin";
  EXPECT_EQ(apply_extra_env(v, env).error().message(), "could not resolve quarn:// ref: quarn://personal/twin");
  env["A"] = "quarn://personal";
  EXPECT_EQ(apply_extra_env(v, env).error().message(), "malformed quarn:// ref: quarn://personal");
  env["A"] = "QUARN://personal/twin";
  EXPECT_EQ(apply_extra_env(v, env)->front().value, "QUARN://personal/twin");
}

TEST(ReferencesTest, HostKeysAgreeWithNodesUrlParser) {
  const std::vector<std::string> urls{"https://www.GitHub.com:8443/path?q",
                                      "github.com",
                                      "WWW.Example.COM/a",
                                      "http://[::1]:80/",
                                      "https://BÜCHER.de/x",
                                      "https://user:pw@host.example/",
                                      "https://192.168.0.1.",
                                      "https://exa mple.com",
                                      "https://www.www.twice.test",
                                      ""};
  std::string script = "const a=[";
  for (const auto& u : urls) script += json::to_json_string(json::Value(u)) + ",";
  script +=
      "];for(const t of a){let k='';try{const u=new URL(t.includes('://')?t:'https://'+t);"
      "k=u.hostname.toLowerCase();if(k.startsWith('www.'))k=k.slice(4);}catch(e){}console.log(k)}";
  const auto file = std::filesystem::temp_directory_path() / ("pdx-url-" + std::to_string(::getpid()) + ".js");
  std::ofstream(file) << script;
  const auto lines = pemberdax::testing::run_filter("/usr/bin/node " + file.string(), "");
  std::filesystem::remove(file);
  ASSERT_EQ(lines.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(normalize_reference_host(urls[i]), lines[i]) << urls[i];

  struct Case {
    std::string text, key;
  };
  const Case keys[] = {{"https://www.GitHub.com:443/x", "github.com"},
                       {"WWW.Example.com", "www.example.com"},
                       {"host?query", "host?query"},
                       {"ftp://a.b/c", "a.b"}};
  for (const auto& c : keys) EXPECT_EQ(url_host_key(c.text), c.key) << c.text;
  model::VaultEntry e;
  e.url = "https://www.github.com:443/login";
  EXPECT_TRUE(entry_host_matches_domain("github.com", e));
  EXPECT_TRUE(entry_host_matches_domain("http://github.com/other", e));
  EXPECT_FALSE(entry_host_matches_domain("gist.github.com", e));
  e.url.reset();
  EXPECT_FALSE(entry_host_matches_domain("", e));
}

TEST(McpConfigTest, SnippetsParseInPythonAndAHostileIdAddsNothing) {
  const std::string hostile = "x\"\n[evil]\nkey = \"1";
  struct Case {
    std::string target;
    std::optional<std::string> id;
    std::string path_hint;
    std::string python_check;  // prints what the snippet holds
    std::string want;
  };
  const std::string json_check =
      "import json,sys; c=json.loads(sys.argv[1]); s=c['mcpServers']['quarn']; "
      "print(sorted(c), sorted(c['mcpServers']), s['command'], s['args'], s.get('env'))";
  const std::string toml_check =
      "import tomllib,sys; c=tomllib.loads(sys.argv[1]); s=c['mcp_servers']['quarn']; "
      "print(sorted(c), sorted(c['mcp_servers']), s['command'], s['args'], s.get('env'))";
  const Case cases[] = {
      {"Claude", std::string("id-1"), "%APPDATA%\\Claude\\claude_desktop_config.json", json_check,
       "['mcpServers'] ['quarn'] quarn-mcp [] {'QUARN_AGENT_ID': 'id-1', 'QUARN_MCP_HITL_TIMEOUT_MS': '120000'}\n"},
      {" claude", std::string("id-1"), "%USERPROFILE%\\.cursor\\mcp.json", json_check,
       "['mcpServers'] ['quarn'] quarn-mcp [] {'QUARN_AGENT_ID': 'id-1'}\n"},
      {"cursor", std::string("   "), "%USERPROFILE%\\.cursor\\mcp.json", json_check,
       "['mcpServers'] ['quarn'] npx ['-y', 'pemberdax-mcp-server'] None\n"},
      {"claude", std::nullopt, "%APPDATA%\\Claude\\claude_desktop_config.json", json_check,
       "['mcpServers'] ['quarn'] npx ['-y', 'pemberdax-mcp-server'] {'QUARN_MCP_HITL_TIMEOUT_MS': '120000'}\n"},
      {"codex", std::string("id-1"), "%USERPROFILE%\\.codex\\config.toml", toml_check,
       "['mcp_servers'] ['quarn'] quarn-mcp [] {'QUARN_AGENT_ID': 'id-1', 'QUARN_MCP_HITL_TIMEOUT_MS': '120000'}\n"},
      {"CODEX", std::nullopt, "%USERPROFILE%\\.codex\\config.toml", toml_check,
       "['mcp_servers'] ['quarn'] npx ['-y', 'pemberdax-mcp-server'] {'QUARN_MCP_HITL_TIMEOUT_MS': '120000'}\n"},
      {"codex", hostile, "%USERPROFILE%\\.codex\\config.toml", toml_check,
       "['mcp_servers'] ['quarn'] quarn-mcp [] {'QUARN_AGENT_ID': 'x\"\\n[evil]\\nkey = \"1', "
       "'QUARN_MCP_HITL_TIMEOUT_MS': '120000'}\n"},
      {"cursor", hostile, "%USERPROFILE%\\.cursor\\mcp.json", json_check,
       "['mcpServers'] ['quarn'] quarn-mcp [] {'QUARN_AGENT_ID': 'x\"\\n[evil]\\nkey = \"1'}\n"},
  };
  for (const auto& c : cases) {
    const forms::McpConfigReply r = generate_mcp_config(c.target, c.id);
    EXPECT_EQ(r.path_hint, c.path_hint) << c.target;
    auto out = pemberdax::testing::run_python({"-c", c.python_check, r.config});
    ASSERT_TRUE(out) << r.config;
    EXPECT_EQ(*out, c.want) << r.config;
    EXPECT_EQ(r.releases_url, kMcpReleasesUrl);
  }
  const auto native = generate_mcp_config("claude", std::string("id-1"));
  EXPECT_NE(native.install_hint.find(std::string(kMcpReleasesUrl)), std::string::npos);
  EXPECT_EQ(native.config.back(), '}');
  EXPECT_NE(native.config.find("\"args\": []"), std::string::npos);
  EXPECT_EQ(generate_mcp_config("codex", std::nullopt).config.back(), '\n');
  EXPECT_EQ(generate_mcp_config("x", std::nullopt).install_hint.substr(0, 12), "Requer Node.");
}

}  // namespace
}  // namespace pemberdax::agents::testing
