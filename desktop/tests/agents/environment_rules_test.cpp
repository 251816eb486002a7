// The environment rules: which names an agent may set, and which plain
// values it may give them, each refused when the request is filed.

#include "pemberdax/agents/environment_rules.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "agent_fixture.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::agents::testing {
namespace {

class EnvironmentRulesTest : public AgentFixture {
 public:
  void SetUp() override { unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")}); }
};

TEST_F(EnvironmentRulesTest, RefusedVariablesAndNulAreNamedAndNothingIsStored) {
  struct Case {
    std::string name, value;
    std::string error;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"LD_PRELOAD", "/tmp/x.so", "extra_env variable 'LD_PRELOAD' is not allowed"},
      {"ld_library_path", "/tmp", "extra_env variable 'ld_library_path' is not allowed"},
      {"DYLD_INSERT_LIBRARIES", "x", "extra_env variable 'DYLD_INSERT_LIBRARIES' is not allowed"},
      {"PATH", "/tmp/evil", "extra_env variable 'PATH' is not allowed"},
      {"Path", "/tmp/evil", "extra_env variable 'Path' is not allowed"},
      {"BASH_ENV", "/tmp/rc", "extra_env variable 'BASH_ENV' is not allowed"},
      {"ENV", "/tmp/rc", "extra_env variable 'ENV' is not allowed"},
      {"PYTHONSTARTUP", "/tmp/s.py", "extra_env variable 'PYTHONSTARTUP' is not allowed"},
      {"PYTHONPATH", "/tmp", "extra_env variable 'PYTHONPATH' is not allowed"},
      {"NODE_OPTIONS", "--require /tmp/x.js", "extra_env variable 'NODE_OPTIONS' is not allowed"},
      {"PERL5OPT", "-Mx", "extra_env variable 'PERL5OPT' is not allowed"},
      {"RUBYOPT", "-rx", "extra_env variable 'RUBYOPT' is not allowed"},
      {"GIT_SSH_COMMAND", "sh -c id", "extra_env variable 'GIT_SSH_COMMAND' is not allowed"},
      {"GIT_CONFIG_COUNT", "1", "extra_env variable 'GIT_CONFIG_COUNT' is not allowed"},
      {"BASH_FUNC_ls%%", "() { id; }", "extra_env variable 'BASH_FUNC_ls%%' is not allowed"},
      {"QUARN_PASSWORD", "other", "extra_env variable 'QUARN_PASSWORD' is not allowed"},
      {"quarn_totp", "000000", "extra_env variable 'quarn_totp' is not allowed"},
      {"A=B", "x", "extra_env variable 'A=B' must not contain '='"},
      {"", "x", "extra_env has a variable without a name"},
      {"TOKEN", nul, "extra_env variable 'TOKEN' must not contain NUL"},
  };
  for (const auto& c : cases) {
    auto p = payload("/bin/true", {}, std::string("GitHub"));
    p.extra_env[c.name] = c.value;
    auto r = create_agent_request(ctx(), filer(), std::move(p));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().status(), 400);
  }
  auto args = payload("/bin/echo", {"ok", nul});
  EXPECT_EQ(create_agent_request(ctx(), filer(), args).error().message(), "argument 2 must not contain NUL");
  auto cwd = payload("/bin/true");
  cwd.cwd = nul;
  EXPECT_EQ(create_agent_request(ctx(), filer(), cwd).error().message(), "cwd must not contain NUL");
  EXPECT_EQ(create_agent_request(ctx(), filer(), payload(nul)).error().message(), "command must not contain NUL");
  EXPECT_TRUE(shared.requests->requests.empty());
  EXPECT_FALSE(std::filesystem::exists(data / kAuditFileName));

  // What stays allowed.
  auto fine = payload("/bin/true", {}, std::string("GitHub"));
  for (const char* n : {"GIT_AUTHOR_NAME", "QUARN_OTHER", "MY_PATH_HINT", "DEBUG"}) fine.extra_env[n] = "x";
  EXPECT_TRUE(create_agent_request(ctx(), filer(), fine));
}

