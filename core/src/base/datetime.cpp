/*
 * Converts between instants (seconds since 1970 plus nanoseconds), calendar fields and RFC 3339
 * text, all in UTC. Parsing reads the text through Reader, builds an instant with civil_to_instant
 * and then removes the offset; writing goes the other way through to_civil. A leap second is held
 * throughout as second 59 with nanos of one billion or more, so each step must keep that form or
 * translate it. Range errors are returned when parsing, while normalize and unix_millis clamp to
 * the 64-bit limits.
 */
#include "pemberdax/base/datetime.hpp"

#include <time.h>

#include <cstddef>
#include <limits>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax {
namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds down where C++ division rounds toward zero. Second -1 belongs to day -1, but -1 / 86400
// alone would give day 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// From the remainder, not a - floor_div(a, b) * b: that product leaves the
// 64-bit range near the ends of it (INT64_MIN seconds is a valid instant).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be known to be 1 to 12, since it indexes the table.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// A nanos field of a second or more only stands for a leap second when it
// sits on second 59 of a minute; anything else is carried into the seconds so
// every later step sees one canonical form.
DateTime normalize(DateTime t) {
  if (t.nanos < kNanosPerSecond) return t;
  // Second 59 with 1.5 billion nanos stays as it is; second 60 with the same nanos becomes second
  // 61 with 500 million.
  if (t.nanos < 2 * kNanosPerSecond && floor_mod(t.seconds, 60) == 59) return t;
  std::int64_t carried = 0;
  // The carry is positive, so only the upper end can overflow; the result is then the last
  // nanosecond that fits.
  if (__builtin_add_overflow(t.seconds, static_cast<std::int64_t>(t.nanos / kNanosPerSecond), &carried)) {
    return DateTime{std::numeric_limits<std::int64_t>::max(), kNanosPerSecond - 1};
  }
  return DateTime{carried, t.nanos % kNanosPerSecond};
}

// Days since 1970-01-01 of a proleptic Gregorian date, in 128 bits so that no
// year a text can name overflows before the range check.
__int128 days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end.
  const __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  // Subtracting 399 first makes the division round down for negative years, which keeps yoe at 0
  // or above.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                               // [0, 399]
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 gives
  // 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. The day counts come from 64-bit seconds divided by 86400, so
// adding the shift cannot overflow.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  // The corrections take out the leap days so that the division by 365 is exact. For day 0, doe is
  // 135080 and (135080 - 92 + 3 - 0) / 365 gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 is March and 10 is January. January and February get their year
  // back on the next line.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::expected<DateTime, DateTimeParseError> civil_to_instant(const CivilDateTime& c) {
  using E = DateTimeParseError;
  // This must come before days_in_month, which relies on a valid month. Days above 31 are out of
  // range, while a day like 30 February is reported below as impossible.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::unexpected(E::out_of_range);
  }
  // Nanos of a billion or more are accepted only on second 59, where they mean a leap second.
  if (c.nanos >= 2 * kNanosPerSecond || (c.nanos >= kNanosPerSecond && c.second != 59)) {
    return std::unexpected(E::out_of_range);
  }
  if (c.day > days_in_month(c.year, c.month)) return std::unexpected(E::impossible);
  // The sum is made in 128 bits, so even an extreme year reaches the range check below without
  // overflowing.
  const __int128 seconds =
      days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(E::out_of_range);
  }
  return DateTime{static_cast<std::int64_t>(seconds), c.nanos};
}

