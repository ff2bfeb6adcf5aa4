/*
 * Turns a server version text into a triple ordered by major, then minor, then patch. Any number
 * of leading 'v's is dropped, and a missing patch counts as 0.
 */
#include "update_checker/version.h"

#include "util/text.h"

namespace stemcard::update {

std::optional<VersionTriple> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto first = text.find('.');
  // "3" alone has no dot and is no version.
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view major = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  std::string_view minor = rest, patch = "0";
  if (auto second = rest.find('.'); second != std::string_view::npos) {
    minor = rest.substr(0, second);
    patch = rest.substr(second + 1);  // further dots stay in it and fail it
  }
  auto a = text::parse_u32(major), b = text::parse_u32(minor), c = text::parse_u32(patch);
  if (!a || !b || !c) return std::nullopt;
  return VersionTriple{*a, *b, *c};
}

}  // namespace stemcard::update
