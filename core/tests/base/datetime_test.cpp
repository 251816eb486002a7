/*
 * Checks the conversions between seconds plus nanoseconds since 1970, RFC 3339 text, split civil
 * fields and Unix time, mostly through tables of inputs and expected results. Writing and parsing
 * are tested apart and then as a round trip, so an error shared by both directions still has to
 * get past literal values, a day-by-day calendar walk or GNU date. The tests share the constants
 * below and one convention: nanos count forward from seconds, even before 1970, and a value of
 * 1'000'000'000 or more on second 59 marks a leap second.
 */
#include "pemberdax/base/datetime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace pemberdax {
namespace {

constexpr std::int64_t k20240305 = 1709622489;  // 2024-03-05T07:08:09Z
constexpr std::int64_t kLeap2016 = 1483228799;  // 2016-12-31T23:59:59Z
constexpr std::int64_t kYear0 = -62167219200;   // 0000-01-01T00:00:00Z
// The first instant that needs a five-digit year, so it serves as an exclusive upper bound; the
// last four-digit second is one less.
constexpr std::int64_t kYear10000 = 253402300800;

TEST(WriteRfc3339, Table) {
  struct Case {
    DateTime t;
    const char* text;
  };
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 gives
  // .120, while 1'000 needs six digits and gives .000001. Years outside 0000 to 9999 carry a sign.
  // Year 0 exists and is a leap year, but year -1 has 365 days, hence the case 365 days before
  // kYear0. Half a second before 1970 is {-1, 500'000'000}.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{k20240305, 0}, "2024-03-05T07:08:09Z"},
      {{k20240305, 120'000'000}, "2024-03-05T07:08:09.120Z"},
      {{k20240305, 1'000}, "2024-03-05T07:08:09.000001Z"},
      {{k20240305, 123'456'700}, "2024-03-05T07:08:09.123456700Z"},
      {{k20240305, 1}, "2024-03-05T07:08:09.000000001Z"},
      {{k20240305, 999'999'000}, "2024-03-05T07:08:09.999999Z"},
      // A leap second shows as second 60, its fraction less the extra second.
      {{kLeap2016, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{kLeap2016, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
      {{kYear0, 0}, "0000-01-01T00:00:00Z"},
      {{kYear10000 - 1, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
      {{kYear10000, 0}, "+10000-01-01T00:00:00Z"},
      {{kYear0 - 1, 0}, "-0001-12-31T23:59:59Z"},
      {{kYear0 - 365 * 86400, 0}, "-0001-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{-86400 * 365, 0}, "1969-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(c.t), c.text) << c.t.seconds << "." << c.t.nanos;
    // Text already in the string must survive: write_rfc3339 appends, it does not replace.
    std::string out = "prefix ";
    write_rfc3339(out, c.t);
    EXPECT_EQ(out, std::string("prefix ") + c.text);
  }
}

TEST(WriteRfc3339, EveryRepresentableInstantReadsBack) {
  // Both ends of the seconds range, an instant just before year 0 and the largest fraction a leap
  // second can hold.
  for (const DateTime t : {DateTime{INT64_MIN, 0}, DateTime{INT64_MAX, 999'999'999}, DateTime{kYear0 - 1, 1},
                           DateTime{kLeap2016, 1'999'999'999}}) {
    const std::string text = to_rfc3339(t);
    auto back = parse_rfc3339(text);
    // GoogleTest evaluates the streamed part only when the assertion fails, so error() is read
    // only when there is no value.
    ASSERT_TRUE(back.has_value()) << text << ": " << message(back.error());
    EXPECT_EQ(*back, t) << text;
  }
  // The time of day here is 30'592 seconds, so midnight of this date lies below INT64_MIN. A
  // parser that multiplied whole days by 86400 before adding the time would overflow on the way to
  // a result that fits.
  EXPECT_EQ(to_rfc3339({INT64_MIN, 0}), "-292277022657-01-27T08:29:52Z");
}

TEST(DateTimeParseError, Messages) {
  using E = DateTimeParseError;
  // The wording is part of the contract: the from_civil cases further down compare errors with the
  // out_of_range and impossible texts.
  EXPECT_EQ(message(E::out_of_range), "input is out of range");
  EXPECT_EQ(message(E::impossible), "no possible date and time matching input");
  EXPECT_EQ(message(E::not_enough), "input is not enough for unique date and time");
  EXPECT_EQ(message(E::invalid), "input contains invalid characters");
  EXPECT_EQ(message(E::too_short), "premature end of input");
  EXPECT_EQ(message(E::too_long), "trailing input");
}

TEST(ParseRfc3339, AcceptedForms) {
  struct Case {
    const char* text;
    DateTime t;
  };
  constexpr std::int64_t k20240101 = 1704067200;  // 2024-01-01T00:00:00Z
  // An offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00Z, and 10:00 at -05:30 is
  // 15:30Z. A leap second is placed the same way, so 00:59:60+01:00 on 1 January lands on second
  // 60 of 31 December in UTC. Fraction digits past the ninth are accepted without reaching nanos.
  const Case cases[] = {
      {"2024-01-01T10:00:00Z", {k20240101 + 36000, 0}},
      {"2024-01-01 10:00:00+02:00", {k20240101 + 8 * 3600, 0}},
      {"2024-01-01t10:00:00z", {k20240101 + 36000, 0}},
      {"2024-01-01T10:00:00UTC", {k20240101 + 36000, 0}},
      {"2024-01-01T10:00:00uTc", {k20240101 + 36000, 0}},
      {"2024-01-01T10:00:00-0530", {k20240101 + 15 * 3600 + 1800, 0}},
      {"2024-01-01T10:00:00-05:30", {k20240101 + 15 * 3600 + 1800, 0}},
      {"2024-01-01T00:30:00+01:00", {k20240101 - 1800, 0}},
      {"2024-01-01T10:00:00+23:59", {k20240101 + 36000 - 23 * 3600 - 59 * 60, 0}},
      {"2024-03-05T07:08:09.5Z", {k20240305, 500'000'000}},
      {"2024-03-05T07:08:09.000001Z", {k20240305, 1'000}},
      {"2024-03-05T07:08:09.1234567891234Z", {k20240305, 123'456'789}},
      {"2016-12-31T23:59:60Z", {kLeap2016, 1'000'000'000}},
      {"2016-12-31T23:59:60.25Z", {kLeap2016, 1'250'000'000}},
      {"2017-01-01T00:59:60+01:00", {kLeap2016, 1'000'000'000}},
      {"0000-01-01T00:00:00Z", {kYear0, 0}},
      {"+10000-01-01T00:00:00Z", {kYear10000, 0}},
      {"-0001-12-31T23:59:59Z", {kYear0 - 1, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << message(t.error());
    EXPECT_EQ(*t, c.t) << c.text << " read as " << to_rfc3339(*t);
  }
}

TEST(ParseRfc3339, Refusals) {
  using E = DateTimeParseError;
  struct Case {
    const char* text;
    E error;
  };
  // Text that ends while still a valid beginning is too_short, whereas a wrong character is
  // invalid. A signed year needs at least four digits, so "+202" is short but "+202-" is invalid;
  // an unsigned one takes exactly four. The year 9000000000000000 fits 64 bits, but its seconds do
  // not. When each field is in range and the month lacks that day, the error is impossible.
  const Case cases[] = {
      {"", E::too_short},
      {"2024", E::too_short},
      {"2024-01-01", E::too_short},
      {"2024-01-01T10:00", E::too_short},
      {"2024-01-01T10:00:00", E::too_short},
      {"2024-01-01T10:00:00.", E::too_short},
      {"2024-01-01T10:00:00+02", E::too_short},
      {"2024-01-01T10:00:00+02:", E::too_short},
      {"2024-01-01T10:00:00UT", E::too_short},
      {"+202", E::too_short},
      {"not a date", E::invalid},
      {"2024/01/01T10:00:00Z", E::invalid},
      {"2024-1-01T10:00:00Z", E::invalid},
      {"2024-01-01X10:00:00Z", E::invalid},
      {"2024-01-01T10:00:00.Z", E::invalid},
      {"2024-01-01T10:00:00 Z", E::invalid},
      {"2024-01-01T10:00:00GMT", E::invalid},
      {"2024-01-01T10:00:00UTX", E::invalid},
      {"2024-01-01T10:00:00+02-00", E::invalid},
      {"+202-01-01T10:00:00Z", E::invalid},
      {"20240-01-01T10:00:00Z", E::invalid},
      {"2024-13-01T10:00:00Z", E::out_of_range},
      {"2024-00-01T10:00:00Z", E::out_of_range},
      {"2024-01-32T10:00:00Z", E::out_of_range},
      {"2024-01-00T10:00:00Z", E::out_of_range},
      {"2024-01-01T24:00:00Z", E::out_of_range},
      {"2024-01-01T10:60:00Z", E::out_of_range},
      {"2024-01-01T10:00:61Z", E::out_of_range},
      {"2024-01-01T10:00:00+24:00", E::out_of_range},
      {"2024-01-01T10:00:00-01:60", E::out_of_range},
      {"+99999999999999999999-01-01T00:00:00Z", E::out_of_range},
      {"+9000000000000000-01-01T00:00:00Z", E::out_of_range},
      {"2023-02-29T00:00:00Z", E::impossible},
      {"1900-02-29T00:00:00Z", E::impossible},
      {"2024-02-30T00:00:00Z", E::impossible},
      {"2024-04-31T00:00:00Z", E::impossible},
      {"2024-01-01T10:00:00Zjunk", E::too_long},
      {"2024-01-01T10:00:00+02:00 ", E::too_long},
      {"2024-01-01T10:00:00+02:000", E::too_long},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << to_rfc3339(*t);
    // Comparing messages instead of enum values makes a failure readable, and loses nothing
    // because the six texts differ.
    EXPECT_EQ(message(t.error()), message(c.error)) << c.text;
  }
}

TEST(Civil, EveryDayFollowsTheLastAcrossCenturiesAndTheEdges) {
  // Walking day by day checks month lengths and leap years without restating
  // the conversion; the far edges show there is no overflow near them.
  for (const std::int64_t start_year : {-401, -262143, 262142}) {
    const CivilDateTime first{start_year, 1, 1, 0, 0, 0, 0};
    auto t = from_civil(first);
    ASSERT_TRUE(t.has_value()) << start_year;
    CivilDateTime prev = to_civil(*t);
    ASSERT_EQ(prev.year, start_year);
    // From year -401 the walk covers 293'532 days and ends in year 402, crossing the leap
    // centuries -400, 0 and 400 as well as ordinary ones. The far starts need only two years, with
    // 366 days per year as an upper estimate.
    const int days = start_year == -401 ? 802 * 366 : 2 * 366;
    for (int i = 1; i < days; ++i) {
      // Day i at 01:02:03 plus 7 ns, so a conversion that disturbs the time of day shows up too.
      // The 64-bit factor matters: 293'531 * 86400 does not fit an int.
      const DateTime next{t->seconds + i * std::int64_t{86400} + 3723, 7};
      const CivilDateTime c = to_civil(next);
      ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, 3723u);
      ASSERT_EQ(c.nanos, 7u);
      // The remainder of a negative year may be negative, but it is still zero for exact
      // multiples, so the rule holds before year 0 as well.
      const bool leap = prev.year % 4 == 0 && (prev.year % 100 != 0 || prev.year % 400 == 0);
      const unsigned month_len = prev.month == 2 ? (leap ? 29 : 28)
                                 : (prev.month == 4 || prev.month == 6 || prev.month == 9 || prev.month == 11) ? 30
                                                                                                               : 31;
      if (prev.day < month_len) {
        ASSERT_EQ(c.year, prev.year);
        ASSERT_EQ(c.month, prev.month);
        ASSERT_EQ(c.day, prev.day + 1);
      } else if (prev.month < 12) {
        ASSERT_EQ(c.year, prev.year);
        ASSERT_EQ(c.month, prev.month + 1);
        ASSERT_EQ(c.day, 1u);
      } else {
        ASSERT_EQ(c.year, prev.year + 1);
        ASSERT_EQ(c.month, 1u);
        ASSERT_EQ(c.day, 1u);
      }
      auto back = from_civil(c);
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(*back, next);
      // Each day is judged against the one before it, using date fields only; the first prev being
      // at midnight therefore makes no difference.
      prev = c;
    }
  }
}

TEST(Civil, FromCivilRefusesFieldsOutOfRangeAndMissingDays) {
  struct Case {
    CivilDateTime c;
    const char* error;  // nullptr: accepted
  };
  // Here a leap second is second 59 with nanos from 1'000'000'000 to 1'999'999'999; second 60 is
  // refused, although the parser takes it in text. The same excess on second 58 is out of range.
  // 1900 and 2000 cover both sides of the century rule.
  const Case cases[] = {
      {{2024, 2, 29, 0, 0, 0, 0}, nullptr},
      {{2000, 2, 29, 0, 0, 0, 0}, nullptr},
      {{2016, 12, 31, 23, 59, 59, 1'999'999'999}, nullptr},
      {{1900, 2, 29, 0, 0, 0, 0}, "no possible date and time matching input"},
      {{2023, 6, 31, 0, 0, 0, 0}, "no possible date and time matching input"},
      {{2023, 13, 1, 0, 0, 0, 0}, "input is out of range"},
      {{2023, 0, 1, 0, 0, 0, 0}, "input is out of range"},
      {{2023, 1, 0, 0, 0, 0, 0}, "input is out of range"},
      {{2023, 1, 1, 24, 0, 0, 0}, "input is out of range"},
      {{2023, 1, 1, 0, 60, 0, 0}, "input is out of range"},
      {{2023, 1, 1, 0, 0, 60, 0}, "input is out of range"},
      {{2023, 1, 1, 0, 0, 58, 1'000'000'000}, "input is out of range"},
      {{2023, 1, 1, 0, 0, 59, 2'000'000'000}, "input is out of range"},
      {{INT64_MAX, 1, 1, 0, 0, 0, 0}, "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = from_civil(c.c);
    if (c.error == nullptr) {
      EXPECT_TRUE(t.has_value()) << c.c.year << "-" << c.c.month << "-" << c.c.day;
    } else {
      ASSERT_FALSE(t.has_value()) << c.c.year << "-" << c.c.month << "-" << c.c.day;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

TEST(UnixTime, MillisFloorAndSecondsKeepLeapSecondsOnly) {
  EXPECT_EQ(unix_millis({0, 0}), 0);
  // 1001.999999 ms rounds down to 1001; before 1970 the rounding also goes towards the past, not
  // towards zero.
  EXPECT_EQ(unix_millis({1, 1'999'999}), 1001);
  EXPECT_EQ(unix_millis({-1, 999'500'000}), -1);  // -0.5 ms
  EXPECT_EQ(unix_millis({-2, 0}), -2000);
  EXPECT_EQ(unix_millis({-1, 0}), -1000);
  EXPECT_EQ(unix_seconds({-5, 3}), -5);

  EXPECT_EQ(from_unix_seconds(10, 5), (DateTime{10, 5}));
  // kLeap2016 is second 59 of its minute, so the excess stays in nanos instead of carrying into
  // seconds.
  EXPECT_EQ(from_unix_seconds(kLeap2016, 1'200'000'000), (DateTime{kLeap2016, 1'200'000'000}));
  // Not on second 59: the excess is a plain carry.
  EXPECT_EQ(from_unix_seconds(10, 2'500'000'000u), (DateTime{12, 500'000'000}));
}

TEST(SystemClock, ReadsTheRealtimeClock) {
  EXPECT_EQ(&system_clock(), &system_clock());
  const DateTime t = system_clock().now();
  // The clock reading is expected to hold an ordinary fraction, never the leap-second form.
  EXPECT_LT(t.nanos, 1'000'000'000u);
  EXPECT_GT(t.seconds, 1'700'000'000);  // later than November 2023
  EXPECT_LT(now_utc().nanos, 1'000'000'000u);
}

// "@<seconds>.<fraction>" as GNU date reads it: a signed decimal number.
std::string date_operand(DateTime t) {
  char buf[64];
  if (t.nanos == 0) {
    std::snprintf(buf, sizeof buf, "@%lld", static_cast<long long>(t.seconds));
  } else if (t.seconds >= 0) {
    std::snprintf(buf, sizeof buf, "@%lld.%09u", static_cast<long long>(t.seconds), t.nanos);
  } else {
    // Turns the forward-counting fraction into a decimal magnitude: {-3, 250'000'000} is -2.75, so
    // this prints 2 and 750'000'000. The sign is written by hand because {-1, 500'000'000} has
    // whole part 0, which would lose it. A zero fraction must not get here, as it would print ten
    // digits; nanos must be below 1'000'000'000.
    std::snprintf(buf, sizeof buf, "@-%lld.%09u", static_cast<long long>(-(t.seconds + 1)), 1'000'000'000u - t.nanos);
  }
  return buf;
}

TEST(Rfc3339, AgreesWithGnuDateAndReadsBack) {
  constexpr std::int64_t kYear1 = -62135596800;
  constexpr int kCount = 400;
  std::mt19937_64 rng(20240305);
  // Staying within years 1 to 9999 keeps the year at four unsigned digits, so both outputs line up
  // character by character.
  std::uniform_int_distribution<std::int64_t> secs(kYear1, kYear10000 - 1);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  std::vector<DateTime> samples;
  for (int i = 0; i < kCount; ++i) {
    DateTime t{secs(rng), 0};
    // Half with a fraction; all three widths turn up across the run.
    const std::uint32_t unit[] = {1'000'000, 1'000, 1};
    // Rounding down to the unit fixes the printed width. With i = 1 the unit is 1'000, so
    // 123'456'789 becomes 123'456'000 and prints as .123456.
    if (i % 2 == 1) t.nanos = nanos(rng) / unit[i % 3] * unit[i % 3];
    samples.push_back(t);
  }

  // A writable array, since mkstemp replaces the X characters with the name it chose.
  char path[] = "/tmp/pdx-datetime-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string input;
  for (const auto& t : samples) input += date_operand(t) + "\n";
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  // One date process converts the whole file, one output line per input line, so line i answers
  // sample i. Error output joins the same pipe, which lets a failed status quote the first line.
  const std::string command = std::string("LC_ALL=C date -u -f ") + path + " +%Y-%m-%dT%H:%M:%S.%N 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  // pclose waits for date to exit, so the input file is removed only after it has been read.
  const int status = ::pclose(pipe);
  ::unlink(path);
  if (status != 0 && lines.empty()) GTEST_SKIP() << "GNU date is not available";
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.front());
  // The loop below indexes lines by sample number, so a missing or extra line has to stop the test
  // here.
  ASSERT_EQ(lines.size(), samples.size());

  for (std::size_t i = 0; i < samples.size(); ++i) {
    const DateTime t = samples[i];
    const std::string ours = to_rfc3339(t);
    // GNU date prints nine fraction digits; ours has 0, 3, 6 or 9.
    const std::string& gnu = lines[i];
    // The dot's position in GNU's output also marks where the seconds end in ours; what follows
    // there is either a fraction or the Z.
    const std::size_t dot = gnu.find('.');
    ASSERT_NE(dot, std::string::npos) << gnu;
    ASSERT_EQ(ours.substr(0, dot), gnu.substr(0, dot)) << date_operand(t);
    std::string fraction = gnu.substr(dot + 1);
    while (fraction.size() > 3 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
    // Trimming groups of three zeros turns 120000000 into 120 and 000001000 into 000001, but
    // always leaves three digits. A whole second would keep 000, so it is handled separately and
    // expects a bare Z.
    const std::string expected_tail = (t.nanos == 0 ? std::string() : "." + fraction) + "Z";
    ASSERT_EQ(ours.substr(dot), expected_tail) << date_operand(t);

    auto back = parse_rfc3339(ours);
    ASSERT_TRUE(back.has_value()) << ours;
    ASSERT_EQ(*back, t) << ours;
  }
}

}  // namespace
}  // namespace pemberdax
