// The updater against Debian's minisign (keys, prehashed and legacy
// signatures) and a local HTTPS server with its own certificate authority.

#include "pemberdax/shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/shell/minisign.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pemberdax;
using namespace pemberdax::shell;
using pemberdax::testing::read_file;

// Replaces the whole file, so a shorter text leaves no tail of the old one. The stream closes as
// the function returns, which puts the bytes on disk before minisign or the server reads them.
void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Starts in the root folder, so callers pass absolute paths or begin with their own cd. The result
// is the raw status of std::system, not an exit code, which is why callers compare it with 0 and
// nothing else.
int sh(const std::string& command) { return std::system(("cd / && " + command + " >/dev/null 2>&1").c_str()); }

// A view without a copy: the string must outlive the span, so keep the text in a named variable
// while the span is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two minisign key pairs, made once for the suite.
class MinisignKeys : public ::testing::Test {
 protected:
  // Googletest calls this once for each suite that uses it, so UpdateServer, which inherits it,
  // gets a folder and key pairs of its own. -W makes keys without a password; otherwise minisign
  // would wait for one here and at each signing.
  static void SetUpTestSuite() {
    dir_ = new pemberdax::testing::TempDir("pdx-minisign");
    for (const char* name : {"release", "other"}) {
      const fs::path d = dir_->path();
      ASSERT_EQ(sh("minisign -G -W -p '" + (d / name).string() + ".pub' -s '" + (d / name).string() + ".key'"), 0);
    }
  }
  // The pointer is not reset, because the next suite's setup assigns a new folder before anything
  // reads it.
  static void TearDownTestSuite() { delete dir_; }

  static fs::path path(const std::string& name) { return dir_->path() / name; }

  // Signs `file` and returns the .minisig text.
  static std::string sign(const fs::path& file, const std::string& key, bool legacy = false,
                          const std::string& comment = "release 0.1.87") {
    // minisign writes its signature beside the file under this name. An old one is removed first,
    // so a failed signing cannot hand back the signature of an earlier call; the first test signs
    // the same file twice.
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    // -l asks for the legacy form, which signs the file itself rather than its hash, and -t sets
    // the trusted comment. The check is an EXPECT because ASSERT needs a function that returns
    // void.
    EXPECT_EQ(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + path(key + ".key").string() + "' -t '" +
                 comment + "' -m '" + file.string() + "'"),
              0);
    return read_file(sig);
  }

  // Parses the complete text of the .pub file, comment line included, which is the same text that
  // the updater settings carry in base64.
  static MinisignPublicKey key(const std::string& name) {
    return parse_minisign_public_key(read_file(path(name + ".pub"))).value();
  }

  static inline pemberdax::testing::TempDir* dir_ = nullptr;
};

// Signs one content in both forms, proves that both verify, then changes one input at a time. The
// good results come first, so a later refusal can be put down to the change and not to a broken
// signature.
TEST_F(MinisignKeys, SignaturesOfMinisignVerifyAndEveryChangeIsRefused) {
  const fs::path file = path("program");
  const std::string content = "new program bytes\n";
  write(file, content);
  const std::string prehashed = sign(file, "release");
  const std::string legacy = sign(file, "release", true);

  auto ok = verify_minisign(key("release"), bytes_of(content), prehashed);
  ASSERT_TRUE(ok) << ok.error().message();
  // Both forms verify through the same call; this flag is how a caller tells them apart.
  EXPECT_TRUE(ok->prehashed);
  EXPECT_EQ(ok->trusted_comment, "release 0.1.87");
  auto ok_legacy = verify_minisign(key("release"), bytes_of(content), legacy);
  ASSERT_TRUE(ok_legacy) << ok_legacy.error().message();
  EXPECT_FALSE(ok_legacy->prehashed);

  // Edits the comment inside an otherwise good signature. Old and new text are both 14 characters
  // long, so the layout stays as it was. The signature over the file still matches, and what fails
  // is the second signature, which covers the trusted comment.
  std::string changed_comment = prehashed;
  changed_comment.replace(changed_comment.find("release 0.1.87"), 14, "release 9.9.99");
  struct Case {
    const char* what;
    MinisignPublicKey key;
    std::string data, signature, why;
  };
  // The expected reason shows which check refused the input. The first row makes the file one byte
  // longer, while the legacy row keeps its length and changes one letter, so a check of size alone
  // would not pass both. The rows for the other key and the changed comment leave the file as
  // signed.
  const Case cases[] = {
      {"tampered file", key("release"), "new program bytes!\n", prehashed, "the file does not match"},
      {"tampered file, legacy", key("release"), "New program bytes\n", legacy, "the file does not match"},
      {"another key", key("other"), content, prehashed, "the signature was made with another key"},
      {"changed trusted comment", key("release"), content, changed_comment, "the trusted comment was changed"},
      {"not a signature", key("release"), content, "hello\n", "the signature is not in minisign form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_minisign(c.key, bytes_of(c.data), c.signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The signature verification failed: " + c.why);
  }

  // Same key bytes, other key id: refused by the id alone.
  MinisignPublicKey renamed = key("release");
  // Flipping the lowest bit gives a different id whatever random id minisign chose, which a fixed
  // replacement value could not promise.
  renamed.key_id[0] ^= 1;
  EXPECT_FALSE(verify_minisign(renamed, bytes_of(content), prehashed));
}

