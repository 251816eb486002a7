/*
 * Keeps an append-only log of JSON records, one per line, and reads the newest ones back. On the
 * way in, audit_line shrinks a record until it fits the line limit and append_audit_log adds it
 * with a single write. On the way out, read_agent_audit_log parses line by line and passes over
 * what does not parse. The two sides share nothing but the file in the data folder.
 */
#include "pemberdax/agents/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <system_error>

#include "pemberdax/base/text.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::agents {
namespace {

constexpr std::string_view kCutMark = "\u2026";

std::string cut_text(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back, so
  // no character is split: "aé" is three bytes, and a limit of 2 gives "a" plus the mark. The mark
  // comes on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + std::string(kCutMark);
}

json::Value capped(const json::Value& v, std::size_t text_limit, std::size_t members) {
  if (v.is_string()) return json::Value(cut_text(v.as_string(), text_limit));
  if (v.is_array()) {
    const json::Array& in = v.as_array();
    json::Array out;
    for (std::size_t i = 0; i < in.size() && i < members; ++i) out.push_back(capped(in[i], text_limit, members));
    // With members at 16, an array of 20 keeps 16 elements and ends in a "4 more" entry. Objects
    // lose their extra members without such a note.
    if (in.size() > members) out.emplace_back(std::string(kCutMark) + std::to_string(in.size() - members) + " more");
    return out;
  }
  if (v.is_object()) {
    json::Object out;
    std::size_t i = 0;
    for (const auto& [key, value] : v.as_object()) {
      if (i++ == members) break;
      out.insert_or_assign(cut_text(key, text_limit), capped(value, text_limit, members));
    }
    return out;
  }
  return v;
}

}  // namespace

std::string audit_line(const json::Value& record) {
  std::string line = json::to_json_string(record);
  // Each round starts again from the full record with a tighter text limit, so marks from an
  // earlier round are not cut again. The strict comparison leaves room for the newline.
  for (const std::size_t limit : {256, 64, 16}) {
    if (line.size() < kAuditLineLimit) break;
    line = json::to_json_string(capped(record, limit, 16));
  }
  // Nested data can still be too long after the last round. Then just the action and time survive,
  // and with a member limit of 0 a container there shrinks to a marker or an empty object.
  if (line.size() >= kAuditLineLimit) {
    json::Object o;
    if (record.is_object())
      for (const char* key : {"action", "ts"})
        if (const json::Value* v = record.as_object().find(key)) o.insert_or_assign(key, capped(*v, 64, 0));
    o.insert_or_assign("line_cut", json::Value(true));
    line = json::to_json_string(json::Value(std::move(o)));
  }
  line += '\n';
  return line;
}

Result<void> append_audit_log(const std::filesystem::path& data_dir, const json::Value& record) {
  std::error_code ec;
  // The error code is not examined here: if the folder is missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(data_dir, ec);
  const std::string line = audit_line(record);
  const std::filesystem::path path = data_dir / kAuditFileName;
  // Never waits: a FIFO planted in its place opens at once or fails, a
  // planted link is refused, and anything but a regular file is not written.
  storage::FileHandle file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file.is_open()) return fail(std::strerror(errno), ErrorKind::io);
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file examined is the one written.
  if (::fstat(file.fd(), &st) != 0) return fail(std::strerror(errno), ErrorKind::io);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kAuditNotAFile), ErrorKind::io);
  // One write: the append position and the bytes go together, so lines of
  // concurrent writers stay whole.
  ssize_t n;
  do {
    n = ::write(file.fd(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(std::strerror(errno), ErrorKind::io);
  // The rest is not sent in a second write, because another writer's line could land in between.
  if (static_cast<std::size_t>(n) != line.size()) return fail("short write", ErrorKind::io);
  return {};
}

json::Value read_agent_audit_log(const std::filesystem::path& data_dir, std::optional<std::uint64_t> limit) {
  const std::uint64_t n = limit.value_or(kDefaultAuditLimit);
  std::ifstream in(data_dir / kAuditFileName, std::ios::binary);
  if (!in) return json::Array{};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return json::Array{};
  std::deque<json::Value> kept;
  std::size_t start = 0;
  // A limit of 0 skips the loop and gives an empty array.
  while (start < text.size() && n > 0) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode(line).empty()) continue;
    auto v = json::json_value_from_slice(line);
    if (!v) continue;
    kept.push_back(std::move(*v));
    // Dropping from the front keeps the last n parsed records, oldest first: A, B, C with n = 2
    // gives B, C. Blank and unparsable lines do not count.
    if (kept.size() > n) kept.pop_front();
  }
  json::Array out(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

json::Object audit_record(std::string_view action, std::uint64_t ts) {
  json::Object o;
  o.insert_or_assign("action", json::Value(action));
  o.insert_or_assign("ts", json::Value::u64(ts));
  return o;
}

}  // namespace pemberdax::agents
