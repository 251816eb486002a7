#pragma once

// The browser's native-messaging frames: a 32-bit little-endian length,
// then that many bytes of JSON. The framer does no I/O: it hands out the
// buffer the next bytes belong in, is told how many arrived, and says what
// it has once a frame is complete. stdin/stdout are a thin adapter on top.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pemberdax::native_host {

// The largest frame the browser sends us, and the largest it accepts back.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
inline constexpr std::size_t kLengthBytes = 4;

// A whole frame's body.
struct FrameBody {
  std::string bytes;
};
// An announced length above kMaxMessageBytes; its bytes were read and
// dropped (or the input ended among them), so the stream is in step again.
struct FrameTooLarge {
  std::uint32_t announced = 0;
};
// The input ended inside a body.
struct FrameCutShort {};

using FrameEvent = std::variant<FrameBody, FrameTooLarge, FrameCutShort>;

class Framer {
 public:
  // Where the next bytes go: at most as many as complete the current step
  // (the rest of the length, the body or the part being dropped). Never
  // empty while no event is waiting.
  std::span<char> space();
  // `n` bytes (at most space().size()) were written into space().
  void commit(std::size_t n);
  // Takes bytes as space()/commit() would (without copying what is being
  // dropped); returns how many it took,
  // which is less than offered only when an event is waiting.
  std::size_t feed(std::string_view bytes);

  // Bytes still needed to finish the current step.
  std::size_t needed() const;
  // A completed frame, once; then the framer starts on the next length.
  std::optional<FrameEvent> take_event();

  // The input has ended: nothing at a frame boundary or inside the length,
  // FrameCutShort inside a body, FrameTooLarge while dropping one.
  std::optional<FrameEvent> finish();

 private:
  enum class Step : std::uint8_t { length, body, drop, done };
  void start_length();
  void after_length();

  Step step_ = Step::length;
  char length_[kLengthBytes] = {};
  std::size_t have_ = 0;  // bytes of the current step so far
  std::uint32_t announced_ = 0;
  std::string body_;
  char drop_[16384];
  std::optional<FrameEvent> event_;
};

// The four length bytes and the text, as written to the browser.
std::string frame_bytes(std::string_view text);
void append_length(std::string& out, std::uint32_t n);

}  // namespace pemberdax::native_host
