// The name prefixes a pass lists under, as configured by aws.prefix and
// azure.prefix: plain texts, or texts with date placeholders ({yyyy}, {mm},
// {dd}, {hh}, in UTC) that stand for the folders a log source writes by
// date. A dated prefix is listed only for the dates that can hold something
// new: from the checkpoint, less the look-back and one unit more for clocks
// and late delivery, through the service's own date.
#ifndef KESTREL_PREFIXES_H_
#define KESTREL_PREFIXES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

// The step of a dated prefix: its finest placeholder.
enum class DateUnit { kNone, kYear, kMonth, kDay, kHour };

// One configured prefix.
class PrefixTemplate {
 public:
  // Fails on a placeholder other than the four, on one that skips a coarser
  // one ({dd} without {mm}, ...), and on an unclosed "{".
  static Result<PrefixTemplate> Parse(std::string_view text);

  DateUnit unit() const { return unit_; }
  const std::string& text() const { return text_; }
  // The text before the first placeholder: every name the prefix stands for
  // begins with it.
  std::string_view head() const;
  // The prefix for the unit that holds `time` (UTC).
  std::string Expand(const Time& time) const;

 private:
  std::string text_;
  DateUnit unit_ = DateUnit::kNone;
};

// The configured prefixes, checked; nullopt (nothing configured) lists the
// whole store. `key` names the setting in the error ("aws.prefix").
Result<std::vector<PrefixTemplate>> ParsePrefixes(
    const std::optional<std::vector<std::string>>& configured, std::string_view key);

// Drops prefixes that another one of the list already covers (equal ones,
// and those that begin with a plain one), so no object is listed twice.
std::vector<PrefixTemplate> WithoutOverlaps(std::vector<PrefixTemplate> prefixes);

// Walks the units of a dated prefix from the one holding `from`, each
// unit's start in UTC. Not thread-safe.
class DateSteps {
 public:
  DateSteps(DateUnit unit, const Time& from);
  // The start of the current unit.
  const Time& current() const { return current_; }
  void Next();
  // The unit one before the one holding `time`.
  static Time UnitBefore(DateUnit unit, const Time& time);

 private:
  DateUnit unit_;
  Time current_;
};

}  // namespace kestrel

#endif  // KESTREL_PREFIXES_H_
