// The calls a person waits for, as the program's page makes them, on a
// realistic 10,000-entry vault (history, passkeys, attachments,
// environments) at the program's key costs. Each call takes the shell's way:
// the page's sealed call opened, the command table and the session, the
// answer's envelope sealed for the page. Pair by pair, the order swapped
// every pair, against what the call cannot avoid:
// - the unlock against the key derivation alone (goal 1.3);
// - the star toggle's save (the page's whole vault with one entry's star and
//   time changed, made from the copy the unlock gave it) against encrypting
//   the plaintext and the crash-safe write of the file (goal 3);
// - the view marks' digests a save makes (every field of every record
//   digested for the copy the page now holds, and again to find what the page
//   changed in the copy it names) against the star toggle's save itself:
//   their share of it;
// and, in a process of its own, what the unlocked program holds: the growth
// of the resident set from before the unlock until the page has the vault
// (the unlock's answer and the page's question at its start answered, and
// released), per plaintext byte (goal 5). The process keeps large blocks
// off its heaps from the start, as the program does (its bridge, and its
// start, set that rule), so every large buffer is fresh pages each time.
//
//   page_calls_bench [PAIRS]
//   page_calls_bench memory
//   page_calls_bench repeat unlock|toggle|derive|digests|floor N   (one side alone,
//       N times, untimed: for profiles and instruction counts)

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "documents.hpp"
#include "floors.hpp"
#include "page_api.hpp"
#include "page_channel.hpp"
#include "paired.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/vault_encryption.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/session/view_marks.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/storage/vault_file.hpp"
#include "scratch_dir.hpp"
#include "session_support.hpp"

namespace {

using namespace pemberdax;
namespace fs = std::filesystem;

constexpr std::size_t kEntries = 10'000;
constexpr std::string_view kUnlock = "unlock_vault_cmd";
constexpr std::string_view kView = "get_unlocked_vault_cmd";
constexpr std::string_view kSave = "save_vault_cmd";

// The realistic vault on disk, and its plaintext for the save's floor.
struct Fixture : bench::VaultOnDisk {
  WipedText plaintext;

  Fixture() : VaultOnDisk(bench::LoginVaultMaker(41).full_vault(kEntries)) {
    if (ok) model::write_vault_json(made.vault, plaintext);
  }
};

std::string text_of(std::string_view s) {
  std::string out;
  json::write_json_string(out, s);
  return out;
}

// The back end as the shell drives it, with the page's line already open.
struct Program : bench::CommandTable {
  crypto::Key32 line = crypto::random_block<crypto::Key32>(system_random());

  // The page's side: a call sealed, and an answer opened and unwrapped to
  // its value (nullopt for a rejection). Not timed.
  std::string page_seals(std::string_view command, std::string_view args) const {
    return shell::seal_for_page(line, shell::call_label(command), args);
  }
  std::optional<SecretString> page_opens(std::string_view command, std::string_view sealed) const {
    auto envelope = shell::open_from_page(line, shell::reply_label(command), sealed);
    constexpr std::string_view kOk = R"({"ok":true,"value":)";
    if (!envelope || !envelope->view().starts_with(kOk) || !envelope->view().ends_with('}')) {
      if (envelope)
        std::fprintf(stderr, "%.*s: %.300s\n", static_cast<int>(command.size()), command.data(), envelope->data());
      return std::nullopt;
    }
    return SecretString(envelope->view().substr(kOk.size(), envelope->size() - kOk.size() - 1));
  }

  // What the shell does with a sealed call: opens it, runs the command,
  // seals the answer. Empty when the call could not be opened.
  std::string call(std::string_view command, std::string_view sealed) {
    auto args = shell::open_from_page(line, shell::call_label(command), sealed);
    if (!args) return {};
    auto answer = dispatcher.invoke(command, args->view());
    if (!answer) return {};
    return shell::sealed_reply(line, command, *answer);
  }
};

std::string unlock_args(const fs::path& path) {
  return "{\"path\":" + text_of(path.string()) + ",\"email\":" + text_of(bench::kBenchEmail) +
         ",\"password\":" + text_of(bench::kBenchPassword) + ",\"secretKey\":" + text_of(bench::kBenchSecretKey) + "}";
}

// The page's copy of the vault and what its star toggle changes: one live
// entry's "favorite" and "updated_at", as the page's change sets them.
class PageCopy {
 public:
  PageCopy(std::string_view view, std::string_view entry_id) : text_(view) {
    const std::size_t entry = text_.find("{\"id\":" + text_of(entry_id));
    favorite_ = text_.find("\"favorite\":", entry);
    updated_ = text_.find("\"updated_at\":\"", favorite_);
    if (entry == std::string::npos || favorite_ == std::string::npos || updated_ == std::string::npos) text_.clear();
    favorite_ += std::string_view("\"favorite\":").size();
    updated_ += std::string_view("\"updated_at\":\"").size();
    const std::size_t mark = text_.rfind("\"view_mark\":\"");
    if (mark != std::string::npos) {
      const std::size_t from = mark + std::string_view("\"view_mark\":\"").size();
      mark_ = text_.substr(from, text_.find('"', from) - from);
    }
  }
  bool ok() const { return !text_.empty() && !mark_.empty(); }
  std::size_t size() const { return text_.size(); }

