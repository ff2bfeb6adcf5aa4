/*
 * Checks that build_app_context yields fixed product, package and main-window settings and keeps a
 * pointer to the asset table it is given.
 */
#include <gtest/gtest.h>

#include "build_config.h"
#include "lib/app_context.h"

using namespace stemcard;

TEST(AppContext, Description) {
  // One index entry with no data is enough, since the context is only checked to point at this
  // very table.
  static const AssetEntry none[] = {{"/index.html", nullptr, 0}};
  AssetTable assets(none, 1);
  AppContext c = build_app_context(assets);
  EXPECT_EQ(c.product_name, "Stemcard");
  EXPECT_EQ(c.version, "3.1.0");
  EXPECT_EQ(c.identifier, build::kAppId);
  EXPECT_EQ(c.package.package_name, "stemcard");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.url, "index.html");
  EXPECT_EQ(c.main_window.title, "Stemcard");
  EXPECT_EQ(c.main_window.width, 820);
  EXPECT_EQ(c.main_window.height, 810);
  EXPECT_EQ(c.main_window.min_width, 640);
  EXPECT_EQ(c.main_window.min_height, 700);
  EXPECT_TRUE(c.main_window.center);
  EXPECT_TRUE(c.main_window_file_drop);
  // 32 × 32 pixels at 4 bytes each: 4096 bytes of RGBA.
  EXPECT_EQ(c.window_icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(c.assets, &assets);
}