// The settings hold the whole .pub text encoded once more, so the parser has to undo that outer
// base64 before it reads the key inside.
TEST_F(MinisignKeys, PublicKeyAsTheSettingsCarryIt) {
  const std::string text = read_file(path("release.pub"));
  auto k = parse_minisign_public_key_base64(crypto::base64_encode(text));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, key("release").key);
  // 152 characters stand for 112 to 114 bytes of text. The same length cuts the build's key file
  // below, so a line end after the key does not reach the parser.
  EXPECT_EQ(crypto::base64_encode(text).size(), 152u);
  EXPECT_FALSE(parse_minisign_public_key_base64("bm90IGEga2V5"));
  // The build's own key parses too.
  EXPECT_TRUE(parse_minisign_public_key_base64(
      pemberdax::testing::read_file(pemberdax::testing::source_path("desktop/src/shell/update-key.pub.b64"))
          .substr(0, 152)));
}

// Braces may arrive percent-encoded, with the hex digits in either case: %7B and %7b both count.
// The second address leaves out the version, so an endpoint need not use all the placeholders.
TEST(UpdateFeed, EndpointPlaceholdersInBothForms) {
  EXPECT_EQ(
      expand_endpoint("https://u.example/updates/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "0.1.86"),
      "https://u.example/updates/linux/x86_64/0.1.86");
  EXPECT_EQ(expand_endpoint("https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d", "linux", "x86_64", "0.1.86"),
            "https://u.example/linux/x86_64");
}

// Separates three outcomes: an error, a good answer with nothing to offer, and an offered release.
TEST(UpdateFeed, ReleaseDescriptions) {
  const SemanticVersion running{0, 1, 86, {}};
  struct Case {
    const char* body;
    const char* error;  // nullptr: success
    bool offered;
  };
  // Against the running 0.1.86, both 0.1.87 and v0.2.0 are newer, and the leading v is accepted.
  // The equal 0.1.86 and the older 0.1.80 are good descriptions that offer nothing. The address
  // and signature may stand at the top level or under the platform's name; a platforms object
  // without linux-x86_64 is an error, not a lack of news.
  const Case cases[] = {
      {R"({"version":"0.1.87","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://u/p","signature":"s"})",
       nullptr, true},
      {R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"https://u/p","signature":"s"}}})", nullptr, true},
      {R"({"version":"0.1.86","url":"https://u/p","signature":"s"})", nullptr, false},
      {R"({"version":"0.1.80","url":"https://u/p","signature":"s"})", nullptr, false},
      {R"({"version":"0.1.87","signature":"s"})", "the `url` field was not set on the updater response", false},
      {R"({"version":"0.1.87","url":"https://u/p"})", "the `signature` field was not set on the updater response",
       false},
      {R"({"version":"0.1.87","platforms":{"windows-x86_64":{"url":"https://u/p","signature":"s"}}})",
       "the platform `linux-x86_64` was not found on the response `platforms` object", false},
      {R"({"version":"soon"})", "the update server's version is not a version: soon", false},
      {R"([1])", "the update server's answer is not a release description", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_release(c.body, running, "linux-x86_64");
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // The outer result tells whether the description could be read, the inner optional whether it
    // is newer. For 0.1.80 the outer one succeeds and the inner one is empty.
    EXPECT_EQ(r->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*r)->url, "https://u/p");
    }
  }
}

