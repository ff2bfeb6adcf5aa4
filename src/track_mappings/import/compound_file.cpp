// A workbook's container is one small tree with one stream worth reading, so only what
// that needs is read: the header, the FAT through the DIFAT, the directory, and the
// stream's chain (through the mini-FAT and the mini stream when it is short). Counts in the
// header are only claims: every chain is bounded by the sectors the file really holds.
#include "track_mappings/import/compound_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "track_mappings/import/sheet.h"
#include "util/le.h"

namespace stemcard::import {
namespace {

constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512, kHeaderFatSectors = 109, kEntrySize = 128;
constexpr std::uint64_t kMiniSector = 64, kMiniCutoff = 4096;
constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
enum : unsigned char { kStream = 2, kRoot = 5 };

[[noreturn]] void fail(const char* text) { throw SheetError(text); }
constexpr const char* kFatError = "the file's allocation table cannot be read";
constexpr const char* kDirectoryError = "the file's directory cannot be read";
constexpr const char* kStreamError = "the workbook stream cannot be read";

class Container {
 public:
  explicit Container(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
    if (size_ < kHeaderSize || std::memcmp(data_, kSignature, sizeof kSignature) != 0)
      fail("the file is not an Excel 97-2003 workbook (it is not a compound document)");
    const unsigned version = le::u16(data_ + 26), shift = le::u16(data_ + 30), mini_shift = le::u16(data_ + 32);
    const std::uint32_t cutoff = le::u32(data_ + 56);
    if (!((version == 3 && shift == 9) || (version == 4 && shift == 12)) || mini_shift != 6 || cutoff != kMiniCutoff)
      throw SheetError(fmt::format(
          "the file's container header is not one Excel writes (version {}, sector shift {}, mini sector shift {}, "
          "mini-stream cutoff {}; expected version 3 with 512-byte or version 4 with 4096-byte sectors, 64-byte mini "
          "sectors and a 4096-byte cutoff)",
          version, shift, mini_shift, cutoff));
    shift_ = shift;
    sector_ = std::uint64_t{1} << shift;
    // Sector n starts after the header's own sector; a last sector may be cut short.
    sectors_ = (size_ - 1) / sector_;
    read_fat();
    directory_ = chain(le::u32(data_ + 48), kDirectoryError);
    entries_ = directory_.size() * (sector_ / kEntrySize);
    if (entries_ == 0 || entry(0)[66] != kRoot) fail(kDirectoryError);
  }

  // The first stream of that name among the root storage's entries (a sibling tree), or none.
  // Each entry is visited once; a link to no entry or back to a visited one is passed over,
  // as the container library did, so such a file still reads.
  std::optional<std::uint64_t> root_stream(std::u16string_view name) const {
    std::optional<std::uint64_t> found;
    std::vector<bool> seen(entries_);
    std::vector<std::uint32_t> pending{le::u32(entry(0) + 76)};
    while (!pending.empty()) {
      std::uint32_t id = pending.back();
      pending.pop_back();
      if (id >= entries_ || seen[id]) continue;
      seen[id] = true;
      const unsigned char* e = entry(id);
      if (!found && e[66] == kStream && entry_name(e) == name) found = id;
      pending.push_back(le::u32(e + 68));
      pending.push_back(le::u32(e + 72));
    }
    return found;
  }

  std::string read_stream(std::uint64_t id) const {
    const unsigned char* e = entry(id);
    // A version-3 file (512-byte sectors, as the header check holds) keeps only the low half
    // of the size; the high half may hold anything.
    const std::uint64_t size = shift_ == 12 ? le::u64(e + 120) : le::u32(e + 120);
    const std::uint32_t start = le::u32(e + 116);
    if (size > size_) throw SheetError("the workbook stream is larger than the file");
    std::string out;
    out.reserve(size);
    if (size < kMiniCutoff) {
      read_mini(start, size, out);
    } else {
      for (std::uint32_t n : chain(start, kStreamError, (size + sector_ - 1) / sector_))
        append(out, offset(n), std::min<std::uint64_t>(sector_, size - out.size()), kStreamError);
    }
    return out;
  }

 private:
  std::uint64_t offset(std::uint64_t n) const { return (n + 1) << shift_; }
  const unsigned char* whole_sector(std::uint32_t n, const char* error) const {
    if (n >= sectors_ || offset(n) + sector_ > size_) fail(error);
    return data_ + offset(n);
  }
  void append(std::string& out, std::uint64_t at, std::uint64_t n, const char* error) const {
    if (at > size_ || n > size_ - at) fail(error);
    out.append(reinterpret_cast<const char*>(data_ + at), n);
  }

