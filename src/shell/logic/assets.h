#pragma once
// The embedded front end: a constant table of Brotli-compressed files keyed "/path",
// and the app scheme's lookup and content-type rules.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stemcard {

struct AssetEntry {
  const char* key;  // "/index.html", "/assets/index-abc.js", ...
  const unsigned char* data;
  std::size_t size;
};

class AssetTable {
 public:
  AssetTable(const AssetEntry* entries, std::size_t count) : entries_(entries), count_(count) {}
  // The decompressed bytes of the entry with exactly this key.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return count_; }
  const AssetEntry& entry(std::size_t i) const { return entries_[i]; }

 private:
  const AssetEntry* find(std::string_view key) const;
  const AssetEntry* entries_;
  std::size_t count_;
};

// The table compiled into the program (generated at build time).
const AssetTable& embedded_assets();

// The origin of our pages. Every page is served under it; nothing else is.
inline constexpr std::string_view kAppScheme = "stemcard";
inline constexpr std::string_view kAppOrigin = "stemcard://app";

struct AssetResponse {
  std::string key;  // the table key that was served
  std::string mime;
  std::string body;
};
struct AssetResult {
  std::optional<AssetResponse> response;
  std::string error;  // "asset not found: {p}"
};
// Serves a request URI of the app scheme: query and fragment dropped, one trailing "/"
// removed, percent-decoded, then tried as p, p.html, p/index.html and index.html.
AssetResult resolve_asset(const AssetTable& table, std::string_view uri);

// Content type: signatures first (not for ".svg"), then by extension; unknown → text/html.
std::string asset_mime_type(std::string_view path, std::string_view bytes);

// Percent-decoding with invalid UTF-8 replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view s);

}  // namespace stemcard
