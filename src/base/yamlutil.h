// A small document tree over libyaml's event parser.
//
// The tree keeps what decoding needs and libyaml knows: each scalar's text,
// whether it was written plain (its type then follows the YAML 1.1 rules) and
// its explicit tag. Aliases are expanded and YAML 1.1 merge keys ("<<")
// applied, as a YAML 1.1 reader does; a nesting depth limit and a node limit
// keep hostile input from exhausting the stack or memory.
#ifndef KESTREL_BASE_YAMLUTIL_H_
#define KESTREL_BASE_YAMLUTIL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kestrel {

struct YamlNode {
  enum class Kind { kScalar, kMapping, kSequence };

  Kind kind = Kind::kScalar;
  std::string tag;     // explicit tag as resolved by libyaml, e.g. "tag:yaml.org,2002:binary"
  std::string value;   // scalar text, quoting and escapes undone
  bool plain = false;  // scalar written in the plain style, without a tag
  size_t line = 0;     // 1-based line of the node's start
  std::vector<std::pair<std::shared_ptr<YamlNode>, std::shared_ptr<YamlNode>>> mapping;
  std::vector<std::shared_ptr<YamlNode>> sequence;

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  // A plain scalar that YAML 1.1 reads as null: "", "~", "null", "Null", "NULL".
  bool IsNull() const;
};

// Parses the first document of `text`. Returns nullptr (and OK) when the text
// holds no document at all; a syntax error anywhere in that document fails.
Result<std::shared_ptr<YamlNode>> ParseYamlDocument(std::string_view text);

// One entry of a mapping to write. A string value is styled by the YAML
// writer's rules for strings, so that it reads back as the same text: the
// empty text as "", a text holding a line feed as a literal block, a text that
// would otherwise read as null, a boolean, a number or a time in double
// quotes, anything else plain where the characters allow it and quoted
// otherwise. Any other value is written plain where the characters allow it.
struct YamlEntry {
  std::string_view key;
  std::string_view value;
  bool is_string = true;
};

// Writes a block mapping as one YAML document without a start marker, one line
// per entry (long values are never folded; a literal block takes its own
// lines, and one that keeps trailing empty lines is closed by "..."). Fails
// only on text that is not UTF-8.
Result<std::string> EmitYamlMapping(const std::vector<YamlEntry>& entries);

// Whether a plain scalar of this text would be read as something other than a
// string (null, boolean, integer, float, time, merge key) under YAML 1.1 or
// the YAML 1.2 core schema.
bool ResolvesAsNonString(std::string_view text);

}  // namespace kestrel

#endif  // KESTREL_BASE_YAMLUTIL_H_
