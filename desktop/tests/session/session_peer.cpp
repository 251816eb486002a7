// A second program on the same vault file: unlocks it, then commits
// `count` new logins named "<tag>-<i>". When the other program wrote the
// file in between, the commit is refused; the peer then locks, unlocks
// again (reloading the file) and repeats the same change, as a user would.
// Prints the number of refused commits.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/unlock.hpp"

using namespace pemberdax;
using namespace pemberdax::session;
namespace peer = pemberdax::session::testing;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path path = argv[1];
  const std::string tag = argv[2];
  const int count = std::atoi(argv[3]);

  app::NullEventSink events;
  peer::MemorySecrets secrets;
  Session session(SessionServices{.events = events, .secrets = secrets});
  auto unlock = [&] {
    return unlock_vault_cmd(session, path, peer::kEmail, peer::kPassword, peer::kSecretKey).has_value();
  };
  if (!unlock()) return 3;

  int refused = 0;
  for (int i = 0; i < count;) {
    Result<void> r;
    {
      Result<SessionGuard> g = session.lock();
      if (!g) return 4;
      r = commit_change(*g, [&](model::Vault& v) -> Result<void> {
        v.entries.push_back(peer::login(tag + "-" + std::to_string(i), "pw"));
        return {};
      });
    }
    if (r) {
      ++i;
      continue;
    }
    if (r.error().kind() != ErrorKind::changed_on_disk) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 5;
    }
    ++refused;
    if (!lock_vault_cmd(session) || !unlock()) return 6;
  }
  std::printf("%d\n", refused);
  return 0;
}
