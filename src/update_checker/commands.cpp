#include "commands/command.h"
#include "commands/registry.h"
#include "troubleshoot/log.h"
#include "update_checker/client.h"

namespace stemcard {

void register_update_commands(CommandTable& t) {
  // A task: the network wait never holds the user-interface thread.
  t.add("check_for_updates", RunMode::Task, [](Args&) -> Json {
    LOG_INFO("ui::action", "check_for_updates", log::text("action", "check_for_updates"));
    try {
      return update::active_update_client().fetch();
    } catch (const update::CheckError& e) {
      throw CommandError(e.what());
    }
  });
}

}  // namespace stemcard
