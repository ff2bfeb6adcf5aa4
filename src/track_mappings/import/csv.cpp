/*
 * Reads one CSV record per call to next(), tracking the 1-based line where it began. Quoted and
 * unquoted text may mix within one field. The first record fixes the field count every later
 * record must match.
 */
#include "track_mappings/import/csv.h"

#include "util/json.h"

namespace stemcard::import {

void CsvReader::take_line_end() {
  // A CR LF pair counts as one line end, as does a lone CR or LF; pos_ must be on a line-end
  // character.
  if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') ++pos_;
  ++pos_;
  ++line_;
}

CsvReader::Result CsvReader::next() {
  Result r;
  // The line after the previous record's end, whether or not blank lines follow it.
  r.line = line_;
  auto is_eol = [&](char c) { return c == '\r' || c == '\n'; };
  while (pos_ < data_.size() && is_eol(data_[pos_])) take_line_end();
  if (pos_ >= data_.size()) return r;

  std::string field;
  bool utf8 = true;
  for (;;) {
    // Example: "a""b"x,c gives the fields a"bx and c; an unclosed quote runs to the end of the
    // data.
    if (pos_ < data_.size() && data_[pos_] == '"') {
      ++pos_;
      while (pos_ < data_.size()) {
        char c = data_[pos_];
        if (c == '"') {
          if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '"') {
            field += '"';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        if (is_eol(c)) {
          std::size_t from = pos_;
          take_line_end();
          // Line ends inside quotes are copied verbatim and still advance line_.
          field.append(data_.substr(from, pos_ - from));
          continue;
        }
        field += c;
        ++pos_;
      }
      // Anything between a closing quote and the next delimiter belongs to the field.
    }
    while (pos_ < data_.size() && data_[pos_] != ',' && !is_eol(data_[pos_])) field += data_[pos_++];
    utf8 = utf8 && is_valid_utf8(field);
    if (r.field_count++ < keep_fields_) r.fields.push_back(std::move(field));
    field.clear();
    // Data ending right after a comma still yields a final empty field: "a," is two fields.
    if (pos_ >= data_.size()) break;
    if (data_[pos_] == ',') {
      ++pos_;
      continue;
    }
    take_line_end();
    break;
  }

  // The first record fixes the width even if it then fails the UTF-8 test.
  if (!first_count_) {
    first_count_ = r.field_count;
  } else if (r.field_count != *first_count_) {
    r.status = Status::FieldCount;
    r.expected = *first_count_;
    r.found = r.field_count;
    r.fields.clear();
    return r;
  }
  if (!utf8) {
    r.status = Status::NotUtf8;
    r.fields.clear();
    return r;
  }
  r.status = Status::Record;
  return r;
}

}  // namespace stemcard::import
