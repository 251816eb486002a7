#include "pemberdax/bridge_files/bridge_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "pemberdax/testing/files.hpp"

namespace pemberdax::bridge_files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BridgePort, EnvironmentTable) {
  struct Case {
    std::optional<std::string> e2e, port;
    std::uint16_t want;
  };
  const Case cases[] = {
      {std::nullopt, "40000", 37421},
      {"1", std::nullopt, 37422},
      {"1", "40000", 40000},
      {"1", "+40000", 40000},
      {"1", "040000", 40000},
      {"1", "65535", 65535},
      {"1", "65536", 37422},
      {"1", "-1", 37422},
      {"1", "+", 37422},
      {"1", "", 37422},
      {"1", " 40000", 37422},
      {"1", "++1", 37422},
      {"1", "0", 0},
      {"1", "\xff", 37422},
      {"true", "40000", 37421},
      {"01", "40000", 37421},
      {"1 ", "40000", 37421},
      {"", "40000", 37421},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.e2e) vars["PEMBERDAX_E2E"] = *c.e2e;
    if (c.port) vars["PEMBERDAX_E2E_BRIDGE_PORT"] = *c.port;
    EXPECT_EQ(bridge_port(env_of(vars)), c.want) << c.e2e.value_or("(unset)") << " / " << c.port.value_or("(unset)");
  }
}

TEST(DataDir, FollowsTheVaultFolderAndIsCreatedPrivate) {
  TempDir tmp;
  const fs::path want = tmp.path() / "nested" / "data";
  auto env = env_of({{"PEMBERDAX_TEST_DATA_DIR", want.string()}, {"APPDATA", "/nowhere"}});
  EXPECT_EQ(native_host_data_dir(env), want);
  EXPECT_FALSE(fs::exists(want));
  EXPECT_EQ(bridge_data_dir(env), want);
  struct stat st;
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(native_host_data_dir(env_of({{"APPDATA", "/x/y"}})), fs::path("/x/y/pemberdax"));
}

bool is_token(std::string_view t) {
  if (t.size() != 44 || t.back() != '=') return false;
  for (char c : t.substr(0, 43))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  return true;
}

TEST(BridgeToken, ReadsOrReplaces) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> want;     // nullopt: a new token
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"trimmed", " \tabc\n", "abc"},
      {"unicode space", "\xe2\x80\x83tok\xc2\xa0", "tok"},
      {"empty", "", std::nullopt},
      {"blank", " \n\r\t ", std::nullopt},
      {"not utf-8", "ab\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path file = tmp.path() / "bridge-token";
    if (c.content) write(file, *c.content);
    SecretString token = read_or_create_bridge_token(tmp.path(), system_random());
    if (c.want) {
      EXPECT_EQ(token.view(), *c.want) << c.what;
      EXPECT_EQ(read_file(file), *c.content) << c.what << ": a usable file is left alone";
    } else {
      EXPECT_TRUE(is_token(token.view())) << c.what << ": " << token.view();
      EXPECT_EQ(read_file(file), token.view()) << c.what;
      struct stat st;
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
      EXPECT_EQ(read_or_create_bridge_token(tmp.path(), system_random()).view(), token.view()) << c.what;
    }
    // No temporary file or lock is left next to the token.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
    names.erase("bridge-token.lock");
    EXPECT_EQ(names, std::set<std::string>{"bridge-token"}) << c.what;
  }
}

TEST(BridgeToken, FolderAtTheNameGivesAFreshTokenEachTime) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "bridge-token");
  SecretString a = read_or_create_bridge_token(tmp.path(), system_random());
  SecretString b = read_or_create_bridge_token(tmp.path(), system_random());
  EXPECT_TRUE(is_token(a.view()));
  EXPECT_NE(a.view(), b.view());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "bridge-token"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);  // folder + lock
}

