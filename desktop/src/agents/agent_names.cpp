#include "pemberdax/agents/agent_names.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <memory>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"

namespace pemberdax::agents {
namespace {

bool is_unshowable(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
  }
}

struct SpoofCloser {
  void operator()(USpoofChecker* c) const noexcept { uspoof_close(c); }
};
struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// ICU writes into a buffer it sizes: asked once, then again when too small.
template <class Fill>
std::string icu_text(Fill fill) {
  std::string out(64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fill(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    n = fill(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status) || n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<void> check_agent_name(std::string_view trimmed) {
  if (trimmed.empty()) return fail(std::string(kAgentNameRequired), ErrorKind::invalid_input, 400);
  if (!is_valid_utf8(trimmed)) return fail(std::string(kAgentNameUnshowable), ErrorKind::invalid_input, 400);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = next_utf8_scalar(trimmed, pos);
    if (is_unshowable(c)) return fail(std::string(kAgentNameUnshowable), ErrorKind::invalid_input, 400);
    if (++characters > kMaxAgentNameCharacters)
      return fail(std::string(kAgentNameTooLong), ErrorKind::invalid_input, 400);
  }
  return {};
}

std::string agent_name_skeleton(std::string_view input) {
  // This ICU's skeleton keeps format and default-ignorable characters (a
  // zero-width space stays): they are dropped here first.
  std::string name;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t at = pos;
    if (!is_unshowable(next_utf8_scalar(input, pos))) name.append(input.substr(at, pos - at));
  }
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, CaseMapCloser> cases(ucasemap_open(nullptr, U_FOLD_CASE_DEFAULT, &status));
  const std::unique_ptr<USpoofChecker, SpoofCloser> spoof(uspoof_open(&status));
  if (U_FAILURE(status)) return std::string(name);
  const std::string folded = icu_text([&](char* out, int32_t cap, UErrorCode* st) {
    return ucasemap_utf8FoldCase(cases.get(), out, cap, name.data(), static_cast<int32_t>(name.size()), st);
  });
  const std::string skeleton = icu_text([&](char* out, int32_t cap, UErrorCode* st) {
    return uspoof_getSkeletonUTF8(spoof.get(), 0, folded.data(), static_cast<int32_t>(folded.size()), out, cap, st);
  });
  // An input ICU refuses compares as what is left of it.
  return skeleton.empty() && !name.empty() ? name : skeleton;
}

std::string agent_fingerprint(std::string_view agent_id) {
  const auto digest = crypto::sha256(agent_id);
  const std::string hex = crypto::hex_lower(std::span(digest.data(), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

}  // namespace pemberdax::agents
