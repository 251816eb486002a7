// The embedded asset table: every row decoded by Debian's brotli equals the
// built file, every page hash equals openssl's SHA-256 of the inline script
// that Python's HTML parser finds, and the app scheme's answers (fall-backs,
// content types, the completed policy with fresh nonces).

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pemberdax/base/random.hpp"
#include "pemberdax/shell/asset_html.hpp"
#include "pemberdax/shell/asset_table.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::shell::generated {
// Declared by hand here, so the name and namespace must stay the same as at the definition; a
// mismatch shows up only when the program is linked.
AssetTable test_page_assets();
#ifdef PEMBERDAX_FRONTEND_DIST
// The macro that switches this declaration on also gives the folder of built files, so this table
// and the test that compares it with that folder come and go together.
AssetTable frontend_assets();
#endif
}  // namespace pemberdax::shell::generated

namespace {

namespace fs = std::filesystem;
using namespace pemberdax;
using namespace pemberdax::shell;

// A third directive follows the two that gain sources, so a source put inside its own directive
// can be told from one added at the end of the text.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'";

// Takes a stored page back to its source form. The attribute goes together with its leading space,
// so a style tag that had no other attribute ends up exactly as it was written. Only the
// placeholder value matches; a nonce the author of a page wrote stays and is compared as page
// text.
std::string without_nonce_attributes(std::string page) {
  const std::string attr = std::string(" nonce=\"") + std::string(kStyleNoncePlaceholder) + "\"";
  // Each round shortens the page and searches again from the start, so the loop ends once no copy
  // is left.
  for (std::size_t at; (at = page.find(attr)) != std::string::npos;) page.erase(at, attr.size());
  return page;
}

// The inline scripts of an HTML file as Python's parser sees them, each
// hashed by openssl.
std::vector<std::string> openssl_script_hashes(const fs::path& html) {
  // Each script is printed as one line of hex because script text may itself hold line breaks.
  // Data is gathered until the end tag, since the parser may hand over one script in several
  // pieces. A script with a src attribute leaves inline at None and prints nothing.
  static const std::string code = R"(
import sys, html.parser
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.inline = None
    def handle_starttag(self, tag, attrs):
        if tag == "script" and not any(k == "src" for k, _ in attrs):
            self.inline = ""
    def handle_data(self, data):
        if self.inline is not None: self.inline += data
    def handle_endtag(self, tag):
        if tag == "script" and self.inline is not None:
            print(self.inline.encode().hex()); self.inline = None
p = P(); p.feed(open(sys.argv[1], encoding="utf-8").read()); p.close()
)";
  std::vector<std::string> hashes;
  const auto out = pemberdax::testing::run_python({"-c", code, html.string()});
  if (!out) return {};
  std::string hex;
  // Runs one step past the end so that a last line without a line break is handled like the
  // others. For "6162" and a line break, the break at index 4 completes the script "ab", and the
  // step at index 5 finds nothing left.
  for (std::size_t i = 0; i <= out->size(); ++i) {
    if (i < out->size() && (*out)[i] != '\n') {
      hex += (*out)[i];
      continue;
    }
    // Empty hex at the very end is just what follows the final line break. An empty line before
    // that is an empty inline script, which has a hash of its own.
    if (i == out->size() && hex.empty()) break;
    std::string script;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
      script += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    // The digest is 32 raw bytes, which base64 writes as 44 characters on a single line, so the
    // first line is the whole hash. If the pipeline prints nothing, an empty entry keeps the place
    // and makes the comparison fail.
    const auto b64 = pemberdax::testing::run_filter("(openssl dgst -sha256 -binary | base64)", script);
    hashes.push_back(b64.empty() ? "" : "'sha256-" + b64.front() + "'");
    hex.clear();
  }
  return hashes;
}

