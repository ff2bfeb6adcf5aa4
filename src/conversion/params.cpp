/*
 * Turns the `params` JSON of start_conversion into a ConversionParams through
 * decode::RecordReader, which takes a keyed object or a positional array. Five fields are
 * required; allow_direct keeps its false default when absent.
 */
#include "conversion/params.h"

#include <fmt/format.h>

#include "commands/decode.h"

namespace stemcard {

ConversionParams decode_conversion_params(const Json& v) {
  decode::RecordReader r(v, "ConversionParams",
                         {"input_dir", "output_dir", "track_list", "channel_prefix", "ffmpeg_path", "allow_direct"});
  // An array longer than the six named fields is rejected here; seven elements, for example, gives
  // "invalid length 7, ...".
  if (v.is_array() && v.size() > 6)
    throw decode::DecodeError(fmt::format("invalid length {}, expected struct ConversionParams with 6 elements", v.size()));
  ConversionParams p;
  p.input_dir = decode::string(r.require("input_dir"));
  p.output_dir = decode::string(r.require("output_dir"));
  p.track_list = decode::string_list(r.require("track_list"));
  p.channel_prefix = decode::boolean(r.require("channel_prefix"));
  p.ffmpeg_path = decode::string(r.require("ffmpeg_path"));
  if (const Json* a = r.get("allow_direct")) p.allow_direct = decode::boolean(*a);
  return p;
}

}  // namespace stemcard
