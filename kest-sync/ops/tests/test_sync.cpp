// SyncNow and syncOne over shared-folder stores, with faults injected through the backend, and the
// chat archive operations.
#include <gtest/gtest.h>

#include <memory>

#include "base/fs.h"
#include "base/sys.h"
#include "ops/sync.h"
#include "ops/tests/ops_fixture.h"
#include "syncengine/converge.h"
#include "testing/faulty_backend.h"
#include "transport/fileio.h"
#include "transport/folder.h"
#include "transport/open.h"

namespace kest::ops {
namespace {

using testing::ReadAll;
using testing::WriteAll;

class SyncOps : public OpsTest {
 protected:
  // Projects whose transport path names a fault mode use a FaultyBackend on the shared store.
  BackendFactory Factory() const {
    return [this](const registry::Transport& t) -> Result<std::unique_ptr<transport::Backend>> {
      if (t.type == "fault") {
        auto b = std::make_unique<testing::FaultyBackend>(Store(), RealFileSystem());
        if (t.path == "list") b->list_fault = testing::FaultyBackend::ListFault::kError;
        if (t.path == "oom") b->list_fault = testing::FaultyBackend::ListFault::kThrowBadAlloc;
        if (t.path == "throw") b->list_fault = testing::FaultyBackend::ListFault::kThrowRuntime;
        return std::unique_ptr<transport::Backend>(std::move(b));
      }
      return transport::New(context::Context::FromEnvironment(), t);
    };
  }
};

TEST_F(SyncOps, OneFaultyProjectDoesNotStopTheOthers) {
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                r.tenant = "acme";
                return Ok();
              }).ok());
  Chat("/w/good", "g1");
  Chat("/w/oom", "o1");
  Chat("/w/list", "l1");
  Link("p-oom", "oom", "/w/oom", {"fault", "oom", ""});
  Link("p-throw", "thrower", "/w/throw", {"fault", "throw", ""});
  Link("p-odd", "odd", "/w/odd", {"Kest", "", ""});
  Link("p-list", "list", "/w/list", {"fault", "list", ""});
  Link("p-good", "good", "/w/good", FolderTransport());

  ::testing::internal::CaptureStderr();
  auto res = SyncNow(context::Context::FromEnvironment(), "", Factory());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res.ok()) << res.message();
  ASSERT_EQ(res->synced.size(), 5u);
  struct Want {
    std::string id, error;
    int64_t pushed, pulled;
  } want[] = {
      {"p-oom", "panic: std::bad_alloc", 0, 0},
      {"p-throw", "panic: boom", 0, 0},
      {"p-odd", "unknown transport type \"Kest\"", 0, 0},
      {"p-list", "pull: list: store unreachable", 0, 0},  // no push after a failed pull
      {"p-good", "", 2, 0},                               // the transcript and its thread file
  };
  for (size_t i = 0; i < 5; ++i) {
    const Synced& s = res->synced[i];
    EXPECT_EQ(s.id, want[i].id) << i;
    EXPECT_EQ(s.error, want[i].error) << s.id;
    EXPECT_EQ(s.pushed, want[i].pushed) << s.id;
    EXPECT_EQ(s.pulled, want[i].pulled) << s.id;
  }
  EXPECT_NE(err.find("kest-sync: sync panic in project \"oom\" (p-oom): std::bad_alloc\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("kest-sync: sync panic in project \"thrower\" (p-throw): boom\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(PathExists(Store() + "/acme/p-good/sessions/g1.jsonl"));

  std::string js = WriteJson(SyncResultJson(*res), JsonStyle::kCompact);
  EXPECT_NE(js.find("{\"id\":\"p-good\",\"name\":\"good\",\"pushed\":2,\"pulled\":0}"),
            std::string::npos)
      << js;

  // One project by id; an unknown id syncs nothing.
  auto only = SyncNow(context::Context::FromEnvironment(), "p-good", Factory());
  ASSERT_TRUE(only.ok());
  ASSERT_EQ(only->synced.size(), 1u);
  EXPECT_EQ(only->synced[0].pushed, 0);  // nothing changed since
  auto none = SyncNow(context::Context::FromEnvironment(), "missing", Factory());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(WriteJson(SyncResultJson(*none), JsonStyle::kCompact), "{\"synced\":[]}");
}

TEST_F(SyncOps, AChatThatFailsToPullFailsAloneAndThePushStillRuns) {
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                r.tenant = "acme";
                return Ok();
              }).ok());
  Chat("/w/one", "mine");
  Link("p-one", "one", "/w/one", FolderTransport());
  // Another device's chat that cannot land here: a directory holds its name on this computer.
  std::string theirs = Store() + "/acme/p-one/sessions/theirs.jsonl";
  WriteAll(theirs, "{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n");
  ASSERT_TRUE(transport::SetModTime(theirs, NowUnix() + 3600).ok());
  WriteAll(LocalDir("/w/one") + "/theirs.jsonl/blocker", "x");

  ::testing::internal::CaptureStderr();
  auto res = SyncNow(context::Context::FromEnvironment(), "", Factory());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res.ok()) << res.message();
  ASSERT_EQ(res->synced.size(), 1u);
  const Synced& s = res->synced[0];
  EXPECT_NE(s.error.find("theirs.jsonl"), std::string::npos) << s.error;
  EXPECT_EQ(s.failed_chats, 1);
  // This device's own chat went out all the same.
  EXPECT_TRUE(PathExists(Store() + "/acme/p-one/sessions/mine.jsonl"));
  EXPECT_GE(s.pushed, 1);
}

