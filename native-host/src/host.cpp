/*
 * Serves requests one at a time: bytes from HostIo go into a Framer, a complete frame is parsed
 * into a HostRequest, perform_action looks its action up in a table, and ReplyWriter frames the
 * answer. A bad frame or unreadable request is answered with id 0 and the loop goes on, while a
 * reply to a parsed request that cannot be written ends it. The environment, the desktop calls and
 * the host's own path reach the actions through HostContext.
 */
#include "pemberdax/native_host/host.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pemberdax/bridge_files/bridge_files.hpp"
#include "pemberdax/model/wipe.hpp"
#include "pemberdax/native_host/framing.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::native_host {
namespace {

namespace fs = std::filesystem;

json::Value object_of(std::string_view key, json::Value v) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(v));
  return json::Value(std::move(o));
}

Result<json::Value> ping(HostRequest&, const HostContext& ctx) {
  json::Object o;
  o.insert_or_assign("bridgePort", json::Value::u64(bridge_files::bridge_port(ctx.env)));
  o.insert_or_assign("host", std::string(bridge_files::kNativeHostName));
  return json::Value(std::move(o));
}

Result<json::Value> bridge_token(HostRequest&, const HostContext& ctx) {
  SecretString token = bridge_files::read_or_create_bridge_token(ctx.env);
  return object_of("token", json::Value(token.view()));
}

Result<json::Value> register_extension(HostRequest& req, const HostContext& ctx) {
  bridge_files::RegistrationContext reg;
  reg.integration_dir = bridge_files::native_host_data_dir(ctx.env);
  // A failure to find ourselves leaves the path empty, which registration
  // reports as an unregistered host.
  if (auto self = ctx.host_program()) reg.host_exe = std::move(*self);
  reg.browsers = bridge_files::installed_browser_host_folders(ctx.env);
  PDX_TRY_VOID(bridge_files::register_native_host_for_extension(req.extension_id.value_or(""), reg));
  return object_of("registered", true);
}

// The call only points into `req`, which therefore has to outlive the relay. Without a method and
// path it becomes GET /status.
Result<json::Value> bridge(HostRequest& req, const HostContext& ctx) {
  RelayCall call;
  call.method = req.method ? std::string_view(*req.method) : std::string_view("GET");
  call.path = req.path ? std::string_view(*req.path) : std::string_view("/status");
  call.body = req.body ? &*req.body : nullptr;
  call.token = req.token ? &*req.token : nullptr;
  call.connect_timeout = kRelayConnectTimeout;
  return ctx.desktop.relay(call);
}

Result<json::Value> wake(HostRequest&, const HostContext& ctx) { return wake_desktop(ctx.desktop); }

struct Action {
  std::string_view name;
  Result<json::Value> (*run)(HostRequest&, const HostContext&);
};

constexpr std::array kActions{
    Action{"ping", &ping},     Action{"bridgeToken", &bridge_token}, Action{"registerExtension", &register_extension},
    Action{"bridge", &bridge}, Action{"wakeDesktop", &wake},
};

class ReplyWriter {
 public:
  explicit ReplyWriter(HostIo& io) : io_(io) { text_.reserve(128); }
  ~ReplyWriter() { zeroize_string(text_); }

  // The frame text is wiped whether or not the write worked, and so is a successful outcome, so a
  // caller cannot use `reply.outcome` again after sending. The error of the write is returned only
  // after both wipes.
  Result<void> send(HostReply& reply) {
    write_reply_text(text_, reply);
    std::string length;
    append_length(length, static_cast<std::uint32_t>(text_.size()));
    auto r = io_.write_frame(length, text_);
    zeroize_string(text_);
    if (reply.outcome) model::wipe_value(*reply.outcome);
    return r;
  }

 private:
  HostIo& io_;
  std::string text_;
};

}  // namespace

Result<json::Value> perform_action(HostRequest& request, const HostContext& ctx) {
  // Names are compared exactly, including case, and an unmatched name becomes an ordinary error
  // reply rather than ending the host.
  for (const Action& a : kActions)
    if (a.name == request.action) return a.run(request, ctx);
  return fail("unknown action: " + request.action, ErrorKind::invalid_input);
}