// Compares in both directions: the key sets must be equal, so a file without a row fails as much
// as a row without a file. Each row is then decoded twice, by the brotli program and by the table
// itself, and both results are checked.
void expect_table_matches_folder(const AssetTable& table, const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Keys start with a slash and use forward slashes on every platform: assets/page.css below the
    // folder becomes "/assets/page.css".
    if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), folder).generic_string());
  }
  std::set<std::string> keys;
  for (auto k : table.keys()) keys.insert(std::string(k));
  EXPECT_EQ(keys, files);

  pemberdax::testing::TempDir tmp;
  for (const AssetRow& row : table.rows()) {
    SCOPED_TRACE(std::string(row.key));
    const fs::path stored = tmp.path() / "row.br";
    {
      // The inner block closes the stream, so all bytes are written before brotli opens the file.
      // The file name is reused for each row, hence the truncation.
      std::ofstream out(stored, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(row.brotli.data()), static_cast<std::streamsize>(row.brotli.size()));
    }
    const fs::path decoded = tmp.path() / "row.out";
    // The -f option lets brotli overwrite the output of the row before. A failed assertion here
    // leaves this helper, not the test that called it.
    ASSERT_EQ(std::system(("brotli -d -f -o '" + decoded.string() + "' '" + stored.string() + "'").c_str()), 0);
    std::string plain = pemberdax::testing::read_file(decoded);
    // The leading slash has to go: joined to an absolute path, the folder would be dropped and the
    // file looked up from the root.
    const fs::path source = folder / std::string(row.key).substr(1);
    if (row.key.ends_with(".html")) {
      plain = without_nonce_attributes(plain);
      // Compared as lists, so the hashes must also come in the order in which the scripts stand in
      // the page.
      std::vector<std::string> ours;
      for (const CspHash& h : table.page_hashes(row.key)) ours.emplace_back(h.source);
      EXPECT_EQ(ours, openssl_script_hashes(source));
    }
    // Comparing inside EXPECT_TRUE makes a failure print the path alone instead of two whole
    // files.
    EXPECT_TRUE(plain == pemberdax::testing::read_file(source)) << "decoded row differs from " << source;
    // The decoded file is read again because plain may have lost its nonce attributes by now,
    // while the table must return the page with the placeholders still in it.
    EXPECT_EQ(table.get(row.key), pemberdax::testing::read_file(decoded));
  }
}

TEST(AssetTable, TestPageRowsDecodeByBrotliToTheFilesAndHashesMatchOpenssl) {
  const AssetTable table = generated::test_page_assets();
  // Without this, a page with no hashes on either side would let the comparison with openssl pass
  // on two empty lists.
  ASSERT_FALSE(table.page_hashes("/index.html").empty());
  expect_table_matches_folder(table, PEMBERDAX_TEST_PAGE_DIR);
}

#ifdef PEMBERDAX_FRONTEND_DIST
TEST(AssetTable, FrontEndRowsDecodeByBrotliToTheBuiltFilesAndHashesMatchOpenssl) {
  expect_table_matches_folder(generated::frontend_assets(), PEMBERDAX_FRONTEND_DIST);
}
#endif

TEST(AssetServing, PathsFindTheirRowsThroughTheFallBacks) {
  const AssetTable table = generated::test_page_assets();
  struct Case {
    const char* path;
    const char* key;
  };
  // The query is dropped and percent escapes are decoded before the lookup: %2F gives the slash
  // and %70 the p of page.css. A path with no row of its own may gain ".html", as "/unlock" does,
  // and whatever still finds nothing ends at "/index.html".
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/unlock", "/unlock.html"},
      {"/unlock/", "/unlock.html"},
      {"/unlock.html?x=1", "/unlock.html"},
      {"/vault/entries", "/index.html"},           // a screen of the single-page front end
      {"/assets/missing-1234.js", "/index.html"},  // a missing file, too
      {"/assets/page.css", "/assets/page.css"},
      {"/assets%2Fpage.css", "/assets/page.css"},
      {"/assets/%70age.css", "/assets/page.css"},
      {"/assets/page.css%", "/index.html"},  // a broken escape stays as written
  };
  RandomSource& random = system_random();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_asset(table, c.path, kPolicy, random);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, c.key);
    // The row that was found decides, not the path asked for: "/assets/missing-1234.js" is
    // answered with a page and so carries a policy, while "/assets/page.css" has none.
    EXPECT_EQ(r->content_security_policy.has_value(), std::string_view(c.key).ends_with(".html"));
  }
}

