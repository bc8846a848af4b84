// The checks of the settings table: the text each fault raises.
#include "corpus/settings.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "corpus/params.h"

namespace {

// The format must hold exactly one %s, which takes the name; snprintf cuts a message longer than
// 159 characters.
std::string text(const char* format, const char* name) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, name);
  return buffer;
}

// Integers and logicals arrive widened to double, which holds INT_MIN exactly, so comparing with
// == is reliable.
bool is_na(const SettingSpec& spec, double value) {
  return spec.kind == SettingKind::real ? std::isnan(value) : value == INT_MIN;
}

// NaN fails each comparison here, so it is out of range for every kind of bound.
bool in_range(const SettingRange& range, double value) {
  switch (range.bound) {
    case SettingRange::at_least:
      return value >= range.minimum;
    case SettingRange::above:
      return value > range.minimum;
    case SettingRange::flag:
      return value == 0 || value == 1;
    case SettingRange::one_of:
      // The tests before the shift keep the cast and shift count within 0 to 31 and refuse
      // fractions. one_of(0, 2, 3) gives choices 13: value 3 shifts it to 1 and passes, value 1
      // shifts it to 6, whose low bit is 0, and fails.
      return value >= 0 && value < 32 && value == std::floor(value) &&
             (range.choices >> static_cast<int>(value) & 1u) != 0;
    case SettingRange::any:
      break;
  }
  return !std::isnan(value);
}

// "%s must be ..." for a value out of range (NaN and NA among them).
std::string range_text(const SettingSpec& spec) {
  const SettingRange& r = spec.range;
  // For an integer, at least 1 and above 0 are the same; a real minimum of 1 falls through to the
  // "at least 1" wording, since 0.5 is positive yet refused.
  if ((r.bound == SettingRange::above && r.minimum == 0) ||
      (r.bound == SettingRange::at_least && r.minimum == 1 && spec.kind == SettingKind::integer)) {
    return text("%s_ must be positive.", spec.name);
  }
  if (r.bound == SettingRange::at_least && r.minimum == 0) {
    return text("%s_ must not be negative.", spec.name);
  }
  if (r.bound == SettingRange::one_of) {
    std::string values;
    int shown = 0;
    for (int v = 0; v < 32; ++v) {
      if ((r.choices >> v & 1u) == 0) continue;
      // No bits left above v means v ends the list: 13 yields "0, 2 or 3".
      const bool last = (r.choices >> (v + 1)) == 0;
      if (shown > 0) values += last ? " or " : ", ";
      values += std::to_string(v);
      ++shown;
    }
    return std::string(spec.name) + "_ must be " + values + ".";
  }
  char bound[64];
  std::snprintf(bound, sizeof bound, "%s %g", r.bound == SettingRange::above ? "above" : "at least",
                r.minimum);
  return std::string(spec.name) + "_ must be " + bound + ".";
}

}  // namespace

std::string setting_fault(SettingId id, double value, SettingChecks checks) {
  const SettingSpec& spec = setting_spec(id);
  if (checks == SettingChecks::types) return std::string();
  // A range check of training refuses NA itself, in its own words.
  if (checks == SettingChecks::training && spec.training && !in_range(spec.range, value)) {
    return range_text(spec);
  }
  // Wrapper calls skip the range test, so an ntopics of 0 passes there but not in training.
  if (is_na(spec, value)) return text("%s_ must not be NA.", spec.name);
  // A finite number beyond single precision would reach the model as infinity.
  if (spec.kind == SettingKind::real && std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "%s_ must be at most %g in size: it is stored in single precision.", spec.name,
                  static_cast<double>(FLT_MAX));
    return buffer;
  }
  return std::string();
}

// SettingId values follow the table's rows from 0, so the loop visits them in call order. A fresh
// Params stops at the first row, with "ntopics_ must be positive."
std::string check_params(const Params& params) {
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingId id = static_cast<SettingId>(i);
    std::string fault = setting_fault(id, params.value(id), SettingChecks::training);
    if (!fault.empty()) return fault;
  }
  return std::string();
}
