#pragma once
// A small CSV reader (comma, double-quote quoting, CR / LF / CR LF line ends, blank
// lines skipped) that knows the line where each record began, for error texts.
#include <cstddef>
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
    std::vector<std::string> fields;  // Record
    std::size_t line = 0;             // where reading of this record began (1-based)
    std::size_t expected = 0, found = 0;  // FieldCount
  };

  explicit CsvReader(std::string_view data) : data_(data) {}
  // Every record must have as many fields as the first; each field must be UTF-8.
  Result next();

 private:
  void take_line_end();

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::optional<std::size_t> first_count_;
};

}  // namespace stemcard::import
