// The host program reaching a bridge and waking a desktop program: a fake
// bridge on loopback and a stub desktop program beside a copy of the host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_bridge.hpp"
#include "host_process.hpp"
#include "pemberdax/testing/files.hpp"

namespace pemberdax::native_host::testing {
namespace {

namespace fs = std::filesystem;
using pemberdax::testing::read_file;
using pemberdax::testing::TempDir;

// Runs the host program as a child process and checks what it passes on for the bridge and
// wakeDesktop actions. Each test sends frames through run_host and compares the replies, and where
// a FakeBridge listens, also the requests it saw. on_port points the child at a port, and install
// places a copy of the host in a folder where a desktop program is present or not. The two
// constants are the data of a successful wake, for a desktop already running and for one just
// launched.
constexpr std::string_view kRunning = R"({"desktopInstalled":true,"desktopRunning":true,"launched":false})";
constexpr std::string_view kLaunched =
    R"({"desktopInstalled":true,"desktopRunning":false,"launched":true,"starting":true})";

class HostDesktop : public ::testing::Test {
 protected:
  TempDir tmp;
  HostOptions on_port(std::uint16_t port) const {
    HostOptions o;
    // This is the child's whole environment, so nothing set for the test runner reaches the host.
    // STUB_RECORD is meant for the stub, which gets it by way of the host.
    o.env = {"PEMBERDAX_TEST_DATA_DIR=" + (tmp.path() / "data").string(), "HOME=" + tmp.path().string(),
             "PATH=/usr/bin:/bin", "PEMBERDAX_E2E=1", "PEMBERDAX_E2E_BRIDGE_PORT=" + std::to_string(port),
             // Any of these would send the call elsewhere if it were read.
             "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9", "all_proxy=http://127.0.0.1:9",
             "STUB_RECORD=" + (tmp.path() / "record").string()};
    return o;
  }
  // A copy of the host in its own folder, with or without a desktop stub.
  std::string install(bool with_desktop) const {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    // The host looks for the desktop program beside its own file, so it has to run from a folder
    // whose content the test controls.
    fs::copy_file(PEMBERDAX_NATIVE_HOST_EXE, bin / "pemberdax_native_host", fs::copy_options::overwrite_existing);
    // The stub writes its record under a .part name and then renames it, so whoever waits for the
    // final name finds a complete line.
    if (with_desktop) {
      // The streams are looked at before the record file is opened.
      std::ofstream(bin / "pemberdax")
          << "#!/bin/sh\n"
             "s=\"argc=$#\"; for a in \"$@\"; do s=\"$s arg=$a\"; done\n"
             "for fd in 0 1 2; do s=\"$s fd$fd=$(readlink /proc/$$/fd/$fd)\"; done\n"
             "echo \"$s\" > \"$STUB_RECORD.part\" && mv \"$STUB_RECORD.part\" \"$STUB_RECORD\"\n";
      // A file made by ofstream has no execute permission, and the launch would fail without it.
      // The stream was a temporary, already closed when its statement ended, so the script is
      // complete by now.
      fs::permissions(bin / "pemberdax", fs::perms::owner_all);
    }
    return (bin / "pemberdax_native_host").string();
  }
};

TEST_F(HostDesktop, BridgeActionRelaysAndMaps) {
  FakeBridge bridge;
  bridge.answer("/entries", {200, R"([{"username":"u","password":"p","id":"e1"}])"});
  bridge.answer("/locked", {403, R"({"error":"vault is locked"})"});
  // One MiB of text plus its quotes: the bridge's answer arrives, but cannot fit into a reply.
  bridge.answer("/huge", {200, "\"" + std::string(1024 * 1024, 'x') + "\""});
  const HostRun r = run_host(
      frame(R"({"id":1,"action":"bridge","path":"/entries?origin=https%3A%2F%2Fa.example","token":"T0k"})") +
          frame(R"({"id":2,"action":"bridge","method":"post","path":"/locked","body":{"z":[1],"a":null}})") +
          frame(R"({"id":3,"action":"bridge","path":"/huge"})") +
          frame(R"({"id":4,"action":"bridge","method":"put"})") + frame(R"({"id":5,"action":"bridge","path":""})"),
      on_port(bridge.port()));
  const auto f = r.frames();
  ASSERT_EQ(f.size(), 5u);
  // The keys come back sorted, although the bridge sent username first. The body sent to /locked
  // is reordered in the same way, from z, a to a, z.
  EXPECT_EQ(f[0], R"({"id":1,"ok":true,"data":[{"id":"e1","password":"p","username":"u"}]})");
  // The bridge's error body is carried as text within the error string, hence the escaped quotes.
  EXPECT_EQ(f[1], R"({"id":2,"ok":false,"error":"bridge HTTP 403: {\"error\":\"vault is locked\"}"})");
  EXPECT_EQ(f[2], R"({"id":3,"ok":false,"error":"reply too large"})");
  // The method is put into upper case before it is judged, so "put" is named as PUT here and
  // "post" above is accepted.
  EXPECT_EQ(f[3], R"({"id":4,"ok":false,"error":"unsupported method: PUT"})");
  // An empty path goes out as it is: curl asks for "/".
  EXPECT_EQ(f[4], R"({"id":5,"ok":false,"error":"bridge HTTP 404: {\"error\":\"not found\"}"})");
  EXPECT_EQ(r.exit_code, 0);

  const auto seen = bridge.seen();
  // Five requests but four arrivals, since the unsupported method was refused before anything was
  // sent.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/entries?origin=https%3A%2F%2Fa.example");
  EXPECT_EQ(seen[0].authorization, "Bearer T0k");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":null,"z":[1]})");
  // Without a token in the request the header is left out altogether, not sent empty.
  EXPECT_EQ(seen[1].authorization, std::nullopt);
  EXPECT_EQ(seen[2].target, "/huge");
  EXPECT_EQ(seen[3].target, "/");
}

TEST_F(HostDesktop, DefaultsToGetStatus) {
  FakeBridge bridge;
  // A successful answer with an empty body becomes null data instead of a JSON error.
  bridge.answer("/status", {200, ""});
  const HostRun r = run_host(frame(R"([9,"bridge"])"), on_port(bridge.port()));
  EXPECT_EQ(r.frames(), std::vector<std::string>{R"({"id":9,"ok":true,"data":null})"});
  const auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /status");
}

TEST_F(HostDesktop, WakeFocusesARunningDesktop) {
  // 429 means too many requests. A desktop that declines to be focused again so soon has still
  // answered, so the wake counts as a success.
  for (const int focus_status : {200, 429}) {
    FakeBridge bridge;
    bridge.answer("/status", {200, R"({"unlocked":false})"});
    bridge.answer("/extension/focus", {focus_status, "{}"});
    const HostRun r = run_host(frame(R"({"id":3,"action":"wakeDesktop"})"), on_port(bridge.port()));
    EXPECT_EQ(r.frames(), std::vector<std::string>{R"({"id":3,"ok":true,"data":)" + std::string(kRunning) + "}"});
    const auto seen = bridge.seen();
    // The status request comes first and shows that a desktop is there; only then is focus asked
    // for, with the JSON text null as its body.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /status");
    EXPECT_EQ(seen[1].method + " " + seen[1].target + " " + seen[1].body, "POST /extension/focus null");
  }
}

TEST_F(HostDesktop, WakeLaunchesTheSiblingDetached) {
  const std::string host = install(true);
  // Nothing listens on this port, so the status request fails and the host goes on to launch the
  // desktop.
  HostOptions o = on_port(closed_port());
  o.program = host;
  const HostRun r = run_host(frame(R"({"id":4,"action":"wakeDesktop"})"), o);
  EXPECT_EQ(r.frames(), std::vector<std::string>{R"({"id":4,"ok":true,"data":)" + std::string(kLaunched) + "}"});
  EXPECT_EQ(r.exit_code, 0);

  // The stub runs on its own; wait for what it wrote.
  const fs::path record = tmp.path() / "record";
  // Waits up to 1000 times 10 ms, about ten seconds; if the record never appears, the comparison
  // below fails.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The null streams matter to run_host as well: a desktop holding the host's output pipes would
  // keep it reading until that desktop ended.
  EXPECT_EQ(read_file(record), "argc=1 arg=--extension-wake fd0=/dev/null fd1=/dev/null fd2=/dev/null\n");
}

TEST_F(HostDesktop, WakeWithoutADesktopBeside) {
  const std::string host = install(false);
  HostOptions o = on_port(closed_port());
  o.program = host;
  const HostRun r = run_host(frame(R"({"id":4,"action":"wakeDesktop"})"), o);
  EXPECT_EQ(r.frames(),
            std::vector<std::string>{
                R"j({"id":4,"ok":false,"error":"failed to launch desktop: No such file or directory (os error 2)"})j"});
  // A path file in the writable data folder is not followed.
  fs::create_directories(tmp.path() / "data");
  // /bin/true exists and can be run, so following this file would turn the expected error into a
  // successful launch.
  std::ofstream(tmp.path() / "data" / "desktop-exe.path") << "/bin/true";
  EXPECT_EQ(run_host(frame(R"({"id":4,"action":"wakeDesktop"})"), o).frames()[0],
            R"j({"id":4,"ok":false,"error":"failed to launch desktop: No such file or directory (os error 2)"})j");
}

}  // namespace
}  // namespace pemberdax::native_host::testing