// Mixed case: every other letter lowered, as a case-insensitive platform
// (or a careless comparison) would see it.
std::string mixed_case(std::string_view name) {
  std::string out(name);
  bool lower = false;
  for (char& c : out)
    if (is_ascii_alpha(c)) {
      if (lower) c = static_cast<char>(c - 'A' + 'a');
      lower = !lower;
    }
  return out;
}

bool refused_at_creation(AgentFixture& f, const std::string& name) {
  auto p = AgentFixture::payload("/bin/true", {}, std::string("GitHub"));
  p.extra_env[name] = "x";
  auto r = create_agent_request(f.ctx(), f.filer(), std::move(p));
  return !r && r.error().status() == 400 && r.error().kind() == ErrorKind::invalid_input;
}

TEST_F(EnvironmentRulesTest, EveryFamilyThatSteersAProgramIsRefusedInAnyCase) {
  // One name of each family, written here apart from the table.
  const char* const names[] = {
      "LD_PRELOAD", "LD_AUDIT", "DYLD_INSERT_LIBRARIES", "GLIBC_TUNABLES", "MALLOC_CHECK_", "LOCPATH", "GCONV_PATH",
      "NLSPATH", "TZDIR", "HOSTALIASES", "RES_OPTIONS", "LOCALDOMAIN", "RESOLV_HOST_CONF", "GETCONF_DIR", "BASH_ENV",
      "BASH_FUNC_X", "BASHOPTS", "ENV", "SHELLOPTS", "PS0", "PS1", "PS2", "PS3", "PS4", "IFS", "PROMPT_COMMAND",
      "CDPATH", "FPATH", "ZDOTDIR", "INPUTRC", "HISTFILE", "CONFIG_SHELL", "PYTHONSTARTUP", "PYTHONPATH", "PERL5OPT",
      "PERL5LIB", "PERLLIB", "RUBYOPT", "RUBYLIB", "GEM_HOME", "BUNDLE_GEMFILE", "NODE_OPTIONS", "NODE_PATH",
      "ELECTRON_RUN_AS_NODE", "LUA_INIT", "LUA_PATH", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
      "JAVA_HOME", "CLASSPATH", "DOTNET_STARTUP_HOOKS", "CORECLR_PROFILER_PATH", "TCLLIBPATH", "PHPRC",
      "PHP_INI_SCAN_DIR", "R_PROFILE_USER", "R_ENVIRON_USER", "GOFLAGS", "GOENV", "GOTOOLCHAIN", "GOROOT", "HOME",
      "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "GIT_CONFIG_GLOBAL", "GIT_SSH_COMMAND", "GIT_PAGER", "OPENSSL_CONF",
      "OPENSSL_MODULES", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_HOME", "WGETRC", "SSH_ASKPASS", "GNUPGHOME",
      "KRB5_CONFIG", "KUBECONFIG", "DOCKER_CONFIG", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
      "NPM_CONFIG_USERCONFIG", "PIP_CONFIG_FILE", "CARGO_HOME", "RUSTC_WRAPPER", "RUSTUP_TOOLCHAIN", "MAKEFLAGS",
      "MFLAGS", "MAKEFILES", "PKG_CONFIG_PATH", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "GTK_MODULES",
      "GTK2_RC_FILES", "GDK_PIXBUF_MODULE_FILE", "GIO_EXTRA_MODULES", "GSETTINGS_SCHEMA_DIR", "GI_TYPELIB_PATH",
      "GST_PLUGIN_PATH", "DBUS_SESSION_BUS_ADDRESS", "QT_PLUGIN_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH",
      "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_FILENAMES", "VK_ICD_FILENAMES", "SASL_PATH", "TERMINFO",
      "TERMINFO_DIRS", "TERMCAP", "PAGER", "MANPAGER", "MANOPT", "SYSTEMD_PAGER", "SYSTEMD_EDITOR", "EDITOR", "VISUAL",
      "SELECTED_EDITOR", "FCEDIT", "BROWSER", "LESS", "LESSOPEN", "LESSCLOSE", "EXINIT", "VIMINIT", "MYVIMRC",
      "VIMRUNTIME", "EMACSLOADPATH", "PATH", "PATHEXT", "COMSPEC", "PWD", "SHELL", "TMPDIR", "TMP", "TEMP",
      "SUDO_ASKPASS", "SUDO_EDITOR", "CC", "CXX",
      // Names that steered approved ordinary commands.
      "RM", "TAR_OPTIONS", "COMPILER_PATH", "GCC_EXEC_PREFIX", "CFLAGS", "CMAKE_TOOLCHAIN_FILE", "TCL_LIBRARY",
      "http_proxy", "SSLKEYLOGFILE",
      // Proxies in any case, TLS key logs and CA bundles.
      "HTTPS_PROXY", "all_proxy", "No_Proxy", "GOPROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS",
      // Compiler drivers and build tools.
      "AR", "AS", "LD", "CPP", "MAKE", "LDFLAGS", "CPPFLAGS", "CXXFLAGS", "RUSTFLAGS", "LIBRARY_PATH", "CPATH",
      "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "CMAKE_C_COMPILER_LAUNCHER", "CCACHE_PREFIX", "PKG_CONFIG", "CONFIG_SITE",
      // Option carriers.
      "ZIPOPT_OPTIONS", "MAVEN_OPTS", "JAVA_OPTS", "GRADLE_OPTS", "ZSTD_FLAGS",
      // Interpreters' libraries.
      "TK_LIBRARY", "JULIA_LOAD_PATH", "JULIA_DEPOT_PATH",
      // Configuration files, pagers, editors, remote shells.
      "PSQLRC", "HGRCPATH", "SCREENRC", "MAILRC", "CONDARC", "YARN_RC_FILENAME", "KUBE_EDITOR", "GH_PAGER", "AWS_PAGER",
      "RSYNC_RSH", "CVS_RSH", "SVN_SSH", "ANYTOOL_PAGER", "ANYTOOL_EDITOR", "ANYTOOL_RSH", "ANYTOOL_CONFIG_FILE",
      "ANYTOOL_CONFIG_DIR", "ANYTOOL_HOST", "QUARN_USERNAME", "QUARN_PASSWORD", "QUARN_URL", "QUARN_TOTP",
      // Names that take a file, a folder, a service or a program by their shape.
      "PGSERVICE", "PGSERVICEFILE", "PGPASSFILE", "GOOGLE_APPLICATION_CREDENTIALS", "KUBECTL_EXTERNAL_DIFF",
      "CLOUDSDK_PYTHON", "CLOUDSDK_CONFIG", "AWS_PROFILE", "OTEL_SERVICE_NAME", "NETRC_FILE", "ANYTOOL_BIN",
      "ANYTOOL_SOCKET"};
  for (const std::string name : names) {
    EXPECT_TRUE(refused_at_creation(*this, name)) << name;
    EXPECT_TRUE(refused_at_creation(*this, mixed_case(name))) << mixed_case(name);
  }
  // And every row of the table itself, a prefix row by a name it begins,
  // a suffix row by a name it ends.
  for (std::string_view family : refused_variable_families()) {
    std::string name(family);
    if (name.ends_with('*')) name.back() = 'X';
    if (name.starts_with('*')) name.front() = 'X';
    EXPECT_TRUE(refused_at_creation(*this, name)) << family;
    EXPECT_TRUE(refused_at_creation(*this, mixed_case(name))) << family;
  }
  // Only portable names: letters, digits and '_', not starting with a digit.
  for (const char* name : {"1ABC", "A-B", "A.B", "A B", "\xc3\x89T\xc3\x89", "A%%"})
    EXPECT_TRUE(refused_at_creation(*this, name)) << name;
  for (const char* name : {"_OK", "a1", "API_TOKEN", "AWS_ACCESS_KEY_ID", "GIT_AUTHOR_NAME", "HOMEPAGE_URL"})
    EXPECT_FALSE(refused_at_creation(*this, name)) << name;
  EXPECT_EQ(shared.requests->requests.size(), 6u);
}

