/*
 * Turns configured prefix texts into templates, expands them for a UTC time, and walks the time
 * units a dated prefix steps through. Parse scans each "{", matches it against four placeholders,
 * records the finest unit as unit_ and checks that every coarser unit appears too. Expand then
 * swaps each placeholder for the zero-padded field of the time. WithoutOverlaps compares templates
 * by text and head. DateSteps and UnitBefore use UnitStart to reach a unit's start and Step to
 * move whole units from there.
 */
#include "prefixes.h"

#include <algorithm>

#include "fmt/format.h"

namespace kestrel {
namespace {

// The table runs year, month, day, hour, so entry i belongs to unit i+1. Parse's coarser-unit
// check and Expand's values array both rely on this order.
struct Placeholder {
  std::string_view text;
  DateUnit unit;
};
constexpr Placeholder kPlaceholders[] = {{"{yyyy}", DateUnit::kYear},
                                         {"{mm}", DateUnit::kMonth},
                                         {"{dd}", DateUnit::kDay},
                                         {"{hh}", DateUnit::kHour}};

// The unit's start at or before `civil`.
CivilTime UnitStart(DateUnit unit, CivilTime civil) {
  // Fields are cleared from the finest up, returning at the unit asked for. kNone falls through
  // like kYear and gives the year's start.
  civil.nanos = 0;
  civil.second = 0;
  civil.minute = 0;
  if (unit == DateUnit::kHour) return civil;
  civil.hour = 0;
  if (unit == DateUnit::kDay) return civil;
  civil.day = 1;
  if (unit == DateUnit::kMonth) return civil;
  civil.month = 1;
  return civil;
}

// `civil` (a unit's start) moved by `steps` units.
CivilTime Step(DateUnit unit, CivilTime civil, int steps) {
  switch (unit) {
    case DateUnit::kHour:
    case DateUnit::kDay: {
      // Hours and days are added as nanoseconds to a UTC Time, where a day is always 24 hours.
      // Crossing a month or year end is left to the conversion back to civil fields.
      const int64_t hours = unit == DateUnit::kHour ? steps : int64_t{24} * steps;
      const Time moved = Time::FromCivil(civil, 0).AddNanos(hours * 3'600'000'000'000);
      return moved.InUTC().Civil();
    }
    case DateUnit::kMonth: {
      // Months are counted as year*12 + month-1. For example, month 12 of year 5 stepped by 1
      // gives 72, which is year 6, month 1. The day stays valid because the input is a unit's
      // start, with day 1.
      const int64_t months = civil.year * 12 + (civil.month - 1) + steps;
      civil.year = months / 12;
      civil.month = static_cast<int>(months % 12) + 1;
      return civil;
    }
    case DateUnit::kYear:
      civil.year += steps;
      return civil;
    // kNone has no step, so the time comes back unchanged and a DateSteps of kNone never advances.
    case DateUnit::kNone:
      break;
  }
  return civil;
}

}  // namespace

Result<PrefixTemplate> PrefixTemplate::Parse(std::string_view text) {
  PrefixTemplate parsed;
  parsed.text_ = std::string(text);
  // Indexed by DateUnit's value, kNone through kHour.
  bool seen[5] = {};
  for (size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    const size_t close = text.find('}', open);
    // An unclosed "{" takes the rest of the text as its placeholder. That matches none of the
    // four, so it fails below.
    const std::string_view placeholder =
        close == std::string_view::npos ? text.substr(open) : text.substr(open, close - open + 1);
    const Placeholder* known = nullptr;
    for (const Placeholder& p : kPlaceholders) {
      if (placeholder == p.text) known = &p;
    }
    if (known == nullptr) {
      return Status::Error(fmt::format(
          "prefix \"{}\" holds \"{}\", which is none of {{yyyy}}, {{mm}}, {{dd}} and {{hh}}", text,
          placeholder));
    }
    seen[static_cast<int>(known->unit)] = true;
    // unit_ ends as the finest placeholder seen. A placeholder may appear more than once.
    parsed.unit_ = std::max(parsed.unit_, known->unit);
  }
  // A finer placeholder needs every coarser one: "{dd}" alone would name
  // the same folder in every month.
  for (int unit = static_cast<int>(DateUnit::kYear); unit <= static_cast<int>(parsed.unit_);
       ++unit) {
    if (!seen[unit]) {
      // For example, "{yyyy}/{dd}" has unit_ kDay and no kMonth seen, so the error names "{mm}".
      return Status::Error(fmt::format("prefix \"{}\" has no {} before its finer placeholders",
                                       text, kPlaceholders[unit - 1].text));
    }
  }
  return parsed;
}

std::string_view PrefixTemplate::head() const {
  // With no placeholder, find gives npos and min keeps the whole text.
  return std::string_view(text_).substr(0, std::min(text_.find('{'), text_.size()));
}

std::string PrefixTemplate::Expand(const Time& time) const {
  // A kNone template holds no "{" at all, since Parse refuses any brace that is not a placeholder.
  if (unit_ == DateUnit::kNone) return text_;
  const CivilTime civil = time.InUTC().Civil();
  const std::string values[] = {
      fmt::format("{:04d}", civil.year), fmt::format("{:02d}", civil.month),
      fmt::format("{:02d}", civil.day), fmt::format("{:02d}", civil.hour)};
  std::string out;
  std::string_view rest = text_;
  while (!rest.empty()) {
    const size_t open = rest.find('{');
    // When no "{" is left, substr(0, npos) appends all of the rest before the loop ends.
    out.append(rest.substr(0, open));
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open);
    // Parse admitted only the four placeholders, so one of them starts rest here. values[i] is the
    // padded field for kPlaceholders[i]; month 3, for example, gives "03".
    for (size_t i = 0; i < std::size(kPlaceholders); ++i) {
      if (rest.starts_with(kPlaceholders[i].text)) {
        out.append(values[i]);
        rest.remove_prefix(kPlaceholders[i].text.size());
        break;
      }
    }
  }
  return out;
}

