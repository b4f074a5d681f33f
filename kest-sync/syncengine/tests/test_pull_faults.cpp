// A pull whose every file-system step may fail or be cut by a crash: each chat is left as it was or
// whole as it should become, no temporary file stays behind, and the next pull completes the work.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/stream.h"
#include "base/text.h"
#include "syncengine/engine.h"
#include "testing/faulty_backend.h"
#include "testing/faultyfs.h"
#include "testing/testing.h"
#include "transport/fileio.h"

namespace kest::syncengine {
namespace {

std::string Turn(const std::string& uuid, const std::string& parent) {
  return R"({"parentUuid":")" + parent + R"(","type":"user","message":{"content":"turn )" + uuid +
         R"("},"uuid":")" + uuid + "\"}\n";
}

// One device's home and a folder store, with a chat in each state a pull handles.
struct Scene {
  kest::testing::TempDir dir;
  std::shared_ptr<kest::testing::FaultyBackend> store;
  registry::Project project{"p1", "app", "/work/app", {}};

  Scene() {
    store = std::make_shared<kest::testing::FaultyBackend>(dir.Sub("store"), RealFileSystem());
    // New here: taken whole (temporary file, flush, rename, directory flush).
    Stored("new-1.jsonl", Turn("n1", "") + Turn("n2", "n1"));
    Stored("new-2.jsonl", Turn("m1", ""));
    // Only new records elsewhere: appended to the live file.
    Local("ahead.jsonl", Turn("a1", ""));
    Stored("ahead.jsonl", Turn("a1", "") + Turn("a2", "a1"));
    // Both sides went on: merged, this device's copy kept as a conflict copy first.
    Local("both.jsonl", Turn("b1", "") + Turn("here", "b1"));
    Stored("both.jsonl", Turn("b1", "") + Turn("there", "b1"));
  }

  std::string LocalDir() const { return dir.Sub("claude/-work-app"); }
  void Local(const std::string& name, const std::string& data) {
    kest::testing::WriteAll(LocalDir() + "/" + name, data);
    ASSERT_TRUE(transport::SetModTime(LocalDir() + "/" + name, 1700000000).ok());
  }
  void Stored(const std::string& name, const std::string& data) {
    StringReader r(data);
    ASSERT_TRUE(store->WriteRemote("t1", "p1", name, r, 1700000100).ok());
  }

  Engine MakeEngine(FileSystem& fs) const {
    Engine e(store, "t1", fs);
    e.claude_dir = dir.Sub("claude");
    e.conflicts_root = dir.Sub("home/conflicts");
    e.state_root = dir.Sub("home/sync-state");
    e.emit_thread_meta = false;
    e.transfers = 1;  // one step after another: the n-th step is the same on every run
    return e;
  }

  // Every transcript here, by name.
  std::map<std::string, std::string> Chats() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(LocalDir())) {
      std::string name = e.path().filename().string();
      if (EndsWith(name, ".jsonl")) out[name] = kest::testing::ReadAll(e.path().string());
    }
    return out;
  }

  // Temporary files anywhere under the home and the assistant's directory.
  std::vector<std::string> Temps() const {
    std::vector<std::string> out;
    for (const char* root : {"claude", "home"}) {
      if (!std::filesystem::exists(dir.Sub(root))) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Sub(root))) {
        if (EndsWith(e.path().string(), ".tmp")) out.push_back(e.path().string());
      }
    }
    return out;
  }
};

enum class Step { kCreate, kWrite, kFlush, kRename, kDirFlush };

const char* StepName(Step s) {
  switch (s) {
    case Step::kCreate:
      return "create";
    case Step::kWrite:
      return "write";
    case Step::kFlush:
      return "flush";
    case Step::kRename:
      return "rename";
    case Step::kDirFlush:
      return "directory flush";
  }
  return "?";
}

TEST(PullFaults, EachStepFailingOrCrashingLeavesChatsOldOrWholeNew) {
  // A clean run: what each chat becomes, and how many steps of each kind it takes.
  std::map<std::string, std::string> before, after;
  std::map<Step, int> steps;
  {
    Scene s;
    before = s.Chats();
    kest::testing::FaultyFileSystem fs(s.dir.path());
    RunResult r = s.MakeEngine(fs).Pull(s.project);
    ASSERT_TRUE(r.ok()) << r.message();
    after = s.Chats();
    steps = {{Step::kCreate, fs.creates()},
             {Step::kWrite, fs.writes()},
             {Step::kFlush, fs.syncs()},
             {Step::kRename, fs.renames()},
             {Step::kDirFlush, fs.syncdirs()}};
  }
  ASSERT_EQ(after.size(), 4u);
  for (const auto& [step, count] : steps) ASSERT_GT(count, 0) << StepName(step);

  for (const auto& [step, count] : steps) {
    for (int at = 1; at <= count; ++at) {
      SCOPED_TRACE(std::string(StepName(step)) + " #" + std::to_string(at));
      Scene s;
      auto fs = std::make_unique<kest::testing::FaultyFileSystem>(s.dir.path());
      switch (step) {
        case Step::kCreate:
          fs->fail_create_at = at;
          break;
        case Step::kWrite:
          fs->fail_write_at = at;
          break;
        case Step::kFlush:
          fs->fail_sync_at = at;
          break;
        case Step::kRename:
          fs->fail_rename_at = at;
          break;
        case Step::kDirFlush:
          fs->fail_syncdir_at = at;
          break;
      }
      (void)s.MakeEngine(*fs).Pull(s.project);
      auto check = [&](const char* when) {
        for (const auto& [name, data] : s.Chats()) {
          auto was = before.find(name);
          bool old = was != before.end() && was->second == data;
          EXPECT_TRUE(old || after.at(name) == data) << when << ": " << name << " is torn";
        }
        EXPECT_EQ(s.Temps(), std::vector<std::string>()) << when;
      };
      check("after the failure");
      // The machine goes down before anything else was flushed.
      fs->Crash();
      check("after a crash");
      // The next run completes what the failed one left.
      kest::testing::FaultyFileSystem healthy(s.dir.path());
      RunResult again = s.MakeEngine(healthy).Pull(s.project);
      EXPECT_TRUE(again.ok()) << again.message();
      EXPECT_EQ(s.Chats(), after);
    }
  }
}

}  // namespace
}  // namespace kest::syncengine
