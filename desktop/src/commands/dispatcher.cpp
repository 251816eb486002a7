/*
 * Turns a command name and its argument text into one call of an operation. The table is written
 * by screen group and sorted at compile time; invoke finds a row by binary search, sets up a Call
 * and runs the row's bound function. parse_arguments fills that Call: a single pass puts direct
 * members straight into their slots and the others into a tree, and if the pass refuses, the slots
 * are dropped and the generic reader takes the whole text. The parsed tree is wiped when invoke
 * ends, whether the operation returned or threw.
 */
#include "pemberdax/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "binding.hpp"
#include "operations.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/forms/page_rules.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/wipe.hpp"
#include "sharing_ops.hpp"

namespace pemberdax::commands {

namespace {

using namespace detail;

// One row per command, grouped as the page's screens use them.
constexpr std::array kRows = {
    // Entry attachments.
    Row{"upload_entry_attachment_cmd",
        &bind<&ops::upload_entry_attachment, App, Account, Text<"entryId">, Path<"filePath">>},
    Row{"download_entry_attachment_cmd",
        &bind<&ops::download_entry_attachment, Account, Text<"attachmentId">, Path<"destinationPath">>},
    Row{"delete_entry_attachment_cmd", &bind<&ops::delete_entry_attachment, App, Account, Text<"attachmentId">>},
    Row{"get_attachment_quota_cmd", &bind<&ops::get_attachment_quota, Account>},
    Row{"list_entry_attachments_cmd", &bind<&ops::list_entry_attachments, Account, Text<"entryId">>},

    // Vault, session and backups.
    Row{"get_default_vault_path_cmd", &bind<&ops::get_default_vault_path>},
    Row{"initialize_vault_cmd",
        &bind<&ops::initialize_vault, State, Path<"path">, Secret<"password">, Secret<"secretKey">>},
    Row{"unlock_vault_cmd",
        &bind<&ops::unlock_vault, State, Path<"path">, Text<"email">, Secret<"password">, OptSecret<"secretKey">>},
    Row{"set_aside_vault_file_cmd", &bind<&ops::set_aside_vault_file, State, Path<"path">>},
    Row{"vault_file_kind_cmd", &bind<&ops::vault_file_kind, State, Path<"path">>},
    Row{"save_vault_cmd",
        &bind<&ops::save_vault, App, State, Record<"vault", forms::VaultArg, VaultBound>, OptText<"base">>},
    Row{"lock_vault_cmd", &bind<&ops::lock_vault, App, State>},
    Row{"is_unlocked_cmd", &bind<&ops::is_unlocked, State>},
    Row{"get_unlocked_vault_cmd", &bind<&ops::get_unlocked_vault, State>},
    Row{"record_user_activity_cmd", &bind<&ops::record_user_activity, State>},
    Row{"list_project_environments_cmd", &bind<&ops::list_project_environments, State>},
    Row{"mutate_project_environment_cmd", &bind<&ops::mutate_project_environment, App, State,
                                                Record<"input", forms::EnvironmentMutationArg, LargeRecordBound>,
                                                Record<"expectedSession", forms::SessionContextArg>>},
    Row{"reveal_environment_variable_cmd", &bind<&ops::reveal_environment_variable, State, Text<"id">, Text<"name">,
                                                 Record<"expectedSession", forms::SessionContextArg>>},
    Row{"export_backup_cmd", &bind<&ops::export_backup, Account, Path<"path">, OptFlag<"overwrite">>},
    Row{"import_backup_cmd", &bind<&ops::import_backup, Account, Path<"backupPath">, Path<"destinationPath">,
                                   Text<"email">, Secret<"password">, OptSecret<"secretKey">>},
    Row{"export_recovery_kit_cmd",
        &bind<&ops::export_recovery_kit, Path<"path">, Text<"email">, Secret<"secretKey">, Text<"serverUrl">,
              Flag<"includePassword">, OptSecret<"password">, OptFlag<"overwrite">>},
    Row{"export_local_encrypted_vault_cmd", &bind<&ops::export_local_encrypted_vault, OptPath<"sourcePath">,
                                                  Path<"destinationPath">, OptFlag<"overwrite">>},

    // Account, cloud and devices.
    Row{"has_stored_secret_key_cmd", &bind<&ops::has_stored_secret_key, Text<"email">, Secrets>},
    Row{"generate_secret_key_cmd", &bind<&ops::generate_secret_key>},
    Row{"register_user_cmd",
        &bind<&ops::register_user, Account, Text<"email">, Secret<"password">, Secret<"secretKey">, Text<"serverUrl">,
              OptPath<"vaultPath">, Flag<"saveRecoveryKit">, Flag<"includeMasterPasswordInRecovery">>},
    Row{"login_user_cmd",
        &bind<&ops::login_user, Account, Text<"email">, Secret<"password">, OptSecret<"secretKey">, Text<"serverUrl">>},
    Row{"logout_cmd", &bind<&ops::logout, Account>},
    Row{"has_cloud_session_cmd", &bind<&ops::has_cloud_session, State>},
    Row{"restore_cloud_session_cmd", &bind<&ops::restore_cloud_session, Account, Text<"email">, Text<"serverUrl">>},
    Row{"login_and_sync_vault_cmd", &bind<&ops::login_and_sync_vault, App, Account, Text<"email">, Secret<"password">,
                                          OptSecret<"secretKey">, Text<"serverUrl">, OptPath<"path">>},
    Row{"sync_vault_cmd", &bind<&ops::sync_vault, App, Account, Text<"email">, OptSecret<"password">,
                                OptSecret<"secretKey">, Text<"serverUrl">, OptPath<"path">, OptFlag<"force">>},
    Row{"unlock_cloud_vault_cmd", &bind<&ops::unlock_cloud_vault, App, Account, Text<"email">, Secret<"password">,
                                        Text<"serverUrl">, OptPath<"path">>},
    Row{"replace_local_vault_from_remote_cmd", &bind<&ops::replace_local_vault_from_remote, Account, Text<"email">,
                                                     Secret<"password">, Text<"serverUrl">, OptPath<"path">>},
    Row{"change_master_password_cmd",
        &bind<&ops::change_master_password, App, Account, Text<"email">, Secret<"currentPassword">,
              Secret<"newPassword">, OptSecret<"secretKey">, Text<"serverUrl">>},
    Row{"remove_account_from_device_cmd", &bind<&ops::remove_account_from_device, State, Text<"email">, DeviceStore>},
    Row{"is_device_ready_cmd", &bind<&ops::is_device_ready, State, Text<"email">>},
    Row{"list_devices_cmd", &bind<&ops::list_devices, Account>},
    Row{"revoke_device_cmd", &bind<&ops::revoke_device, Account, Text<"deviceId">>},
    Row{"create_pairing_cmd", &bind<&ops::create_pairing, Account, Text<"deviceName">>},
    Row{"pairing_status_cmd",
        &bind<&ops::pairing_status, Account, Text<"pairingId">, Secret<"pairingSecret">, Text<"serverUrl">>},
    Row{"accept_pairing_cmd", &bind<&ops::accept_pairing, Account, Text<"email">, Text<"pairingId">,
                                    Secret<"pairingSecret">, Text<"serverUrl">>},
    Row{"approve_pairing_cmd", &bind<&ops::approve_pairing, Account, Text<"pairingId">>},

    // Sharing and security.
    Row{"register_share_key_cmd", &bind<&ops::register_share_key, App, Account>},
    Row{"ensure_share_keypair_cmd", &bind<&ops::ensure_share_keypair, App, State>},
    Row{"get_user_share_key_cmd", &bind<&ops::get_user_share_key, State, Text<"email">, Text<"serverUrl">, OptAccount>},
    Row{"confirm_recipient_share_key_cmd",
        &bind<&ops::confirm_recipient_share_key, App, State, Text<"email">, I64<"expectedUserId">,
              Text<"expectedPublicKey">, Text<"expectedFingerprint">, Text<"serverUrl">, OptAccount>},
    Row{"prepare_shared_entry_cmd", &bind<&ops::prepare_shared_entry, State, Text<"entryId">, Text<"recipientEmail">,
                                          I64<"recipientUserId">, Text<"recipientPubKey">, Flag<"showPassword">>},
    Row{"share_with_user_cmd", &bind<&ops::share_with_user, State, Text<"recipientEmail">, LongText<"encryptedPayload">,
                                     Text<"wrappedKey">, Text<"wrappedKeyNonce">, Text<"ephemeralPub">,
                                     Record<"permissions", forms::PageArg<model::SharePermissions>>, Text<"itemType">,
                                     Text<"serverUrl">, OptAccount>},
    Row{"get_share_inbox_cmd", &bind<&ops::get_share_inbox, State, Text<"serverUrl">, OptAccount>},
    Row{"claim_share_item_cmd", &bind<&ops::claim_share_item, State, Text<"itemId">, Text<"serverUrl">, OptAccount>},
    Row{"accept_shared_entry_cmd", &bind<&ops::accept_shared_entry, App, State,
                                         Record<"inboxItem", forms::PageArg<model::InboxItem>, LargeRecordBound>>},
    Row{"prepare_share_link_cmd", &bind<&ops::prepare_share_link, State, Text<"entryId">, Flag<"showUsername">,
                                        Flag<"showPassword">, Flag<"showUrl">, Flag<"showNotes">>},
    Row{"create_share_link_cmd", &bind<&ops::create_share_link, State, Text<"entryId">, Flag<"showUsername">,
                                       Flag<"showPassword">, Flag<"showUrl">, Flag<"showNotes">, U32<"expiresInDays">,
                                       U32<"maxClaims">, Text<"serverUrl">, OptAccount>},
    Row{"list_share_links_cmd", &bind<&ops::list_share_links, State, Text<"serverUrl">, OptAccount>},
    Row{"revoke_share_link_cmd", &bind<&ops::revoke_share_link, State, Text<"linkId">, Text<"serverUrl">, OptAccount>},
    Row{"run_security_scan_cmd", &bind<&ops::run_security_scan, State, OptText<"vaultId">>},
    Row{"run_advanced_security_audit_cmd", &bind<&ops::run_advanced_security_audit, State, OptText<"vaultId">>},
    Row{"get_active_security_findings_cmd", &bind<&ops::get_active_security_findings, State, OptText<"vaultId">>},
    Row{"dismiss_security_finding_cmd", &bind<&ops::dismiss_security_finding, State, Text<"findingId">>},
    Row{"check_breached_passwords_cmd", &bind<&ops::check_breached_passwords, State, BreachRange, OptText<"vaultId">>},
    Row{"generate_password_cmd", &bind<&ops::generate_password, U64<"length">, Flag<"upper">, Flag<"lower">,
                                       Flag<"num">, Flag<"sym">, U64<"minSym">>},
    Row{"generate_totp_code_cmd", &bind<&ops::generate_totp_code, Secret<"secret">>},

    // Agents, the bridge, windows and the desktop.
    Row{"start_agent_register_cmd", &bind<&ops::start_agent_register, Agents, Text<"agentName">>},
    Row{"approve_agent_register_cmd", &bind<&ops::approve_agent_register, Agents, Text<"registerId">>},
    Row{"deny_agent_register_cmd", &bind<&ops::deny_agent_register, Agents, Text<"registerId">>},
    Row{"list_agents_cmd", &bind<&ops::list_agents, Agents>},
    Row{"list_trusted_agents_cmd", &bind<&ops::list_trusted_agents, Agents>},
    Row{"set_agent_trusted_cmd", &bind<&ops::set_agent_trusted, Agents, Text<"agentId">, Flag<"trusted">>},
    Row{"revoke_agent_cmd", &bind<&ops::revoke_agent, Agents, Text<"agentId">>},
    Row{"approve_agent_request_cmd",
        &bind<&ops::approve_agent_request, Agents, Text<"requestId">, OptFlag<"trustAgent">, Text<"approvalDigest">>},
    Row{"approve_agent_request_after_unlock_cmd",
        &bind<&ops::approve_agent_request_after_unlock, Agents, Text<"requestId">, Text<"approvalDigest">>},
    Row{"present_agent_request_after_unlock_cmd",
        &bind<&ops::present_agent_request_after_unlock, Agents, Text<"requestId">>},
    Row{"execute_approved_agent_request_cmd", &bind<&ops::execute_approved_agent_request, Agents, Text<"requestId">>},
    Row{"deny_agent_request_cmd", &bind<&ops::deny_agent_request, Agents, Text<"requestId">>},
    Row{"read_agent_audit_log_cmd", &bind<&ops::read_agent_audit_log, Agents, OptU64<"limit">>},
    Row{"generate_mcp_config_cmd", &bind<&ops::generate_mcp_config, Text<"target">, OptText<"nativeAgentId">>},
    Row{"read_local_agent_id_cmd", &bind<&ops::read_local_agent_id, Agents>},
    Row{"approve_bridge_pairing_cmd", &bind<&ops::approve_bridge_pairing, Pairings, Text<"pairingId">>},
    Row{"get_bridge_token_cmd", &bind<&ops::get_bridge_token>},
    Row{"open_main_window_cmd", &bind<&ops::open_main_window, App>},
    Row{"hide_unlock_window_cmd", &bind<&ops::hide_unlock_window, App>},
    Row{"renew_page_after_unlock_cmd", &bind<&ops::renew_page_after_unlock, App>},
    Row{"page_ready_cmd", &bind<&ops::page_ready, App, Text<"window">, Text<"screen">>},
    Row{"set_shell_preferences_cmd", &bind<&ops::set_shell_preferences, App, Text<"language">, Text<"theme">>},
    Row{"toggle_autostart_cmd", &bind<&ops::toggle_autostart, Autostart>},
    Row{"is_autostart_enabled_cmd", &bind<&ops::is_autostart_enabled, Autostart>},
    Row{"open_external_url_cmd", &bind<&ops::open_external_url, Opener, Text<"url">>},
    Row{"write_clipboard_cmd", &bind<&ops::write_clipboard, Clipboard, LongSecret<"text">, OptFlag<"sensitive">>},
    Row{"clear_clipboard_if_matches_cmd", &bind<&ops::clear_clipboard_if_matches, Clipboard, LongSecret<"expected">>},
};

// Shorter names first, then byte order: a look-up compares lengths before
// it touches any bytes, and never allocates.
constexpr bool row_before(std::string_view a, std::string_view b) {
  // Length decides before spelling: "logout_cmd" (10 characters) comes before "lock_vault_cmd"
  // (14), although plain byte order would put them the other way round. Names of equal length fall
  // back to byte order, so "lock_vault_cmd" comes before "sync_vault_cmd". Two names compare as
  // equivalent only when they are identical, which both the uniqueness check and the look-up rely
  // on.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A sorted copy built at compile time. kRows keeps its written order, so rows can be added to
// whichever group suits them without regard to the search order.
constexpr auto kSorted = [] {
  auto rows = kRows;
  // The sort and the search in find_row must use the same ordering. If one changed alone, the
  // binary search could miss rows that are in the table.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return row_before(a.name, b.name); });
  return rows;
}();

// Sorting puts identical names next to each other, so comparing neighbours is enough to find any
// repeat. The index starts at 1 because each step looks back one row.
constexpr bool names_unique() {
  for (std::size_t i = 1; i < kSorted.size(); ++i)
    if (kSorted[i - 1].name == kSorted[i].name) return false;
  return true;
}
// With a repeated name the look-up would return the first of the equal rows and the other could
// not be reached, so a repeat stops the build.
static_assert(names_unique(), "a command name appears twice in the table");

// Takes the names from kRows rather than kSorted, so callers see them in the table's written
// order. The array has static storage, which keeps the span from command_names valid for the whole
// run.
constexpr auto kNames = [] {
  std::array<std::string_view, kRows.size()> names{};
  for (std::size_t i = 0; i < kRows.size(); ++i) names[i] = kRows[i].name;
  return names;
}();

// Returns a pointer into the static table, so the caller neither owns it nor has to watch its
// lifetime. An unknown or empty name gives null.
const Row* find_row(std::string_view name) noexcept {
  const auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                                   [](const Row& r, std::string_view n) { return row_before(r.name, n); });
  // lower_bound stops at the first row that does not come before the name, which may be another
  // command altogether. A name longer than all the others ends at the table's end, and that case
  // must be tested before the iterator is read.
  if (it == kSorted.end() || it->name != name) return nullptr;
  return &*it;
}

// An empty text counts as blank too, because the search then finds no character outside the set.
// The four characters are the whitespace that JSON allows between tokens.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The top-level members read into the generic tree; their texts are wiped
// however the read ends, as the generic reader's own buffers are.
struct TreeMembers {
  // Holds keys and values until the whole object has been accepted. An early return in the middle
  // of the object destroys this list, so members read before the refusal are wiped as well.
  std::vector<json::Object::Member> list;
  // The texts are wiped while the members are still alive, because freeing a string does not clear
  // its characters. This also runs after a successful read, once the tree has been assigned from
  // the list.
  ~TreeMembers() {
    for (auto& [key, value] : list) {
      zeroize_string(key);
      model::wipe_value(value);
    }
    // The members must be destroyed before their storage is overwritten, or their destructors
    // would run on wiped bytes. clear keeps the capacity, so the block is still there for the next
    // line to wipe in full, including short strings that are stored inside the string objects
    // themselves.
    list.clear();
    secure_wipe(list.data(), list.capacity() * sizeof(json::Object::Member));
  }
};

// Returns a pointer into the caller's span, so setting taken through it marks the Call's own
// entry. An empty span or a key without a direct reader gives null, which sends the member to the
// tree.
detail::DirectMember* direct_member(std::span<detail::DirectMember> direct, std::string_view key) {
  for (detail::DirectMember& d : direct)
    if (d.key == key) return &d;
  return nullptr;
}

// The argument object in one pass, under the generic reader's rules for the
// whole text (the nesting limit counted from the top, every text's UTF-8,
// nothing after the object): the direct members by their own readers, the
// rest into the tree. false at the first refusal of either.
bool read_with_direct_members(detail::Call& c) {
  // The reader belongs to this one attempt. After a refusal nothing of its position carries over,
  // and the generic reader starts again from the first byte.
  json::Reader r(c.args_json);
  r.check_skipped();
  // Anything other than an object, such as an array or a number, is refused here without an error
  // text. parse_arguments then lets the generic reader judge the same text.
  if (r.peek_ws() != '{' || !r.enter()) return false;
  r.eat();
  TreeMembers members;
  for (bool first = true;;) {
    // Two different outcomes are packed in here: a failed result is a syntax error and refuses the
    // text, while a false value means the object has ended and leaves the loop normally.
    auto more = r.has_next_key(first);
    if (!more) return false;
    if (!*more) break;
    r.eat();
    auto key = r.parse_str();
    if (!key) return false;
    // The key is matched before the reader moves on to the colon and the value, because the match
    // decides how that value is read.
    detail::DirectMember* d = direct_member(c.direct, *key);
    // Only a member bound for the tree needs its own copy of the key. A direct member is already
    // identified by its pointer, so its copy stays empty.
    std::string k = d == nullptr ? std::string(*key) : std::string();
    if (!r.parse_colon()) return false;
    if (d != nullptr) {
      // The value goes straight into the parameter's slot and never enters the tree. If a direct
      // key appears twice, its reader runs again on the same slot, so each reader must cope with a
      // slot that is already filled.
      if (!d->read(r, d->slot)) return false;
      d->taken = true;
      continue;
    }
    auto value = json::read_value(r);
    if (!value) return false;
    // The list grows through this helper because an ordinary emplace_back may move to a larger
    // block and free the old one with its bytes still in place.
    emplace_back_wiped(members.list, std::move(k), std::move(*value));
  }
  // Closes the level opened by enter before the loop. The end checks come before any tree is
  // built, so an object followed by further text is refused while the Call's argument pointer is
  // still unset.
  r.leave();
  if (!r.end_map() || !r.end_document()) return false;
  json::Object tree;
  tree.assign_unsorted(members.list);
  // The order matters: the pointer set next refers to the object inside c.parsed. Replacing
  // c.parsed later would leave that pointer dangling.
  c.parsed = json::Value(std::move(tree));
  c.args = &c.parsed.as_object();
  return true;
}

}  // namespace

namespace detail {

// An empty result does not mean that arguments were read. Only an oversized text is rejected here;
// a syntax error is left in args_error, and a missing object shows as a null c.args. The caller
// has to look at both before using the arguments.
std::optional<Rejection> parse_arguments(Call& c, std::size_t max_bytes) {
  // A byte payload is not treated as JSON at all. Both cases leave c.args null with no error
  // recorded, the same state as a call without arguments.
  if (c.bytes_payload || blank(c.args_json)) return std::nullopt;
  // Checked before any parsing, so an oversized text costs no tree. The limit itself is allowed:
  // with a limit of 1024, a text of 1024 bytes goes on and one of 1025 is rejected.
  if (c.args_json.size() > max_bytes)
    return fmt::format("arguments of command `{}` are {} bytes, more than the {} bytes it accepts", c.command,
                       c.args_json.size(), max_bytes);
  if (!c.direct.empty()) {
    if (read_with_direct_members(c)) return std::nullopt;
    // The refusal may come after some members were already stored. If the first direct member is
    // read and the text then breaks off, its slot is full and taken is true. Every slot is dropped
    // and every flag reset, so nothing from the abandoned pass can be taken for a given argument.
    for (DirectMember& d : c.direct) {
      d.drop(d.slot);
      d.taken = false;
    }
  }
  // Reads the same text again from the start, either because the command has no direct members or
  // because the single pass refused it. That pass reports only false, so the error text comes from
  // here. If this read succeeds, all members are in the tree, including those that have a direct
  // reader.
  auto parsed = json::json_value_from_slice(c.args_json);
  if (!parsed) {
    c.args_error = parsed.error().text();
  } else {
    c.parsed = std::move(*parsed);
    // Valid JSON that is not an object, such as [1, 2], leaves c.args null without an error text.
    if (c.parsed.is_object()) c.args = &c.parsed.as_object();
  }
  return std::nullopt;
}

}  // namespace detail

// No value means that the name is not in the table, which lets the caller tell an unknown command
// from a failed one. A known command gives an answer or a rejection even when its operation
// throws.
std::optional<app::CommandAnswer> Dispatcher::invoke(std::string_view name, std::string_view args_json,
                                                     bool bytes_payload) const {
  const Row* row = find_row(name);
  if (row == nullptr) return std::nullopt;

  // Declared before the wiper and the Call, and outside the try block. Locals are destroyed in
  // reverse order, so the wiper runs after the Call is gone and while this value still exists, on
  // the normal path and on both catch paths.
  json::Value args;
  // Members no parameter took (and what a failed call left) may hold a
  // password all the same: their texts are wiped before the memory goes.
  model::WipeOnExit wipe{args};
  // The argument pointer starts null and no error is recorded; parse_arguments changes that when
  // it is given this Call. The name comes from the table row, and the argument text is only
  // viewed, so the caller's buffer must last until invoke returns.
  Call call{services_, row->name, bytes_payload, args_json, args, nullptr, std::nullopt};
  // The page's call is the boundary: whatever a library throws becomes this
  // call's rejection instead of ending the program. A session held at the
  // time has been marked poisoned on the way out.
  try {
    return row->run(call);
  } catch (const std::exception& e) {
    // The exception's own text becomes part of the answer, so whatever an operation throws should
    // be worded for the page to see.
    return reject(fmt::format("Command {} failed: {}", row->name, e.what()));
  } catch (...) {
    // Covers thrown values that do not derive from std::exception and so carry no text to quote.
    return reject(fmt::format("Command {} failed", row->name));
  }
}

// The span refers to static data, so callers may keep it without owning anything.
std::span<const std::string_view> Dispatcher::command_names() { return kNames; }

// The handler shares ownership of the dispatcher, which therefore lives as long as any copy of the
// handler. The pointer must not be null, since each call dereferences it without a check.
app::CommandHandler make_command_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](std::string_view name, std::string_view args_json, bool bytes_payload) {
    return dispatcher->invoke(name, args_json, bytes_payload);
  };
}

}  // namespace pemberdax::commands
