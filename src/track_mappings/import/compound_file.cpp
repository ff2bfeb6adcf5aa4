// Follows libgsf's reading of the header, the FAT and the directory chain step by step, so
// that the count bounds exactly what libgsf will walk; where libgsf would give up on the
// FAT, this refuses the file itself rather than guess.
#include "track_mappings/import/compound_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "track_mappings/import/sheet.h"
#include "util/le.h"

namespace stemcard::import {
namespace {

constexpr std::uint32_t kUnused = 0xFFFFFFFF;
constexpr std::uint64_t kHeaderSize = 512, kHeaderFatSectors = 109, kEntrySize = 128;

[[noreturn]] void unreadable() { throw SheetError("the file's allocation table cannot be read"); }

// One FAT sector as libgsf holds it: read from the file, or all one value (free for a
// sector the lists mark unused, 0 for one they never reach).
struct FatSector {
  const unsigned char* data = nullptr;
  std::uint32_t fill = 0;
};

}  // namespace

std::optional<std::uint64_t> compound_directory_entries(std::string_view bytes) {
  static constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t file = bytes.size();
  if (file < kHeaderSize || std::memcmp(h, kSignature, sizeof kSignature) != 0) return std::nullopt;
  const unsigned shift = le::u16(h + 30), mini_shift = le::u16(h + 32);
  if (shift < 6 || shift >= 31 || mini_shift > shift || (file >> shift) < 1) return std::nullopt;

  const std::uint64_t sector = std::uint64_t{1} << shift, per_sector = sector / 4;
  const std::uint64_t max_block = (file - kHeaderSize + sector - 1) / sector;
  const std::uint32_t fat_count = le::u32(h + 44), first_dir = le::u32(h + 48), mini_fat_count = le::u32(h + 64);
  std::uint32_t difat = le::u32(h + 68), difat_count = le::u32(h + 72);
  if (fat_count >= max_block || mini_fat_count >= max_block || fat_count * per_sector >= INT_MAX) unreadable();

  // The header's sector is padded to the sector size when that is larger.
  auto read = [&](std::uint32_t n) {
    std::uint64_t at = std::max(kHeaderSize, sector) + (std::uint64_t{n} << shift);
    if (at + sector > file) unreadable();
    return h + at;
  };
  std::vector<FatSector> fat(fat_count);
  std::size_t filled = 0;
  auto list = [&](const unsigned char* entries, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (filled >= fat.size()) unreadable();
      std::uint32_t n = le::u32(entries + i * 4);
      fat[filled++] = n == kUnused ? FatSector{nullptr, kUnused} : FatSector{read(n), 0};
    }
  };
  std::uint64_t left = fat_count, take = std::min<std::uint64_t>(left, kHeaderFatSectors);
  list(h + 76, take);
  left -= take;
  // Each DIFAT sector lists FAT sectors and, last, the next DIFAT sector. The header's count
  // of them decides how many are read, so a looping DIFAT chain cannot spin.
  const std::uint64_t per_difat = per_sector - 1;
  for (; difat_count > 0; --difat_count) {
    const unsigned char* d = read(difat);
    if (difat_count == 1) {
      if (per_difat < left) unreadable();
      take = left;
    } else {
      if (left < per_difat) unreadable();
      difat = le::u32(d + per_difat * 4);
      take = per_difat;
      left -= per_difat;
    }
    list(d, take);
  }

  auto next = [&](std::uint64_t n) {
    const FatSector& f = fat[n / per_sector];
    return f.data ? le::u32(f.data + n % per_sector * 4) : f.fill;
  };
  const std::uint64_t entries = std::uint64_t{fat_count} * per_sector;
  std::vector<bool> passed(entries);
  std::uint64_t chain = 0;
  for (std::uint64_t n = first_dir; n < entries && !passed[n]; n = next(n)) {
    passed[n] = true;
    ++chain;
  }
  return (chain * sector + kEntrySize - 1) / kEntrySize;
}

}  // namespace stemcard::import
