// The command layer's texts and every command's parameter order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "shell/api.h"

using namespace stemcard;

namespace {
// Each Captured takes exactly one reply, because std::promise allows set_value only once; a
// handler that replied twice would make the second call throw.
struct Captured : ReplyHandle {
  std::promise<std::pair<bool, std::string>> p;
  void reply(bool ok, std::string text) override { p.set_value({ok, std::move(text)}); }
};

// A shell with no windows: emit reports success, the resource folder is the system temp folder,
// and post_main runs the function at once on the calling thread instead of queueing it.
struct NullShell : ShellApi {
  bool emit(std::string_view, const Json&) override { return true; }
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {std::filesystem::temp_directory_path(), {}}; }
  bool has_window(std::string_view) override { return false; }
};

// One shell instance is shared by every call in this file.
NullShell g_shell;

// Dispatches and waits for the one reply (task commands answer from a worker).
std::optional<std::pair<bool, std::string>> call(const std::string& name, std::optional<Json> args) {
  // The handle is shared because the request carries one owner of it into dispatch_command while
  // this function keeps another to read the future.
  auto r = std::make_shared<Captured>();
  auto fut = r->p.get_future();
  // A false from dispatch_command means the request was not dispatched at all. It is reported as
  // nullopt, apart from a failing reply, and NameLookup relies on that.
  if (!dispatch_command(CommandRequest{name, std::move(args), r, "main"}, &g_shell)) return std::nullopt;
  // Task commands answer from a worker, so the wait is bounded at 20 seconds; a missing reply
  // becomes a failing pair with the text "<no reply>" rather than a hung test.
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::pair{false, std::string("<no reply>")};
  return fut.get();
}

// Turns any outcome into one comparable string: "<not dispatched>", "<ok payload>" so an
// unexpected success shows its payload in the diff, or the failure text parsed and dumped again.
// For example, the reply text "\"Mapping name is required.\"" parses to a string and dumps back
// equal to q("Mapping name is required.").
std::string failure(const std::string& name, std::optional<Json> args) {
  auto r = call(name, std::move(args));
  if (!r) return "<not dispatched>";
  if (r->first) return "<ok " + r->second + ">";
  return Json::parse(r->second).dump();
}

// JSON-encodes a plain string, quotes and escapes included, so expected texts compare with the
// JSON-string failure replies.
std::string q(const std::string& s) { return Json(s).dump(); }

// Both dispatch tests call this, and the static flag keeps a second call from adding the same test
// command names to the table again.
void add_test_commands() {
  static bool done = false;
  if (done) return;
  done = true;
  register_all_commands();
  auto& t = command_table();
  // Reads one parameter of each kind in a fixed order and echoes the decoded values. That order
  // decides which failure is reported when several arguments are bad, as the case with only text=5
  // shows.
  t.add("test_kinds", RunMode::Main, [](Args& a) -> Json {
    Json out = Json::object();
    out["text"] = a.text("text");
    auto o = a.optional_text("opt");
    out["opt"] = o ? Json(*o) : Json(nullptr);
    out["flag"] = a.flag("flag");
    out["count"] = a.count("count");
    out["count32"] = a.count32("count32");
    out["number"] = a.number("number");
    out["short"] = json_f32(a.short_number("short"));
    out["list"] = a.text_list("list");
    return out;
  });
  // A Task-mode command, included so the missing-key text is checked for commands that answer from
  // a worker as well.
  t.add("test_task_kinds", RunMode::Task, [](Args& a) -> Json { return a.count("n"); });
  // The message of a thrown CommandError becomes the reply text, a JSON string.
  t.add("test_fails", RunMode::Main, [](Args&) -> Json { throw CommandError("Mapping name is required."); });
  t.add("test_fails_record", RunMode::Main,
        [](Args&) -> Json { throw CommandErrorValue(Json{{"kind", "noMailtoHandler"}}); });
  // A handler returning JSON null succeeds with the reply text "null".
  t.add("test_null", RunMode::Main, [](Args&) -> Json { return nullptr; });
  // State is requested before trackIdx is read. While state is unmanaged, its error is reported
  // even though trackIdx=-1 is also bad; once managed, the -1 is the reported failure.
  t.add("test_state_first", RunMode::Main, [](Args& a) -> Json {
    a.state();
    return a.count("trackIdx");
  });
}