Result<std::vector<PrefixTemplate>> ParsePrefixes(
    const std::optional<std::vector<std::string>>& configured, std::string_view key) {
  std::vector<PrefixTemplate> prefixes;
  // An empty vector stands for no configured prefix. A configured but empty list is refused
  // instead.
  if (!configured) return prefixes;
  if (configured->empty()) {
    return Status::Error(fmt::format("{} is an empty list: give one prefix or more", key));
  }
  for (const std::string& text : *configured) {
    Result<PrefixTemplate> parsed = PrefixTemplate::Parse(text);
    if (!parsed.ok()) return Status::Error(fmt::format("{}: {}", key, parsed.status()));
    prefixes.push_back(std::move(parsed).value());
  }
  return prefixes;
}

std::vector<PrefixTemplate> WithoutOverlaps(std::vector<PrefixTemplate> prefixes) {
  std::vector<PrefixTemplate> kept;
  // Compares each pair, and survivors keep their input order.
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const PrefixTemplate& candidate = prefixes[i];
    bool covered = false;
    for (size_t j = 0; j < prefixes.size() && !covered; ++j) {
      if (i == j) continue;
      const PrefixTemplate& other = prefixes[j];
      if (other.text() == candidate.text()) {
        covered = j < i;  // the first of equal ones stays
      } else if (other.unit() == DateUnit::kNone) {
        // Only plain prefixes cover others. "logs/" covers "logs/app/{yyyy}/" because that one's
        // head "logs/app/" begins with it. A dated prefix covers only an equal text.
        covered = candidate.head().starts_with(other.text());
      }
    }
    if (!covered) kept.push_back(candidate);
  }
  return kept;
}

DateSteps::DateSteps(DateUnit unit, const Time& from)
    : unit_(unit), current_(Time::FromCivil(UnitStart(unit, from.InUTC().Civil()), 0)) {}

// Moves the current start's civil fields by one unit and converts them back to a Time.
void DateSteps::Next() { current_ = Time::FromCivil(Step(unit_, current_.Civil(), 1), 0); }

Time DateSteps::UnitBefore(DateUnit unit, const Time& time) {
  // For kMonth and a time in month 1 of year 5, the start of month 1 stepped by -1 gives the month
  // count 59, which is month 12 of year 4.
  return Time::FromCivil(Step(unit, UnitStart(unit, time.InUTC().Civil()), -1), 0);
}

}  // namespace kestrel
