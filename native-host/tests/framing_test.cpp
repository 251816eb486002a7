// The framer on its own: every stream whole, byte by byte and in random
// pieces must give the same events; and the reply size cap.

#include "pemberdax/native_host/framing.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/messages.hpp"

namespace pemberdax::native_host {
namespace {

// Feeds encoded streams to a Framer and prints each event as a short string, so one expected list
// serves every way of cutting the same stream. Further tests measure replies against the size
// limit and read requests in both their object and array forms. The last test puts each frame
// through two readers, read_host_request and the two steps of by_value, and compares the printed
// outcomes, error texts included. No Framer is carried from one pass over a stream to the next, so
// nothing left over can hide a difference.
std::string describe(const FrameEvent& e) {
  if (auto* b = std::get_if<FrameBody>(&e)) return "body:" + b->bytes;
  if (auto* t = std::get_if<FrameTooLarge>(&e)) return "too large:" + std::to_string(t->announced);
  return "cut short";
}

// The length prefix alone, so that a test can announce a size without sending that many bytes.
std::string length_of(std::uint32_t n) {
  std::string s;
  append_length(s, n);
  return s;
}

// Feeds `stream` in pieces of the sizes `next_piece` gives, then ends it.
template <class Pieces>
std::vector<std::string> events_of(std::string_view stream, Pieces next_piece) {
  Framer f;
  std::vector<std::string> out;
  while (!stream.empty()) {
    // next_piece is asked once per piece and may answer more than is left; the 1 << 30 of the
    // whole-stream pass is cut down to the stream's size here.
    const std::string_view piece = stream.substr(0, std::min(stream.size(), next_piece()));
    std::string_view rest = piece;
    while (!rest.empty()) {
      // feed may take less than it is given, since it stops at the end of a frame. The events are
      // drained before the rest is offered again.
      rest.remove_prefix(f.feed(rest));
      while (auto e = f.take_event()) out.push_back(describe(*e));
    }
    stream.remove_prefix(piece.size());
  }
  // Only the end of input can tell that a body is incomplete: a stream ending inside one yields
  // "cut short", while one ending between frames or within the length yields nothing.
  if (auto e = f.finish()) out.push_back(describe(*e));
  return out;
}

TEST(Framer, SameEventsHoweverTheBytesArrive) {
  const std::string over(kMaxMessageBytes + 1, 'x');
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> events;
  };
  // "body cut" keeps 6 of 7 bytes, the length and two of three body bytes. "exactly the limit"
  // sends a length of kMaxMessageBytes and two bytes; "cut short" instead of "too large" shows
  // that the limit itself is still allowed.
  const Case cases[] = {
      {"nothing", "", {}},
      {"two frames", frame_bytes("[1]") + frame_bytes("{}"), {"body:[1]", "body:{}"}},
      {"empty frame", frame_bytes("") + frame_bytes("a"), {"body:", "body:a"}},
      {"length cut", frame_bytes("a") + std::string("\x01\x00", 2), {"body:a"}},
      {"body cut", frame_bytes("abc").substr(0, 6), {"cut short"}},
      {"oversized, then in step",
       length_of(kMaxMessageBytes + 1) + over + frame_bytes("ok"),
       {"too large:1048577", "body:ok"}},
      {"oversized, input ends among its bytes", length_of(0xFFFFFFFFu) + "abc", {"too large:4294967295"}},
      {"exactly the limit", frame_bytes(std::string(kMaxMessageBytes, 'y')).substr(0, 4) + "yy", {"cut short"}},
  };
  // The fixed seed gives the same sequence of numbers on every run, so a failing cut can be
  // repeated.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    EXPECT_EQ(events_of(c.stream, [] { return std::size_t(1) << 30; }), c.events) << c.what << " (whole)";
    EXPECT_EQ(events_of(c.stream, [] { return std::size_t(1); }), c.events) << c.what << " (byte by byte)";
    for (int round = 0; round < 5; ++round) {
      // At 70000 bytes or less per piece, the stream with the oversized body is split into at
      // least 15 pieces.
      std::uniform_int_distribution<std::size_t> size(1, 70000);
      EXPECT_EQ(events_of(c.stream, [&] { return size(rng); }), c.events) << c.what << " (random pieces)";
    }
  }
}

TEST(Framer, SpaceNeverReachesPastTheFrame) {
  Framer f;
  // The space is as large as what the current part lacks: 4 bytes of length, then the 3 announced
  // for the body, then 4 again once the event is taken.
  EXPECT_EQ(f.space().size(), 4u);
  f.feed(length_of(3));
  EXPECT_EQ(f.needed(), 3u);
  EXPECT_EQ(f.space().size(), 3u);
  EXPECT_EQ(f.feed("abcdef"), 3u);  // the rest belongs to the next frame
  ASSERT_TRUE(f.take_event());
  EXPECT_EQ(f.space().size(), 4u);
}