TEST(AssetServing, NothingToServeIsNotFound) {
  // The table has no "/index.html", so even the last fall-back fails. The row's empty data is
  // never decoded.
  const AssetRow rows[] = {{"/assets/a.js", {}, 0}};
  auto r = serve_asset(AssetTable(rows, {}, {}), "/other", kPolicy, system_random());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
}

TEST(AssetServing, ContentTypesByExtension) {
  // Text types name their charset, images and fonts do not, and an extension without a type of its
  // own, here .bin, gets the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a.js", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/f.woff2", "font/woff2"},
      {"/x.bin", "application/octet-stream"},
  };
  for (auto [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const auto a = s.find(open);
  if (a == std::string::npos) return {};
  // The search starts behind the opening text because that text may contain the closing one: the
  // openings used below end in the same quote that closes the value.
  const auto b = s.find(close, a + open.size());
  return b == std::string::npos ? std::string{} : s.substr(a + open.size(), b - a - open.size());
}

TEST(AssetServing, EachPageGetsItsHashesAndAFreshStyleNonceInHeaderAndPage) {
  const AssetTable table = generated::test_page_assets();
  auto first = serve_asset(table, "/index.html", kPolicy, system_random());
  auto second = serve_asset(table, "/index.html", kPolicy, system_random());
  ASSERT_TRUE(first && second);
  const std::string nonce1 = between(first->body, "<style nonce=\"", "\"");
  const std::string nonce2 = between(second->body, "<style nonce=\"", "\"");
  ASSERT_FALSE(nonce1.empty());
  EXPECT_NE(nonce1, nonce2);
  // The nonce is made of decimal digits alone, so it needs no escaping in the attribute or in the
  // policy.
  EXPECT_EQ(nonce1.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(first->body.find(kStyleNoncePlaceholder), std::string::npos);
  const std::string hash(table.page_hashes("/index.html").front().source);
  // The hash joins script-src and the nonce joins style-src, each behind the sources already
  // there, and object-src keeps its place. The nonce in the header must be the one in the page, or
  // the browser would refuse the style element.
  EXPECT_EQ(*first->content_security_policy, "default-src 'self'; script-src 'self' " + hash +
                                                 "; style-src 'self' 'unsafe-inline' 'nonce-" + nonce1 +
                                                 "'; object-src 'none'");
  // The unlock page has a hash but no style element: no style nonce.
  auto unlock = serve_asset(table, "/unlock", kPolicy, system_random());
  ASSERT_TRUE(unlock);
  EXPECT_EQ(unlock->content_security_policy->find("'nonce-"), std::string::npos);
}

TEST(AssetServing, ScriptNoncePlaceholdersBecomeOneNonceEach) {
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                           "\">a()</script><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\">b()</script>";
  // The size goes in as the room available and comes back as the length really written, so the row
  // below must use size and not stored.size(). The arguments 5 and 22 are the quality and the
  // window bits.
  std::size_t size = BrotliEncoderMaxCompressedSize(page.size());
  std::vector<std::uint8_t> stored(size);
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &size, stored.data()));
  const AssetRow rows[] = {{"/p.html", {stored.data(), size}, page.size()}};
  auto r = serve_asset(AssetTable(rows, {}, {}), "/p", "script-src 'self'", system_random());
  ASSERT_TRUE(r);
  // The first nonce found is expected in both tags and once in the policy, so a nonce drawn
  // separately for each tag would fail here.
  const std::string nonce = between(r->body, "nonce=\"", "\"");
  EXPECT_EQ(r->body, "<script nonce=\"" + nonce + "\">a()</script><script nonce=\"" + nonce + "\">b()</script>");
  EXPECT_EQ(*r->content_security_policy, "script-src 'self' 'nonce-" + nonce + "'");
}