template <class Out>
void append_digits(Out& out, std::uint64_t value, int width) {
  // A 64-bit value has at most 20 digits, so 24 is enough as long as width is no more than 24.
  char buf[24];
  int n = 0;
  // Digits are stored lowest first, then padded with zeros and copied out backwards: 7 with width
  // 3 becomes "007". The loop runs at least once, so zero still gives a digit.
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (; n < width; ++n) buf[n] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

// Reads the text left to right; each step reports the first fault it meets.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Callers must check at_end first, because neither peek nor skip does.
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Reads exactly count digits. Running out of text is too_short and any other character is
  // invalid, so the two faults stay distinct.
  std::expected<unsigned, DateTimeParseError> digits(int count) {
    unsigned value = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return std::unexpected(DateTimeParseError::too_short);
      if (!is_digit(peek())) return std::unexpected(DateTimeParseError::invalid);
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      skip();
    }
    return value;
  }

  // Two digits holding a value in [lo, hi].
  std::expected<unsigned, DateTimeParseError> field(unsigned lo, unsigned hi) {
    const unsigned value = PDX_TRY(digits(2));
    if (value < lo || value > hi) return std::unexpected(DateTimeParseError::out_of_range);
    return value;
  }

  std::expected<void, DateTimeParseError> literal(char c) {
    if (at_end()) return std::unexpected(DateTimeParseError::too_short);
    if (peek() != c) return std::unexpected(DateTimeParseError::invalid);
    skip();
    return {};
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::expected<std::int64_t, DateTimeParseError> read_year(Reader& r) {
  using E = DateTimeParseError;
  if (r.at_end()) return std::unexpected(E::too_short);
  // Without a sign the year is exactly four digits; a fifth digit then fails where the caller
  // expects '-'.
  if (r.peek() != '+' && r.peek() != '-') return static_cast<std::int64_t>(PDX_TRY(r.digits(4)));
  // A signed year has four digits or more; its size is bounded only by the
  // instant it has to fit.
  const bool negative = r.peek() == '-';
  r.skip();
  std::int64_t magnitude = 0;
  int count = 0;
  bool overflow = false;
  while (!r.at_end() && Reader::is_digit(r.peek())) {
    // Once overflow is set the arithmetic stops, but the digits are still consumed and counted.
    overflow = overflow || __builtin_mul_overflow(magnitude, 10, &magnitude) ||
               __builtin_add_overflow(magnitude, r.peek() - '0', &magnitude);
    ++count;
    r.skip();
  }
  // If the text ended, more digits could have followed; otherwise a wrong character stands where a
  // digit was needed.
  if (count < 4) return std::unexpected(r.at_end() ? E::too_short : E::invalid);
  if (overflow) return std::unexpected(E::out_of_range);
  return negative ? -magnitude : magnitude;
}

std::expected<std::uint32_t, DateTimeParseError> read_fraction(Reader& r) {
  using E = DateTimeParseError;
  if (r.at_end()) return std::unexpected(E::too_short);
  if (!Reader::is_digit(r.peek())) return std::unexpected(E::invalid);
  std::uint32_t nanos = 0;
  std::uint32_t scale = kNanosPerSecond;
  while (!r.at_end() && Reader::is_digit(r.peek())) {
    if (scale > 1) {  // digits past nanoseconds are dropped
      scale /= 10;
      // Each digit is worth a tenth of the one before: ".25" adds 2 * 100000000 and 5 * 10000000,
      // giving 250000000.
      nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
    }
    r.skip();
  }
  return nanos;
}

// The offset east of UTC in seconds.
std::expected<std::int32_t, DateTimeParseError> read_offset(Reader& r) {
  using E = DateTimeParseError;
  if (r.at_end()) return std::unexpected(E::too_short);
  const char c = r.peek();
  if (c == 'Z' || c == 'z') {
    r.skip();
    return 0;
  }
  if (c == 'U' || c == 'u') {
    // The first letter has not been consumed yet, so the loop checks all of "UTC". Setting bit
    // 0x20 makes the match ignore case.
    for (const char want : {'u', 't', 'c'}) {
      if (r.at_end()) return std::unexpected(E::too_short);
      if ((r.peek() | 0x20) != want) return std::unexpected(E::invalid);
      r.skip();
    }
    return 0;
  }
  if (c != '+' && c != '-') return std::unexpected(E::invalid);
  r.skip();
  const unsigned hours = PDX_TRY(r.digits(2));
  // The colon is optional: "+05:30" and "+0530" both give 19800 seconds.
  if (!r.at_end() && r.peek() == ':') r.skip();
  const unsigned minutes = PDX_TRY(r.digits(2));
  if (hours > 23 || minutes > 59) return std::unexpected(E::out_of_range);
  const auto seconds = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
  return c == '-' ? -seconds : seconds;
}

}  // namespace

// One shared instance, created on first use; callers get a reference and do not own it.
const Clock& system_clock() {
  class SystemClock final : public Clock {
   public:
    DateTime now() const override { return now_utc(); }
  };
  static const SystemClock clock;
  return clock;
}

DateTime now_utc() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return DateTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

CivilDateTime to_civil(DateTime t) {
  t = normalize(t);
  // Rounding down matters before 1970: second -1 becomes day -1 and second 86399 of it, which is
  // 1969-12-31 23:59:59.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const auto secs = static_cast<unsigned>(floor_mod(t.seconds, kSecondsPerDay));
  const CivilDate date = civil_from_days(days);
  // For a leap second this returns second 59 with nanos above the usual range, which from_civil
  // accepts back.
  return CivilDateTime{date.year, date.month, date.day, secs / 3600, secs / 60 % 60, secs % 60, t.nanos};
}

std::expected<DateTime, std::string_view> from_civil(const CivilDateTime& c) {
  auto t = civil_to_instant(c);
  if (!t) return std::unexpected(message(t.error()));
  return *t;
}

