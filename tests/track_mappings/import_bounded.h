#pragma once
// Reads an import file's bytes in a forked child whose address space may grow only a set
// amount past what it holds at the fork, so a reader that allocates by what a file claims
// runs out of memory instead of passing.
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/child.h"
#include "track_mappings/import/parse.h"
#include "track_mappings/import/session.h"

namespace stemcard::import_test {

// The preview's answer on `bytes`: "ok: {columns} columns" with the warnings, or the
// failure text and its cause; "out of memory" or how the child ended otherwise. A `limit`
// is a hang detector: past it the child is killed and the answer says so. With `rows`, an
// ok answer goes on with the preview's rows as the command answers them (against an empty
// store): " | {mapping_name}: {reason}", or the kind for a row that is not invalid.
inline std::string answer_within(std::string_view ext, const std::string& bytes, std::size_t headroom = 100u << 20,
                                 std::optional<std::chrono::seconds> limit = std::nullopt, bool rows = false) {
  auto answer = stemcard::testing::answer_in_bounded_child([&] {
    std::string text;
    try {
      auto parsed = import::parse_import_bytes(ext, bytes);
      import::check_import_limits(parsed);
      text = fmt::format("ok: {} columns", parsed.column_count());
      for (const auto& w : parsed.warnings) text += " | " + w;
      if (rows) {
        auto preview = import::import_preview_to_json(
            "s", import::build_import_preview(parsed, "/nonexistent/track_mappings.json"));
        for (const auto& row : preview["rows"]) {
          const auto& status = row["status"];
          text += fmt::format(" | {}: {}", row["mapping_name"].get<std::string>(),
                              status.value("reason", status["kind"].get<std::string>()));
        }
      }
    } catch (const import::ImportError& e) {
      text = e.what();
      if (!e.cause.empty()) text += " / " + e.cause;
    } catch (const std::bad_alloc&) {
      text = "out of memory";
    }
    return text;
  }, headroom, limit);
  return answer ? *answer : fmt::format("no answer within {} s", limit ? limit->count() : 0);
}

}  // namespace stemcard::import_test
