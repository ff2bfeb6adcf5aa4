/*
 * Builds an AppContext with the application's fixed metadata, its main window geometry and its
 * icon pixels. It also points the context at the caller's asset table and the shared permission
 * table.
 */
#include "lib/app_context.h"

#include "build_config.h"
#include "window_icon_rgba.h"

namespace stemcard {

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
  // The icon bytes are copied into the context's own vector.
  c.window_icon_rgba.assign(std::begin(kWindowIconRgba), std::end(kWindowIconRgba));
  // Only the address is kept, so the AssetTable must outlive the returned context.
  c.assets = &assets;
  c.permissions = &PermissionTable::instance();
  return c;
}

}  // namespace stemcard