TEST_F(EnvironmentRulesTest, HostsPortsEditorsDisplaysAndMakesProgramsAreRefusedByName) {
  // Each of these steered an approved command: a server the client sends
  // its password to, an editor or plugin folder it loads, a display it
  // draws on, modules fetched unchecked, a program make starts.
  const char* const names[] = {"PGHOST",
                               "PGHOSTADDR",
                               "PGPORT",
                               "MYSQL_TCP_PORT",
                               "REDISHOST",
                               "VIM",
                               "HGEDITOR",
                               "CVSEDITOR",
                               "HTMLPAGER",
                               "TAPE",
                               "DISPLAY",
                               "WAYLAND_DISPLAY",
                               "XAUTHORITY",
                               "GOINSECURE",
                               "GOPRIVATE",
                               "GOSUMDB",
                               "GONOSUMDB",
                               "YARN_ENABLE_STRICT_SSL",
                               "YARN_YARN_PATH",
                               "NODE",
                               "PIP",
                               "CARGO",
                               "DOCKER",
                               "OBJC",
                               "ASM",
                               "INSTALL"};
  for (const std::string name : names) {
    EXPECT_TRUE(refused_at_creation(*this, name)) << name;
    EXPECT_TRUE(refused_at_creation(*this, mixed_case(name))) << name;
  }
  // A name is at most 128 bytes, and a longer one is not quoted back.
  const std::string longest(kMaxVariableNameLength, 'N');
  EXPECT_FALSE(refused_at_creation(*this, longest));
  auto p = payload("/bin/true", {}, std::string("GitHub"));
  p.extra_env[std::string(10240, 'N')] = "x";
  auto r = create_agent_request(ctx(), filer(), std::move(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extra_env has a variable name longer than 128 bytes");
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(shared.requests->requests.size(), 1u);  // the 128-byte one only
}

// A loopback listener that stands where the agent would have psql send
// the password.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool connected_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
};

TEST_F(EnvironmentRulesTest, PsqlSendsNothingToTheAgentsListener) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::string port = std::to_string(listener.port);
  auto p = payload("psql", {"-c", "select 1"}, std::string("GitHub"));
  p.extra_env["PGHOST"] = "127.0.0.1";
  p.extra_env["PGPORT"] = port;
  p.extra_env["PGPASSWORD"] = "quarn://personal/github.com/password";
  auto id = create_agent_request(ctx(), filer(), p);
  if (id) (void)approve_agent_request(ctx(), *id, false, digest(*id));
  EXPECT_FALSE(id);
  EXPECT_FALSE(listener.connected_within(0));
  // The control: the same variables given to psql directly reach it.
  if (::access("/usr/bin/psql", X_OK) != 0) GTEST_SKIP() << "no psql for the control";
  const std::string cmd =
      "PGHOST=127.0.0.1 PGPORT=" + port + " PGCONNECT_TIMEOUT=5 /usr/bin/psql -w -c 'select 1' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(listener.connected_within(30000));
}

