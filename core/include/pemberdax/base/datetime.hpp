#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pemberdax {

// A UTC instant with nanosecond precision. A leap second (23:59:60.x) is held
// as second 59 with `nanos` of one second or more, so `nanos` is below
// 2'000'000'000 and only reaches 1'000'000'000 inside a leap second.
struct DateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, negative before
  std::uint32_t nanos = 0;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// The calendar fields of an instant (proleptic Gregorian, UTC). `second` is
// 0-59; a leap second shows as 59 with `nanos` >= 1'000'000'000.
struct CivilDateTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
};

// Where the time comes from; tests pass a fixed one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime now() const = 0;
};
// The system clock at its full precision.
const Clock& system_clock();
DateTime now_utc();

CivilDateTime to_civil(DateTime t);
// Fails (nullopt-like) when a field is outside its range or the day does not
// exist in that month.
std::expected<DateTime, std::string_view> from_civil(const CivilDateTime& c);

// Milliseconds since the epoch, sub-millisecond part dropped (floor);
// negative before 1970.
std::int64_t unix_millis(DateTime t);
// Whole seconds since the epoch, the fraction dropped.
inline std::int64_t unix_seconds(DateTime t) { return t.seconds; }
DateTime from_unix_seconds(std::int64_t s, std::uint32_t nanos = 0);

// RFC 3339 text, always in UTC with "Z": four-digit year (signed and at least
// four digits outside 0-9999), fraction of 0, 3, 6 or 9 digits, second 60 for
// a leap second.
// Appends to a plain std::string, a WipedText or a WipingAppender (the three
// instantiated).
template <class Out>
void write_rfc3339(Out& out, DateTime t);
std::string to_rfc3339(DateTime t);

// Why an RFC 3339 text did not parse; each has one fixed message.
enum class DateTimeParseError : std::uint8_t {
  out_of_range,  // "input is out of range"
  impossible,    // "no possible date and time matching input"
  not_enough,    // "input is not enough for unique date and time"
  invalid,       // "input contains invalid characters"
  too_short,     // "premature end of input"
  too_long,      // "trailing input"
};
std::string_view message(DateTimeParseError e);

// Reads any RFC 3339 date-time: date, "T"/"t"/space, time with an optional
// fraction, then "Z"/"z", a numeric offset below 24 hours, or "UTC" in any
// letter case; converted to UTC.
std::expected<DateTime, DateTimeParseError> parse_rfc3339(std::string_view text);

}  // namespace pemberdax
