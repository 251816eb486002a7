/*
 * Lets one process hold a lock file in a private folder and passes later launches to it over a
 * Unix socket. claim() either takes the lock and becomes the listener, or sends its working
 * directory and arguments to the holder and returns null. Holding the lock gives the right to
 * remove and bind the socket, so the lock is taken before the socket is touched and given up after
 * it. The listener's thread handles one launch at a time, and a pipe wakes it when the object is
 * destroyed.
 */
#include "pemberdax/platform/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;

// In bytes, without the four-byte header: a payload of 1048576 is accepted, one byte more is
// dropped.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = 1;
// How long a peer may take to send or answer before it is dropped.
constexpr int kPeerTimeoutSeconds = 5;
// How long a second launch keeps trying while the first one is between
// taking the lock and listening.
constexpr auto kConnectPatience = std::chrono::seconds(5);

// Has to come directly after the failing call, before anything else changes errno. In a return
// statement it runs before the local handles are closed, so their cleanup cannot disturb the
// value.
std::unexpected<Error> errno_error(std::string_view what) {
  const int err = errno;
  return std::unexpected(storage::io_error_from_errno(err).prefixed(fmt::format("{}: ", what)));
}

using storage::FileHandle;

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials for the other end, so they do not depend on what the
  // peer sends. A failed query counts as a different user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

// The limit holds for a single send or recv call, not for a whole message. A call that runs out of
// time returns an error, which write_all() and read_exact() report as false.
void set_timeouts(int fd) {
  const timeval tv{kPeerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all the bytes had come, so a partial message is a failure.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the folder if needed; refuses one that others could enter or that
// is not ours (a link included).
Result<void> private_folder(const fs::path& folder) {
  // An existing folder is accepted here because the checks below apply to it just as to a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("Cannot create the instance folder");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_error("Cannot inspect the instance folder");
  // lstat does not follow a link, so a link fails the directory test. Mode 0750 leaves 050 under
  // the mask and is refused; 0700 leaves 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("The instance folder {} is not private to this user", folder.string()), ErrorKind::io);
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminator: with the 108 bytes Linux gives sun_path, a path of 107
  // bytes fits and one of 108 does not.
  if (path.native().size() >= sizeof addr.sun_path)
    return fail(fmt::format("The instance socket path is too long: {}", path.string()), ErrorKind::invalid_input);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// Takes the lock without waiting: true when this process now holds it.
Result<bool> try_lock(int fd) {
  // The kernel drops this lock when the last descriptor for the open file closes, so a holder that
  // crashed does not block the next launch.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return errno_error("Cannot lock the instance file");
  }
  return true;
}

enum class HandOver { done, not_listening };

// Sends the length, then the payload, and waits for one byte in return. The result is done only
// after that byte, which serve() sends once its handler has returned.
Result<HandOver> hand_over(const sockaddr_un& addr, const InstanceLaunch& self) {
  FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd() < 0) return errno_error("Cannot create a socket");
  if (::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that nobody listens on it. Neither is
    // final, so claim() may try again.
    if (errno == ECONNREFUSED || errno == ENOENT) return HandOver::not_listening;
    return errno_error("Cannot reach the running instance");
  }
  if (!peer_is_same_user(fd.fd())) return fail("The running instance belongs to another user", ErrorKind::io);
  set_timeouts(fd.fd());
  const std::string payload = encode_instance_launch(self);
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first, whatever the machine's own order: 300 is sent as 44, 1, 0, 0.
  const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  char ack = 0;
  if (!write_all(fd.fd(), std::string_view(header, 4)) || !write_all(fd.fd(), payload) ||
      !read_exact(fd.fd(), &ack, 1) || ack != kAck)
    return fail("The running instance did not take over this launch", ErrorKind::io);
  return HandOver::done;
}

}  // namespace

