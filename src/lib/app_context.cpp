#include "lib/app_context.h"

#include <cmath>

#include "build_config.h"

namespace stemcard {

namespace {
// Our window icon, drawn here: a dark rounded tile with a card outline and three level bars.
std::vector<std::uint8_t> draw_window_icon() {
  constexpr int N = 32;
  std::vector<std::uint8_t> px(N * N * 4, 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::size_t i = (static_cast<std::size_t>(y) * N + x) * 4;
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  };
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // Rounded corners of radius 6.
      double cx = x < 6 ? 6 - x - 0.5 : (x > N - 7 ? x - (N - 7) - 0.5 : 0);
      double cy = y < 6 ? 6 - y - 0.5 : (y > N - 7 ? y - (N - 7) - 0.5 : 0);
      if (std::hypot(cx, cy) > 6.0) continue;
      put(x, y, 0x1a, 0x1a, 0x1f);
    }
  }
  // Card outline with a clipped top-right corner.
  for (int y = 6; y <= 25; ++y)
    for (int x = 8; x <= 23; ++x) {
      bool edge = x == 8 || x == 23 || y == 6 || y == 25;
      if (x + (25 - y) > 23 + 19 - 4) continue;  // clipped corner
      if (edge) put(x, y, 0xd0, 0xd0, 0xd8);
    }
  // Level bars.
  const int heights[] = {9, 14, 6};
  for (int b = 0; b < 3; ++b)
    for (int y = 23 - heights[b]; y <= 23; ++y)
      for (int x = 11 + b * 4; x <= 12 + b * 4; ++x) put(x, y, 0xf5, 0x9e, 0x0b);
  return px;
}
}  // namespace

AppContext build_app_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = "Stemcard";
  c.version = build::kVersion;
  c.identifier = build::kAppId;
  c.package = {"Stemcard", build::kVersion,
               "Convert multitrack SD-card recordings from Behringer X-LIVE, Behringer WING-LIVE, and Klark Teknik "
               "DN32-LIVE",
               "stemcard", "Stemcard developers"};
  c.main_window.label = "main";
  c.main_window.url = "index.html";
  c.main_window.title = "Stemcard";
  c.main_window.width = 820;
  c.main_window.height = 810;
  c.main_window.min_width = 640;
  c.main_window.min_height = 700;
  c.main_window.center = true;
  c.window_icon_rgba = draw_window_icon();
  c.assets = &assets;
  c.permissions = &PermissionTable::instance();
  return c;
}

}  // namespace stemcard
