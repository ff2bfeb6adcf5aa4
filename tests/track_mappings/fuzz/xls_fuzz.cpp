// libFuzzer target: an .xls file's bytes through the container reader and the first
// sheet's records. Built and run by run.sh, by hand; not part of the test suite.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "track_mappings/import/sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto book = stemcard::import::open_xls(std::string_view(reinterpret_cast<const char*>(data), size));
    if (book->sheet_count() > 0) book->read_first_sheet(33, 100);
  } catch (const stemcard::import::SheetError&) {
  }
  return 0;
}