std::int64_t unix_millis(DateTime t) {
  t = normalize(t);
  std::int64_t millis = 0;
  // A leap second runs on into the next second: second 59 with 1.5 billion nanos gives 60500. On
  // overflow the result is clamped toward the sign of the seconds.
  if (__builtin_mul_overflow(t.seconds, 1000, &millis) ||
      __builtin_add_overflow(millis, static_cast<std::int64_t>(t.nanos / 1'000'000), &millis)) {
    return t.seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return millis;
}

DateTime from_unix_seconds(std::int64_t s, std::uint32_t nanos) { return normalize(DateTime{s, nanos}); }

template <class Out>
void write_rfc3339(Out& out, DateTime t) {
  const CivilDateTime c = to_civil(t);
  // Years outside 0 to 9999 are written with a sign, the form read_year needs to accept more than
  // four digits.
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out.push_back(c.year < 0 ? '-' : '+');
    // Negating in unsigned arithmetic is defined for every value, including the lowest.
    const std::uint64_t magnitude =
        c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
    append_digits(out, magnitude, 4);
  }
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  append_digits(out, c.hour, 2);
  out.push_back(':');
  append_digits(out, c.minute, 2);
  out.push_back(':');
  std::uint32_t nanos = c.nanos;
  unsigned second = c.second;
  // The stored form is turned back into text here: second 59 with 1.5 billion nanos is written as
  // "60.500".
  if (nanos >= kNanosPerSecond) {  // leap second
    second = 60;
    nanos -= kNanosPerSecond;
  }
  append_digits(out, second, 2);
  if (nanos != 0) {
    out.push_back('.');
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives
    // ".500" and 1000 gives ".000001".
    if (nanos % 1'000'000 == 0) {
      append_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(out, nanos / 1'000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  out.push_back('Z');
}

// The template body lives in this source file, so each output type used elsewhere needs its own
// instantiation here.
template void write_rfc3339<std::string>(std::string&, DateTime);
template void write_rfc3339<WipedText>(WipedText&, DateTime);
template void write_rfc3339<WipingAppender>(WipingAppender&, DateTime);

std::string to_rfc3339(DateTime t) {
  std::string out;
  // With a four-digit year the longest text is 30 characters, so it fits without growing.
  out.reserve(32);
  write_rfc3339(out, t);
  return out;
}

std::string_view message(DateTimeParseError e) {
  switch (e) {
    case DateTimeParseError::out_of_range:
      return "input is out of range";
    case DateTimeParseError::impossible:
      return "no possible date and time matching input";
    case DateTimeParseError::not_enough:
      return "input is not enough for unique date and time";
    case DateTimeParseError::invalid:
      return "input contains invalid characters";
    case DateTimeParseError::too_short:
      return "premature end of input";
    case DateTimeParseError::too_long:
      return "trailing input";
  }
  return "input contains invalid characters";
}

std::expected<DateTime, DateTimeParseError> parse_rfc3339(std::string_view text) {
  using E = DateTimeParseError;
  Reader r(text);
  // Each field is range-checked as soon as it is read; whether the day exists
  // in its month is only known once the whole text has been read.
  const std::int64_t year = PDX_TRY(read_year(r));
  PDX_TRY_VOID(r.literal('-'));
  const unsigned month = PDX_TRY(r.field(1, 12));
  PDX_TRY_VOID(r.literal('-'));
  const unsigned day = PDX_TRY(r.field(1, 31));
  if (r.at_end()) return std::unexpected(E::too_short);
  // A space or a lower-case 't' is accepted between date and time, though only 'T' is written.
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') return std::unexpected(E::invalid);
  r.skip();
  const unsigned hour = PDX_TRY(r.field(0, 23));
  PDX_TRY_VOID(r.literal(':'));
  const unsigned minute = PDX_TRY(r.field(0, 59));
  PDX_TRY_VOID(r.literal(':'));
  // Second 60 is accepted in any minute, not only at 23:59.
  const unsigned second = PDX_TRY(r.field(0, 60));

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    nanos = PDX_TRY(read_fraction(r));
  }
  const std::int32_t offset = PDX_TRY(read_offset(r));
  // Anything after the offset, even a space, is rejected.
  if (!r.at_end()) return std::unexpected(E::too_long);

  // Second 60 is a leap second, held on second 59.
  const bool leap = second == 60;
  const DateTime local = PDX_TRY(civil_to_instant(
      CivilDateTime{year, month, day, hour, minute, leap ? 59u : second, leap ? nanos + kNanosPerSecond : nanos}));
  std::int64_t utc = 0;
  // The offset is east of UTC, so it is subtracted: 12:00+02:00 is 10:00 UTC. Offsets are whole
  // minutes, so a leap second stays on second 59.
  if (__builtin_sub_overflow(local.seconds, static_cast<std::int64_t>(offset), &utc)) {
    return std::unexpected(E::out_of_range);
  }
  return DateTime{utc, local.nanos};
}

}  // namespace pemberdax
