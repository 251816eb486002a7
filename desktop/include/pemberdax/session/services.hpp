#pragma once

// Everything the session reaches outside itself, passed in so tests can put
// fakes in its place: the clocks, the random source, the file layer, the
// event sink, the device secret store, the process-wide vault lock and the
// way cloud clients are made.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/app/events.hpp"
#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::session {

using MonoInstant = std::chrono::steady_clock::time_point;

// The clock the idle lock and the freshness tests measure with.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoInstant now() const = 0;
};
const MonotonicClock& steady_monotonic_clock();

// A clock that only moves when told; for tests and headless runs.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  MonoInstant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  MonoInstant now_{std::chrono::hours(1)};
};

// What the session asks of the device secret store. The program passes
// `PlatformDeviceSecrets` (device_secrets_adapter.hpp) over the platform's
// store; tests pass an in-memory map.
class DeviceSecrets {
 public:
  virtual ~DeviceSecrets() = default;
  virtual Result<std::optional<SecretString>> load_stored_secret_key(std::string_view email) = 0;
  virtual Result<void> store_secret_key(std::string_view email, std::string_view secret_key) = 0;
  virtual Result<std::string> load_or_create_device_id(std::string_view email) = 0;
};

// Serialises the cloud push and pull of the vault between threads. A holder
// that failed does not block the next one: there is no poison mark at all.
// Lock order: this first, the session mutex second, never the other way.
class VaultLock {
 public:
  std::unique_lock<std::mutex> acquire() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
};
// The one lock of this process, made on first use.
VaultLock& process_vault_lock();

// Makes the cloud client of one operation for a server address.
using ApiClientFactory = std::function<cloud::ApiClient(std::string_view base_url)>;
ApiClientFactory default_api_client_factory();

struct SessionServices {
  app::EventSink& events;
  DeviceSecrets& secrets;
  const MonotonicClock& monotonic = steady_monotonic_clock();
  const Clock& clock = system_clock();
  RandomSource& random = system_random();
  storage::FileLayer& files = storage::posix_file_layer();
  VaultLock& vault_lock = process_vault_lock();
  ApiClientFactory make_client = default_api_client_factory();
};

}  // namespace pemberdax::session
