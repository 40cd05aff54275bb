// One bounded pass over the events of a compose text, before any tree is
// built from it. A parsed YAML tree is a graph: an alias shares the node of
// its anchor, and an alias inside its own anchor makes a cycle. So nothing
// walks the tree; this pass reads the parser's events once, in document
// order, and refuses
//   - an alias that refers to the node that contains it (a cycle),
//   - alias expansion past kMaxExpandedNodes nodes ("billion laughs"),
//   - nesting deeper than kMaxDepth,
//   - a quoted scalar whose closing quote never comes,
// and stops when the context ends. Its work is linear in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace bk::compose {

// The nodes a document may hold once every alias is expanded.
inline constexpr size_t kMaxExpandedNodes = 100'000;
// The deepest nesting of collections.
inline constexpr size_t kMaxDepth = 512;

// The first problem of the text's first document as a "yaml: ..." message,
// or nothing. The parser's own complaints are thrown as YAML::Exception,
// as YAML::Load throws them.
std::optional<std::string> ScanYAML(std::string_view text, const ContextPtr& ctx);

}  // namespace bk::compose
