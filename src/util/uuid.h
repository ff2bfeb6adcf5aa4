#pragma once
// Random identifiers: mapping ids, import session ids and the names of scratch folders.
#include <string>

namespace stemcard {

// A random version-4 UUID: 36 lower-case characters, groups 8-4-4-4-12.
std::string random_uuid();

}  // namespace stemcard
