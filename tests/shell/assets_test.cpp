/*
 * Checks the embedded-asset lookup: a table of Brotli-compressed entries is built in memory, then
 * URIs are resolved to an entry key, a decompressed body and a MIME type. TestTable compresses
 * each content and keeps the key strings and blobs alive, while each AssetEntry holds raw pointers
 * into them. make_table fills it with a page, a style sheet, a module, an image and a few other
 * types. The cases cover fallbacks to the page, percent-decoding, the choice of content type and
 * the not-found error.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/logic/assets.h"

using namespace stemcard;

namespace {
// A small table shaped like the real one: page, style sheet, modules, an image.
struct TestTable {
  // Deques, not vectors: push_back on a deque never moves existing elements, so the c_str() and
  // data() pointers already stored in entries stay valid as more assets are added.
  std::deque<std::string> keys;
  std::deque<std::vector<unsigned char>> blobs;
  std::vector<AssetEntry> entries;
  void add(const std::string& key, const std::string& content) {
    // The buffer is sized to the encoder's worst-case bound plus slack. n goes in as the capacity
    // and comes back as the compressed length, which the resize then trims to; quality 5 and a
    // 2^22-byte window are passed explicitly.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 64);
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const uint8_t*>(content.data()), &n, out.data());
    out.resize(n);
    keys.push_back(key);
    blobs.push_back(std::move(out));
    // The entry points at the stored copies, not at out, which has just been moved from.
    entries.push_back({keys.back().c_str(), blobs.back().data(), blobs.back().size()});
  }
  // The AssetTable views the entries array, so it is usable only while this TestTable lives; a
  // later add may reallocate entries and leave it dangling.
  AssetTable table() const { return AssetTable(entries.data(), entries.size()); }
};

// Begins with the eight-byte PNG signature, so a type test by content can choose image/png
// whatever the path says.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

TestTable make_table() {
  TestTable t;
  t.add("/index.html", "<!doctype html><div id=root></div>");
  t.add("/assets/index-_5EwX3t1.css", "body{}");
  t.add("/assets/index-Bgn5bn5R.js", "export const a = 1;");
  t.add("/assets/icon-CZc3YaAc.png", kPng);
  t.add("/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  t.add("/notes.txt", "plain");
  t.add("/data.json", "{}");
  t.add("/docs/index.html", "<p>docs</p>");
  return t;
}
}  // namespace

TEST(AssetLookup, Table) {
  TestTable t = make_table();
  AssetTable table = t.table();
  struct Case {
    std::string uri;
    std::string key;
    std::string mime;
  } cases[] = {
      {"stemcard://app/", "/index.html", "text/html"},
      {"stemcard://app", "/index.html", "text/html"},
      {"stemcard://app/?view=troubleshoot", "/index.html", "text/html"},
      {"stemcard://app/index.html#top", "/index.html", "text/html"},
      {"stemcard://app/index", "/index.html", "text/html"},          // p.html
      {"stemcard://app/assets/", "/index.html", "text/html"},        // p = assets: last fallback
      {"stemcard://app//", "/index.html", "text/html"},              // p empty: third candidate
      {"stemcard://app/INDEX.HTML", "/index.html", "text/html"},     // case matters: fallback
      {"stemcard://app/docs", "/docs/index.html", "text/html"},      // p/index.html
      {"stemcard://app/docs/", "/docs/index.html", "text/html"},
      {"stemcard://app/assets/index%2D_5EwX3t1.css", "/assets/index-_5EwX3t1.css", "text/css"},
      {"stemcard://app/assets/index-Bgn5bn5R.js", "/assets/index-Bgn5bn5R.js", "text/javascript"},
      {"stemcard://app/assets/icon-CZc3YaAc.png", "/assets/icon-CZc3YaAc.png", "image/png"},  // by signature
      {"stemcard://app/logo.svg", "/logo.svg", "image/svg+xml"},
      {"stemcard://app/notes.txt", "/notes.txt", "text/plain"},
      {"stemcard://app/data.json", "/data.json", "application/json"},
      {"other://host/data.json", "/index.html", "text/html"},  // not our origin: empty path
      {"stemcard://app/missing.js", "/index.html", "text/html"},  // the page, typed by p's extension... below
  };
  for (const auto& c : cases) {
    AssetResult r = resolve_asset(table, c.uri);
    ASSERT_TRUE(r.response) << c.uri << ": " << r.error;
    EXPECT_EQ(r.response->key, c.key) << c.uri;
    // missing.js falls back to the page body, but it is typed from the requested .js extension
    // (see the next test), so only its key is compared.
    if (c.uri != "stemcard://app/missing.js") EXPECT_EQ(r.response->mime, c.mime) << c.uri;
  }
  // The body comes back decompressed and byte-identical to what add compressed.
  EXPECT_EQ(resolve_asset(table, "stemcard://app/assets/icon-CZc3YaAc.png").response->body, kPng);
}

TEST(AssetLookup, ContentTypeFollowsTheRequestedPath) {
  // A fallback to the page keeps the requested path's type, as the lookup rules say.
  EXPECT_EQ(asset_mime_type("missing.js", "<!doctype html>"), "text/javascript");
  EXPECT_EQ(asset_mime_type("image.svg", kPng), "image/svg+xml");  // .svg skips the signatures
  // With no extension, the content signature decides.
  EXPECT_EQ(asset_mime_type("picture", kPng), "image/png");
  EXPECT_EQ(asset_mime_type("font.woff2", "xx"), "text/html");  // unknown extension
  EXPECT_EQ(asset_mime_type("x.mjs", "1"), "text/javascript");
}

TEST(AssetLookup, NotFoundWithoutAPage) {
  TestTable t;
  t.add("/other.html", "x");
  AssetTable table = t.table();
  // /index.html is absent, so there is no page to fall back to. The error names the path with its
  // leading slash removed: /nope becomes nope.
  AssetResult r = resolve_asset(table, "stemcard://app/nope");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error, "asset not found: nope");
}

TEST(AssetLookup, PercentDecoding) {
  EXPECT_EQ(percent_decode_lossy("a%2Db"), "a-b");
  EXPECT_EQ(percent_decode_lossy("%E2%80%A6"), "\xE2\x80\xA6");
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");  // invalid UTF-8 → U+FFFD
  // A trailing % with no digits, and a % followed by non-hex characters, are kept as written
  // rather than rejected.
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz"), "%zz");
}
