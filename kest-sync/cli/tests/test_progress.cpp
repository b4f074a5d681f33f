// The progress line's counts: every stored file written or read through the watched backend.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include "base/stream.h"
#include "base/text.h"
#include "testing/testing.h"
#include "transport/folder.h"

namespace kest::cli {
namespace {

TEST(Progress, CountsFilesAndBytesThroughTheBackend) {
  testing::TempDir dir;
  ProgressMeter meter(false);  // counts without drawing, as when standard error is a pipe
  auto be = meter.Watch(std::make_unique<transport::Folder>(dir.Sub("store"), RealFileSystem()));
  StringReader a(std::string(1000, 'a')), b(std::string(24, 'b'));
  auto w = be->WriteRemote("t", "p1", "s1.jsonl", a, 1);
  ASSERT_TRUE(w.ok()) << w.message();
  ASSERT_TRUE(be->WriteRemote("t", "p1", "s2.jsonl", b, 1).ok());
  EXPECT_TRUE(StartsWith(meter.Line(), "2 chats, 2 files, 1.0 KiB, ")) << meter.Line();

  auto opened = be->OpenRemote("t", "p1", "s1.jsonl");
  ASSERT_TRUE(opened.ok() && opened->has_value());
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto n = (**opened)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_TRUE(StartsWith(meter.Line(), "2 chats, 3 files, 2.0 KiB, ")) << meter.Line();
  // A file the store does not have is no file moved.
  auto missing = be->OpenRemote("t", "p1", "nope.jsonl");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(StartsWith(meter.Line(), "2 chats, 3 files, ")) << meter.Line();
}

TEST(Progress, CountsChatsAgainstTheStepsTotal) {
  testing::TempDir dir;
  ProgressMeter meter(false);
  auto be = meter.Watch(std::make_unique<transport::Folder>(dir.Sub("store"), RealFileSystem()));
  auto write = [&](const std::string& name) {
    StringReader r("{}\n");
    ASSERT_TRUE(be->WriteRemote("t", "p1", name, r, 1).ok()) << name;
  };
  // A push knows its total from the local chats; a chat's thread record is the same chat.
  meter.BeginStep("push app", 4);
  write("s1.jsonl");
  write("s1.thread.json");
  write("s2.jsonl");
  EXPECT_TRUE(StartsWith(meter.Line(), "push app: 2 of 4 chats (50%), 3 files, ")) << meter.Line();
  // A pull learns it from the store's listing: s1 and s2 are there.
  meter.BeginStep("pull app", -1);
  EXPECT_TRUE(StartsWith(meter.Line(), "pull app: 0 chats, 0 files, ")) << meter.Line();
  ASSERT_TRUE(be->RemoteList("t", "p1").ok());
  auto opened = be->OpenRemote("t", "p1", "s2.jsonl");
  ASSERT_TRUE(opened.ok() && opened->has_value());
  EXPECT_TRUE(StartsWith(meter.Line(), "pull app: 1 of 2 chats (50%), 1 files, ")) << meter.Line();
}

TEST(Progress, HumanBytes) {
  struct Case {
    double n;
    const char* want;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536 * 1024, "1.5 MiB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace kest::cli
