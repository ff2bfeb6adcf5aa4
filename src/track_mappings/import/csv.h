#pragma once
// A small CSV reader (comma, double-quote quoting, CR / LF / CR LF line ends, blank
// lines skipped) that knows the line where each record began, for error texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard::import {

class CsvReader {
 public:
  enum class Status { Record, End, NotUtf8, FieldCount };
  struct Result {
    Status status = Status::End;
    std::vector<std::string> fields;  // Record: the first `keep_fields` of them
    std::size_t field_count = 0;      // Record: all of them, kept or not
    std::size_t line = 0;             // where reading of this record began (1-based)
    std::size_t expected = 0, found = 0;  // FieldCount
  };

  // Fields past the first `keep_fields` of a record are checked and counted but not kept: a
  // line of commas names a million fields.
  explicit CsvReader(std::string_view data, std::size_t keep_fields = SIZE_MAX)
      : data_(data), keep_fields_(keep_fields) {}
  // Every record must have as many fields as the first; each field must be UTF-8.
  Result next();

 private:
  void take_line_end();

  std::string_view data_;
  std::size_t keep_fields_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::optional<std::size_t> first_count_;
};

}  // namespace stemcard::import
