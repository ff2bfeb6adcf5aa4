#pragma once
// The desktop services that sending the logs needs: the default handler of a link, and
// showing a file in the file manager over the session bus.
#include <filesystem>
#include <string>

namespace stemcard {

// D-Bus calls are made on the main thread: a missing or hung peer must not freeze windows.
inline constexpr int kDesktopBusTimeoutMs = 3000;

// Opens the link with GIO's default handler for its scheme (no shell). "" or the error text.
std::string open_uri_with_default_handler(const std::string& uri);

// Shows the file selected in its folder: org.freedesktop.FileManager1.ShowItems, else the
// desktop portal's OpenURI.OpenDirectory. "" or the error text.
std::string reveal_in_file_manager(const std::filesystem::path& file, int timeout_ms = kDesktopBusTimeoutMs);

}  // namespace stemcard
