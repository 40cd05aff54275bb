// The compose actions a project can be put through as a streamed task, by
// name: a closed list, each with its fixed arguments after
// "docker compose -f ... -p NAME". Nothing of the request reaches the
// command line but the choice among them.
//   up       up -d
//   down     down --remove-orphans   (the project's files stay; volumes too)
//   stop     stop
//   restart  restart
//   recreate up -d --force-recreate
//   pull     pull
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bk::compose {

enum class Action { kUp, kDown, kStop, kRestart, kRecreate, kPull };

// The action of a name ("up", ...; exact, lower case); else (kInvalid)
// "unknown compose action \"x\": use up, down, stop, restart, recreate or pull".
Result<Action> ParseAction(std::string_view name);
// "up", "down", ...
std::string ActionName(Action a);
// The operation's arguments of the compose command line.
std::vector<std::string> ActionArgs(Action a);

}  // namespace bk::compose
