// The relay's HTTP/1.1 client: one connection to 127.0.0.1 per call, built
// on plain sockets. It has no proxy, redirect or URL machinery that outside
// input could steer, and keeps the host's start-up light, which matters as
// the browser starts one host per one-off message.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "pemberdax/base/text.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/desktop.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::native_host {
namespace {

// Bounds the search for the end of the answer's head, and for the end of each trailer line.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Holds a text that may be a secret (the request, a body) and wipes it.
struct WipedText {
  std::string text;
  ~WipedText() { zeroize_string(text); }
};

std::unexpected<Error> transport(std::string why) {
  return std::unexpected(Error("bridge request failed: " + why, ErrorKind::transport));
}
std::string os_text(int err) { return storage::io_error_from_errno(err).message(); }

// Waits for `events` on the socket; the error says what timed out.
Result<void> await(int fd, short events, std::chrono::milliseconds limit, std::string_view what) {
  // poll also returns above zero for an error or hang-up on the socket; the caller's next socket
  // call then reports it. After a signal the wait starts again with the full limit.
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n > 0) return {};
    if (n == 0) return fail(std::string(what) + " timed out after " + std::to_string(limit.count()) + " ms");
    if (errno != EINTR) return fail(os_text(errno));
  }
}

Result<storage::FileHandle> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  // The socket is non-blocking so that connecting can be given a time limit. It stays so
  // afterwards, which is why sending and receiving have to cope with EAGAIN.
  storage::FileHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.is_open()) return fail(os_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fail("connecting to 127.0.0.1:" + std::to_string(port) + ": " + os_text(errno));
    PDX_TRY_VOID(await(s.fd(), POLLOUT, limit, "connecting"));
    // Writable only means that the attempt is over, not that it worked. SO_ERROR holds the
    // outcome, for example ECONNREFUSED when nothing listens on the port.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail("connecting to 127.0.0.1:" + std::to_string(port) + ": " + os_text(err));
  }
  return s;
}

Result<void> send_all(int fd, std::string_view bytes) {
  // Sends first and waits only when the socket's buffer is full. The limit applies to each wait,
  // not to the whole request, so a slow peer that keeps taking bytes is not cut off.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      PDX_TRY_VOID(await(fd, POLLOUT, kReadTimeout, "sending"));
    } else if (errno != EINTR) {
      return fail(os_text(errno));
    }
  }
  return {};
}

// Reads from the connection with the time-out for each read; 0 at its end.
class Incoming {
 public:
  explicit Incoming(int fd) : fd_(fd) {}
  ~Incoming() { zeroize_string(buf_); }

  // Appends whatever one recv gives to buf_ and returns the count. Callers loop until they have
  // enough, as one read may hold half a line or several chunks.
  Result<std::size_t> more() {
    char chunk[65536];
    for (;;) {
      PDX_TRY_VOID(await(fd_, POLLIN, kReadTimeout, "reading"));
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n >= 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        secure_wipe(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR && errno != EAGAIN) return fail(os_text(errno));
    }
  }
  // The bytes up to and including `end`, taken off the front.
  Result<std::string> until(std::string_view end, std::size_t limit, std::string_view what) {
    for (;;) {
      // The buffer is searched again after each read, so an end mark split between two reads is
      // still found. Bytes behind the mark stay in buf_ for the next call: the start of the body
      // often arrives together with the head.
      if (const std::size_t at = buf_.find(end); at != std::string::npos) return take(at + end.size());
      if (buf_.size() > limit) return fail(std::string(what) + " is too long");
      if (PDX_TRY(more()) == 0) return fail("the connection closed inside the " + std::string(what));
    }
  }
  // Adds to `out` without clearing it, so chunks can be joined by repeated calls. With n = 0 it
  // returns at once without reading.
  Result<void> exactly(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (PDX_TRY(more()) == 0) return fail("the connection closed inside the answer's body");
    }
    out.append(take(n));
    return {};
  }
  Result<void> to_end(std::string& out, std::size_t limit) {
    for (;;) {
      // `out` grows only after this check, so it never passes the limit and the subtraction cannot
      // wrap.
      if (buf_.size() > limit - out.size()) return fail("too large", ErrorKind::too_large);
      out.append(take(buf_.size()));
      if (PDX_TRY(more()) == 0) return {};
    }
  }

 private:
  // `n` must not be more than buf_ holds; the callers check that before they call.
  std::string take(std::size_t n) {
    std::string part = buf_.substr(0, n);
    secure_wipe(buf_.data(), n);
    buf_.erase(0, n);
    return part;
  }
  // Borrowed, not owned: the FileHandle behind it has to stay open for as long as this object
  // reads.
  int fd_;
  std::string buf_;
};

