#include "ops/remotedesk.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "ops/account.h"
#include "ops/tests/ops_fixture.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "registry/registry.h"
#include "testing/fake_server.h"

namespace kest::ops {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;
using kest::testing::FileMode;
using kest::testing::ReadAll;
using kest::testing::WriteAll;

// A sync server stand-in: POST /v0/devices answers {}, GET /v0/devices answers `devices`.
class RemoteDesk : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    srv_ = std::make_unique<FakeServer>([this](const FakeRequest& q) {
      std::lock_guard<std::mutex> g(mu_);
      if (q.method == "GET" && q.target == "/v0/devices")
        return FakeReply::Json(200, "OK", devices_);
      return FakeReply::Json(200, "OK", "{}");
    });
    ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [&](registry::Registry& r) {
                  r.tenant = "t1";
                  r.device = "dev-self";
                  registry::Upsert(r, {"p1", "app", "/w/app", {"kest", srv_->Base(), ""}});
                  return Ok();
                }).ok());
    ASSERT_TRUE(
        saveToken(context::Context::FromEnvironment(), std::string(64, 'a'), {srv_->Base(), ""})
            .ok());
  }
  void SetDevices(const std::string& json) {
    std::lock_guard<std::mutex> g(mu_);
    devices_ = json;
  }
  std::string Key() {
    auto k = rdcrypto::LoadOrCreateTenantKey(paths::Layout::FromEnvironment().TenantKeyFile());
    EXPECT_TRUE(k.ok());
    return k.value_or("");
  }
  std::mutex mu_;
  std::string devices_ = "[]";
  std::unique_ptr<FakeServer> srv_;
};

TEST_F(RemoteDesk, ProvisionWithoutIdStoresPasswordAndSendsNothing) {
  Key();
  auto r = RustDeskProvision(context::Context::FromEnvironment());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->provisioned);
  EXPECT_EQ(r->id, "");
  EXPECT_TRUE(srv_->Requests().empty());
  std::string file = ReadAll(paths::Layout::FromEnvironment().RustDeskFile());
  EXPECT_EQ(FileMode(paths::Layout::FromEnvironment().RustDeskFile()), 0600);
  auto j = ParseJson(file, "rustdesk.json");
  ASSERT_TRUE(j.ok());
  std::string pw = (*j)["password"];
  EXPECT_EQ(file, "{\"id\":\"\",\"password\":\"" + pw + "\"}");
  EXPECT_EQ(pw.size(), 36u);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RemoteDesk, ProvisionPublishesSealedPasswordAndKeepsIt) {
  std::string key = Key();
  WriteAll(paths::Layout::FromEnvironment().RustDeskFile(), "{\"id\":\"123 456 789\"}");
  auto first = RustDeskProvision(context::Context::FromEnvironment());
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(first->provisioned);
  EXPECT_EQ(first->id, "123 456 789");
  auto second = RustDeskProvision(context::Context::FromEnvironment());
  ASSERT_TRUE(second.ok());
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string pw;
  std::vector<std::string> sealed;
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method + " " + q.target, "POST /v0/devices");
    EXPECT_EQ(q.Get("authorization"), "Bearer " + std::string(64, 'a'));
    auto body = ParseJson(q.body, "body");
    ASSERT_TRUE(body.ok()) << q.body;
    EXPECT_EQ((*body)["device_id"], "dev-self");
    EXPECT_EQ((*body)["rustdesk_id"], "123 456 789");
    sealed.push_back((*body)["rustdesk_secret_enc"]);
    auto open = rdcrypto::Open(key, sealed.back());
    ASSERT_TRUE(open.ok());
    if (pw.empty()) pw = *open;
    EXPECT_EQ(*open, pw);  // the same password, sealed anew each time
    EXPECT_EQ(q.body.find(pw), std::string::npos);
  }
  EXPECT_NE(sealed[0], sealed[1]);
  EXPECT_NE(ReadAll(paths::Layout::FromEnvironment().RustDeskFile()).find(pw), std::string::npos);
}

TEST_F(RemoteDesk, ConnectOutcomes) {
  std::string key = Key();
  std::string sealed = rdcrypto::Seal(key, "pw-of-b").value();
  std::string other_key(32, 'k');
  std::string foreign = rdcrypto::Seal(other_key, "pw").value();
  SetDevices(R"([{"device_id":"a","rustdesk_id":"111"},)"
             R"({"device_id":"b","rustdesk_id":"222","rustdesk_secret_enc":")" +
             sealed +
             R"("},)"
             R"({"device_id":"c","rustdesk_id":"333","rustdesk_secret_enc":")" +
             foreign +
             R"("},)"
             R"({"device_id":"d","rustdesk_id":7,"rustdesk_secret_enc":")" +
             sealed + R"("}])");
  struct Case {
    const char* device;
    const char* error;  // prefix; "" = success
  } cases[] = {{"b", ""},
               {"a", "device \"a\" has no remote access provisioned"},
               {"d", "device \"d\" has no remote access provisioned"},
               {"zz", "no such device \"zz\""},
               {"c", "cannot open remote secret (wrong tenant key?): "}};
  for (const auto& c : cases) {
    auto r = RustDeskConnect(context::Context::FromEnvironment(), c.device);
    if (*c.error == 0) {
      ASSERT_TRUE(r.ok()) << c.device << ": " << r.message();
      EXPECT_EQ(r->id, "222");
      EXPECT_EQ(r->password, "pw-of-b");
    } else {
      EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << c.device << ": " << r.message();
    }
  }
}

TEST_F(RemoteDesk, NoTenantKey) {
  EXPECT_EQ(RustDeskProvision(context::Context::FromEnvironment())
                .message()
                .rfind("no tenant key — pair a device first to enable remote access (", 0),
            0u);
  EXPECT_EQ(RustDeskConnect(context::Context::FromEnvironment(), "b")
                .message()
                .rfind("no tenant key on this device — re-pair to enable remote access (", 0),
            0u);
  EXPECT_TRUE(srv_->Requests().empty());
  EXPECT_FALSE(PathExists(paths::Layout::FromEnvironment().RustDeskFile()));
}

}  // namespace
}  // namespace kest::ops