// Many creators at once, on a missing file and on a blank one, agree on
// one token: the one in the file.
TEST(BridgeToken, SimultaneousCreatorsAgree) {
  for (const bool blank_first : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      TempDir tmp;
      if (blank_first) write(tmp.path() / "bridge-token", "  \n");
      constexpr int kThreads = 8;
      std::barrier start(kThreads);
      std::vector<std::string> got(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          got[i] = std::string(read_or_create_bridge_token(tmp.path(), system_random()).view());
        });
      }
      for (auto& t : threads) t.join();
      const std::string stored = read_file(tmp.path() / "bridge-token");
      ASSERT_TRUE(is_token(stored));
      for (const std::string& g : got) ASSERT_EQ(g, stored) << "blank first: " << blank_first;
    }
  }
}

TEST(PathFiles, ReadRegisteredPath) {
  TempDir tmp;
  const fs::path f = tmp.path() / "x.path";
  EXPECT_EQ(read_registered_path(f), std::nullopt);
  write(f, "  /opt/p/pemberdax\r\n");
  EXPECT_EQ(read_registered_path(f), "/opt/p/pemberdax");
  write(f, " \n ");
  EXPECT_EQ(read_registered_path(f), std::nullopt);
  write(f, "/a\xff");
  EXPECT_EQ(read_registered_path(f), std::nullopt);
  EXPECT_EQ(read_registered_path(tmp.path()), std::nullopt);
}

TEST(PathFiles, RecordedWithoutLineBreak) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "made";
  ASSERT_TRUE(record_host_paths(dir, "/opt/p/pemberdax", "/opt/p/pemberdax_native_host", system_random()));
  EXPECT_EQ(read_file(dir / "desktop-exe.path"), "/opt/p/pemberdax");
  EXPECT_EQ(read_file(dir / "native-host-exe.path"), "/opt/p/pemberdax_native_host");
}

TEST(Executables, RunningProgramAndSibling) {
  auto exe = running_executable();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "bridge_files_tests");
  EXPECT_EQ(sibling_executable("/opt/p/pemberdax", kNativeHostExecutableName),
            fs::path("/opt/p/pemberdax_native_host"));
}