struct Head {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// Accepts only digits from start to end: "12x", "+5", an empty text and a number above 64 bits all
// fail. On failure `v` is not to be used.
bool parse_decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Expects text that ends in the empty line, as until("\r\n\r\n") delivers it, so the first line
// end is found.
Result<Head> parse_head(std::string_view text) {
  Head h;
  const std::size_t line_end = text.find("\r\n");
  const std::string_view status_line = text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the blank is at index 8 and the code at 9 to 11, hence the least length
  // of 12.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
    return fail("the answer is not HTTP/1.x");
  std::uint64_t code = 0;
  if (!parse_decimal(status_line.substr(9, 3), code) || code < 100) return fail("the answer has no status");
  h.status = static_cast<int>(code);
  std::string_view rest = text.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("the answer has a malformed header");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (equal_ignoring_ascii_case(name, "content-length")) {
      std::uint64_t n = 0;
      // A repeated Content-Length is accepted if it gives the same number, and refused if it
      // differs, since the body's end would then be ambiguous.
      if (!parse_decimal(value, n) || (h.content_length && *h.content_length != n))
        return fail("the answer has a malformed Content-Length");
      h.content_length = n;
    } else if (equal_ignoring_ascii_case(name, "transfer-encoding")) {
      std::string v(value);
      ascii_lower_in_place(v);
      h.chunked = v.find("chunked") != std::string::npos;
    }
  }
  return h;
}

// The body as the head announces it, at most kMaxAnswerBytes.
Result<void> read_body(Incoming& in, const Head& head, std::string& body) {
  // The kind matters: relay_to_bridge passes an io error on as it is and puts a prefix before the
  // others.
  const Error too_large("bridge answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes", ErrorKind::io);
  if (head.status == 204 || head.status == 304) return {};
  // Chunked coding is looked at before Content-Length, so it wins if the head has both.
  if (head.chunked) {
    for (;;) {
      const std::string line = PDX_TRY(in.until("\r\n", 1024, "chunk size line"));
      std::uint64_t size = 0;
      // Cuts off the chunk extension or the line end: "1a;x=y\r\n" leaves "1a", which is read as
      // hexadecimal 26.
      const std::string_view digits = std::string_view(line).substr(0, line.find_first_of(";\r"));
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return fail("the answer has a malformed chunk");
      if (size == 0) {
        // Trailers, up to the empty line.
        while (PDX_TRY(in.until("\r\n", kMaxHeadBytes, "trailer")) != "\r\n") {
        }
        return {};
      }
      // Compared with the room left rather than by adding, so a huge announced size cannot
      // overflow. The check comes before any of the chunk is read.
      if (size > kMaxAnswerBytes - body.size()) return std::unexpected(too_large);
      PDX_TRY_VOID(in.exactly(size, body));
      std::string crlf;
      // A chunk's data is followed by its own line end, which is not part of the size. Left
      // unread, it would be taken for the next size line.
      PDX_TRY_VOID(in.exactly(2, crlf));
      if (crlf != "\r\n") return fail("the answer has a malformed chunk");
    }
  }
  if (head.content_length) {
    if (*head.content_length > kMaxAnswerBytes) return std::unexpected(too_large);
    return in.exactly(*head.content_length, body);
  }
  // With neither a length nor chunks, the body ends when the peer closes, which the request asks
  // for with "Connection: close". The internal too_large kind is exchanged here for the error that
  // names the limit.
  if (auto r = in.to_end(body, kMaxAnswerBytes); !r) {
    if (r.error().kind() == ErrorKind::too_large) return std::unexpected(too_large);
    return r;
  }
  return {};
}

