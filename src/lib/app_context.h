#pragma once
// The embedded application description: identity, the window created at start, the
// window icon, the front-end files and the shell's command permissions. Built once per
// process before the window system starts; read-only afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/api.h"
#include "shell/logic/assets.h"
#include "shell/logic/permissions.h"

namespace stemcard {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
  std::string author;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  WindowSpec main_window;  // label "main", page "index.html", 820 x 810, min 640 x 700, centred
  bool main_window_file_drop = true;
  // 32 x 32 RGBA, row by row from the top (4096 bytes).
  std::vector<std::uint8_t> window_icon_rgba;
  const AssetTable* assets = nullptr;
  const PermissionTable* permissions = nullptr;
};

AppContext build_app_context(const AssetTable& assets);

}  // namespace stemcard
