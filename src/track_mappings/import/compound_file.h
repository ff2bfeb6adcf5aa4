#pragma once
// The directory of a compound file (the container of an .xls), measured from the file
// before libgsf reads it: libgsf builds the directory tree recursively, one stack frame per
// level, so tens of thousands of storages nested in each other overflow the stack.
#include <cstdint>
#include <optional>
#include <string_view>

namespace stemcard::import {

// A workbook's directory has a handful of entries. This is far past any real one, and the
// deepest tree it allows takes libgsf some 1.2 MiB of stack, well within the main thread's
// 8 MiB.
inline constexpr std::uint64_t kMaxCompoundDirectoryEntries = 4096;

// The entries the directory's sector chain has room for, read as libgsf reads it: the FAT
// from the sectors the header and the DIFAT chain list, the chain ending at its end mark, at
// a sector number past the FAT or at a sector it has already passed. None for a header
// that libgsf refuses on its own (too short, no signature, impossible sector sizes).
// Throws SheetError when the FAT cannot be read from the file.
std::optional<std::uint64_t> compound_directory_entries(std::string_view bytes);

}  // namespace stemcard::import
