#pragma once
// The compound file around an .xls workbook, read by our own code: every sector chain is
// walked against the sectors the file holds, so no file can make the reader loop, recurse
// or touch memory outside the file.
#include <string>
#include <string_view>

namespace stemcard::import {

// The "Workbook" stream among the root storage's entries, read through the FAT or, when it
// is shorter than the mini-stream cutoff, through the mini stream. Throws SheetError: a
// header outside the format's fixed values, a chain that loops or leaves the file, no
// workbook stream ("Book" alone: an older workbook).
std::string compound_workbook_stream(std::string_view bytes);

}  // namespace stemcard::import
