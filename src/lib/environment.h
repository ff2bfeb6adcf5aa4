#pragma once
// Process environment written before the window system starts.
namespace stemcard {

// WEBKIT_DISABLE_DMABUF_RENDERER=1 always; GSK_RENDERER=cairo only when absent
// (an empty value is kept). Panics when a variable cannot be set.
void prepare_environment();

}  // namespace stemcard