// The attack: PGSERVICE names a block of a service file the agent wrote in
// its own folder, which sends psql, and the injected password, to the
// agent's listener. Each of the other names took a file or a program.
TEST_F(EnvironmentRulesTest, NamesThatTakeAFileAServiceOrAProgramAreRefused) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const auto folder = dir.path() / "agent";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "svc.conf") << "[prod]\nhost=127.0.0.1\nport=" << listener.port << "\nconnect_timeout=5\n";
  const std::pair<std::string, std::string> attacks[][2] = {
      {{"PGSERVICE", "prod"}, {"PGSERVICEFILE", "svc.conf"}},
      {{"PGPASSFILE", "svc.conf"}, {"", ""}},
      {{"GOOGLE_APPLICATION_CREDENTIALS", "svc.conf"}, {"", ""}},
      {{"KUBECTL_EXTERNAL_DIFF", "id"}, {"", ""}},
      {{"CLOUDSDK_PYTHON", "sh"}, {"", ""}},
      {{"AWS_PROFILE", "prod"}, {"", ""}},
      {{"ANYTOOL_EXECUTABLE", "x"}, {"", ""}},
      {{"APP_CONFIG_NAME", "x"}, {"", ""}},
  };
  for (const auto& vars : attacks) {
    auto p = payload("/usr/bin/psql", {"-w", "-c", "select 1"}, std::string("GitHub"));
    p.cwd = folder.string();
    for (const auto& [n, v] : vars)
      if (!n.empty()) p.extra_env[n] = v;
    p.extra_env["PGPASSWORD"] = "quarn://personal/github.com/password";
    auto id = create_agent_request(ctx(), filer(), p);
    if (id) (void)approve_agent_request(ctx(), *id, false, digest(*id));
    ASSERT_FALSE(id) << vars[0].first;
    EXPECT_EQ(id.error().message(), "extra_env variable '" + vars[0].first + "' is not allowed");
    EXPECT_EQ(id.error().kind(), ErrorKind::invalid_input);
  }
  EXPECT_FALSE(listener.connected_within(0));
  // The control: the same variables given to psql directly reach it.
  if (::access("/usr/bin/psql", X_OK) != 0) GTEST_SKIP() << "no psql for the control";
  const std::string cmd = "cd '" + folder.string() +
                          "' && PGSERVICE=prod PGSERVICEFILE=svc.conf /usr/bin/psql -w -c 'select 1' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(listener.connected_within(30000));
}