  // The save's arguments after toggling the star once more.
  std::string toggled(int round) {
    const bool on = text_.compare(favorite_, 4, "true") == 0;
    text_.replace(favorite_, on ? 4 : 5, on ? "false" : "true");
    if (favorite_ < updated_) updated_ += on ? 1 : -1;
    // A time of the kind the page writes (milliseconds, Z), later each round.
    char when[32];
    std::snprintf(when, sizeof when, "2025-01-02T%02d:%02d:%02d.%03dZ", round / 3600 % 24, round / 60 % 60, round % 60,
                  round % 1000);
    text_.replace(updated_, text_.find('"', updated_) - updated_, when);
    return "{\"vault\":" + text_ + ",\"base\":" + text_of(mark_) + "}";
  }
  // The save's answer names the copy the page now holds.
  bool answered(std::string_view reply) {
    constexpr std::string_view kMark = "{\"view_mark\":\"";
    if (!reply.starts_with(kMark)) return false;
    mark_ = std::string(reply.substr(kMark.size(), reply.find('"', kMark.size()) - kMark.size()));
    return true;
  }

 private:
  std::string text_;
  std::size_t favorite_ = 0;
  std::size_t updated_ = 0;
  std::string mark_;
};

// The unlocked program's memory, on a thread of its own as the shell's
// command worker is (its heap is that thread's).
int memory_figure(Fixture& f) {
  Program program;
  int status = EXIT_FAILURE;
  std::thread([&] {
    const std::string unlock_call = program.page_seals(kUnlock, unlock_args(f.path));
    const std::string view_call = program.page_seals(kView, "{}");
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = bench::status_kib("VmRSS");
    bool ok = !program.call(kUnlock, unlock_call).empty();
    const long unlocked = bench::status_kib("VmRSS");
    ok = ok && !program.call(kView, view_call).empty();
    const long viewed = bench::status_kib("VmRSS");
    const long peak = bench::status_kib("VmHWM");
    if (!ok) return;
    const double plain = static_cast<double>(f.plaintext.size());
    const auto per_byte = [&](long kib) { return static_cast<double>(kib - before) * 1024.0 / plain; };
    std::printf(
        "memory: plaintext_bytes=%zu held_after_unlock_per_plaintext_byte=%.2f "
        "held_after_view_per_plaintext_byte=%.2f peak_per_plaintext_byte=%.2f (the peak includes the key "
        "derivation's %u KiB)\n",
        f.plaintext.size(), per_byte(unlocked), per_byte(viewed), per_byte(peak), f.made.container.kdf_params.m_cost);
    std::printf(
        "unlocked program's resident set per plaintext byte, after the page has the vault %.2f (goal 5.00: %s)\n",
        per_byte(viewed), bench::verdict(per_byte(viewed), 5));
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f", per_byte(viewed));
    bench::print_goal(
        "unlocked program's resident-set growth per plaintext byte, the page holding the vault "
        "(realistic 10,000)",
        "5", figure, bench::verdict(per_byte(viewed), 5), "");
    status = EXIT_SUCCESS;
  }).join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at its start.
  keep_large_blocks_off_the_heaps();
  Fixture f;
  if (!f.ok) {
    std::fprintf(stderr, "cannot make the %zu-entry vault\n", kEntries);
    return EXIT_FAILURE;
  }
  if (argc > 1 && std::string_view(argv[1]) == "memory") return memory_figure(f);
  const bool repeat = argc > 3 && std::string_view(argv[1]) == "repeat";
  const int pairs = repeat ? 0 : argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;

  // The unlock: the page's sealed call, made once.
  Program unlocking;
  const std::string unlock_call = unlocking.page_seals(kUnlock, unlock_args(f.path));
  auto salt = crypto::decode_b64_field(f.made.container.muk_salt, "muk_salt");
  if (!salt) return EXIT_FAILURE;
  const auto unlock = [&] {
    return bench::seconds_of([&] {
      const std::string sealed = unlocking.call(kUnlock, unlock_call);
      return !sealed.empty() && sealed.size() > f.plaintext.size() / 2;
    });
  };
  const auto derive = [&] {
    return bench::seconds_of([&] {
      auto muk = crypto::derive_master_unlock_key(bench::kBenchEmail, bench::kBenchPassword, bench::kBenchSecretKey,
                                                  *salt, f.made.container.kdf_params);
      return muk.has_value();
    });
  };

  // The star toggle, on a vault file of its own, from the copy the page's
  // unlock gave it.
  bench::ScratchDir save_dir;
  const fs::path save_path = save_dir.path() / "vault.db";
  const fs::path floor_path = save_dir.path() / "floor.db";
  Program saving;
  std::optional<SecretString> view;
  if (storage::write_vault_file_atomic(save_path, f.made.container))
    view = saving.page_opens(kUnlock, saving.call(kUnlock, saving.page_seals(kUnlock, unlock_args(save_path))));
  std::string entry_id;
  for (const model::VaultEntry& e : f.made.vault.entries)
    if (!e.deleted_at && entry_id.empty() && &e - f.made.vault.entries.data() >= 5'000) entry_id = e.id;
  std::optional<PageCopy> page;
  if (view) page.emplace(view->view(), entry_id);
  if (!page || !page->ok()) {
    std::fprintf(stderr, "the page's copy of the vault could not be made\n");
    return EXIT_FAILURE;
  }
  const model::EncryptedVaultContainer floor_base = storage::container_without_ciphertext(f.made.container);
  int round = 0;
  const auto toggle = [&] {
    const std::string sealed_call = saving.page_seals(kSave, page->toggled(++round));
    std::string sealed;
    const double seconds = bench::seconds_of([&] {
      sealed = saving.call(kSave, sealed_call);
      return !sealed.empty();
    });
    auto reply = saving.page_opens(kSave, sealed);
    return reply && page->answered(reply->view()) ? seconds : -1;
  };
  const auto floor = [&] {
    return bench::seconds_of([&] {
      return bench::encrypt_and_write(floor_path, {f.plaintext.data(), f.plaintext.size()}, floor_base,
                                      f.made.account_key, system_random());
    });
  };

  // The save's digest passes, as save_vault_cmd makes them on the records
  // the page sent: the sent copy's digests, then each record against the
  // copy it names, and the sent copy kept under a new mark.
  session::ViewMarks marks;
  const model::Vault& held = f.made.vault;
  const forms::PageCopy* named = marks.find(marks.add(
      marks.digests_of(held.vaults, held.entries, held.stored_passkeys, system_random()), system_random(), "page"));
  const auto digests = [&] {
    return bench::seconds_of([&] {
      session::CopyDigests sent = marks.digests_of(held.vaults, held.entries, held.stored_passkeys, system_random());
      std::size_t changed = 0;
      for (const model::VaultInfo& r : held.vaults)
        changed += named->changed_fields(r).value_or(forms::FieldSet()).count();
      for (const model::VaultEntry& r : held.entries)
        changed += named->changed_fields(r).value_or(forms::FieldSet()).count();
      for (const model::StoredPasskey& r : held.stored_passkeys)
        changed += named->changed_fields(r).value_or(forms::FieldSet()).count();
      // Kept under a mark of its own, as the save keeps it; the named copy
      // stays, as it would for a page that names itself.
      marks.add(std::move(sent), system_random(), "bench");
      return changed == 0;
    });
  };

  if (!repeat) std::printf("%s\n", bench::load_line().c_str());
  if (!repeat)
    std::printf(
        "vault: %zu entries, plaintext %zu bytes, the page's copy %zu bytes; %d pairs of each, timed back to "
        "back, order swapped every pair; median (min-max)\n",
        kEntries, f.plaintext.size(), page->size(), pairs);
  bool failed = false;
  if (repeat) {
    const std::string_view side = argv[2];
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
      const double seconds = side == "unlock"    ? unlock()
                             : side == "toggle"  ? toggle()
                             : side == "derive"  ? derive()
                             : side == "digests" ? digests()
                                                 : floor();
      if (seconds < 0) return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
  }
  const bench::Pairs unlocked = bench::run_pairs(pairs, unlock, derive, &failed);
  const bench::Pairs toggled = bench::run_pairs(pairs, toggle, floor, &failed);
  const bench::Pairs digested = bench::run_pairs(pairs, digests, toggle, &failed);
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    return EXIT_FAILURE;
  }
  bench::print_pairs("page's unlock / key derivation", 44, unlocked, 1.3);
  const bench::Spread derivation = bench::spread_of(unlocked.peer);
  std::printf("  %s\n", bench::derivation_note(derivation).c_str());
  bench::print_pairs("page's star toggle save / encrypt + write", 44, toggled, 3.0);
  {
    const bench::Spread share = bench::spread_of(digested.ratio);
    std::printf("%-44s %s%%  digests %s ms  toggle %s ms\n", "view marks' digests' share of the star toggle",
                bench::spread_text(share, 100, 1).c_str(),
                bench::spread_text(bench::spread_of(digested.ours), 1000, 1).c_str(),
                bench::spread_text(bench::spread_of(digested.peer), 1000, 1).c_str());
  }
  const bench::Spread unlock_ratio = bench::spread_of(unlocked.ratio);
  const bench::Spread toggle_ratio = bench::spread_of(toggled.ratio);
  bench::print_goal(
      "unlock through the page's sealed line, realistic 10,000 (paired)", "1.3", bench::spread_text(unlock_ratio),
      bench::derivation_comparable(derivation) ? bench::verdict(unlock_ratio.median, 1.3) : "not comparable",
      "the key derivation alone");
  bench::print_goal("star toggle's save through the page's sealed line, realistic 10,000 (paired)", "3",
                    bench::spread_text(toggle_ratio), bench::verdict(toggle_ratio.median, 3),
                    "encrypting the plaintext + the crash-safe write of the file");
  return EXIT_SUCCESS;
}
