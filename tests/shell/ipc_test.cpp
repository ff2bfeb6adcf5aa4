/*
 * Tests route_page_message, which takes a page's message body, the channel key and the page's
 * window label and locality, and answers once through a reply handle made by the caller's factory.
 * Captured records that reply, RecordingBuiltins stands in for built-in plugin commands and logs
 * each call, and NullShell runs posted work inline. The cases cover key and origin checks,
 * argument errors, the permission table, event listening and call-id validation. The key,
 * envelope, event-name and script helpers follow.
 */
#include <gtest/gtest.h>

#include "commands/command.h"
#include "commands/registry.h"
#include "shell/logic/ipc.h"

using namespace stemcard;

namespace {
// Counts replies so a test can assert there was exactly one; ok and text keep the last one.
struct Captured : ReplyHandle {
  int count = 0;
  bool ok = false;
  std::string text;
  void reply(bool o, std::string t) override {
    ++count;
    ok = o;
    text = std::move(t);
  }
};

struct RecordingBuiltins : BuiltinCommands {
  std::vector<std::string> calls;
  // Records the command, the dumped args and the window label as one string, then replies success
  // so the router's path through builtins completes.
  void call(std::string_view cmd, const Json& args, std::string_view label, std::shared_ptr<ReplyHandle> r) override {
    calls.push_back(std::string(cmd) + " " + dump_json(args) + " " + std::string(label));
    r->reply(true, "null");
  }
};

struct NullShell : ShellApi {
  bool emit(std::string_view, const Json&) override { return true; }
  // Runs fn at once on the caller's thread.
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {}; }
  bool has_window(std::string_view) override { return false; }
};

// The body of each accepted message must carry this same value; its length matches what
// make_channel_key produces.
const std::string kKey = "00112233445566778899aabbccddeeff";
}  // namespace

TEST(PageChannel, Routing) {
  register_all_commands();
  // command_table is shared by every test in the process. The static flag keeps test_echo_args
  // from being added a second time if this test runs again in the same process.
  static bool added = false;
  if (!added) {
    added = true;
    // Returns the word argument as a JSON string, so a successful call replies with it quoted, for
    // example "hi".
    command_table().add("test_echo_args", RunMode::Main, [](Args& a) -> Json { return a.text("word"); });
  }
  NullShell shell;
  // One text covers a wrong key, a missing key and a remote page alike.
  const std::string refused = "\"command channel refused: not one of the application's pages\"";
  struct Case {
    std::string body;
    std::string window;
    bool local;
    bool ok;
    std::string reply;
    std::string builtin_call;  // expected BuiltinCommands call, if any
  } cases[] = {
      {R"({"key":")" + kKey + R"(","cmd":"test_echo_args","args":{"word":"hi"}})", "main", true, true, "\"hi\"", ""},
      // Own commands work in any window, also one the permission table does not name.
      {R"({"key":")" + kKey + R"(","cmd":"test_echo_args","args":{"word":"hi"}})", "other", true, true, "\"hi\"", ""},
      {R"({"key":")" + kKey + R"(","cmd":"test_echo_args","bytes":true})", "main", true, false,
       "\"invalid args `word` for command `test_echo_args`: command test_echo_args expected a value for key word but "
       "the IPC call used a bytes payload\"",
       ""},
      {R"({"key":")" + kKey + R"(","cmd":"test_echo_args"})", "main", true, false,
       "\"invalid args `word` for command `test_echo_args`: command test_echo_args missing required key word\"", ""},
      {R"({"key":")" + kKey + R"(","cmd":"nope"})", "main", true, false, "\"Command nope not found\"", ""},
      {R"({"key":"wrong","cmd":"test_echo_args","args":{"word":"hi"}})", "main", true, false, refused, ""},
      {R"({"cmd":"test_echo_args","args":{"word":"hi"}})", "main", true, false, refused, ""},
      {R"({"key":")" + kKey + R"(","cmd":"test_echo_args","args":{"word":"hi"}})", "main", false, false, refused, ""},
      {"not json", "main", true, false, "\"malformed command message\"", ""},
      {R"({"key":")" + kKey + R"(","cmd":"plugin:window|close"})", "main", true, false,
       "\"Command plugin:window|close not allowed by ACL\"", ""},
      {R"({"key":")" + kKey + R"(","cmd":"plugin:dialog|open","args":{"directory":true}})", "other", true, false,
       "\"Command plugin:dialog|open not allowed by ACL\"", ""},
      {R"({"key":")" + kKey + R"(","cmd":"plugin:dialog|open","args":{"directory":true}})", "main", true, true, "null",
       R"(plugin:dialog|open {"directory":true} main)"},
      {R"({"key":")" + kKey + R"(","cmd":"plugin:event|listen","args":{"event":"show-about"}})", "troubleshoot", true,
       true, "0", ""},
      {R"({"key":")" + kKey + R"(","cmd":"plugin:event|listen","args":{"event":"bad name"}})", "main", true, false,
       "\"invalid event name\"", ""},
  };
  // A fresh handle and a fresh builtins per case, so the counts and calls belong to that case
  // only.
  for (const auto& c : cases) {
    auto reply = std::make_shared<Captured>();
    RecordingBuiltins builtins;
    int made = 0;
    route_page_message(c.body, kKey, PageOrigin{c.window, c.local}, &shell, builtins, [&](std::string) {
      ++made;
      return reply;
    });
    // Every case, malformed input included, asks the factory for exactly one handle and gets
    // exactly one reply.
    EXPECT_EQ(made, 1) << c.body;
    EXPECT_EQ(reply->count, 1) << c.body;
    EXPECT_EQ(reply->ok, c.ok) << c.body;
    EXPECT_EQ(reply->text, c.reply) << c.body;
    // Only plugin:dialog|open from main reaches builtins. Own commands, refused commands and event
    // listen (answered with 0) never call it.
    if (c.builtin_call.empty())
      EXPECT_TRUE(builtins.calls.empty()) << c.body;
    else
      EXPECT_EQ(builtins.calls, std::vector<std::string>{c.builtin_call});
  }
}