fs::path single_instance_folder(const storage::EnvironmentLookup& env) {
  if (std::optional<std::string> runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
    return fs::path(*runtime) / "pemberdax";
  // Used when the variable is unset or not an absolute path. The user id in the name gives each
  // user a separate folder.
  return fs::path(fmt::format("/tmp/pemberdax-{}", ::geteuid()));
}

// Directory "/a" with arguments "x" and "" becomes "/a", zero, "x", zero, zero, so an empty
// argument survives. The parts themselves must hold no zero byte.
std::string encode_instance_launch(const InstanceLaunch& launch) {
  std::string out = launch.working_directory;
  out.push_back('\0');
  for (const std::string& arg : launch.arguments) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

Result<InstanceLaunch> decode_instance_launch(std::string_view bytes) {
  // The final zero guarantees that find() below succeeds in each round, so end + 1 is a valid
  // count to remove.
  if (bytes.empty() || bytes.back() != '\0') return fail("Malformed launch message", ErrorKind::invalid_input);
  InstanceLaunch launch;
  bool first = true;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    std::string part(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first)
      launch.working_directory = std::move(part);
    else
      launch.arguments.push_back(std::move(part));
    first = false;
  }
  return launch;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& folder, const InstanceLaunch& self,
                                                              Handler on_second_launch) {
  PDX_TRY_VOID(private_folder(folder));
  const fs::path lock_path = folder / "instance.lock";
  const fs::path socket_path = folder / "instance.sock";
  const sockaddr_un addr = PDX_TRY(socket_address(socket_path));

  // The lock file is left in place on exit. If it were removed, two processes could lock different
  // files under the same name.
  FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd() < 0) return errno_error("Cannot open the instance lock");

  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (!PDX_TRY(try_lock(lock.fd()))) {
    if (PDX_TRY(hand_over(addr, self)) == HandOver::done) return nullptr;
    // The first instance is still starting up, or just ended (then the
    // lock is free on the next round).
    if (std::chrono::steady_clock::now() > deadline)
      return fail("Another instance holds the lock but does not answer", ErrorKind::io);
    ::usleep(20'000);
  }

  // Ours: a socket left by an instance that died is replaced.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
    return errno_error("Cannot remove the old instance socket");
  FileHandle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return errno_error("Cannot create a socket");
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return errno_error("Cannot bind the instance socket");
  // From here on other launches can connect; they queue until the thread accepts them.
  if (::listen(listener.fd(), 8) != 0) return errno_error("Cannot listen on the instance socket");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return errno_error("Cannot create a pipe");
  // Until this point the handles close the lock and the listener on an early return; release()
  // passes that duty to the new object.
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release(), wake[0], wake[1],
                                                            socket_path, std::move(on_second_launch)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_read, int wake_write, fs::path socket_path,
                               Handler handler)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)) {
  // Ordinary: a second launch brings only its arguments and working folder, handed on as they came.
  thread_ = std::thread([this] { serve(); });
}

// The byte makes poll() return, and join() then waits for a handler still running. The object must
// not be destroyed from inside its handler, since a thread cannot join itself.
SingleInstance::~SingleInstance() {
  const char stop = 0;
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  // The socket goes before the lock, so the next owner never has ours removed.
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::close(lock_fd_);
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so stopping wins over a waiting connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    FileHandle peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.fd() < 0) continue;
    // Here and below, continue closes the peer without the answer byte, and the sender reports
    // that its launch was not taken over.
    if (!peer_is_same_user(peer.fd())) continue;
    set_timeouts(peer.fd());
    char header[4];
    if (!read_exact(peer.fd(), header, 4)) continue;
    // char may be signed, so each byte goes through uint8_t to avoid filling the higher bits with
    // its sign. 44, 1, 0, 0 gives 44 + 256 = 300.
    const std::uint32_t n = static_cast<std::uint8_t>(header[0]) | static_cast<std::uint8_t>(header[1]) << 8 |
                            static_cast<std::uint8_t>(header[2]) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[3])) << 24;
    // Checked before the buffer is allocated. Zero is no valid length, as even an empty launch
    // encodes to one zero byte.
    if (n == 0 || n > kMaxMessage) continue;
    std::string payload(n, '\0');
    if (!read_exact(peer.fd(), payload.data(), n)) continue;
    Result<InstanceLaunch> launch = decode_instance_launch(payload);
    if (!launch) continue;
    if (handler_) handler_(std::move(*launch));
    (void)write_all(peer.fd(), std::string_view(&kAck, 1));
  }
}

}  // namespace pemberdax::platform
