// The page's listener script, run by Node as every page runs it: events
// handed over before anyone listened to their name wait for the first
// listener; once a name has been listened to, an event with nobody
// listening is dropped, as before.

#include "pemberdax/app/page_script.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemberdax/testing/process.hpp"

namespace pemberdax::app {
namespace {

// Runs `body` after the listener script, inside one function as the page
// script has it; what `say` was given, one line each.
std::vector<std::string> run(const std::string& body) {
  const std::string program = "(() => {\n" + std::string(kPageListenersScript) +
                              "\nconst say = (text) => console.log(text);\n" + body + "\n})();\n";
  return pemberdax::testing::run_filter("node -", program);
}

TEST(PageListeners, EarlyEventsWaitForTheFirstListenerOfTheirNameInOrder) {
  const auto said = run(R"JS(
    deliver("sync-status", "syncing");
    deliver("sync-error", { kind: "transport" });
    deliver("sync-status", "synced");
    const off = listen("sync-status", (e) => say("first " + e.payload));
    // Another listener of the same name later hears only later events.
    listen("sync-status", (e) => say("second " + e.payload));
    say("subscribed");
    queueMicrotask(() => {
      deliver("sync-status", "offline");
      off();
      deliver("sync-status", "syncing");
      listen("sync-error", (e) => say("error " + e.payload.kind));
    });
  )JS");
  EXPECT_EQ(said, (std::vector<std::string>{"subscribed", "first syncing", "first synced", "first offline",
                                            "second offline", "second syncing", "error transport"}));
}

TEST(PageListeners, ANameListenedToOnceDropsWhatNobodyHearsAndTheWaitIsBounded) {
  const auto said = run(R"JS(
    listen("pairing-request", () => say("early listener"))();
    deliver("pairing-request", 1);
    listen("pairing-request", (e) => say("late " + e.payload));
    // A name never listened to keeps its latest 64 events.
    for (let i = 0; i < 70; i++) deliver("unlock-focus", i);
    let heard = [];
    listen("unlock-focus", (e) => heard.push(e.payload));
    // One throwing listener does not keep the event from the others.
    listen("vault-synced", () => { throw new Error("listener failed"); });
    listen("vault-synced", () => say("still heard"));
    deliver("vault-synced", null);
    queueMicrotask(() => say(heard.length + " from " + heard[0]));
  )JS");
  EXPECT_EQ(said, (std::vector<std::string>{"still heard", "64 from 6"}));
}

}  // namespace
}  // namespace pemberdax::app