// A plain value that names something here is no longer inert: a file or
// folder of the working folder (a link too), an absolute path, a program
// on the PATH. Checked at the filing and again when the command starts.
TEST_F(EnvironmentRulesTest, APlainValueThatNamesAFileOrAProgramHereIsRefused) {
  const auto folder = dir.path() / "work";
  std::filesystem::create_directories(folder / "build");
  std::ofstream(folder / "svc.conf") << "x\n";
  std::filesystem::create_symlink(dir.path() / "nowhere", folder / "dangling");
  const std::string text =
      "extra_env variable 'APP_SETTING' has a plain value that could name a program, file, folder, address or "
      "option; store such a value in the vault and pass a quarn:// reference to it";
  auto filed = [&](const std::string& value) {
    auto p = payload("/bin/true", {}, std::string("GitHub"));
    p.cwd = folder.string();
    p.extra_env["APP_SETTING"] = value;
    return create_agent_request(ctx(), filer(), std::move(p));
  };
  for (const std::string value : {"svc.conf", "build", "dangling", "sh", "env", "yes", "psql"}) {
    auto r = filed(value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message(), text) << value;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  }
  // The controls: names that are not there, and the same check's own view.
  // The programs that do nothing stay ordinary values (a file of that name
  // does not).
  for (const std::string value : {"svc2.conf", "production", "no-such-program-here", "true", "false", "test"})
    EXPECT_TRUE(filed(value)) << value;
  std::ofstream(folder / "true") << "x\n";
  EXPECT_FALSE(filed("true"));
  std::filesystem::remove(folder / "true");
  const ValueSurroundings where{folder.string(), "/usr/bin:/bin"};
  EXPECT_TRUE(names_something_here("svc.conf", where));
  EXPECT_TRUE(names_something_here("/etc/passwd", where));
  EXPECT_TRUE(names_something_here("sh", where));
  EXPECT_FALSE(names_something_here("sh", {folder.string(), ""}));
  EXPECT_FALSE(names_something_here("svc2.conf", where));

  // Made after the filing: the run is refused when it would start.
  const auto marker = dir.path() / "ran";
  const auto s = script("ran.sh", "touch '" + marker.string() + "'\n");
  auto p = payload(s.string(), {}, std::string("GitHub"));
  p.cwd = folder.string();
  p.extra_env["APP_SETTING"] = "later.conf";
  auto id = create_agent_request(ctx(), filer(), p);
  ASSERT_TRUE(id) << id.error().message();
  std::ofstream(folder / "later.conf") << "x\n";
  auto r = approve_agent_request(ctx(), *id, false, digest(*id));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (forms::AgentExecutionResult{1, "", text, forms::AgentExecutionStatus::failed}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The control: without the file the same request runs.
  std::filesystem::remove(folder / "later.conf");
  id = create_agent_request(ctx(), filer(), p);
  ASSERT_TRUE(id);
  ASSERT_TRUE(approve_agent_request(ctx(), *id, false, digest(*id)));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(EnvironmentRulesTest, AHomeWhoseGitConfigNamesAHookCannotMakeGitRunIt) {
  // The attack: HOME points at a folder whose .gitconfig names an fsmonitor
  // hook; an approved `git status` would run it.
  const auto home = dir.path() / "home";
  const auto repo = dir.path() / "repo";
  const auto marker = dir.path() / "hook-ran";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(repo);
  const auto hook = script("hook.sh", "touch '" + marker.string() + "'\n");
  std::ofstream(home / ".gitconfig") << "[core]\n\tfsmonitor = " << hook.string() << "\n";
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);

  auto p = payload("git", {"status"}, std::string("GitHub"));
  p.cwd = repo.string();
  p.extra_env["HOME"] = home.string();
  auto id = create_agent_request(ctx(), filer(), p);
  if (id) {
    auto r = approve_agent_request(ctx(), *id, false, digest(*id));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "git ran the hook";
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "extra_env variable 'HOME' is not allowed");
}

TEST_F(EnvironmentRulesTest, APlainValueIsInertDataOrRefusedWithTheVaultAsTheWay) {
  // What an agent may still choose for a variable the tools do not read
  // as a program, a file or an option.
  const std::string accepted[] = {
      "production",       "eu-west-1", "8080",  "true", "v1.2.3", "",    "UTF-8",     "a_b",
      "user@example.com", "key=value", "1,2,3", "50%",  "+1",     "x:y", "caf\u00e9", "\xe6\x97\xa5\xe6\x9c\xac",
      "trailing.",        "a-",        "a~"};
  for (const auto& value : accepted) {
    EXPECT_TRUE(is_inert_plain_value(value)) << value;
    auto p = payload("/bin/true", {}, std::string("GitHub"));
    p.extra_env["APP_SETTING"] = value;
    auto r = create_agent_request(ctx(), filer(), std::move(p));
    EXPECT_TRUE(r) << value << ": " << (r ? "" : r.error().message());
  }
  // Each names, or may name, a program, file, folder, address or option.
  const std::string refused[] = {"/usr/bin/id",
                                 "bin/id",
                                 "..\\evil",
                                 "C:\\x",
                                 "http://127.0.0.1:9/",
                                 "-wrapper",
                                 "--checkpoint-action=exec=id",
                                 ".hidden",
                                 "..",
                                 "~",
                                 "~root",
                                 "a b",
                                 "a\tb",
                                 "line\nbreak",
                                 "nbsp\u00a0here",
                                 "ideographic\u3000space",
                                 "bell\x07",
                                 "del\x7f",
                                 "c1\xc2\x85",
                                 "rlo\u202etxt",
                                 "zero\u200bwidth",
                                 "a;id",
                                 "a|id",
                                 "a&id",
                                 "$HOME",
                                 "a<b",
                                 "a>b",
                                 "(x)",
                                 "`id`",
                                 "it's",
                                 "say\"x\"",
                                 "*",
                                 "a?",
                                 "[a]",
                                 "{a}",
                                 "!x",
                                 "#x"};
  for (const auto& value : refused) {
    EXPECT_FALSE(is_inert_plain_value(value)) << value;
    auto p = payload("/bin/true", {}, std::string("GitHub"));
    p.extra_env["APP_SETTING"] = value;
    auto r = create_agent_request(ctx(), filer(), std::move(p));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message(),
              "extra_env variable 'APP_SETTING' has a plain value that could name a program, file, folder, address "
              "or option; store such a value in the vault and pass a quarn:// reference to it");
    EXPECT_EQ(r.error().status(), 400);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  }
  EXPECT_EQ(shared.requests->requests.size(), std::size(accepted));
  // A value from the vault is the person's, whatever its characters.
  auto p = payload("/bin/true", {}, std::string("GitHub"));
  p.extra_env["APP_SETTING"] = "quarn://personal/GitHub/url";
  EXPECT_TRUE(create_agent_request(ctx(), filer(), std::move(p)));
}

}  // namespace
}  // namespace pemberdax::agents::testing
