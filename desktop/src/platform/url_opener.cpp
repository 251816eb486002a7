#include "pemberdax/platform/url_opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "pemberdax/base/text.hpp"

extern char** environ;

namespace pemberdax::platform {
namespace {

std::unexpected<Error> refused() { return fail(std::string(kOnlyHttpsText), ErrorKind::invalid_input); }

// 0 to 255 in decimal without leading zeros.
std::optional<int> octet(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (const char c : s) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::optional<int> v = octet(host.substr(0, dot));
    if (!v) return false;
    if (parts++ == 0) first = *v;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (const char c : s) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

Result<void> check_external_url(std::string_view url) {
  // Browsers drop or fold spaces and control characters before parsing,
  // which could change where the address leads.
  for (const unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refused();
  if (!is_valid_utf8(url)) return refused();
  if (url.starts_with("https://")) return {};
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return refused();

  // The authority must be exactly host[:port], ended by the end of the text
  // or by "/", "?" or "#". Anything else ("@", "\", a longer host name)
  // would let the browser see another host.
  std::string_view rest = url.substr(kHttp.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused();
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return refused();
      port = after.substr(1);
      if (!is_port(port)) return refused();
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!is_port(port)) return refused();
  }
  if (host == "localhost" || host == "[::1]" || is_loopback_ipv4(host)) return {};
  return refused();
}

Result<void> open_external_url(UrlOpener& opener, std::string_view url) {
  PDX_TRY_VOID(check_external_url(url));
  return opener.open(url);
}

void ChildReaper::adopt(pid_t pid) {
  // The call itself: this C library's header declares it without C linkage.
  storage::FileHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::lock_guard lock(mutex_);
  if (stopped_ || !pidfd.is_open()) return;
  if (!wake_.is_open()) {
    wake_ = storage::FileHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.is_open()) return;
  }
  children_.emplace_back(pid, std::move(pidfd));
  if (running_) {
    const std::uint64_t one = 1;
    (void)::write(wake_.fd(), &one, sizeof one);
    return;
  }
  // The last run found nothing left and ended (or is about to return).
  if (thread_.joinable()) thread_.join();
  running_ = true;
  // Ordinary: it only waits for the opened browsers to end (their pidfds).
  thread_ = std::thread([this] { run(); });
}

void ChildReaper::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_ && !children_.empty()) {
    std::vector<pollfd> fds{{wake_.fd(), POLLIN, 0}};
    for (const auto& [pid, pidfd] : children_) fds.push_back({pidfd.fd(), POLLIN, 0});
    lock.unlock();
    const int n = ::poll(fds.data(), fds.size(), -1);
    lock.lock();
    if (n < 0 && errno != EINTR) break;
    std::uint64_t drained = 0;
    if ((fds[0].revents & POLLIN) != 0) (void)::read(wake_.fd(), &drained, sizeof drained);
    // Only this thread removes children, and newcomers go to the end: the
    // first entries are still the ones polled.
    std::vector<pid_t> ended;
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) ended.push_back(children_[i - 1].first);
    for (const pid_t pid : ended) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) continue;  // still running after all
      std::erase_if(children_, [pid](const auto& c) { return c.first == pid; });
    }
  }
  running_ = false;
}

void ChildReaper::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (running_) {
      const std::uint64_t one = 1;
      (void)::write(wake_.fd(), &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
  // Those that have ended go now; the rest are the system's at our exit.
  std::lock_guard lock(mutex_);
  for (const auto& [pid, pidfd] : children_) {
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
  children_.clear();
}

XdgUrlOpener::XdgUrlOpener(ChildReaper& reaper, std::string program) : reaper_(reaper), program_(std::move(program)) {}

Result<void> XdgUrlOpener::open(std::string_view url) {
  std::string program = program_;
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    char buf[256];
    return fail(fmt::format("Failed to open {}: {}", program_, ::strerror_r(rc, buf, sizeof buf)), ErrorKind::io);
  }
  // Reaped in the background so the caller never waits for the browser.
  reaper_.adopt(pid);
  return {};
}

Result<void> RecordingUrlOpener::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (fail) return pemberdax::fail("the opener refused");
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> RecordingUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace pemberdax::platform
