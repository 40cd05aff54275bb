/*
 * Maps compose actions to names and fixed arguments through one static table of six entries.
 * ParseAction searches it by name, while ActionName and ActionArgs search it by enumerator.
 */
#include "services/compose/action.h"

#include <array>

namespace bk::compose {

namespace {

struct ActionInfo {
  Action action;
  std::string_view name;
  std::vector<std::string> args;
};

const std::array<ActionInfo, 6>& table() {
  static const std::array<ActionInfo, 6> t = {{
      {Action::kUp, "up", {"up", "-d"}},
      {Action::kDown, "down", {"down", "--remove-orphans"}},
      {Action::kStop, "stop", {"stop"}},
      {Action::kRestart, "restart", {"restart"}},
      {Action::kRecreate, "recreate", {"up", "-d", "--force-recreate"}},
      {Action::kPull, "pull", {"pull"}},
  }};
  return t;
}

const ActionInfo& info(Action a) {
  for (const auto& i : table()) {
    if (i.action == a) return i;
  }
  return table().front();  // every enumerator is in the table
}

}  // namespace

Result<Action> ParseAction(std::string_view name) {
  for (const auto& i : table()) {
    if (i.name == name) return i.action;
  }
  // The name is quoted only when it is short and printable: it comes from outside.
  bool plain = name.size() <= 32;
  for (char c : name) plain = plain && c >= 0x20 && c < 0x7f;
  return Fail(std::string("unknown compose action") + (plain ? " \"" + std::string(name) + "\"" : "") +
                  ": use up, down, stop, restart, recreate or pull",
              ErrorKind::kInvalid);
}

std::string ActionName(Action a) { return std::string(info(a).name); }

// Returns a copy of the table's vector, so a caller may append its own arguments to it.
std::vector<std::string> ActionArgs(Action a) { return info(a).args; }

}  // namespace bk::compose
