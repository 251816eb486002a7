// The devices of the account and pairing a new one: adapters over the
// account module, which sends the session's token only to the session's
// server and keeps a pairing's tokens with the server that issued them.

#include "pemberdax/account/devices.hpp"

#include "operations.hpp"

namespace pemberdax::commands::ops {

Result<std::vector<cloud::DeviceInfo>> list_devices(CloudAccount& account) {
  return account::list_devices_cmd(account);
}

Result<void> revoke_device(CloudAccount& account, std::string device_id) {
  return account::revoke_device_cmd(account, device_id);
}

Result<cloud::PairingCreateResponse> create_pairing(CloudAccount& account, std::string device_name) {
  return account::create_pairing_cmd(account, device_name);
}

Result<void> approve_pairing(CloudAccount& account, std::string pairing_id) {
  return account::approve_pairing_cmd(account, pairing_id);
}

Result<cloud::PairingStatusResponse> pairing_status(CloudAccount& account, std::string pairing_id,
                                                    SecretString pairing_secret, std::string server_url) {
  return account::pairing_status_cmd(account, pairing_id, pairing_secret.view(), server_url);
}

Result<void> accept_pairing(CloudAccount& account, std::string email, std::string pairing_id,
                            SecretString pairing_secret, std::string server_url) {
  return account::accept_pairing_cmd(account, email, pairing_id, pairing_secret.view(), server_url);
}

}  // namespace pemberdax::commands::ops
