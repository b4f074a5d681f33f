// Two devices (two homes, two assistant directories) sharing one folder store: chats travel by
// sync, the hook takes and returns leases, and an archived chat leaves the other device and stays
// away until it is restored.
#include <gtest/gtest.h>
#include <utime.h>

#include "base/fs.h"
#include "base/json.h"
#include "cli/tests/cli_fixture.h"
#include "ops/sync.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

struct Device {
  std::string root;  // this device's user home
  std::string Home() const { return root + "/.kest"; }
  std::string Claude() const { return root + "/.claude/projects"; }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", root},
            {"KEST_HOME", Home()},
            {"KEST_CLAUDE_DIR", Claude()},
            {"KEST_SERVER", ""},
            {"KEST_TOKEN", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args, const std::string& in = "") const {
    return testing::RunKest(args, Env(), in);
  }
  std::string ID() const {
    std::string dev = ReadAll(Home() + "/device.json");
    return dev.substr(dev.find("\"device_id\": \"") + 14, 36);
  }
};

class TwoDevices : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    a_.root = dir_.Sub("a");
    b_.root = dir_.Sub("b");
    folder_ = dir_.Sub("work/app");
    for (const Device* d : {&a_, &b_}) {
      std::string name = d == &a_ ? "A" : "B";
      ASSERT_EQ(d->Run({"init", "--tenant", "acme", "--device", name}).exit_code, 0);
      auto r = d->Run({"link", "--id", "proj", "--folder", folder_, "--transport-folder", Store()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  std::string Local(const Device& d, const std::string& name) const {
    return LocalDirOf(d.Claude(), folder_) + "/" + name;
  }
  std::string Event(const std::string& sid) const {
    return "{\"session_id\":\"" + sid + "\",\"cwd\":\"" + folder_ + "\"}";
  }
  // Runs an operation in this process as device d.
  template <typename F>
  auto As(const Device& d, F f) {
    testing::ScopedEnv h("KEST_HOME", d.Home());
    testing::ScopedEnv c("KEST_CLAUDE_DIR", d.Claude());
    return f();
  }

  Device a_, b_;
  std::string folder_;
};

TEST_F(TwoDevices, ChatsLeasesAndArchive) {
  // Device A's chats: the two fixture transcripts (one goes through the sanitiser) and a small one.
  const std::string big = "3f1c2a9e-5b7d-4e21-9c3a-0d8e6f4b2a17";
  const std::string rec = "rec-session";
  const std::string small = "small-chat";
  WriteAll(Local(a_, big + ".jsonl"),
           ReadAll(testing::TestData("transcripts/sample-synthetic.jsonl")));
  WriteAll(Local(a_, rec + ".jsonl"),
           ReadAll(testing::TestData("transcripts/recorded/2.1.348-mockapi-session.jsonl")));
  ChatIn(a_.Claude(), folder_, small, "hello from A");

  auto sa = a_.Run({"sync"});
  ASSERT_EQ(sa.exit_code, 0) << sa.err;
  auto sb = b_.Run({"sync"});
  ASSERT_EQ(sb.exit_code, 0) << sb.err;
  for (const auto& sid : {big, rec, small}) {
    EXPECT_TRUE(PathExists(Local(b_, sid + ".jsonl"))) << sid << "\n" << sb.out;
    EXPECT_TRUE(PathExists(Local(b_, sid + ".thread.json"))) << sid;
  }
  EXPECT_EQ(ReadAll(Local(b_, small + ".jsonl")), ReadAll(Local(a_, small + ".jsonl")));
  EXPECT_EQ(ReadAll(Local(b_, rec + ".jsonl")), ReadAll(Local(a_, rec + ".jsonl")));

  // A opens the small chat through the hook; B opening it too is warned and not stopped.
  auto oa = a_.Run({"hook", "open"}, Event(small));
  ASSERT_EQ(oa.exit_code, 0) << oa.err;
  // A gets the thread metadata files it pushed but never had locally.
  EXPECT_EQ(oa.out, "[open] app: pulled 3 file(s)\n");
  ChatIn(a_.Claude(), folder_, small, "second turn on A");
  struct utimbuf later {
    2000000000, 2000000000
  };
  ASSERT_EQ(::utime(Local(a_, small + ".jsonl").c_str(), &later), 0);
  auto fa = a_.Run({"hook", "flush"}, Event(small));
  EXPECT_EQ(fa.out, "[flush] app: pushed 2 file(s)\n") << fa.err;

  auto ob = b_.Run({"hook", "open"}, Event(small));
  EXPECT_EQ(ob.exit_code, 0);
  EXPECT_EQ(ob.err, "");
  EXPECT_EQ(ob.out, "[open] app: pulled 2 file(s)\n⚠ chat already open on device \"" + a_.ID() +
                        "\" — writing from two devices at once is not recommended\n");
  EXPECT_NE(ReadAll(Local(b_, small + ".jsonl")).find("second turn on A"), std::string::npos);

  auto ca = a_.Run({"hook", "close"}, Event(small));
  EXPECT_EQ(ca.out, "[close] app: pushed 0 file(s), lease released\n") << ca.err;
  auto ob2 = b_.Run({"hook", "open"}, Event(small));
  EXPECT_EQ(ob2.out, "[open] app: pulled 0 file(s)\n") << ob2.err;  // B holds it now
  EXPECT_EQ(b_.Run({"hook", "close"}, Event(small)).exit_code, 0);

  // A archives the small chat: B's next sync moves B's copy to B's archive.
  ASSERT_TRUE(As(a_, [&] {
                return ops::ArchiveChat(context::Context::FromEnvironment(), "proj", small,
                                        "archived");
              }).ok());
  EXPECT_FALSE(PathExists(Local(a_, small + ".jsonl")));
  auto bs = As(b_, [&] { return ops::SyncNow(context::Context::FromEnvironment(), ""); });
  ASSERT_TRUE(bs.ok());
  ASSERT_EQ(bs->synced.size(), 1u);
  EXPECT_EQ(bs->synced[0].error, "");
  EXPECT_FALSE(PathExists(Local(b_, small + ".jsonl")));
  EXPECT_FALSE(PathExists(Local(b_, small + ".thread.json")));
  EXPECT_TRUE(PathExists(b_.Home() + "/archive/proj/" + small + ".jsonl"));

  // A newer stored copy of the hidden chat is never pulled, by the daemon's sync or the command.
  std::string stored = Store() + "/acme/proj/sessions/" + small + ".jsonl";
  WriteAll(stored, "{\"type\":\"user\",\"message\":{\"content\":\"late edit\"}}\n");
  struct utimbuf latest {
    2100000000, 2100000000
  };
  ASSERT_EQ(::utime(stored.c_str(), &latest), 0);
  ASSERT_TRUE(As(b_, [&] { return ops::SyncNow(context::Context::FromEnvironment(), ""); }).ok());
  EXPECT_EQ(b_.Run({"sync"}).exit_code, 0);
  EXPECT_FALSE(PathExists(Local(b_, small + ".jsonl")));

  // Restored on A: B gets it again with its next sync.
  ASSERT_TRUE(As(a_, [&] {
                return ops::RestoreChat(context::Context::FromEnvironment(), "proj", small);
              }).ok());
  auto j = b_.Run({"sync", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_NE(ReadAll(Local(b_, small + ".jsonl")).find("late edit"), std::string::npos) << j.out;
}

TEST_F(TwoDevices, BothDevicesWriteTheSameChatThenConverge) {
  const std::string sid = "shared-chat";
  auto turn = [&](const std::string& uuid, const std::string& parent, const std::string& text) {
    return "{\"parentUuid\":" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
           ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" + text +
           "\"},\"uuid\":\"" + uuid + "\",\"sessionId\":\"" + sid + "\"}\n";
  };
  std::string base = turn("u1", "", "start");
  WriteAll(Local(a_, sid + ".jsonl"), base);
  ASSERT_EQ(a_.Run({"sync"}).exit_code, 0);
  ASSERT_EQ(b_.Run({"sync"}).exit_code, 0);
  ASSERT_EQ(ReadAll(Local(b_, sid + ".jsonl")), base);

  // Both go on from the same record before either syncs again.
  WriteAll(Local(a_, sid + ".jsonl"), base + turn("a2", "u1", "from A"));
  WriteAll(Local(b_, sid + ".jsonl"), base + turn("b2", "u1", "from B"));
  for (int round = 0; round < 2; round++) {
    for (const Device* d : {&a_, &b_}) {
      auto r = d->Run({"sync"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }
  std::string a = ReadAll(Local(a_, sid + ".jsonl"));
  EXPECT_EQ(a, ReadAll(Local(b_, sid + ".jsonl")));
  // A's turn, then B's hung after it: one thread through both.
  EXPECT_EQ(a, base + turn("a2", "u1", "from A") + turn("b2", "a2", "from B"));

  // B kept its own version aside, and says so.
  auto none = a_.Run({"conflicts"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no conflict copies\n");
  auto list = b_.Run({"conflicts", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto j = ParseJsonObject(list.out, "conflicts");
  ASSERT_TRUE(j.ok()) << list.out;
  ASSERT_EQ((*j)["conflicts"].size(), 1u) << list.out;
  const auto& c = (*j)["conflicts"][0];
  EXPECT_EQ(c["project"], "proj");
  EXPECT_EQ(c["file"], sid + ".jsonl");
  EXPECT_EQ(c["time"].get<std::string>().size(), 20u) << list.out;
  EXPECT_EQ(ReadAll(c["path"].get<std::string>()), base + turn("b2", "u1", "from B"));
  auto text = b_.Run({"conflicts"});
  EXPECT_EQ(text.out.rfind("proj  " + sid + ".jsonl  ", 0), 0u) << text.out;
}

}  // namespace
}  // namespace kest::cli
