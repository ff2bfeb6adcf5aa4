// Reading the server's reply and building the answer from it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update_checker/reply.h"

using namespace stemcard;
using namespace stemcard::update;

namespace {
// Reads a body and builds the answer as a client at version 3.1.0 would; a ReplyError from reading
// propagates to the caller.
Json info_of(const std::string& body) { return build_update_info(read_api_response(body), "3.1.0"); }
}  // namespace

// The reader ignores keys it does not use, even duplicated and with any value, accepts null for
// optional fields and reads success=false without error. It refuses empty or whitespace-only
// input, anything after the value but whitespace, a byte-order mark, comments, invalid UTF-8, a
// non-object top level, missing or wrongly typed required keys, wrong types for optional keys, and
// a repeated key that it does use.
TEST(ReadReply, AcceptsAndRefuses) {
  std::string twenty_keys;
  // Twenty distinct unused keys, u0 to u19, each with a trailing comma so the string can open an
  // object; cases then repeat u3 or success after them to check duplicate detection in a larger
  // object.
  for (int i = 0; i < 20; ++i) twenty_keys += fmt::format("\"u{}\":{},", i, i);
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"minimal", R"({"success":true,"allVersions":[]})", true},
      {"trailing whitespace", "{\"success\":true,\"allVersions\":[]} \t\r\n", true},
      {"unlisted keys at every level, any value",
       R"({"x":null,"success":true,"allVersions":[{"version":"3.2","y":{"a":1,"a":2},
          "changes":[{"type":"new","description":"d","z":[1]}],"downloadUrls":{"linux":null,"other":5}}],"w":[1,{}]})",
       true},
      {"unlisted key twice", R"({"success":true,"allVersions":[],"x":1,"x":2})", true},
      {"unlisted key twice among many", "{" + twenty_keys + R"("success":true,"allVersions":[],"u3":0})", true},
      {"optional keys null", R"({"success":true,"allVersions":[{"version":"3.2","releaseDate":null,"changes":null,
          "downloadUrls":null}]})",
       true},
      {"urls all null", R"({"success":true,"allVersions":[{"version":"3.2","downloadUrls":{"windows":null,"mac":null,
          "linux":null}}]})",
       true},
      {"success false still reads", R"({"success":false,"allVersions":[]})", true},

      {"empty", "", false},
      {"whitespace only", "  ", false},
      {"trailing text", R"({"success":true,"allVersions":[]} x)", false},
      {"two values", R"({"success":true,"allVersions":[]}{})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"success\":true,\"allVersions\":[]}", false},
      {"not an object", "[true,[]]", false},
      {"missing success", R"({"allVersions":[]})", false},
      {"missing allVersions", R"({"success":false})", false},
      {"success as text", R"({"success":"true","allVersions":[]})", false},
      {"allVersions null", R"({"success":true,"allVersions":null})", false},
      {"allVersions object", R"({"success":true,"allVersions":{}})", false},
      {"allVersions string", R"({"success":true,"allVersions":"3.2"})", false},
      {"version null", R"({"success":true,"allVersions":[{"version":null}]})", false},
      {"version number", R"({"success":true,"allVersions":[{"version":3.2}]})", false},
      {"version missing", R"({"success":true,"allVersions":[{"releaseDate":"2025-01-01"}]})", false},
      {"version twice", R"({"success":true,"allVersions":[{"version":"3.2","version":"3.3"}]})", false},
      {"success twice", R"({"success":true,"success":true,"allVersions":[]})", false},
      {"success twice among many", "{" + twenty_keys + R"("success":true,"allVersions":[],"success":true})", false},
      {"linux twice", R"({"success":true,"allVersions":[{"version":"3.2","downloadUrls":{"linux":"a","linux":"b"}}]})",
       false},
      {"description twice",
       R"({"success":true,"allVersions":[{"version":"3.2","changes":[{"type":"new","description":"a","description":"b"}]}]})",
       false},
      {"changes string", R"({"success":true,"allVersions":[{"version":"3.2","changes":"none"}]})", false},
      {"changes object", R"({"success":true,"allVersions":[{"version":"3.2","changes":{}}]})", false},
      {"change without type", R"({"success":true,"allVersions":[{"version":"3.2","changes":[{"description":"d"}]}]})",
       false},
      {"change type null",
       R"({"success":true,"allVersions":[{"version":"3.2","changes":[{"type":null,"description":"d"}]}]})", false},
      {"releaseDate number", R"({"success":true,"allVersions":[{"version":"3.2","releaseDate":20250101}]})", false},
      {"windows link number", R"({"success":true,"allVersions":[{"version":"3.2","downloadUrls":{"windows":1}}]})",
       false},
      {"downloadUrls string", R"({"success":true,"allVersions":[{"version":"3.2","downloadUrls":"x"}]})", false},
      {"invalid UTF-8", "{\"success\":true,\"allVersions\":[{\"version\":\"3.2\xff\"}]}", false},
      {"comment", "{\"success\":true,\"allVersions\":[]} // done", false},
  };
  // Only a ReplyError counts as a refusal; any other exception escapes and fails the test.
  for (const auto& c : cases) {
    bool ok = true;
    try {
      // The result is discarded; only whether reading throws is checked.
      read_api_response(c.body);
    } catch (const ReplyError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(BuildUpdateInfo, NothingNewer) {
  // Gives no update both for an empty list and for one whose entries are equal to or older than
  // 3.1.0 or do not parse; an entry that does not parse is never counted as newer, even V4.0.
  // latest_version then falls back to the current version and download_url is null.
  for (const char* body : {R"({"success":true,"allVersions":[]})",
                           R"({"success":true,"allVersions":[{"version":"3.1.0"},{"version":"v3.0.9"},
                               {"version":"3.2.0.1"},{"version":"3.2.0-beta"},{"version":"V4.0"}]})"}) {
    EXPECT_EQ(info_of(body).dump(),
              R"({"current_version":"3.1.0","update_available":false,"latest_version":"3.1.0","download_url":null,"new_versions":[]})")
        << body;
  }
}