HostContext real_host_context() {
  HostContext ctx;
  ctx.env = storage::process_environment();
  ctx.desktop = real_wake_seams(ctx.env);
  ctx.host_program = &bridge_files::running_executable;
  return ctx;
}

Result<std::size_t> StdIo::read(std::span<char> buf) {
  // A signal only restarts the read. A result of 0 means the end of the input, which
  // native_host_main relies on.
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(storage::io_error_from_errno(errno));
  }
}

Result<void> StdIo::write_frame(std::string_view length, std::string_view text) {
  // iovec takes non-const pointers, but writev only reads from them, so the casts change nothing
  // in the caller's text.
  std::array<iovec, 2> parts{iovec{const_cast<char*>(length.data()), length.size()},
                             iovec{const_cast<char*>(text.data()), text.size()}};
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(STDOUT_FILENO, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage::io_error_from_errno(errno));
    }
    // A write may stop anywhere, so whole parts are skipped first and the next one is shortened.
    // With parts of 4 and 10 bytes and n = 6, the first part is dropped, left becomes 2, and the
    // second resumes at offset 2 with 8 bytes to go.
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

Result<void> native_host_main(HostIo& io, const HostContext& ctx) {
  Framer framer;
  ReplyWriter writer(io);
  // Replies that answer no request: a failure to write one is not fatal.
  auto refuse = [&](Error e) {
    HostReply r{0, std::unexpected(std::move(e))};
    (void)writer.send(r);
  };
  bool input_ended = false;
  bool last_read_failed = false;
  // The browser writes a frame's length and text at once: one read takes
  // both (and any frames behind them). Request bytes are wiped once the
  // framer has them.
  std::array<char, 65536> stage;
  std::string_view pending;
  std::size_t filled = 0;  // bytes of `stage` holding request bytes
  // Holds a reference to `filled`, so on any way out it wipes as many bytes as the stage holds at
  // that moment.
  struct StageWipe {
    char* p;
    std::size_t& n;
    ~StageWipe() { secure_wipe(p, n); }
  } stage_wipe{stage.data(), filled};

  while (!input_ended) {
    std::optional<FrameEvent> event = framer.take_event();
    // Waiting events are handled before more bytes are fed, which keeps replies in request order.
    // feed() says how many bytes it took; the rest stays in `pending` for a later round.
    if (!event && !pending.empty()) {
      pending.remove_prefix(framer.feed(pending));
      if (pending.empty()) {
        secure_wipe(stage.data(), filled);
        filled = 0;
      }
      continue;
    }
    if (!event) {
      // Reached only with no event and nothing pending, so the read may overwrite the stage.
      Result<std::size_t> n = io.read(stage);
      if (!n) {
        // One failed read is reported and tried again; a second in a row ends the host, so a
        // broken input cannot loop forever. A read that works resets the count.
        if (last_read_failed) return std::unexpected(n.error());
        last_read_failed = true;
        (void)framer.finish();  // what was read of this frame is lost with it
        refuse(n.error());
        continue;
      }
      last_read_failed = false;
      if (*n > 0) {
        filled = *n;
        pending = std::string_view(stage.data(), filled);
        continue;
      }
      // The end of input may still yield one last event from finish(). It is handled below, and
      // then the loop condition stops the loop.
      input_ended = true;
      event = framer.finish();
      if (!event) break;
    }

    if (std::holds_alternative<FrameTooLarge>(*event)) {
      refuse(Error(std::string(kMessageTooLarge)));
      continue;
    }
    if (std::holds_alternative<FrameCutShort>(*event)) {
      refuse(Error(std::string(kCutShort)));
      continue;
    }
    std::string& bytes = std::get<FrameBody>(*event).bytes;
    Result<HostRequest> request = read_host_request(bytes);
    zeroize_string(bytes);
    if (!request) {
      refuse(std::move(request.error()));
      continue;
    }
    // The id is taken from the request first, so the browser side can match the answer even when
    // the action fails.
    HostReply reply{request->id, perform_action(*request, ctx)};
    if (request->body) model::wipe_value(*request->body);
    if (auto w = writer.send(reply); !w) return w;
  }
  return {};
}

}  // namespace pemberdax::native_host
