// The blob store under a failing disk: a failed put is reported (and makes the transcript that
// needed it fail), never leaves a partial blob under its digest, and a crash keeps every blob
// whose put returned.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "syncengine/blobstore.h"
#include "syncengine/sanitize.h"
#include "testing/faultyfs.h"
#include "testing/testing.h"

namespace kest::syncengine {
namespace {

using kest::testing::FaultyFileSystem;
using kest::testing::ReadAll;
using kest::testing::TempDir;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

TEST(BlobStoreFaults, FailedPutIsReportedAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    void (*arm)(FaultyFileSystem&);
  } cases[] = {
      {"disk full", [](FaultyFileSystem& f) { f.fail_write_at = 1; }},
      {"i/o error after a short write",
       [](FaultyFileSystem& f) {
         f.max_write_bytes = 100;
         f.fail_write_at = 2;
         f.write_errno = EIO;
       }},
      {"rename refused", [](FaultyFileSystem& f) { f.fail_rename_at = 1; }},
      {"flush refused", [](FaultyFileSystem& f) { f.fail_sync_at = 1; }},
  };
  const std::string bytes(20000, 'b');
  const std::string digest = Sha256Hex(bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultyFileSystem fs(dir.path());
    c.arm(fs);
    blobStore store{dir.Sub("blobs"), 0};
    store.fs = &fs;
    Status st = store.put(digest, bytes);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(store.failures, 1);
    EXPECT_EQ(store.added, 0);
    EXPECT_EQ(store.last_failure.message(), st.message());
    EXPECT_TRUE(Names(DirName(store.blobPath(digest))).empty());
    // The next put of the same blob, once the disk is fine again, stores it.
    fs.fail_write_at = fs.fail_rename_at = fs.fail_sync_at = 0;
    ASSERT_TRUE(store.put(digest, bytes).ok());
    fs.Crash();
    EXPECT_EQ(ReadAll(store.blobPath(digest)), bytes);
  }
}

TEST(BlobStoreFaults, TranscriptFailsWhenItsAttachmentsCannotBeKept) {
  TempDir dir;
  std::string image = Base64Encode(std::string(9000, '\x07'));
  std::string path = dir.Sub("t.jsonl");
  testing::WriteAll(path, R"({"type":"base64","media_type":"image/png","data":")" + image +
                              "\"}\n{\"type\":\"user\"}\n");
  FaultyFileSystem fs(dir.path());
  fs.fail_write_at = 1;
  blobStore store{dir.Sub("blobs"), 0};
  store.fs = &fs;
  auto r = sanitizeTranscript(path, &store, kBinaryThreshold, kTextThreshold);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("keep attachments of " + path + ": write "), std::string::npos)
      << r.message();
  EXPECT_NE(r.message().find("no space left on device"), std::string::npos);
  // With room on the disk the same transcript goes through and its blob is there.
  auto again = sanitizeTranscript(path, &store, kBinaryThreshold, kTextThreshold);
  ASSERT_TRUE(again.ok()) << again.message();
  ASSERT_EQ(again->attachments.size(), 1u);
  EXPECT_TRUE(PathExists(store.blobPath(again->attachments[0].sha256)));
}

}  // namespace
}  // namespace kest::syncengine