TEST(BuildUpdateInfo, NewestFirstWithEntriesInOrder) {
  // Newer versions come newest first by numeric triple, 3.10.0 before 3.9.1 before 3.2.0, and
  // 3.0.0 is dropped as older. Only the exact types "new" and "fix" are sorted into their lists,
  // so "New", "fix " and "" go to other_changes, each list in server order. A null releaseDate
  // becomes "". The top-level link is that of the newest version, null here because 3.10.0 has no
  // linux link, even though 3.2.0 has one.
  Json info = info_of(R"({"success":true,"allVersions":[
    {"version":"3.2.0","releaseDate":"2025-01-02","downloadUrls":{"linux":"https://example.com/3.2.0.deb"}},
    {"version":"3.10.0","releaseDate":"2025-03-01","changes":[
       {"type":"fix","description":"f1"},{"type":"new","description":"n1"},{"type":"New","description":"o1"},
       {"type":"fix ","description":"o2"},{"type":"new","description":"n2"},{"type":"","description":"o3"}],
     "downloadUrls":{"windows":"https://example.com/w.exe","mac":"https://example.com/m.dmg"}},
    {"version":"3.9.1","changes":null,"releaseDate":null},
    {"version":"3.0.0","downloadUrls":{"linux":"https://example.com/old"}}]})");
  EXPECT_EQ(info.dump(), Json::parse(R"({"current_version":"3.1.0","update_available":true,"latest_version":"3.10.0",
    "download_url":null,"new_versions":[
    {"version":"3.10.0","release_date":"2025-03-01","new_changes":["n1","n2"],"fix_changes":["f1"],
     "other_changes":["o1","o2","o3"],"download_url":null},
    {"version":"3.9.1","release_date":"","new_changes":[],"fix_changes":[],"other_changes":[],"download_url":null},
    {"version":"3.2.0","release_date":"2025-01-02","new_changes":[],"fix_changes":[],"other_changes":[],
     "download_url":"https://example.com/3.2.0.deb"}]})")
                             .dump());
}

TEST(BuildUpdateInfo, ServerTextsKeptAndEqualVersionsInServerOrder) {
  // 3.2, vv3.2.0 and 3.2.0 all parse to 3.2.0, so they tie and stay in server order; version texts
  // come back as sent, and latest_version is the first of the tie, whose missing link leaves
  // download_url null.
  Json info = info_of(R"({"success":true,"allVersions":[{"version":"3.2"},{"version":"vv3.2.0",
    "downloadUrls":{"linux":"https://example.com/a"}},{"version":"3.2.0"}]})");
  EXPECT_EQ(info["latest_version"], "3.2");
  EXPECT_EQ(info["download_url"], nullptr);
  ASSERT_EQ(info["new_versions"].size(), 3u);
  EXPECT_EQ(info["new_versions"][0]["version"], "3.2");
  EXPECT_EQ(info["new_versions"][1]["version"], "vv3.2.0");
  EXPECT_EQ(info["new_versions"][1]["download_url"], "https://example.com/a");
  EXPECT_EQ(info["new_versions"][2]["version"], "3.2.0");
}

// Only an absolute https link reaches the page: the desktop opens whatever it is given.
TEST(BuildUpdateInfo, DownloadLinkOnlyWhenAbsoluteHttps) {
  // Kept: a case-insensitive https scheme, with or without port, query and fragment. Refused:
  // other schemes, relative or scheme-less links, an empty host, a space in the host, an empty
  // string and leading whitespace.
  struct Case {
    std::string link;
    bool kept;
  } cases[] = {
      {"https://example.com/stemcard_3.2.0_amd64.deb", true},
      {"HTTPS://Example.com/x", true},
      {"https://example.com:8443/x?y=1#z", true},
      {"http://example.com/x", false},
      {"file:///etc/passwd", false},
      {"/downloads/x.deb", false},
      {"example.com/x", false},
      {"stemcard://x", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://exa mple.com/", false},
      {"", false},
      {" https://example.com/x", false},
  };
  for (const auto& c : cases) {
    // The body is built as Json and then dumped, so any link text is escaped correctly in the JSON
    // string.
    Json body = {{"success", true},
                 {"allVersions", Json::array({{{"version", "3.2.0"}, {"downloadUrls", {{"linux", c.link}}}}})}};
    Json info = info_of(body.dump());
    // A refused link becomes null in both places rather than being left out of the entry.
    Json want = c.kept ? Json(c.link) : Json(nullptr);
    EXPECT_EQ(info["download_url"], want) << c.link;
    EXPECT_EQ(info["new_versions"][0]["download_url"], want) << c.link;
  }
}