// Valid arguments for every test_kinds parameter, plus an unknown "extra" key that the success
// output at 157 shows is dropped. The count is 2^64−1 = 18446744073709551615, so the full unsigned
// 64-bit range must be accepted.
Json good_kinds() {
  return Json{{"text", "x"}, {"opt", "o"},   {"flag", true},   {"count", 18446744073709551615ull},
              {"count32", 5}, {"number", 1}, {"short", 0.1}, {"list", Json::array({"a", "b"})}, {"extra", 1}};
}
}  // namespace

TEST(Dispatch, CommandLayerTexts) {
  add_test_commands();
  // with replaces one key of the valid set, so exactly one argument is wrong in each case; without
  // removes one key.
  auto with = [](const char* key, Json v) {
    Json a = good_kinds();
    a[key] = std::move(v);
    return a;
  };
  auto without = [](const char* key) {
    Json a = good_kinds();
    a.erase(key);
    return a;
  };
  const std::string pre = "invalid args `";
  // An args of nullopt means no JSON payload at all, which the expected text calls a bytes
  // payload. An array or null payload is reported as the first required key missing.
  struct Case {
    std::string name;
    std::optional<Json> args;
    std::string want;
  } cases[] = {
      {"test_kinds", without("text"),
       "invalid args `text` for command `test_kinds`: command test_kinds missing required key text"},
      {"test_kinds", Json::array(),
       "invalid args `text` for command `test_kinds`: command test_kinds missing required key text"},
      {"test_kinds", Json(nullptr),
       "invalid args `text` for command `test_kinds`: command test_kinds missing required key text"},
      {"test_kinds", std::nullopt,
       "invalid args `text` for command `test_kinds`: command test_kinds expected a value for key text but the IPC "
       "call used a bytes payload"},
      {"test_kinds", with("text", 5), "invalid args `text` for command `test_kinds`: invalid type: integer `5`, expected a string"},
      {"test_kinds", with("opt", 5), "invalid args `opt` for command `test_kinds`: invalid type: integer `5`, expected a string"},
      {"test_kinds", with("flag", "true"),
       "invalid args `flag` for command `test_kinds`: invalid type: string \"true\", expected a boolean"},
      {"test_kinds", with("count", -1), "invalid args `count` for command `test_kinds`: invalid value: integer `-1`, expected usize"},
      {"test_kinds", with("count", 1.5),
       "invalid args `count` for command `test_kinds`: invalid type: floating point `1.5`, expected usize"},
      {"test_kinds", with("count", 48000.0),
       "invalid args `count` for command `test_kinds`: invalid type: floating point `48000.0`, expected usize"},
      {"test_kinds", with("count32", 4294967296ull),
       "invalid args `count32` for command `test_kinds`: invalid value: integer `4294967296`, expected u32"},
      {"test_kinds", with("number", "1"), "invalid args `number` for command `test_kinds`: invalid type: string \"1\", expected f64"},
      {"test_kinds", with("short", true), "invalid args `short` for command `test_kinds`: invalid type: boolean `true`, expected f32"},
      {"test_kinds", with("list", Json::object()),
       "invalid args `list` for command `test_kinds`: invalid type: map, expected a sequence"},
      {"test_kinds", with("list", Json::array({"a", 5})),
       "invalid args `list` for command `test_kinds`: invalid type: integer `5`, expected a string"},
      // Several bad arguments: the first in parameter order is reported.
      {"test_kinds", Json{{"text", 5}}, "invalid args `text` for command `test_kinds`: invalid type: integer `5`, expected a string"},
      {"test_task_kinds", Json::object(),
       "invalid args `n` for command `test_task_kinds`: command test_task_kinds missing required key n"},
      {"test_fails", Json::object(), "Mapping name is required."},
  };
  // The command name is streamed with each expectation so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(failure(c.name, c.args), q(c.want)) << c.name;
  // Managed state is process-wide and cannot be unset, so the unmanaged-state text can only be
  // checked if no earlier test of this executable has called manage_state.
  if (!managed_state()) {
    EXPECT_EQ(failure("test_state_first", Json{{"trackIdx", -1}}),
              q("state not managed for field `state` on command `test_state_first`. You must call `.manage()` before "
                "using this command"));
  }

  // Compared raw, not through q, because a record error is the object itself.
  EXPECT_EQ(failure("test_fails_record", Json::object()), R"({"kind":"noMailtoHandler"})");

  // Optional text: missing or null gives no value.
  auto r = call("test_kinds", without("opt"));
  // ASSERT stops the test here, so a failing reply is never indexed as if it were the echoed
  // object.
  ASSERT_TRUE(r && r->first);
  EXPECT_EQ(Json::parse(r->second)["opt"], nullptr);
  r = call("test_kinds", with("opt", nullptr));
  ASSERT_TRUE(r && r->first);
  EXPECT_EQ(Json::parse(r->second)["opt"], nullptr);
  // The full success echo: the integer number 1 comes back as 1.0, "extra" is absent, and the
  // count keeps all 64 bits.
  r = call("test_kinds", good_kinds());
  ASSERT_TRUE(r && r->first);
  EXPECT_EQ(r->second,
            R"({"text":"x","opt":"o","flag":true,"count":18446744073709551615,"count32":5,"number":1.0,"short":0.1,"list":["a","b"]})");
  // A null result is still a success, with the reply text "null".
  r = call("test_null", Json::object());
  ASSERT_TRUE(r && r->first);
  EXPECT_EQ(r->second, "null");

  // Once managed, the state parameter is found and later ones are decoded.
  if (!managed_state()) {
    // Never the working folder: a handler reached by mistake must not write there.
    auto state = std::make_shared<AppState>();
    // A per-process folder under the system temp folder, so concurrent runs of this executable do
    // not share a configuration folder.
    state->config_dir = std::filesystem::temp_directory_path() / ("stemcard-dispatch-" + std::to_string(getpid()));
    manage_state(state);
  }
  // With state managed, decoding goes on past state to trackIdx, and its -1 is refused as a value
  // outside usize.
  EXPECT_EQ(failure("test_state_first", Json{{"trackIdx", -1}}),
            q("invalid args `trackIdx` for command `test_state_first`: invalid value: integer `-1`, expected usize"));
}

