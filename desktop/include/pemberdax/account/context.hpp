#pragma once

// What the cloud side of the session works with: the shared session, the
// device secret store (tokens, device identifiers, Secret Keys), the
// background sync that follows each change, and the timings of both. One
// per process; the shell makes it after the session and keeps it for the
// life of the program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pemberdax/platform/device_secrets.hpp"
#include "pemberdax/session/session.hpp"
#include "pemberdax/storage/vault_file.hpp"

namespace pemberdax::account {

class BackgroundSync;  // background_sync.hpp

// The device name every password login and registration sends.
inline constexpr std::string_view kDeviceName = "Pemberdax Desktop";

// Where slow work has let the session go and is about to take it back.
enum class Seam : std::uint8_t {
  unlock_derived,      // a password unlock of the local copy derived its key
  sync_fetched,        // a foreground sync's cloud step returned
  attachment_stored,   // an upload's blob is stored and confirmed
  attachment_removed,  // a delete's server step is done
};

struct AccountOptions {
  // Pause after a change before its sync; a later change restarts it.
  std::chrono::nanoseconds debounce = std::chrono::milliseconds(400);
  // How often the periodic pass runs once started.
  std::chrono::nanoseconds periodic = std::chrono::seconds(45);
  // Retry pause of an offline device: doubles from the first to the last.
  std::chrono::nanoseconds offline_backoff_first = std::chrono::seconds(1);
  std::chrono::nanoseconds offline_backoff_max = std::chrono::seconds(60);
  // How long a remembered server revision is trusted.
  std::chrono::nanoseconds revision_cache = std::chrono::seconds(30);
  // A sign-in younger than this needs no new login.
  std::chrono::seconds fresh_login = std::chrono::seconds(120);
  // Blob transfers: connecting, and the longest time without any progress.
  std::chrono::milliseconds blob_connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds blob_stall_timeout = std::chrono::seconds(30);
  // Extra trust anchors (PEM) for the blob store of a test server.
  std::string blob_ca_file;
  // Test seam: runs on the working thread at each point of `Seam`, with no
  // lock held. Tests change the session there.
  std::function<void(Seam)> at_seam;
};

class CloudAccount {
 public:
  // Registers its background sync as the session's sync scheduler.
  CloudAccount(std::shared_ptr<session::Session> session, platform::DeviceSecretStore& store,
               AccountOptions options = {});
  ~CloudAccount();
  CloudAccount(const CloudAccount&) = delete;
  CloudAccount& operator=(const CloudAccount&) = delete;

  session::Session& session() noexcept { return *session_; }
  const std::shared_ptr<session::Session>& shared_session() const noexcept { return session_; }
  platform::DeviceSecretStore& store() noexcept { return store_; }
  const AccountOptions& options() const noexcept { return options_; }
  const session::SessionServices& services() const noexcept { return session_->services(); }
  // The files and randomness the vault file is read and written with.
  storage::StorageContext storage() const noexcept { return {services().files, services().random}; }
  BackgroundSync& sync() noexcept { return *sync_; }

 private:
  std::shared_ptr<session::Session> session_;
  platform::DeviceSecretStore& store_;
  AccountOptions options_;
  std::unique_ptr<BackgroundSync> sync_;
};

}  // namespace pemberdax::account