TEST(Reply, NeverAboveTheBrowsersLimit) {
  // {"id":1,"ok":true,"data":"..."} is 28 bytes around the text.
  for (const std::size_t text : {kMaxReplyBytes - 28, kMaxReplyBytes - 27}) {
    std::string out;
    write_reply_text(out, HostReply{1, json::Value(std::string(text, 'x'))});
    // The first size fills the limit to the byte and must pass unchanged; the second is one byte
    // over and is replaced whole by an error that keeps the request's id.
    if (text + 28 <= kMaxReplyBytes) {
      EXPECT_EQ(out.size(), kMaxReplyBytes);
    } else {
      EXPECT_EQ(out, R"({"id":1,"ok":false,"error":"reply too large"})");
    }
  }
  std::string out;
  // Error texts fall under the same cap and are replaced, not shortened. The string is used again
  // below without clearing, so the exact matches also show that each write discards the earlier
  // content.
  write_reply_text(out, HostReply{2, fail("bridge HTTP 500: " + std::string(kMaxReplyBytes, 'e'))});
  EXPECT_EQ(out, R"({"id":2,"ok":false,"error":"reply too large"})");
  write_reply_text(out, HostReply{3, json::Value()});
  EXPECT_EQ(out, R"({"id":3,"ok":true,"data":null})");
}

TEST(Request, FieldsAsRead) {
  // Keys may come in any order. An empty path stays a present, empty string, while a null
  // extension_id reads as absent.
  auto v = json::json_value_from_slice(
      R"({"token":"t","path":"","method":"get","id":9,"action":"bridge","body":{"k":[1]},"extension_id":null})");
  ASSERT_TRUE(v);
  auto r = parse_host_request(std::move(*v));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->action, "bridge");
  EXPECT_EQ(r->method, "get");
  EXPECT_EQ(r->path, "");
  ASSERT_TRUE(r->token);
  EXPECT_EQ(r->token->view(), "t");
  EXPECT_EQ(r->extension_id, std::nullopt);
  ASSERT_TRUE(r->body);
  EXPECT_TRUE(r->body->is_object());

  // The array form goes by position: id, action, method, path, body, token. Elements left off the
  // end read as absent, just as null does.
  auto a = json::json_value_from_slice(R"([1,"bridge",null,"/x",null])");
  auto ra = parse_host_request(std::move(*a));
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->method, std::nullopt);
  EXPECT_EQ(ra->path, "/x");
  EXPECT_EQ(ra->body, std::nullopt);
  EXPECT_EQ(ra->token, std::nullopt);
}

}  // namespace
}  // namespace pemberdax::native_host

namespace pemberdax::native_host {
namespace {

std::string describe(const Result<HostRequest>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = std::to_string(r->id) + " " + r->action;
  out += " m=" + r->method.value_or("-") + " p=" + r->path.value_or("-") + " e=" + r->extension_id.value_or("-");
  out += " t=" + (r->token ? std::string(r->token->view()) : "-");
  out += " b=" + (r->body ? json::to_json_string(*r->body) : "-");
  return out;
}

// The value path alone, as the reference for read_host_request.
std::string by_value(std::string_view bytes) {
  auto v = read_message_value(bytes);
  if (!v) return "error: " + v.error().message();
  auto r = parse_host_request(std::move(*v));
  // Only errors about the request's fields get the prefix; errors in the JSON itself are returned
  // above as they are.
  if (!r) return describe(std::unexpected(r.error().prefixed(kInvalidRequest)));
  return describe(r);
}

TEST(Request, BothReadersAgree) {
  // Nesting past the reader's limit. It is tried under an unknown key as well as under body, so a
  // value that is merely skipped has its depth checked too.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string frames[] = {
      R"({"id":1,"action":"ping"})",
      R"({"action":"bridge","id":2,"method":"POST","path":"/x","body":{"b":[1,{"c":null}],"a":"s"},"token":"t"})",
      R"([3,"bridge","GET","/p",[1,2],"tok","abcdefghijklmnopabcdefghijklmnop"])",
      R"([3,"bridge",null])",
      R"({"id":4,"action":"ping","extra":)" + deep + "}",
      R"({"id":4,"action":"ping","extra":"caf)"
      "\xff"
      R"("})",
      R"({"id":4,"action":"ping","extra":"tab)"
      "\t"
      R"("})",
      R"({"id":4,"action":"ping","extra":"\ud800"})",
      R"({"id":4,"action":"ping","extra":"\u00e9"})",
      R"({"id":4,"action":"p\u0069ng"})",
      R"({"id":5,"id":6,"action":"ping"})",
      R"({"id":"x","action":5})",
      R"({"id":5,"action":"ping"} x)",
      R"({"id":5,"action":"ping","extra":tru})",
      R"({"id":5,"action":"ping","extra":01})",
      R"({"id":5,"action":"ping","body":)" + deep + "}",
      R"({"id":5,"action":"ping",})",
      R"([5,"ping",null,null,null,null,null,null])",
      R"([5])",
      "",
      "   ",
  };
  for (const std::string& f : frames) EXPECT_EQ(describe(read_host_request(f)), by_value(f)) << f;
}

}  // namespace
}  // namespace pemberdax::native_host
