#pragma once

// The devices of the signed-in account, and pairing a new device with one
// that is signed in. The signed-in side sends the session's token only to
// the session's server; the new device keeps the tokens a pairing gives it
// with the server that issued them, and the page learns only the status.

#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/cloud/api_records.hpp"

namespace pemberdax::account {

inline constexpr std::string_view kNoCloudSession = "No cloud session";
inline constexpr std::string_view kMissingPairingToken = "Missing pairing token";
inline constexpr std::string_view kMissingDeviceId = "Missing device id";

Result<std::vector<cloud::DeviceInfo>> list_devices_cmd(CloudAccount& account);
Result<void> revoke_device_cmd(CloudAccount& account, std::string_view device_id);
Result<cloud::PairingCreateResponse> create_pairing_cmd(CloudAccount& account, std::string_view device_name);
Result<void> approve_pairing_cmd(CloudAccount& account, std::string_view pairing_id);
// The status without the tokens of an approved pairing: only
// `accept_pairing_cmd` takes those, and keeps them in the back end.
Result<cloud::PairingStatusResponse> pairing_status_cmd(CloudAccount& account, std::string_view pairing_id,
                                                        std::string_view pairing_secret, std::string_view server_url);
Result<void> accept_pairing_cmd(CloudAccount& account, std::string_view email, std::string_view pairing_id,
                                std::string_view pairing_secret, std::string_view server_url);
Result<bool> is_device_ready_cmd(CloudAccount& account, std::string_view email);

}  // namespace pemberdax::account
