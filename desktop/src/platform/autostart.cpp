/*
 * Turns starting with the system on and off through a desktop entry in the user's autostart
 * folder. XdgAutostart keeps no flag of its own: enabling writes the file, disabling removes it,
 * and the query reads it back, so changes made by other programs are seen. MemoryAutostart answers
 * the same calls from a flag and can be told to fail.
 */
#include "pemberdax/platform/autostart.hpp"

#include <fmt/format.h>

#include "files.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/storage/atomic_file.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryName = "pemberdax.desktop";

// One Exec argument: double-quoted, with the characters the desktop-entry
// rules reserve inside quotes escaped, then escaped again as a string value
// (backslashes doubled), and "%" doubled for the field codes.
std::string exec_quoted(std::string_view arg) {
  // A dollar sign comes out as two backslashes and the sign: reading the string value halves the
  // backslashes, and the quoting rule uses up the one left. A backslash becomes four for the same
  // reason.
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::optional<fs::path> config_home(const storage::EnvironmentLookup& env) {
  // An empty or relative XDG_CONFIG_HOME is passed over in favour of .config under HOME.
  if (std::optional<std::string> xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (std::optional<std::string> home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

std::string_view trimmed_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::string> autostart_desktop_entry(const fs::path& executable) {
  const std::string& path = executable.native();
  bool plain = !path.empty() && is_valid_utf8(path);
  // A line break in the path would end the Exec line and start another entry line, so control
  // characters are refused rather than escaped.
  for (const unsigned char c : path) plain = plain && c >= 0x20 && c != 0x7f;
  if (!plain)
    return fail("Cannot register the start with the system: the program path is not plain text",
                ErrorKind::invalid_input);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pemberdax\n"
      "Comment=Keeps Pemberdax ready in the notification area\n"
      "Exec={} {}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_quoted(path), kAutostartArgument);
}

XdgAutostart::XdgAutostart(fs::path executable, storage::EnvironmentLookup env, storage::FileLayer& files,
                           RandomSource& random)
    : executable_(std::move(executable)), env_(std::move(env)), files_(files), random_(random) {}

Result<fs::path> XdgAutostart::entry_path() const {
  const std::optional<fs::path> base = config_home(env_);
  if (!base)
    return fail("Cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set", ErrorKind::not_found);
  return *base / "autostart" / kEntryName;
}

// A missing file means disabled. An existing one means enabled unless a line switches it off, so
// an entry with neither of the two lines counts as enabled.
Result<bool> XdgAutostart::is_enabled() {
  const fs::path path = PDX_TRY(entry_path());
  if (!PDX_TRY(files_.exists(path))) return false;
  const std::string content = PDX_TRY(detail::read_whole_file(files_, path));
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed_line(rest.substr(0, end));
    // A last line without a line break leaves rest empty, which ends the loop after that line is
    // checked.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Result<void> XdgAutostart::enable() {
  const fs::path path = PDX_TRY(entry_path());
  // Built before the folder is created, so a path that cannot be written leaves the disk
  // untouched.
  const std::string entry = PDX_TRY(autostart_desktop_entry(executable_));
  PDX_TRY_VOID(files_.create_directories(path.parent_path()));
  return storage::write_file_atomic(path, entry, files_, random_);
}

Result<void> XdgAutostart::disable() {
  const fs::path path = PDX_TRY(entry_path());
  Result<void> removed = files_.remove_file(path);
  // A file that is already gone is the state asked for, so disabling twice succeeds.
  if (!removed && removed.error().kind() == ErrorKind::not_found) return {};
  return removed;
}

Result<bool> MemoryAutostart::is_enabled() {
  if (fail_query) return fail("autostart state unavailable");
  return enabled;
}

Result<void> MemoryAutostart::enable() {
  // A failed change returns before the flag is set, so the earlier state stays.
  if (fail_change) return fail("autostart cannot be changed");
  enabled = true;
  return {};
}

Result<void> MemoryAutostart::disable() {
  if (fail_change) return fail("autostart cannot be changed");
  enabled = false;
  return {};
}

}  // namespace pemberdax::platform
