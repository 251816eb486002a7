#include "pemberdax/agents/audit_log.hpp"

#include <fcntl.h>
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

namespace pemberdax::agents {

Result<void> append_audit_log(const std::filesystem::path& data_dir, const json::Value& record) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::string line = json::to_json_string(record);
  line += '\n';
  const std::filesystem::path path = data_dir / kAuditFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno), ErrorKind::io);
  // One write: the append position and the bytes go together, so lines of
  // concurrent writers stay whole.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return fail(std::strerror(write_errno), ErrorKind::io);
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