// Lookup is exact: different case, a trailing space, a missing underscore, an empty name, digits,
// a long name, or a plugin-style name all leave the request undispatched.
TEST(Dispatch, NameLookup) {
  add_test_commands();
  for (const char* name : {"Get_settings", "get_settings ", "getsettings", "", "12345678", "1234567890123456789012345678901",
                           "plugin:dialog|open"}) {
    EXPECT_FALSE(call(name, Json::object()).has_value()) << name;
  }
  // The not-found text embeds the name exactly as it was requested.
  EXPECT_EQ(command_not_found_text("Get_settings"), "Command Get_settings not found");
}

namespace {
// Every command's parameters in production order (t text, o optional text, f flag, c count,
// u 32-bit count, n number, s short number, l text list, y channel layout, r record,
// S state, A application handle).
struct Row {
  const char* name;
  std::vector<std::pair<const char*, char>> params;
};
// Built once in a function-local static. check_order walks each row's params in sequence and
// expects the failures in that sequence, so the order in a row must match the order the handler
// reads its parameters.
const std::vector<Row>& command_rows() {
  static const std::vector<Row> rows = {
      {"get_settings", {{"state", 'S'}}},
      {"save_settings", {{"settings", 'r'}, {"state", 'S'}}},
      {"get_track_mappings", {{"state", 'S'}}},
      {"get_selected_mapping_id", {{"state", 'S'}}},
      {"create_track_mapping", {{"name", 't'}, {"trackList", 'l'}, {"channelPrefix", 'f'}, {"state", 'S'}}},
      {"update_track_mapping", {{"id", 't'}, {"name", 't'}, {"trackList", 'l'}, {"channelPrefix", 'f'}, {"state", 'S'}}},
      {"delete_track_mapping", {{"id", 't'}, {"state", 'S'}}},
      {"set_selected_mapping", {{"id", 'o'}, {"state", 'S'}}},
      {"preview_import_file", {{"path", 't'}, {"state", 'S'}}},
      {"apply_import", {{"sessionId", 't'}, {"actions", 'r'}, {"state", 'S'}}},
      {"save_template_file", {{"path", 't'}}},
      {"get_wav_dir_size", {{"dir", 't'}}},
      {"check_disk_space", {{"inputDir", 't'}, {"outputDir", 't'}, {"numNamedTracks", 'c'}}},
      {"check_conversion_storage", {{"inputDir", 't'}, {"outputDir", 't'}, {"numNamedTracks", 'c'}}},
      {"get_ffmpeg_path", {{"app", 'A'}}},
      {"start_conversion", {{"params", 'r'}, {"state", 'S'}}},
      {"stop_conversion", {{"state", 'S'}}},
      {"preview_reverse_match", {{"sourceDir", 't'}, {"trackList", 'l'}, {"channelPrefix", 'f'}, {"channelLayout", 'y'}}},
      {"check_reverse_disk_space",
       {{"sourceDir", 't'}, {"outputDir", 't'}, {"sampleRate", 'u'}, {"trackList", 'l'}, {"channelPrefix", 'f'},
        {"channelLayout", 'y'}}},
      {"start_reverse_conversion", {{"params", 'r'}, {"state", 'S'}}},
      {"stop_reverse_conversion", {{"state", 'S'}}},
      {"is_mixer_supported", {{"state", 'S'}}},
      {"open_mixer_window", {{"state", 'S'}, {"outputDir", 't'}, {"mappingId", 'o'}}},
      {"get_mixer_mapping_id", {{"state", 'S'}}},
      {"get_mixer_settings", {{"state", 'S'}, {"mappingId", 't'}}},
      {"save_mixer_settings", {{"state", 'S'}, {"mappingId", 't'}, {"settings", 'r'}}},
      {"get_mixer_tracks", {{"state", 'S'}}},
      {"try_load_cached_peaks", {{"filePath", 't'}, {"numBins", 'c'}}},
      {"compute_peaks_range", {{"filePath", 't'}, {"totalBins", 'c'}, {"fromBin", 'c'}, {"toBin", 'c'}}},
      {"save_peaks_cache", {{"filePath", 't'}, {"peaks", 'r'}}},
      {"mixer_play", {{"state", 'S'}}},
      {"mixer_pause", {{"state", 'S'}}},
      {"mixer_stop", {{"state", 'S'}}},
      {"mixer_seek", {{"state", 'S'}, {"seconds", 'n'}}},
      {"mixer_set_volume", {{"state", 'S'}, {"trackIdx", 'c'}, {"gain", 's'}}},
      {"mixer_set_pan", {{"state", 'S'}, {"trackIdx", 'c'}, {"pan", 's'}}},
      {"mixer_set_mute", {{"state", 'S'}, {"trackIdx", 'c'}, {"muted", 'f'}}},
      {"mixer_set_solo", {{"state", 'S'}, {"trackIdx", 'c'}, {"soloed", 'f'}}},
      {"mixer_get_time", {{"state", 'S'}}},
      {"check_for_updates", {}},
      {"set_troubleshoot_enabled", {{"enabled", 'f'}, {"locale", 't'}, {"state", 'S'}}},
      {"emit_troubleshoot_snapshot_now", {{"locale", 't'}, {"state", 'S'}}},
      {"get_troubleshoot_state", {{"state", 'S'}}},
      {"get_troubleshoot_buffer", {{"state", 'S'}}},
      {"troubleshoot_log_frontend", {{"level", 't'}, {"target", 't'}, {"message", 't'}}},
      {"open_troubleshoot_window", {{"app", 'A'}}},
      {"close_troubleshoot_window", {{"app", 'A'}}},
      {"build_send_logs_payload", {{"locale", 't'}, {"redact", 'f'}, {"state", 'S'}}},
      {"send_logs", {{"payload", 'r'}, {"state", 'S'}}},
      {"open_folder", {{"path", 't'}}},
  };
  return rows;
}

Json valid_value(char kind) {
  switch (kind) {
    case 't': return "x";
    case 'o': return nullptr;
    case 'f': return true;
    case 'c': return 1;
    case 'u': return 48000;
    case 'n': return 1.5;
    case 's': return 0.5;
    case 'l': return Json::array({"Kick"});
    case 'y': return "auto";
    default: return nullptr;
  }
}
// A value of the wrong type and the reason it is refused with.
std::pair<Json, std::string> wrong_value(char kind) {
  // 'c' with -1 fails as a value while 'u' with 1.5 fails as a type, so both wordings of the
  // decoder are covered. 'y' uses "ch4", which is outside the four listed variants.
  switch (kind) {
    case 't': return {5, "invalid type: integer `5`, expected a string"};
    case 'o': return {5, "invalid type: integer `5`, expected a string"};
    case 'f': return {"yes", "invalid type: string \"yes\", expected a boolean"};
    case 'c': return {-1, "invalid value: integer `-1`, expected usize"};
    case 'u': return {1.5, "invalid type: floating point `1.5`, expected u32"};
    case 'n': return {"1", "invalid type: string \"1\", expected f64"};
    case 's': return {"1", "invalid type: string \"1\", expected f32"};
    case 'l': return {Json::object(), "invalid type: map, expected a sequence"};
    case 'y': return {"ch4", "unknown variant `ch4`, expected one of `auto`, `ch8`, `ch16`, `ch32`"};
    default: return {nullptr, ""};
  }
}

// Walks the parameters in order: with every earlier one valid, a missing (and a mistyped)
// keyed parameter must be the reported failure. Stops at a record (its reader is the
// owner's) and, while state is unmanaged, at `state`.
void check_order(const Row& row, bool state_managed) {
  // An unmanaged pass is pointless once any test of this process has managed state, because the
  // state error can no longer be produced.
  if (!state_managed && managed_state()) return;  // another test of this process registered it
  Json args = Json::object();
  for (const auto& [key, kind] : row.params) {
    // The application handle is never read from the arguments, so it has no key to test.
    if (kind == 'A') continue;
    // While state is unmanaged, the state error must be the failure given the valid arguments so
    // far, and nothing after state is reachable, so the walk stops. Once state is managed, the
    // walk just moves on.
    if (kind == 'S') {
      if (!state_managed) {
        EXPECT_EQ(failure(row.name, args),
                  q(fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                                "using this command",
                                row.name)))
            << row.name;
        return;
      }
      continue;
    }
    // For a record, only its absence is checked. Its wrong-type texts come from the record's own
    // reader and no valid value is known here, so the walk ends at it.
    if (kind == 'r') {
      EXPECT_EQ(failure(row.name, args),
                q(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, row.name,
                              row.name, key)))
          << row.name;
      return;
    }
    // Optional text may be absent without failing, so only its wrong type is checked.
    if (kind != 'o') {
      EXPECT_EQ(failure(row.name, args),
                q(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, row.name,
                              row.name, key)))
          << row.name << " missing " << key;
    }
    // The wrong value goes on a copy, and the valid value is then stored, so each step adds one
    // good key. For check_disk_space: {} fails on inputDir, then {inputDir:"x"} fails on
    // outputDir, and finally numNamedTracks=-1 gives "invalid value: integer `-1`, expected
    // usize".
    auto [bad, reason] = wrong_value(kind);
    Json with_bad = args;
    with_bad[key] = bad;
    EXPECT_EQ(failure(row.name, with_bad), q(fmt::format("invalid args `{}` for command `{}`: {}", key, row.name, reason)))
        << row.name << " wrong " << key;
    args[key] = valid_value(kind);
  }
}
}  // namespace

