// Devices that all go on with one chat and sync it at the same moment, round after round, through a
// shared folder and through the sync server, each a real kest-sync process with a home of its own:
// no line that is not a whole JSON record ever appears on a device or in the store, and once the
// devices sync again in turn they hold the same records, every turn any of them wrote among them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "syncengine/converge.h"
#include "testing/live_server.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

constexpr char kAdmin[] = "race-admin-token-0123456789";
constexpr char kSid[] = "5d0c4a1e-race-4e21-9c3a-0d8e6f4b2a17";
constexpr int kRounds = 50;

enum class Via { kFolder, kServer };

struct RaceDevice {
  std::string root;
  std::string token;  // server only
  std::string Home() const { return root + "/.kest"; }
  std::string Claude() const { return root + "/.claude/projects"; }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", root},      {"KEST_HOME", Home()}, {"KEST_CLAUDE_DIR", Claude()},
            {"KEST_SERVER", ""}, {"KEST_TOKEN", token}, {"KEST_UPDATE_URL", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args) const {
    return testing::RunKest(args, Env());
  }
};

// The lines of text that are not whole JSON records (a last line without "\n" counts too).
std::vector<std::string> BadLines(const std::string& text) {
  std::vector<std::string> bad;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    auto j = ParseJson(line, "line");
    if (nl == std::string::npos || !j.ok() || !j->is_object()) bad.push_back(line.substr(0, 80));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return bad;
}

std::vector<std::string> Uuids(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : syncengine::SplitRecords(text).lines) out.push_back(syncengine::RecordUuid(l));
  return out;
}

class Race : public CommandTest, public ::testing::WithParamInterface<std::tuple<int, Via>> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    folder_ = dir_.Sub("work/app");
    std::vector<std::string> transport = {"--transport-folder", Store()};
    if (std::get<1>(GetParam()) == Via::kServer) {
      ASSERT_TRUE(server_.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("serve-store"),
                                 "--tenant", "acme", "--token", kAdmin},
                                {}))
          << server_.line();
      transport = {"--transport-kest", server_.base()};
    }
    for (int i = 0; i < std::get<0>(GetParam()); i++) {
      RaceDevice d{dir_.Sub("dev" + std::to_string(i)),
                   std::get<1>(GetParam()) == Via::kServer ? kAdmin : ""};
      auto r = d.Run({"init", "--tenant", "acme", "--device", "D" + std::to_string(i)});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::vector<std::string> link = {"link", "--id", "proj", "--folder", folder_};
      link.insert(link.end(), transport.begin(), transport.end());
      r = d.Run(link);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      devs_.push_back(d);
    }
  }
  void TearDown() override {
    server_.Stop();
    CommandTest::TearDown();
  }

  std::string Path(int d) const {
    return LocalDirOf(devs_[d].Claude(), folder_) + "/" + std::string(kSid) + ".jsonl";
  }
  std::string Read(int d) const { return PathExists(Path(d)) ? ReadAll(Path(d)) : ""; }

  // A new turn of device d, hung from its last record, appended as the assistant does.
  void AddTurn(int d) {
    std::string text = Read(d), parent;
    for (const auto& u : Uuids(text)) {
      if (!u.empty()) parent = u;
    }
    std::string uuid = Sprintf("00000000-0000-4000-8000-%012d", ++turns_);
    turns_written_.insert(uuid);
    WriteAll(Path(d), text + R"({"parentUuid":")" + parent +
                          R"(","type":"user","message":{"role":"user","content":"turn )" + uuid +
                          R"( from device )" + std::to_string(d) + R"("},"uuid":")" + uuid +
                          R"(","sessionId":")" + kSid + R"(","cwd":")" + folder_ + "\"}\n");
  }

  // Every device syncs at once.
  void SyncAll() {
    std::vector<std::thread> runs;
    std::vector<testing::ProcResult> got(devs_.size());
    for (size_t d = 0; d < devs_.size(); d++) {
      runs.emplace_back([&, d] { got[d] = devs_[d].Run({"sync"}); });
    }
    for (auto& t : runs) t.join();
    for (size_t d = 0; d < devs_.size(); d++) {
      // A sync may report a chat it could not finish this round; it never crashes.
      EXPECT_LT(got[d].exit_code, 2) << "device " << d << ": " << got[d].err;
    }
  }

  std::string Stored() const {
    if (std::get<1>(GetParam()) == Via::kFolder) {
      std::string p = Store() + "/acme/proj/sessions/" + kSid + ".jsonl";
      return PathExists(p) ? ReadAll(p) : "";
    }
    std::string p = dir_.Sub("serve-store") + "/acme/proj/sessions/" + kSid + ".jsonl";
    return PathExists(p) ? ReadAll(p) : "";
  }

  testing::LiveServer server_;
  std::vector<RaceDevice> devs_;
  std::string folder_;
  int turns_ = 0;
  std::set<std::string> turns_written_;
};

TEST_P(Race, DevicesSyncingOneChatAtOnceEndEqualWithEveryTurn) {
  const int n = static_cast<int>(devs_.size());
  AddTurn(0);
  ASSERT_EQ(devs_[0].Run({"sync"}).exit_code, 0);
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int d = 0; d < n; d++) AddTurn(d);
    SyncAll();
    for (int d = 0; d < n; d++) {
      auto bad = BadLines(Read(d));
      ASSERT_TRUE(bad.empty()) << "device " << d << ": " << bad[0];
    }
    auto bad = BadLines(Stored());
    ASSERT_TRUE(bad.empty()) << "store: " << bad[0];
  }
  // In turn, until nothing moves: two rounds reach every device with every turn.
  for (int pass = 0; pass < 2; pass++) {
    for (int d = 0; d < n; d++) {
      auto r = devs_[d].Run({"sync"});
      EXPECT_EQ(r.exit_code, 0) << "device " << d << ": " << r.err;
    }
  }
  std::vector<std::string> first = Uuids(Read(0));
  for (int d = 1; d < n; d++) EXPECT_EQ(Uuids(Read(d)), first) << "device " << d << " differs";
  EXPECT_EQ(Uuids(Stored()), first) << "the store differs";
  std::set<std::string> live(first.begin(), first.end());
  for (const auto& u : turns_written_) EXPECT_TRUE(live.count(u)) << "turn " << u << " lost";
}

INSTANTIATE_TEST_SUITE_P(Devices, Race,
                         ::testing::Combine(::testing::Values(2, 3, 5),
                                            ::testing::Values(Via::kFolder, Via::kServer)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Via>>& i) {
                           return std::string(std::get<1>(i.param) == Via::kFolder ? "folder_"
                                                                                   : "server_") +
                                  std::to_string(std::get<0>(i.param));
                         });

}  // namespace
}  // namespace kest::cli
