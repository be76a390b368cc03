#include "base/yamlutil.h"

#include <yaml.h>

#include <map>
#include <regex>

#include "base/timeutil.h"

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

bool IsMergeKey(const YamlNode& key) {
  return key.IsScalar() &&
         ((key.plain && key.value == "<<") || key.tag == "tag:yaml.org,2002:merge");
}

// Applies YAML 1.1 merge keys ("<<: *base", "<<: [*a, *b]") to a finished
// mapping: the merged mappings' entries come first, so that under the
// decoder's rule of "later keys win" the mapping's own keys override them
// and, of a list, the earlier mappings override the later ones. Counts the
// entries it copies towards the node limit, since an alias costs nothing to
// write but its entries are copied here.
Status ApplyMergeKeys(YamlNode* mapping, size_t* nodes) {
  bool any = false;
  for (const auto& entry : mapping->mapping) any = any || IsMergeKey(*entry.first);
  if (!any) return Status::OK();
  const Status not_mergeable =
      Status::Error("yaml: map merge requires map or sequence of maps as the value");
  decltype(YamlNode::mapping) merged;
  decltype(YamlNode::mapping) own;
  for (const auto& entry : mapping->mapping) {
    if (!IsMergeKey(*entry.first)) {
      own.push_back(entry);
      continue;
    }
    const YamlNode& value = *entry.second;
    std::vector<const YamlNode*> sources;
    if (value.IsMapping()) {
      sources.push_back(&value);
    } else if (value.IsSequence()) {
      for (const auto& item : value.sequence) {
        if (!item->IsMapping()) return not_mergeable;
        sources.push_back(item.get());
      }
    } else {
      return not_mergeable;
    }
    // An alias of the mapping inside itself: nothing to merge that is finished.
    for (const YamlNode* source : sources) {
      if (source == mapping) return Status::Error("yaml: a mapping cannot merge itself");
    }
    // A later merge key in the same mapping overrides an earlier one.
    decltype(YamlNode::mapping) group;
    for (auto source = sources.rbegin(); source != sources.rend(); ++source) {
      *nodes += (*source)->mapping.size();
      if (*nodes > kMaxNodes) return Status::Error("yaml: document too large");
      group.insert(group.end(), (*source)->mapping.begin(), (*source)->mapping.end());
    }
    merged.insert(merged.end(), group.begin(), group.end());
  }
  merged.insert(merged.end(), own.begin(), own.end());
  mapping->mapping = std::move(merged);
  return Status::OK();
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
        if (node->IsMapping()) {
          Status merged = ApplyMergeKeys(node.get(), &nodes);
          if (!merged.ok()) return merged;
        }
        Status s = attach(node);
        if (!s.ok()) return s;
        break;
      }
      case YAML_NO_EVENT:
        break;
    }
  }
}

namespace {

// Owns a libyaml emitter writing into a string.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &Emitter::Append, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);  // UTF-8 as is, not as escapes
    yaml_emitter_set_width(&emitter_, -1);   // never fold a long scalar
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool initialized() const { return ok_; }
  // Emits an initialised event; the emitter takes it over in every case.
  Status Emit(yaml_event_t* event) {
    if (!yaml_emitter_emit(&emitter_, event)) {
      return Status::Error(
          fmt::format("yaml: {}", emitter_.problem ? emitter_.problem : "emitter error"));
    }
    return Status::OK();
  }
  std::string& output() { return out_; }

 private:
  static int Append(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  yaml_emitter_t emitter_;
  std::string out_;
  bool ok_ = false;
};

Status EmitScalar(Emitter* emitter, std::string_view text, yaml_scalar_style_t style) {
  yaml_event_t event;
  // libyaml copies the text; it rejects text that is not valid UTF-8.
  if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                    reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                    static_cast<int>(text.size()), 1, 1, style)) {
    return Status::Error("yaml: invalid UTF-8 in text");
  }
  return emitter->Emit(&event);
}

yaml_scalar_style_t StringStyle(std::string_view text) {
  if (text.empty()) return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  if (text.find('\n') != std::string_view::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (ResolvesAsNonString(text)) return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  // The emitter falls back to single, then double quotes where plain is not allowed.
  return YAML_PLAIN_SCALAR_STYLE;
}

}  // namespace

Result<std::string> EmitYamlMapping(const std::vector<YamlEntry>& entries) {
  Emitter emitter;
  if (!emitter.initialized()) return Status::Error("yaml: cannot initialise emitter");
  yaml_event_t event;
  yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
  Status s = emitter.Emit(&event);
  if (s.ok()) {
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    s = emitter.Emit(&event);
  }
  if (s.ok()) {
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    s = emitter.Emit(&event);
  }
  for (const YamlEntry& entry : entries) {
    if (s.ok()) s = EmitScalar(&emitter, entry.key, StringStyle(entry.key));
    if (s.ok()) {
      s = EmitScalar(&emitter, entry.value,
                     entry.is_string ? StringStyle(entry.value) : YAML_PLAIN_SCALAR_STYLE);
    }
  }
  if (s.ok()) {
    yaml_mapping_end_event_initialize(&event);
    s = emitter.Emit(&event);
  }
  if (s.ok()) {
    yaml_document_end_event_initialize(&event, 1);
    s = emitter.Emit(&event);
  }
  if (s.ok()) {
    yaml_stream_end_event_initialize(&event);
    s = emitter.Emit(&event);
  }
  if (!s.ok()) return s;
  return std::move(emitter.output());
}

bool ResolvesAsNonString(std::string_view text) {
  // The plain-scalar forms of the YAML 1.1 types and of the 1.2 core schema.
  static const std::regex kNonString(
      // null
      "~|null|Null|NULL"
      // boolean
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // integer: binary, octal, decimal, hexadecimal, base 60
      "|[-+]?(0b[01_]+|0o[0-7_]+|[0-9][0-9_]*|0x[0-9a-fA-F_]+|[1-9][0-9_]*(:[0-5]?[0-9])+)"
      // float: decimal with a point or an exponent, base 60, infinity, not-a-number
      "|[-+]?(?=\\.?[0-9])([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // time
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}([.,][0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?"
      // merge key
      "|<<");
  if (text.empty()) return true;
  if (std::regex_match(text.begin(), text.end(), kNonString)) return true;
  return ParseYamlTimestamp(text).ok();
}

}  // namespace kestrel
