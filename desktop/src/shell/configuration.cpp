/*
 * Builds what the shell starts from: the settings of two windows, a content policy, and an updater
 * endpoint and key taken from the build's settings, bundled with the capability table and the
 * assets. Beside that it reads and orders version strings: the values made by
 * parse_semantic_version are what is_newer compares, and the pre-release text matters only when
 * the three numbers are equal. run_on_large_stack stands apart and runs a callable on a thread of
 * its own, returning after that thread has ended. Nothing here keeps state between calls.
 */
#include "pemberdax/shell/configuration.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <memory>
#include <system_error>

#include "pemberdax/base/owned_thread.hpp"

namespace pemberdax::shell {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" is a number but "01" is not, so each value has just one accepted spelling.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: from_chars stops quietly at the first non-digit ("12a" yields 12 with
  // one character left), while a value above 64 bits sets ec.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers: numeric ones compare as numbers and sort
// before alphanumeric ones; a longer list wins a tie.
int compare_pre_release(std::string_view a, std::string_view b) {
  while (true) {
    // Reached with all earlier identifiers equal. For "rc.1" against "rc.1.1" the third round
    // finds a empty and b holding "1", so a sorts first.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    const auto ad = a.find('.'), bd = b.find('.');
    const std::string_view ai = a.substr(0, ad), bi = b.substr(0, bd);
    a = ad == std::string_view::npos ? std::string_view{} : a.substr(ad + 1);
    b = bd == std::string_view::npos ? std::string_view{} : b.substr(bd + 1);
    const bool an = all_digits(ai), bn = all_digits(bi);
    if (an && bn) {
      // Without leading zeros the longer digit string is the larger number, and at equal length
      // text order is numeric order. So "9" sorts before "10", and identifiers too long for any
      // integer type compare without overflow.
      if (ai.size() != bi.size()) return ai.size() < bi.size() ? -1 : 1;
      if (const int c = ai.compare(bi); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      // Exactly one side is numeric here, and it is the lower one: "1" sorts before "alpha".
      return an ? -1 : 1;
    } else if (const int c = ai.compare(bi); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata goes before the search for a dash, because it may hold dashes itself:
  // "1.2.3+a-b" would otherwise gain the pre-release "b". Two versions that differ only after the
  // plus therefore parse to the same value.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemanticVersion v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    // A dash promises a pre-release, so "1.2.3-" is refused and does not pass as the release
    // 1.2.3. An empty pre_release can thus stand for "this is a release" in is_newer.
    if (v.pre_release.empty()) return std::nullopt;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

bool is_newer(const SemanticVersion& candidate, const SemanticVersion& running) {
  const auto a = std::tie(candidate.major, candidate.minor, candidate.patch);
  const auto b = std::tie(running.major, running.minor, running.patch);
  if (a != b) return a > b;
  // With equal numbers a release beats its own pre-releases: 1.2.0 is newer than 1.2.0-rc.1, but
  // not the other way round. Two equal releases give false, so the running version is never
  // offered to itself.
  if (candidate.pre_release.empty() || running.pre_release.empty()) {
    return candidate.pre_release.empty() && !running.pre_release.empty();
  }
  return compare_pre_release(candidate.pre_release, running.pre_release) > 0;
}

std::string content_security_policy() {
  // The IPC of this program is a script message channel, not a fetch, so
  // the app origin stands where other frameworks name their IPC origin.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' asset: {0} data:; connect-src {0} https: http://127.0.0.1:* http://localhost:*; "
      "object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'",
      kAppOrigin);
}

ApplicationConfiguration build_application_configuration(const BuildSettings& build) {
  ApplicationConfiguration c;
  // "unlock" finds "/unlock.html" and "/unlock/index.html" alike (the
  // scheme's fall-backs), whichever layout the front-end build chose.
  c.unlock_window = WindowSettings{.label = "unlock",
                                   .page = "unlock",
                                   .title = "Pemberdax",
                                   .width = 420,
                                   .height = 520,
                                   .min_width = 380,
                                   .min_height = 460,
                                   .max_width = 480,
                                   .max_height = 640,
                                   .resizable = false,
                                   .visible = false,
                                   .center = true,
                                   .devtools = false,
                                   .background = {248, 250, 251, 255}};
  c.main_window = WindowSettings{.label = "main",
                                 .page = "index.html",
                                 .title = "Pemberdax",
                                 .width = 1274,
                                 .height = 832,
                                 .min_width = 980,
                                 .min_height = 640,
                                 .max_width = std::nullopt,
                                 .max_height = std::nullopt,
                                 .resizable = true,
                                 .visible = true,
                                 .center = true,
                                 .devtools = false,
                                 .background = {248, 250, 251, 255}};
  c.content_security_policy = content_security_policy();
  if (!build.update_host.empty()) {
    // fmt halves doubled braces, so the four around each name leave two: the endpoint ends in
    // {{target}}/{{arch}}/{{current_version}}, placeholders still to be filled in. With an empty
    // host the endpoint keeps its default.
    c.updater.endpoint =
        fmt::format("https://{}/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", build.update_host);
  }
  c.updater.pubkey = build.update_pubkey;
  return c;
}

ApplicationContext build_application_context(const BuildSettings& build, AssetTable assets) {
  return ApplicationContext{build_application_configuration(build), build_capability_table(), assets};
}

Result<void> run_on_large_stack(const std::function<void()>& work) {
  // Ties the stack's size to the 8MiB named in the error text below; a smaller kStackBytes stops
  // the build.
  static_assert(OwnedStackThread::kStackBytes >= std::size_t{8} << 20);
  try {
    // Ordinary: the configuration comes from the build's settings; the owned stack is only for its size.
    OwnedStackThread thread([&work] {
      pthread_setname_np(pthread_self(), "config");
      work();
    });
    // The thread holds work by reference, so it has to end before this function returns.
    thread.join();
  } catch (const std::system_error& e) {
    return fail(fmt::format("unable to create thread with 8MiB stack: {}", e.code().message()));
  }
  return {};
}

}  // namespace pemberdax::shell
