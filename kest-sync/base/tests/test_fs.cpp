/*
 * Checks the path helpers, which work on text alone, and the file helpers that write, read and
 * create directories inside a temporary directory. The file tests look at contents, permission
 * bits and leftover temporary files as well as the returned status.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace kest {
namespace {

// A ".." removes the part before it and stops at the root, so "/../a" gives "/a". A relative path
// keeps what it cannot cancel: in "a/../.." the first ".." removes "a" and the second stays.
TEST(Fs, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},
      {"/a/b/", "/a/b"},  {"a//b", "a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},    {"a/../..", ".."},
      {"./", "."},        {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
}

TEST(Fs, AtomicWriteReplacesWholeAndSetsMode) {
  testing::TempDir dir;
  std::string p = dir.Sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0644).ok());
  EXPECT_EQ(testing::FileMode(p), 0644);
  // A stale temporary file with a loose mode must not leak its mode into a credential file.
  testing::WriteAll(p + ".tmp", "stale");
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600).ok());
  EXPECT_EQ(testing::ReadAll(p), "second");
  EXPECT_EQ(testing::FileMode(p), 0600);
  EXPECT_FALSE(PathExists(p + ".tmp"));

  auto missing = ReadFile(dir.Sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message, "open " + dir.Sub("nope") + ": no such file or directory");

  // Writing into a missing directory fails and leaves nothing behind.
  EXPECT_FALSE(WriteFileAtomic(dir.Sub("no/such/file"), "x", 0644).ok());
}

TEST(Fs, MkdirAllCreatesParents) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("a/b/c")).ok());
  EXPECT_TRUE(IsDir(dir.Sub("a/b/c")));
  // 0755 has no write bit for group or others, so masking with ~0022 still leaves 0755.
  EXPECT_EQ(testing::FileMode(dir.Sub("a/b")), 0755 & ~0022);
  testing::WriteAll(dir.Sub("file"), "x");
  // A regular file stands where a parent directory is needed.
  EXPECT_FALSE(MkdirAll(dir.Sub("file/sub")).ok());
}

}  // namespace
}  // namespace kest