  // The FAT's sectors: the header lists the first 109, each DIFAT sector lists more and,
  // last, the next DIFAT sector. A listed sector marked free reads as all free entries.
  void read_fat() {
    const std::uint32_t count = le::u32(data_ + 44);
    if (count > sectors_) fail(kFatError);
    fat_.reserve(count);
    auto list = [&](const unsigned char* at, std::size_t n) {
      for (std::size_t i = 0; i < n && fat_.size() < count; ++i) {
        std::uint32_t s = le::u32(at + i * 4);
        fat_.push_back(s == kFree ? nullptr : whole_sector(s, kFatError));
      }
    };
    list(data_ + 76, kHeaderFatSectors);
    std::vector<bool> seen(sectors_);
    const std::size_t per_difat = sector_ / 4 - 1;
    for (std::uint32_t d = le::u32(data_ + 68); fat_.size() < count;) {
      const unsigned char* at = whole_sector(d, kFatError);
      if (seen[d]) fail(kFatError);
      seen[d] = true;
      list(at, per_difat);
      d = le::u32(at + per_difat * 4);
    }
  }
  std::uint32_t fat_next(std::uint32_t n) const {
    const std::uint64_t per = sector_ / 4;
    if (n / per >= fat_.size()) return kFree;
    const unsigned char* s = fat_[n / per];
    return s ? le::u32(s + n % per * 4) : kFree;
  }

  // The sectors of a chain, in order: to its end mark, or exactly `want` of them. A sector
  // past the file or the table, one met twice, or an end before `want` makes it unreadable.
  static constexpr std::uint64_t kWhole = UINT64_MAX;
  template <class Next>
  static std::vector<std::uint32_t> walk(std::uint32_t first, std::uint64_t limit, Next next, const char* error,
                                         std::uint64_t want) {
    std::vector<std::uint32_t> out;
    std::vector<bool> seen(limit);
    for (std::uint32_t n = first; n != kEnd && out.size() < want; n = next(n)) {
      if (n >= limit || seen[n]) fail(error);
      seen[n] = true;
      out.push_back(n);
    }
    if (want != kWhole && out.size() < want) fail(error);
    return out;
  }
  std::vector<std::uint32_t> chain(std::uint32_t first, const char* error, std::uint64_t want = kWhole) const {
    const std::uint64_t limit = std::min<std::uint64_t>(sectors_, fat_.size() * (sector_ / 4));
    return walk(first, limit, [&](std::uint32_t n) { return fat_next(n); }, error, want);
  }

  const unsigned char* entry(std::uint64_t id) const {
    const std::uint64_t per = sector_ / kEntrySize;
    std::uint64_t at = offset(directory_[id / per]) + id % per * kEntrySize;
    if (at + kEntrySize > size_) fail(kDirectoryError);
    return data_ + at;
  }
  static std::u16string entry_name(const unsigned char* e) {
    std::u16string name;
    for (std::size_t i = 0; i < 32 && le::u16(e + i * 2) != 0; ++i)
      name.push_back(static_cast<char16_t>(le::u16(e + i * 2)));
    return name;
  }

  // A short stream lives in 64-byte mini sectors inside the mini stream (the root entry's
  // chain), linked by the mini-FAT (a chain of its own).
  void read_mini(std::uint32_t start, std::uint64_t size, std::string& out) const {
    if (size == 0) return;
    const std::vector<std::uint32_t> mini_fat = chain(le::u32(data_ + 60), kStreamError);
    const std::vector<std::uint32_t> mini_stream = chain(le::u32(entry(0) + 116), kStreamError);
    const std::uint64_t per = sector_ / 4;
    const std::uint64_t limit =
        std::min<std::uint64_t>(mini_fat.size() * per, mini_stream.size() * (sector_ / kMiniSector));
    auto next = [&](std::uint32_t m) {
      const std::uint64_t at = offset(mini_fat[m / per]) + m % per * 4;
      if (at + 4 > size_) fail(kStreamError);
      return le::u32(data_ + at);
    };
    const std::uint64_t want = (size + kMiniSector - 1) / kMiniSector;
    for (std::uint32_t m : walk(start, limit, next, kStreamError, want)) {
      const std::uint64_t at = std::uint64_t{m} * kMiniSector;
      append(out, offset(mini_stream[at / sector_]) + at % sector_, std::min(kMiniSector, size - out.size()),
             kStreamError);
    }
  }

  const unsigned char* data_;
  std::uint64_t size_;
  unsigned shift_ = 9;
  std::uint64_t sector_ = 512, sectors_ = 0;
  std::vector<const unsigned char*> fat_;  // one per FAT sector; null for one marked free
  std::vector<std::uint32_t> directory_;
  std::uint64_t entries_ = 0;
};

}  // namespace

std::string compound_workbook_stream(std::string_view bytes) {
  Container file(bytes);
  if (auto book = file.root_stream(u"Workbook")) return file.read_stream(*book);
  throw SheetError(file.root_stream(u"Book") ? "not an Excel 97-2003 (BIFF8) workbook"
                                            : "the file holds no workbook stream");
}

}  // namespace stemcard::import
