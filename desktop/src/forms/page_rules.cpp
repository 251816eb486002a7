#include "pemberdax/forms/page_rules.hpp"

#include <string>

namespace pemberdax::forms {

json::Expected<DateTime> datetime_from_page_value(json::Value&& v) {
  const DateTime t = PDX_JTRY(json::Codec<DateTime>::from_value(std::move(v)));
  // An offset can carry 0000-01-01 or 9999-12-31 across the year bound;
  // such an instant has no four-digit form to be written in.
  if (!within_page_years(t)) {
    return std::unexpected(json::JsonReadError::custom(std::string(message(DateTimeParseError::out_of_range))));
  }
  return t;
}

bool within_page_years(DateTime t) {
  const std::int64_t year = to_civil(t).year;
  return year >= 0 && year <= 9999;
}

}  // namespace pemberdax::forms