TEST_F(SyncOps, CountsAndConflictCopiesAreReported) {
  // New keys appear only when something happened, so a clean record reads as it always did.
  Synced clean{"p", "n", 1, 2, 0, 0, 0, ""};
  EXPECT_EQ(WriteJson(SyncedJson(clean), JsonStyle::kCompact),
            R"({"id":"p","name":"n","pushed":1,"pulled":2})");
  Synced busy{"p", "n", 1, 2, 3, 1, 2, "push: x"};
  EXPECT_EQ(WriteJson(SyncedJson(busy), JsonStyle::kCompact),
            R"({"id":"p","name":"n","pushed":1,"pulled":2,"conflicts":3,"merges":1,)"
            R"("failedChats":2,"error":"push: x"})");

  std::string root = Home() + "/conflicts";
  EXPECT_TRUE(ListConflicts(root)->empty());  // no directory yet
  WriteAll(dir_.Sub("src.jsonl"), "mine\n");
  auto kept = syncengine::KeepConflictCopy(RealFileSystem(), dir_.Sub("src.jsonl"), root + "/p-1",
                                           "s1/sub/a.jsonl", 1700000000);
  ASSERT_TRUE(kept.ok()) << kept.message();
  WriteAll(root + "/p-1/notes.txt", "not a copy");
  auto list = ListConflicts(root);
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 1u);
  const ConflictCopy& c = (*list)[0];
  EXPECT_EQ(c.project, "p-1");
  EXPECT_EQ(c.file, "s1/sub/a.jsonl");
  EXPECT_EQ(c.path, *kept);
  ASSERT_EQ(c.time.size(), 20u);
  EXPECT_EQ(c.time[13], ':');
  EXPECT_EQ(c.time[16], ':');
  EXPECT_EQ(WriteJson(ConflictsJson(*list), JsonStyle::kCompact),
            R"({"conflicts":[{"project":"p-1","file":"s1/sub/a.jsonl","time":")" + c.time +
                R"(","path":")" + *kept + R"("}]})");
}

TEST_F(SyncOps, SyncNowFailsOnlyOnABrokenRegistry) {
  WriteAll(Home() + "/registry.json", "[]");
  EXPECT_FALSE(SyncNow(context::Context::FromEnvironment(), "").ok());
}

