#pragma once

// How HTTP statuses are told in error messages.

#include <string>
#include <string_view>

namespace pemberdax::http {

// The standard reason phrase of a status (the HTTP status code registry),
// or empty when the registry has none.
std::string_view reason_phrase(long status);

// "401 Unauthorized"; "599 <unknown status code>" without a phrase.
std::string status_text(long status);

}  // namespace pemberdax::http
