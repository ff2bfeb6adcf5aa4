#pragma once
#include <string>
#include <vector>

#include "util/json.h"

namespace stemcard {

// `params` of start_conversion (snake_case keys).
struct ConversionParams {
  std::string input_dir;
  std::string output_dir;
  std::vector<std::string> track_list;  // the mapping's names in slot order; blank = no track
  bool channel_prefix = false;
  std::string ffmpeg_path;
  bool allow_direct = false;  // optional: true only after the user accepted a direct conversion
};

// Strict reader: an object (other keys ignored) or an array in field order of 5 or 6
// elements. Throws decode::DecodeError with the reader's message.
ConversionParams decode_conversion_params(const Json& v);

}  // namespace stemcard
