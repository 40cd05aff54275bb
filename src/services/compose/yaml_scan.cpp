#include "services/compose/yaml_scan.h"

#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/strings.h"

namespace bk::compose {
namespace {

// How many events pass between two looks at the context.
constexpr size_t kContextEvery = 1024;

// Thrown by the handler to end the parse with a message.
struct Refusal {
  std::string message;
};

std::string lineText(const YAML::Mark& mark) { return std::to_string(mark.line >= 0 ? mark.line + 1 : 1); }

class Scanner : public YAML::EventHandler {
 public:
  Scanner(std::string_view text, const ContextPtr& ctx) : text_(text), ctx_(ctx) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_name_ = name; }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    checkQuote(mark);
    leaf(anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    tick();
    if (anchor >= anchors_.size()) throw Refusal{"yaml: line " + lineText(mark) + ": unknown anchor referenced"};
    const Anchor& a = anchors_[anchor];
    if (a.open) {
      throw Refusal{"yaml: line " + lineText(mark) + ": anchor " + str::Quote(a.name) + " value contains itself"};
    }
    add(a.size);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchor {
    std::string name;
    bool open = false;
    size_t size = 0;  // expanded nodes, at most kMaxExpandedNodes + 1
  };
  struct Frame {
    YAML::anchor_t anchor;
    size_t size;  // this collection and what it holds so far, expanded
  };

  void tick() {
    if (++events_ % kContextEvery == 0 && ctx_ && ctx_->Done()) {
      throw Refusal{"yaml: check stopped: " + ctx_->Err().value_or(Error("context canceled")).message};
    }
  }

  // Adds n expanded nodes to the collection being read (or the document).
  void add(size_t n) {
    size_t& total = stack_.empty() ? document_ : stack_.back().size;
    total = total + n > kMaxExpandedNodes ? kMaxExpandedNodes + 1 : total + n;
    if (total > kMaxExpandedNodes) throw Refusal{"yaml: document contains excessive aliasing"};
  }

  Anchor& anchorSlot(YAML::anchor_t anchor) {
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    Anchor& a = anchors_[anchor];
    a.name = std::move(pending_name_);
    pending_name_.clear();
    return a;
  }

  void leaf(YAML::anchor_t anchor) {
    tick();
    if (anchor != YAML::NullAnchor) {
      Anchor& a = anchorSlot(anchor);
      a.open = false;
      a.size = 1;
    }
    add(1);
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    tick();
    if (stack_.size() >= kMaxDepth) {
      throw Refusal{"yaml: line " + lineText(mark) + ": exceeded max depth of " + std::to_string(kMaxDepth)};
    }
    if (anchor != YAML::NullAnchor) anchorSlot(anchor).open = true;
    stack_.push_back({anchor, 1});
  }

  void close() {
    tick();
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.anchor != YAML::NullAnchor) {
      anchors_[f.anchor].open = false;
      anchors_[f.anchor].size = f.size;
    }
    add(f.size);
  }

  // The parser ends a quoted scalar that never closes at the end of the
  // text without complaint, which would swallow the rest of the file into
  // one string: a scalar that starts with a quote must have its closing one.
  void checkQuote(const YAML::Mark& mark) {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return;
    size_t pos = static_cast<size_t>(mark.pos);
    char quote = text_[pos];
    if (quote != '"' && quote != '\'') return;
    for (size_t i = pos + 1; i < text_.size(); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;  // an escaped character
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;  // '' is a quote inside single quotes
          continue;
        }
        return;
      }
    }
    throw Refusal{"yaml: line " + lineText(mark) + ": found unexpected end of stream while scanning a quoted scalar"};
  }

  std::string_view text_;
  ContextPtr ctx_;
  std::vector<Anchor> anchors_;  // by the parser's anchor number (1, 2, ...)
  std::vector<Frame> stack_;
  std::string pending_name_;
  size_t document_ = 0;
  size_t events_ = 0;
};

}  // namespace

std::optional<std::string> ScanYAML(std::string_view text, const ContextPtr& ctx) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  Scanner scanner(text, ctx);
  try {
    parser.HandleNextDocument(scanner);
  } catch (const Refusal& r) {
    return r.message;
  }
  return std::nullopt;
}

}  // namespace bk::compose
