#include "commands/command.h"
#include "commands/registry.h"

namespace stemcard {

void register_troubleshoot_commands(CommandTable& t) { (void)t; }

}  // namespace stemcard