// The request target for a path appended to "http://127.0.0.1:<port>":
// only "/", "?" or "#" may follow the port, or nothing; the fragment stays
// here; bytes that may not stand in a request line are refused, and
// non-ASCII ones are percent-encoded.
Result<std::string> request_target(std::string_view path, std::uint16_t port) {
  // Text such as "1/x" would run into the port number, and "@name/" would turn the address into
  // user information before another host.
  if (!path.empty() && path.front() != '/' && path.front() != '?' && path.front() != '#')
    return transport("\"http://127.0.0.1:" + std::to_string(port) + std::string(path) +
                     "\" has no valid port or leaves 127.0.0.1");
  // The fragment goes first, so its characters are not checked below. Examples: "" and "#a" give
  // "/", "?a=1" gives "/?a=1", and "/b#c" gives "/b".
  path = path.substr(0, path.find('#'));
  std::string target = path.empty() || path.front() != '/' ? "/" : "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return transport("the path holds a blank or control character");
    if (c >= 0x80) {
      target += '%';
      // High half of the byte, then the low half: 0xC3 becomes "%C3".
      target += kHex[c >> 4];
      target += kHex[c & 0xF];
    } else {
      target += ch;
    }
  }
  return target;
}

}  // namespace

// Method, path and token are checked before a socket is opened, so a refused call never reaches
// the bridge. After that the request goes out whole and the answer is read on the same connection.
Result<json::Value> relay_to_bridge(const RelayCall& call, std::uint16_t port) {
  std::string method(call.method);
  ascii_upper_in_place(method);
  const bool post = method == "POST";
  if (!post && method != "GET") return fail("unsupported method: " + method, ErrorKind::invalid_input);

  const std::string target = PDX_TRY(request_target(call.path, port));
  // A line break in the token would end the Authorization line and let the rest pass as further
  // headers.
  if (call.token) {
    for (const char c : call.token->view())
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return transport("the token holds a control character and cannot go in a header");
  }

  WipedText body;
  // A body given with GET is dropped. POST without one sends the JSON text null, so the body is
  // never empty.
  if (post) {
    if (call.body) {
      json::write_json_value(body.text, *call.body);
    } else {
      body.text = "null";
    }
  }
  WipedText request;
  request.text.reserve(256 + body.text.size() + (call.token ? call.token->size() : 0));
  request.text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  request.text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  request.text.append("Content-Type: application/json\r\n");
  if (call.token) request.text.append("Authorization: Bearer ").append(call.token->view()).append("\r\n");
  if (post) request.text.append("Content-Length: ").append(std::to_string(body.text.size())).append("\r\n");
  request.text.append("Connection: close\r\n\r\n").append(body.text);

  auto sock = connect_loopback(port, call.connect_timeout);
  if (!sock) return transport(sock.error().message());
  if (auto sent = send_all(sock->fd(), request.text); !sent) return transport(sent.error().message());

  Incoming in(sock->fd());
  Head head;
  // The same Incoming is kept through the loop, because the final head may already be in its
  // buffer behind an interim one.
  do {  // interim 1xx answers carry nothing for us
    auto text = in.until("\r\n\r\n", kMaxHeadBytes, "answer's head");
    if (!text) return transport(text.error().message());
    WipedText head_text{std::move(*text)};
    auto parsed = parse_head(head_text.text);
    if (!parsed) return transport(parsed.error().message());
    head = *parsed;
  } while (head.status >= 100 && head.status < 200);

  WipedText answer;
  const Result<void> read = read_body(in, head, answer.text);
  // The status is judged before a failed body read, so an HTTP error keeps its code even if its
  // text was lost; the message then ends after the colon.
  if (head.status < 200 || head.status > 299) {
    std::string text = read ? utf8_lossy(answer.text) : std::string();
    return fail("bridge HTTP " + std::to_string(head.status) + ": " + text, ErrorKind::http_status, head.status);
  }
  if (!read) {
    if (read.error().kind() == ErrorKind::io) return std::unexpected(read.error());
    return fail("failed to read the bridge answer: " + read.error().message(), ErrorKind::io);
  }
  WipedText text{utf8_lossy(answer.text)};
  // An answer of nothing but blanks counts as success with a default value, where the JSON reader
  // would be given no document to read.
  if (trim_unicode(text.text).empty()) return json::Value();
  auto value = json::json_value_from_slice(text.text);
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}

}  // namespace pemberdax::native_host
