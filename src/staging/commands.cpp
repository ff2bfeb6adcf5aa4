#include "commands/command.h"
#include "commands/registry.h"

namespace stemcard {

void register_staging_commands(CommandTable& t) { (void)t; }

}  // namespace stemcard
