// The run state of a project's services, read from the output of
// "docker compose ps -a --format json": one JSON array, or one object a line
// (the two forms of the tool's versions), and the project's state summed up
// from its services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "services/compose/project.h"

namespace bk::compose {

// The services of "ps --format json" output; entries that are not JSON
// objects are skipped.
std::vector<Service> parseComposeServices(std::string_view output);
// The project's state from its services' normalised states: "running" when
// all run, "partial" when some do, "exited" when all exited or stopped,
// else "stopped" (also for none).
std::string aggregateStatus(const std::vector<Service>& services);

// ---- helpers, exposed for tests ----
namespace internal {

// The tool's state text, lower case: "running" for a running or "up ..."
// state, else the first of exited, paused, restarting, created, dead it
// holds, else the text itself.
std::string normalizeServiceStatus(std::string_view raw);
// A field as text whatever its JSON type ("" when absent or null).
std::string stringField(const boost::json::object& o, std::string_view key);
// A field as a 64-bit integer: numbers (clamped, fractions dropped) and
// decimal strings; 0 otherwise.
int64_t intField(const boost::json::object& o, std::string_view key);
// The ports of a "Publishers" (or "Ports") array; none for anything else.
std::vector<Port> parsePublishers(const boost::json::value* field);

}  // namespace internal

}  // namespace bk::compose
