// Devices and pairing against the fake service: a signed-in device pairs a
// new one, which ends signed in with tokens kept for that server.

#include "pemberdax/account/devices.hpp"

#include "fixture.hpp"

namespace pemberdax::account::testing {
namespace {

// Two devices with separate stores talk to one fake service, so whatever the new device ends up
// with must have come through the pairing.
class DevicesTest : public CloudFixture {};

TEST_F(DevicesTest, PairANewDevice) {
  crypto::NewVaultMaterial m = seed_account();
  Device old_device, fresh;
  // Only the old device is signed in. The new one works from the email, the pairing id, its secret
  // and the server address.
  sign_in_unlocked(old_device, m);
  auto pairing = create_pairing_cmd(*old_device.account, "Laptop");
  ASSERT_TRUE(pairing) << pairing.error().message();

  auto early = accept_pairing_cmd(*fresh.account, kEmail, pairing->pairing_id, pairing->pairing_secret, url());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Pairing not approved yet (pending)");
  EXPECT_EQ(early.error().kind(), ErrorKind::pending) << "the page asks again only while it is pending";
  // A refused accept must not leave a token behind.
  EXPECT_FALSE(*fresh.store.load_stored_access_token(kEmail));
  // One the service calls expired never becomes approved: the page says so by kind.
  cloud().fault(R"({"route":"POST /api/devices/pair/status","merge":{"status":"expired"}})");
  // The fault changes only the status in one reply. The pairing itself is still open on the
  // service, so the approval below can succeed.
  auto gone = accept_pairing_cmd(*fresh.account, kEmail, pairing->pairing_id, pairing->pairing_secret, url());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Pairing not approved yet (expired)");
  EXPECT_EQ(gone.error().kind(), ErrorKind::expired);

  ASSERT_TRUE(approve_pairing_cmd(*old_device.account, pairing->pairing_id));
  // The new device asks without being signed in; the pairing id and secret identify it.
  auto status = pairing_status_cmd(*fresh.account, pairing->pairing_id, pairing->pairing_secret, url());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, "approved");
  EXPECT_FALSE(status->token || status->refresh_token) << "the tokens stay in the back end";
  ASSERT_TRUE(accept_pairing_cmd(*fresh.account, kEmail, pairing->pairing_id, pairing->pairing_secret, url()));
  EXPECT_TRUE(fresh.with_state([](auto& s) { return s.has_cloud_session(); }));
  // Loading by server shows that the tokens were stored together with the address they belong to.
  EXPECT_TRUE(*load_access_token_for(*fresh.account, kEmail, url()));
  EXPECT_TRUE(*load_refresh_token_for(*fresh.account, kEmail, url()));

  // Signed in, but without a Secret Key the device is not ready.
  EXPECT_FALSE(*is_device_ready_cmd(*fresh.account, kEmail));
  // A blank email gives a plain "not ready" and not an error, since the dereference needs a
  // successful result.
  EXPECT_FALSE(*is_device_ready_cmd(*fresh.account, "   "));
  ASSERT_TRUE(fresh.store.store_secret_key(kEmail, kSecretKey));
  // The key was stored under kEmail, and the lookup still finds it with a leading space and
  // capitals.
  EXPECT_TRUE(*is_device_ready_cmd(*fresh.account, " ALICE@example.com"));

  auto devices = list_devices_cmd(*old_device.account);
  ASSERT_TRUE(devices);
  ASSERT_GE(devices->size(), 1u);
  EXPECT_TRUE(std::any_of(devices->begin(), devices->end(), [](auto& dev) { return dev.name == "Laptop"; }));
}

TEST_F(DevicesTest, SignedOutCommandsSayWhy) {
  Device d;
  // With neither a token nor an account the message differs from the next case, where a token is
  // held but no server or email goes with it.
  EXPECT_EQ(list_devices_cmd(*d.account).error().message(), "Not authenticated");
  d.with_state([](session::SessionState& s) {
    s.access_token.emplace("t");
    return 0;
  });
  EXPECT_EQ(list_devices_cmd(*d.account).error().message(), kNoCloudSession);
  // Both refusals are decided locally, before a request is sent.
  EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
}  // namespace pemberdax::account::testing
