#pragma once
// Version texts of the update server and their order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard::update {

struct VersionTriple {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// "v3.2" -> (3, 2, 0); none for anything that is not major.minor[.patch] of unsigned
// 32-bit decimal parts (leading lower-case "v"s and a "+" per part allowed).
std::optional<VersionTriple> parse_version(std::string_view text);

// Stable, newest first; texts that do not parse go last.
template <class T, class GetText>
void sort_versions(std::vector<T>& list, GetText text_of);

}  // namespace stemcard::update

#include <algorithm>

namespace stemcard::update {
template <class T, class GetText>
void sort_versions(std::vector<T>& list, GetText text_of) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    auto va = parse_version(text_of(a));
    auto vb = parse_version(text_of(b));
    if (!vb) return va.has_value();
    if (!va) return false;
    return *va > *vb;
  });
}
}  // namespace stemcard::update