TEST(Manifest, TextLayout) {
  NativeManifest m{"com.pemberdax.bridge",
                   "Pemberdax bridge for browser extensions",
                   "C:\\p\\h\u00e9.exe",
                   "stdio",
                   {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", "chrome-extension://b/"}};
  EXPECT_EQ(native_manifest_text(m),
            "{\n"
            "  \"name\": \"com.pemberdax.bridge\",\n"
            "  \"description\": \"Pemberdax bridge for browser extensions\",\n"
            "  \"path\": \"C:\\\\p\\\\h\u00e9.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\",\n"
            "    \"chrome-extension://b/\"\n"
            "  ]\n"
            "}");
  m.allowed_origins.clear();
  EXPECT_TRUE(native_manifest_text(m).ends_with("  \"allowed_origins\": []\n}"));
  auto back = native_manifest_from_str(native_manifest_text(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Manifest, ReaderErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"n","description":"d","path":"p","type":"t"})",
       "missing field `allowed_origins` at line 1 column 52"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      // Past the key and the blank after it.
      {R"({"name":"n","name" :"m"})", "duplicate field `name` at line 1 column 19"},
      {"[]", "invalid length 0, expected struct NativeManifest with 5 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct NativeManifest at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) {
    auto r = native_manifest_from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

TEST(ExtensionId, Validation) {
  const std::string good(32, 'a');
  EXPECT_EQ(validate_chromium_extension_id("  " + good + "\n"), good);
  EXPECT_TRUE(validate_chromium_extension_id("abcdefghijklmnopabcdefghijklmnop"));
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "A", std::string(31, 'a') + "q",
        std::string(31, 'a') + "z", std::string(31, 'a') + "1", std::string()}) {
    auto r = validate_chromium_extension_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid Chromium extension id");
  }
}

TEST(BrowserFolders, OnlyBrowsersThatHaveAProfile) {
  TempDir tmp;
  fs::create_directories(tmp.path() / ".config" / "chromium");
  fs::create_directories(tmp.path() / ".config" / "BraveSoftware" / "Brave-Browser");
  fs::create_directories(tmp.path() / ".mozilla");
  write(tmp.path() / ".config" / "google-chrome", "a file, not a profile");
  auto found = installed_browser_host_folders(env_of({{"HOME", tmp.path().string()}}));
  const std::vector<BrowserHostFolder> want{
      {"Chromium", tmp.path() / ".config/chromium/NativeMessagingHosts", ManifestForm::chromium},
      {"Brave", tmp.path() / ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", ManifestForm::chromium},
      {"Firefox", tmp.path() / ".mozilla/native-messaging-hosts", ManifestForm::firefox},
  };
  EXPECT_EQ(found, want);

  TempDir xdg;
  fs::create_directories(xdg.path() / "vivaldi");
  found =
      installed_browser_host_folders(env_of({{"HOME", tmp.path().string()}, {"XDG_CONFIG_HOME", xdg.path().string()}}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].folder, xdg.path() / "vivaldi/NativeMessagingHosts");
  EXPECT_EQ(found[1].browser, "Firefox");
  EXPECT_TRUE(installed_browser_host_folders(env_of({})).empty());
}

// A scratch install: host program, integration folder and two browsers.
struct Install {
  TempDir tmp;
  fs::path integration = tmp.path() / "data";
  fs::path host = tmp.path() / "bin" / "pemberdax_native_host";
  fs::path chromium = tmp.path() / "chromium" / "NativeMessagingHosts";
  fs::path firefox = tmp.path() / "mozilla" / "native-messaging-hosts";

  Install() {
    write(host, "#!/bin/sh\n");
    fs::permissions(host, fs::perms::owner_all);
  }
  RegistrationContext ctx() const {
    return RegistrationContext{
        integration,
        host,
        {{"Chromium", chromium, ManifestForm::chromium}, {"Firefox", firefox, ManifestForm::firefox}}};
  }
  std::vector<std::string> origins() const {
    auto m = native_manifest_from_str(read_file(integration / "native-host-manifest.json"));
    EXPECT_TRUE(m);
    return m ? m->allowed_origins : std::vector<std::string>{};
  }
};

const std::string kIdA(32, 'a');
const std::string kIdB = "abcdefghijklmnopabcdefghijklmnop";

TEST(Registration, ForExtensionAppendsOnceAndReachesEveryBrowser) {
  Install in;
  ASSERT_TRUE(register_native_host_for_extension(" " + kIdA + " ", in.ctx()));
  ASSERT_TRUE(register_native_host_for_extension(kIdA, in.ctx()));
  ASSERT_TRUE(register_native_host_for_extension(kIdB, in.ctx()));
  EXPECT_EQ(in.origins(), (std::vector<std::string>{extension_origin(kIdA), extension_origin(kIdB)}));

  const std::string manifest = read_file(in.integration / "native-host-manifest.json");
  EXPECT_EQ(read_file(in.chromium / "com.pemberdax.bridge.json"), manifest);
  auto chromium = native_manifest_from_str(manifest);
  ASSERT_TRUE(chromium);
  EXPECT_EQ(chromium->path, in.host.string());
  EXPECT_EQ(chromium->name, "com.pemberdax.bridge");
  EXPECT_EQ(chromium->type, "stdio");
  EXPECT_EQ(
      read_file(in.firefox / "com.pemberdax.bridge.json"),
      firefox_manifest_text(
          {chromium->name, chromium->description, chromium->path, chromium->type, {std::string(kFirefoxExtensionId)}}));
  EXPECT_TRUE(read_file(in.firefox / "com.pemberdax.bridge.json").find("\"allowed_extensions\": [") !=
              std::string::npos);
}

TEST(Registration, ForExtensionKeepsAFoundManifestsOwnMembers) {
  Install in;
  write(in.integration / "native-host-manifest.json",
        R"({"name":"other.name","description":"d","path":"/old","type":"stdio","allowed_origins":["x"]})");
  ASSERT_TRUE(register_native_host_for_extension(kIdA, in.ctx()));
  auto m = native_manifest_from_str(read_file(in.integration / "native-host-manifest.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (NativeManifest{"other.name", "d", in.host.string(), "stdio", {"x", extension_origin(kIdA)}}));
  EXPECT_TRUE(fs::exists(in.chromium / "other.name.json"));
}

TEST(Registration, ForExtensionRefusals) {
  {
    Install in;
    auto r = register_native_host_for_extension("", in.ctx());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid Chromium extension id");
  }
  {
    Install in;
    RegistrationContext ctx = in.ctx();
    ctx.host_exe = in.tmp.path() / "bin" / "missing";
    auto r = register_native_host_for_extension(kIdA, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Native host path is not registered yet");
    EXPECT_FALSE(fs::exists(in.integration));
  }
  {
    Install in;
    const std::string broken = R"({"name":"n")";
    write(in.integration / "native-host-manifest.json", broken);
    auto r = register_native_host_for_extension(kIdA, in.ctx());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "EOF while parsing an object at line 1 column 11");
    EXPECT_EQ(read_file(in.integration / "native-host-manifest.json"), broken);
    EXPECT_FALSE(fs::exists(in.chromium));
  }
  {
    Install in;
    RegistrationContext ctx = in.ctx();
    write(in.tmp.path() / "blocked", "a file where the browser folder's parent should be");
    ctx.browsers = {{"Blocked", in.tmp.path() / "blocked" / "NativeMessagingHosts", ManifestForm::chromium}};
    auto r = register_native_host_for_extension(kIdA, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("registry error: ")) << r.error().message();
  }
}

TEST(Registration, StartupResetsBuiltinsKeepsOrigins) {
  Install in;
  write(in.integration / "native-host-manifest.json",
        R"({"name":"old","description":"old","path":"/old","type":"old","allowed_origins":["o1","o2"]})");
  ASSERT_TRUE(install_native_host_manifest(in.tmp.path() / "bin" / "pemberdax", in.ctx()));
  auto m = native_manifest_from_str(read_file(in.integration / "native-host-manifest.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (NativeManifest{"com.pemberdax.bridge",
                                "Pemberdax bridge for browser extensions",
                                in.host.string(),
                                "stdio",
                                {"o1", "o2", "chrome-extension://kcdhmfoagnljeipbmhcgadfkolnepjib/"}}));
  EXPECT_EQ(read_file(in.integration / "desktop-exe.path"), (in.tmp.path() / "bin" / "pemberdax").string());
  EXPECT_EQ(read_file(in.integration / "native-host-exe.path"), in.host.string());

  // Again over a broken file: only the built-in origin, once.
  write(in.integration / "native-host-manifest.json", "not json");
  ASSERT_TRUE(install_native_host_manifest(in.tmp.path() / "bin" / "pemberdax", in.ctx()));
  ASSERT_TRUE(install_native_host_manifest(in.tmp.path() / "bin" / "pemberdax", in.ctx()));
  EXPECT_EQ(in.origins(), std::vector<std::string>{"chrome-extension://kcdhmfoagnljeipbmhcgadfkolnepjib/"});
  EXPECT_TRUE(read_file(in.chromium / "com.pemberdax.bridge.json").ends_with("}"));
}

}  // namespace
}  // namespace pemberdax::bridge_files

namespace pemberdax::bridge_files {
namespace {

TEST(Registration, AtStartupNeedsTheHostBeside) {
  testing::TempDir tmp;
  auto r = register_native_host_at_startup(env_of({{"PEMBERDAX_TEST_DATA_DIR", tmp.path().string()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
  const fs::path beside = sibling_executable(*running_executable(), kNativeHostExecutableName);
  EXPECT_TRUE(r.error().message().starts_with("native host not found at " + beside.string() + " ("))
      << r.error().message();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace pemberdax::bridge_files