TEST_F(SyncOps, EngineConfiguration) {
  syncengine::Engine e = EngineFor(context::Context::FromEnvironment(), "acme", nullptr);
  EXPECT_EQ(e.tenant, "acme");
  EXPECT_EQ(e.claude_dir, ClaudeDir());
  EXPECT_EQ(e.blob_dir, Home() + "/blobs");
  EXPECT_EQ(e.cache_dir, Home() + "/cache");
  EXPECT_EQ(e.archive_root, Home() + "/archive");
  EXPECT_EQ(e.max_file_bytes, 26214400);
  EXPECT_TRUE(e.emit_thread_meta && e.split_attachments && e.skip_stubs);
  EXPECT_TRUE(e.exclude.empty());
  EXPECT_TRUE(static_cast<bool>(e.logf));

  // What the command line's runs change, and only that: the push settings stay the same.
  syncengine::Engine quiet = EngineFor(context::Context::FromEnvironment(), "acme", nullptr,
                                       {.archive = false, .log = nullptr, .exclude = {"s1.jsonl"}});
  EXPECT_EQ(quiet.archive_root, "");
  EXPECT_FALSE(static_cast<bool>(quiet.logf));
  EXPECT_EQ(quiet.exclude, std::set<std::string>{"s1.jsonl"});
  EXPECT_EQ(quiet.blob_dir, e.blob_dir);
  EXPECT_EQ(quiet.max_file_bytes, e.max_file_bytes);
  EXPECT_TRUE(quiet.emit_thread_meta && quiet.split_attachments && quiet.skip_stubs);

  // A transport that cannot be made is the engine's error.
  auto bad = EngineFor(context::Context::FromEnvironment(), "acme",
                       registry::Transport{"carrier-pigeon", "", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "unknown transport type \"carrier-pigeon\"");
}

TEST_F(SyncOps, ArchiveAndRestoreAChat) {
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                r.tenant = "acme";
                r.device = "laptop";
                return Ok();
              }).ok());
  std::string transcript = Chat("/w/a", "s1");
  Link("p1", "a", "/w/a", FolderTransport());

  struct Case {
    std::string project, sid, action, want;
  } bad[] = {
      {"nope", "s1", "archived", "no such project \"nope\""},
      {"p1", "s1", "hidden", "archive: action must be \"archived\" or \"deleted\", got \"hidden\""},
      {"p1", "../../etc", "archived", "archive: invalid session id \"../../etc\""},
      {"p1", "..", "archived", "archive: invalid session id \"..\""},
      {"p1", "", "archived", "archive: invalid session id \"\""},
  };
  for (const auto& c : bad) {
    Status st = ArchiveChat(context::Context::FromEnvironment(), c.project, c.sid, c.action);
    EXPECT_EQ(st.message(), c.want) << c.sid << " " << c.action;
  }
  EXPECT_FALSE(PathExists(Store() + "/acme/p1/sessions/s1.tombstone.json"));
  EXPECT_EQ(RestoreChat(context::Context::FromEnvironment(), "p1", "a/b").message(),
            "restore: invalid session id \"a/b\"");

  ASSERT_TRUE(ArchiveChat(context::Context::FromEnvironment(), "p1", "s1", "archived").ok());
  std::string tomb = ReadAll(Store() + "/acme/p1/sessions/s1.tombstone.json");
  EXPECT_NE(tomb.find("\"action\":\"archived\",\"byDevice\":\"laptop\""), std::string::npos)
      << tomb;
  EXPECT_FALSE(PathExists(transcript));
  EXPECT_TRUE(PathExists(Home() + "/archive/p1/s1.jsonl"));

  ASSERT_TRUE(RestoreChat(context::Context::FromEnvironment(), "p1", "s1").ok());
  EXPECT_TRUE(PathExists(transcript));
  EXPECT_NE(ReadAll(Store() + "/acme/p1/sessions/s1.tombstone.json").find("\"restored\""),
            std::string::npos);
}

}  // namespace
}  // namespace kest::ops
