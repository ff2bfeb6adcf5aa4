#include "update_checker/version.h"

namespace stemcard::update {

namespace {
std::optional<std::uint32_t> parse_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Leading zeros are allowed, so the length says nothing; stop as soon as it overflows.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view major = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  std::string_view minor = rest, patch = "0";
  if (auto second = rest.find('.'); second != std::string_view::npos) {
    minor = rest.substr(0, second);
    patch = rest.substr(second + 1);  // further dots stay in it and fail it
  }
  auto a = parse_part(major), b = parse_part(minor), c = parse_part(patch);
  if (!a || !b || !c) return std::nullopt;
  return VersionTriple{*a, *b, *c};
}

}  // namespace stemcard::update