// A local HTTPS server whose certificate comes from a throw-away CA.
class UpdateServer : public MinisignKeys {
 protected:
  // Runs before each test, so every test has its own server, feed and installed program, while the
  // signing keys are shared by the suite.
  void SetUp() override {
    const fs::path d = root_.path();
    // The updater connects to an IP address, and certificate checks match that against the subject
    // alternative name rather than the common name.
    write(d / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    // -nodes leaves the private keys unencrypted, so neither openssl nor the server stops to ask
    // for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Three steps that depend on their order: a self-signed CA, a request for the server, then the
    // CA's signature on that request. The extension file goes to the last step because openssl
    // x509 does not take extensions over from a request by default.
    ASSERT_EQ(sh("cd '" + d.string() + "' && openssl req -x509 " + ec +
                 " -keyout ca.key -out ca.pem -days 2 -subj /CN=pemberdax-test-ca && openssl req " + ec +
                 " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && openssl x509 -req -in srv.csr -CA ca.pem "
                 "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext"),
              0);
    fs::create_directories(d / "www");
    server_ = std::make_unique<pemberdax::testing::PythonServer>(
        std::vector<std::string>{pemberdax::testing::source_path("desktop/tests/shell/update_server.py"),
                                 (d / "srv.pem").string(), (d / "srv.key").string(), (d / "www").string()});
    ASSERT_GT(server_->port(), 0);
    // The program has a folder to itself, so a test can count the entries there and notice a
    // leftover temporary file.
    program_ = d / "bin" / "pemberdax";
    fs::create_directories(program_.parent_path());
    write(program_, "old program\n");
    // A new file from the stream has no execute bits. Setting them gives the install test a mode
    // to find again after the replacement.
    fs::permissions(program_, fs::perms(0755));
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

  // `pub` picks the key the updater accepts, which need not be the one a release was signed with.
  // With trust_ca false the throw-away CA stays unknown, and the server's certificate cannot be
  // verified.
  Updater updater(const std::string& pub, bool trust_ca = true) const {
    UpdaterSettings settings{base() + "/updates/{{target}}/{{arch}}/{{current_version}}",
                             crypto::base64_encode(read_file(path(pub + ".pub")))};
    UpdaterOptions options;
    options.program_path = program_.string();
    if (trust_ca) options.ca_file = (root_.path() / "ca.pem").string();
    return Updater(settings, PackageInformation{}, options);
  }

  // Publishes `content` as release 0.1.87, signed with `key`.
  void publish(const std::string& content, const std::string& key) {
    const fs::path file = root_.path() / "www" / "pemberdax-0.1.87";
    write(file, content);
    // Signs after the content is written, since the signature covers the bytes on disk. The feed
    // carries the whole .minisig text in base64, which needs no JSON escapes for its line ends.
    const std::string sig = sign(file, key);
    write(
        root_.path() / "www" / "feed.json",
        R"({"version":"0.1.87","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
            base() + R"(/files/pemberdax-0.1.87","signature":")" + crypto::base64_encode(sig) + R"("}}})");
  }

  // Members are destroyed in reverse order, so the server object goes before the folder with its
  // certificate and files.
  pemberdax::testing::TempDir root_{"pdx-update"};
  std::unique_ptr<pemberdax::testing::PythonServer> server_;
  fs::path program_;
};

TEST_F(UpdateServer, ANewerSignedReleaseIsOfferedInstalledAndReplacesTheProgram) {
  publish("new program 0.1.87\n", "release");
  const Updater u = updater("release");
  auto found = u.check(std::chrono::seconds(15));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.87");
  EXPECT_EQ((*found)->notes, "Fixes");
  // The log shows the address as the server received it, with the target, the architecture and the
  // running version filled in.
  EXPECT_NE(read_file(root_.path() / "www" / "requests.log").find("/updates/linux/x86_64/0.1.86"), std::string::npos);

  auto installed = u.download_and_install(**found);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(program_), "new program 0.1.87\n");
  // The mask also covers the set-id and sticky bits, so the replacement must have exactly 0755.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
  // Nothing of the replacement is left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(UpdateServer, AReleaseSignedWithAnotherKeyIsRefusedAndNothingIsInstalled) {
  publish("evil program\n", "other");
  const Updater u = updater("release");
  auto found = u.check(std::chrono::seconds(15));
  // The release is still offered: check reads the description, and the signature is judged when
  // the download is installed.
  ASSERT_TRUE(found && found->has_value());
  auto installed = u.download_and_install(**found);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "The signature verification failed: the signature was made with another key");
  EXPECT_EQ(read_file(program_), "old program\n");
}

TEST_F(UpdateServer, ATamperedDownloadIsRefused) {
  publish("new program 0.1.87\n", "release");
  // Rewrites the download after publishing, so the feed still holds the signature of the original
  // bytes.
  write(root_.path() / "www" / "pemberdax-0.1.87", "new program 0.1.87 with extras\n");
  const Updater u = updater("release");
  auto found = u.check(std::chrono::seconds(15));
  ASSERT_TRUE(found && found->has_value());
  auto installed = u.download_and_install(**found);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "The signature verification failed: the file does not match");
  EXPECT_EQ(read_file(program_), "old program\n");
}

TEST_F(UpdateServer, NoReleaseAndAnUntrustedServer) {
  const Updater u = updater("release");
  auto none = u.check(std::chrono::seconds(15));  // no feed.json: 204
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // With a feed in place, the failure below comes from the certificate and cannot be mistaken for
  // an empty answer.
  publish("new program 0.1.87\n", "release");
  auto untrusted = updater("release", false).check(std::chrono::seconds(15));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::transport);
}

TEST(Updater, RefusesPlainHttpAndAMissingServer) {
  // The message shows the address with its placeholder already filled in, so expansion comes
  // before the scheme check. The unusable key is not what gets reported.
  Updater plain(UpdaterSettings{"http://127.0.0.1:9/updates/{{target}}", "k"}, PackageInformation{}, UpdaterOptions{});
  auto r = plain.check(std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update address must use https: http://127.0.0.1:9/updates/linux");
  Updater none(UpdaterSettings{}, PackageInformation{}, UpdaterOptions{});
  auto absent = none.check(std::chrono::seconds(1));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "No update server is configured for this build");
  EXPECT_EQ(absent.error().kind(), ErrorKind::unavailable) << "the page words it by this kind";
}

}  // namespace
