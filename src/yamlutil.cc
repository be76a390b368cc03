#include "yamlutil.h"

#include <yaml.h>

#include <map>

namespace kestrel {
namespace {

constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxNodes = 1000000;

// Owns a libyaml parser; the parser reads `text`, which must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

  Status Error() const {
    return Status::Error(fmt::format("yaml: line {}: {}", parser_.problem_mark.line + 1,
                                     parser_.problem ? parser_.problem : "parse error"));
  }

 private:
  yaml_parser_t parser_;
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (valid_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Next(yaml_parser_t* parser) {
    if (valid_) yaml_event_delete(&event_);
    valid_ = yaml_parser_parse(parser, &event_) != 0;
    return valid_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool valid_ = false;
};

std::string AsString(const yaml_char_t* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

bool YamlNode::IsNull() const {
  return kind == Kind::kScalar && plain &&
         (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

Result<std::shared_ptr<YamlNode>> ParseYamlDocument(std::string_view text) {
  Parser parser(text);
  if (!parser.initialized()) return Status::Error("yaml: cannot initialise parser");

  std::map<std::string, std::shared_ptr<YamlNode>> anchors;
  std::vector<std::shared_ptr<YamlNode>> stack;  // open collections
  std::vector<std::shared_ptr<YamlNode>> keys;   // key waiting for its value, per mapping
  std::shared_ptr<YamlNode> root;
  size_t nodes = 0;

  // Attaches a finished node to its parent, or makes it the root. An alias
  // shares the anchored node instead of copying it, so expansion costs nothing.
  auto attach = [&](std::shared_ptr<YamlNode> node) -> Status {
    ++nodes;
    if (nodes > kMaxNodes) return Status::Error("yaml: document too large");
    if (stack.empty()) {
      root = std::move(node);
      return Status::OK();
    }
    YamlNode& parent = *stack.back();
    if (parent.IsSequence()) {
      parent.sequence.push_back(std::move(node));
    } else if (!keys.back()) {
      keys.back() = std::move(node);
    } else {
      parent.mapping.emplace_back(std::move(keys.back()), std::move(node));
      keys.back() = nullptr;
    }
    return Status::OK();
  };

  Event event;
  for (;;) {
    if (!event.Next(parser.get())) return parser.Error();
    const yaml_event_t& e = event.get();
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return std::shared_ptr<YamlNode>();
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_DOCUMENT_END_EVENT:
        return root;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(AsString(e.data.alias.anchor));
        if (it == anchors.end()) {
          return Status::Error(
              fmt::format("yaml: unknown anchor '{}' referenced", AsString(e.data.alias.anchor)));
        }
        Status s = attach(it->second);
        if (!s.ok()) return s;
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<YamlNode>();
        node->kind = YamlNode::Kind::kScalar;
        node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                           e.data.scalar.length);
        node->tag = AsString(e.data.scalar.tag);
        node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && node->tag.empty();
        node->line = e.start_mark.line + 1;
        if (e.data.scalar.anchor) anchors[AsString(e.data.scalar.anchor)] = node;
        Status s = attach(node);
        if (!s.ok()) return s;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (stack.size() >= kMaxDepth) return Status::Error("yaml: exceeded max depth");
        auto node = std::make_shared<YamlNode>();
        const bool is_mapping = e.type == YAML_MAPPING_START_EVENT;
        node->kind = is_mapping ? YamlNode::Kind::kMapping : YamlNode::Kind::kSequence;
        node->tag = AsString(is_mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
        node->line = e.start_mark.line + 1;
        const yaml_char_t* anchor =
            is_mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        if (anchor) anchors[AsString(anchor)] = node;
        stack.push_back(node);
        keys.push_back(nullptr);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        auto node = stack.back();
        stack.pop_back();
        keys.pop_back();
        Status s = attach(node);
        if (!s.ok()) return s;
        break;
      }
      case YAML_NO_EVENT:
        break;
    }
  }
}

}  // namespace kestrel