// The reply handle is made for the call id the page sent; an id the page script could not
// have made is no id at all.
TEST(PageChannel, CallIds) {
  register_all_commands();
  NullShell shell;
  struct Case {
    std::string id_member;
    std::string expected;
  } cases[] = {
      {R"("id":"k3x9q-12",)", "k3x9q-12"},
      {R"("id":"a_B-9",)", "a_B-9"},
      {"", ""},
      {R"("id":"",)", ""},
      {R"("id":7,)", ""},
      {R"("id":"a\");alert(1",)", ""},
      {R"("id":"a b",)", ""},
      {R"("id":")" + std::string(65, 'x') + "\",", ""},
  };
  for (const auto& c : cases) {
    // The id member is spliced in before cmd. Because the command is nope, every case ends with
    // the not-found reply, and only the id handed to the factory varies.
    std::string body = R"({"key":")" + kKey + "\"," + c.id_member + R"("cmd":"nope"})";
    std::vector<std::string> ids;
    auto reply = std::make_shared<Captured>();
    RecordingBuiltins builtins;
    route_page_message(body, kKey, PageOrigin{"main", true}, &shell, builtins, [&](std::string id) {
      ids.push_back(std::move(id));
      return reply;
    });
    // Invalid ids (a number, an empty string, a quote, a space or 65 characters) arrive at the
    // factory as an empty string rather than being refused.
    EXPECT_EQ(ids, std::vector<std::string>{c.expected}) << body;
    EXPECT_EQ(reply->text, "\"Command nope not found\"") << body;
  }
  // 64 characters is still valid, so together with the 65-character case this pins 64 as the
  // longest id accepted.
  EXPECT_TRUE(valid_call_id(std::string(64, 'x')));
}

TEST(PageChannel, Helpers) {
  // Two fresh keys must differ and each must be 32 characters long.
  std::string k1 = make_channel_key(), k2 = make_channel_key();
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
  // The value text is placed as raw JSON under value on success and under error on failure.
  EXPECT_EQ(reply_envelope(false, "\"x\""), R"({"ok":false,"error":"x"})");
  for (const char* ok : {"conversion_event", "show-about", "stemcard://drag-drop", "a:b/c_d-e"})
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a\"b", "x);alert(1"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
  // A reply travels as one JSON string literal that the page parses.
  EXPECT_EQ(reply_delivery_script(kKey, "p1-2", R"({"ok":true,"value":"a\"b"})"),
            "window.__STEMCARD_REPLY__ && window.__STEMCARD_REPLY__(\"" + kKey +
                R"(", "p1-2", "{\"ok\":true,\"value\":\"a\\\"b\"}");)");
  std::string script = page_script(kKey);
  // page_script puts the key into its placeholder, and no __CHANNEL_KEY__ may be left behind.
  EXPECT_NE(script.find("var KEY = \"" + kKey + "\";"), std::string::npos);
  EXPECT_EQ(script.find("__CHANNEL_KEY__"), std::string::npos);
}