TEST(PolicyText, SourcesJoinTheirDirectiveOrStartANewOne) {
  struct Case {
    const char *policy, *directive, *sources, *expected;
  };
  // Directive names match as a whole, so "a" leaves "ab 2" alone. An absent directive is added at
  // the end, separators come out as a semicolon and a space even where the space was missing, and
  // empty sources change nothing.
  const Case cases[] = {
      {"a 1; b 2", "b", "x y", "a 1; b 2 x y"},
      {"a 1; b 2", "c", "x", "a 1; b 2; c x"},
      {"a 1;b 2", "a", "x", "a 1 x; b 2"},
      {"a 1; ab 2", "a", "x", "a 1 x; ab 2"},
      {"a 1", "a", "", "a 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(add_policy_sources(c.policy, c.directive, c.sources), c.expected) << c.policy;
}

TEST(PagePreparation, InlineScriptsAreHashedAndStyleElementsGetThePlaceholder) {
  const std::string nonce = std::string(" nonce=\"") + std::string(kStyleNoncePlaceholder) + "\"";
  struct Case {
    std::string html, expected_html;
    std::vector<std::string> scripts;  // inline script texts, in order
  };
  // Tag names match in either case, and a quoted ">" does not end a tag. Comments and longer names
  // such as "scripts" are passed over, and a style end tag inside a script is script text. The
  // placeholder goes behind existing attributes, and a style element that has a nonce keeps it.
  const std::vector<Case> cases = {
      {"<script>a()</script>", "<script>a()</script>", {"a()"}},
      {"<script type=\"module\" src=\"/x.js\"></script>", "<script type=\"module\" src=\"/x.js\"></script>", {}},
      {"<SCRIPT>b()</SCRIPT>", "<SCRIPT>b()</SCRIPT>", {"b()"}},
      {"<script data-x='>'>c()</script>", "<script data-x='>'>c()</script>", {"c()"}},
      {"<script>\n  if (a < b) x();\n</script>", "<script>\n  if (a < b) x();\n</script>", {"\n  if (a < b) x();\n"}},
      {"<style>p{}</style>", "<style" + nonce + ">p{}</style>", {}},
      {"<style media=\"all\">p{}</style>", "<style media=\"all\"" + nonce + ">p{}</style>", {}},
      {"<style nonce=\"n\">p{}</style>", "<style nonce=\"n\">p{}</style>", {}},
      {"<!-- <script>no()</script> --><scripts>", "<!-- <script>no()</script> --><scripts>", {}},
      {"<script>\"</style>\"</script><style>q{}</style>",
       "<script>\"</style>\"</script><style" + nonce + ">q{}</style>",
       {"\"</style>\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const PreparedPage page = prepare_page(c.html);
    EXPECT_EQ(page.html, c.expected_html);
    std::vector<std::string> expected;
    // The expected hashes come from the function under the same roof, which the next test ties to
    // openssl, so this one checks only which texts are hashed and in what order.
    for (const auto& s : c.scripts) expected.push_back(script_hash_source(s));
    EXPECT_EQ(page.script_hashes, expected);
  }
}

TEST(PagePreparation, ScriptHashIsTheBase64OfSha256AsOpensslWritesIt) {
  const std::string script =
      "try{localStorage.getItem('quarn_theme')==='dark'&&document.documentElement.classList.add('dark')}catch(e){}";
  const auto b64 = pemberdax::testing::run_filter("(openssl dgst -sha256 -binary | base64)", script);
  ASSERT_FALSE(b64.empty());
  EXPECT_EQ(script_hash_source(script), "'sha256-" + b64.front() + "'");
}

}  // namespace
