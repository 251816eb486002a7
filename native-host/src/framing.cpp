/*
 * Turns a byte stream into frame events with a small state machine: length, then body or drop,
 * then done. Callers either fill space() and report through commit(), or push bytes with feed(),
 * which uses both. have_ counts progress within the current step. A finished frame blocks further
 * input until take_event() collects it and starts the next length.
 */
#include "pemberdax/native_host/framing.hpp"

#include <algorithm>
#include <cstring>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::native_host {

void Framer::start_length() {
  step_ = Step::length;
  have_ = 0;
}

void Framer::after_length() {
  // Going through unsigned char stops a byte such as 0x80 from sign-extending over the higher
  // bytes. Bytes 00 01 00 00 give 256.
  const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(length_[i])); };
  announced_ = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  have_ = 0;
  if (announced_ > kMaxMessageBytes) {
    step_ = Step::drop;
    return;
  }
  // Exactly the announced size, checked against the limit first; the
  // previous body's buffer was wiped when it was handed out.
  body_ = std::string();
  body_.resize(announced_);
  step_ = Step::body;
  // An empty body needs no further bytes, so no later commit() would complete it; the event is
  // raised here.
  if (announced_ == 0) {
    event_ = FrameBody{std::move(body_)};
    step_ = Step::done;
  }
}

std::size_t Framer::needed() const {
  switch (step_) {
    case Step::length:
      return kLengthBytes - have_;
    case Step::body:
    case Step::drop:
      return announced_ - have_;
    case Step::done:
      return 0;
  }
  return 0;
}

std::span<char> Framer::space() {
  switch (step_) {
    case Step::length:
      return {length_ + have_, kLengthBytes - have_};
    case Step::body:
      return {body_.data() + have_, announced_ - have_};
    case Step::drop:
      // Each pass overwrites the buffer from its start, so a large frame is dropped in pieces of
      // at most 16384 bytes.
      return {drop_, std::min<std::size_t>(sizeof drop_, announced_ - have_)};
    case Step::done:
      return {};
  }
  return {};
}

void Framer::commit(std::size_t n) {
  have_ += n;
  switch (step_) {
    case Step::length:
      if (have_ == kLengthBytes) after_length();
      break;
    case Step::body:
      if (have_ == announced_) {
        event_ = FrameBody{std::move(body_)};
        step_ = Step::done;
      }
      break;
    case Step::drop:
      if (have_ == announced_) {
        event_ = FrameTooLarge{announced_};
        step_ = Step::done;
      }
      break;
    case Step::done:
      break;
  }
}

std::size_t Framer::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && !event_) {
    std::span<char> s = space();
    // Dropping ignores the buffer size: with 50000 bytes left and 60000 offered, one pass takes
    // 50000.
    const std::size_t n = std::min(step_ == Step::drop ? needed() : s.size(), bytes.size() - taken);
    if (step_ != Step::drop) std::memcpy(s.data(), bytes.data() + taken, n);  // dropped bytes need no copy
    taken += n;
    commit(n);
  }
  return taken;
}

std::optional<FrameEvent> Framer::take_event() {
  if (!event_) return std::nullopt;
  std::optional<FrameEvent> e = std::move(event_);
  // A moved-from optional still holds a value, which would keep feed() blocked.
  event_.reset();
  start_length();
  return e;
}

std::optional<FrameEvent> Framer::finish() {
  if (event_) return take_event();
  std::optional<FrameEvent> e;
  if (step_ == Step::body) {
    // The partial body may already contain a request's token, so it is wiped before release.
    secure_wipe(body_.data(), body_.size());
    body_ = std::string();
    e = FrameCutShort{};
  } else if (step_ == Step::drop) {
    e = FrameTooLarge{announced_};
  }
  start_length();
  return e;
}

void append_length(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

std::string frame_bytes(std::string_view text) {
  std::string out;
  out.reserve(kLengthBytes + text.size());
  append_length(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
  return out;
}

}  // namespace pemberdax::native_host