namespace {
// Rows of the command table whose handler is still to be written. Whoever adds one of
// these commands removes its name here; every other row must have a handler.
const std::set<std::string> kNotYetRegistered = {
};
}  // namespace

TEST(Dispatch, EveryCommandHasAHandler) {
  register_all_commands();
  std::set<std::string> rows;
  for (const auto& row : command_rows()) {
    rows.insert(row.name);
    // find returns null for a name with no handler.
    bool registered = command_table().find(row.name) != nullptr;
    if (kNotYetRegistered.count(row.name))
      EXPECT_FALSE(registered) << row.name << " has a handler now: remove it from kNotYetRegistered";
    else
      EXPECT_TRUE(registered) << row.name << " has no handler";
  }
  // Every entry of kNotYetRegistered must also be a row, so a misspelt or removed name is
  // reported.
  for (const auto& name : kNotYetRegistered) EXPECT_TRUE(rows.count(name)) << name << " is not a row of the table";
}

// The unmanaged pass has to run first: manage_state cannot be undone, and check_order returns
// early from an unmanaged pass once state is managed.
TEST(Dispatch, ParameterOrderOfEveryCommand) {
  register_all_commands();
  // Rows without a handler yet are checked by EveryCommandHasAHandler.
  for (const auto& row : command_rows())
    if (command_table().find(row.name)) check_order(row, false);
  auto state = std::make_shared<AppState>();
  // The same per-process temp folder naming as in CommandLayerTexts.
  state->config_dir = std::filesystem::temp_directory_path() / ("stemcard-dispatch-" + std::to_string(getpid()));
  manage_state(state);
  for (const auto& row : command_rows())
    if (command_table().find(row.name)) check_order(row, true);
}
