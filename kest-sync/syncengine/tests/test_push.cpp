#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/crypto.h"
#include "engine_fixture.h"
#include "syncengine/sanitize.h"

namespace kest::syncengine {
namespace {

using Names = std::vector<std::string>;

class PushTest : public EngineTest {};

TEST_F(PushTest, NoLocalDirectoryPushesNothing) {
  auto r = eng_.Push(project_);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.names.empty());
}

TEST_F(PushTest, StubWaitsForItsFirstUserRecord) {
  WriteLocal("s1.jsonl",
             R"({"type":"summary","summary":"user and assistant talk"})"
             "\n",
             1000);
  WriteLocal("s1/tool-results/a.txt", "out", 1000);
  auto r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.names.empty());
  EXPECT_FALSE(PathExists(store_->dir("t1", "p1")));

  WriteLocal("s1.jsonl",
             R"({"type":"summary","summary":"x"})"
             "\n" +
                 UserLine("hi"),
             1001);
  r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"s1/tool-results/a.txt", "s1.jsonl", "s1.thread.json"}));
  EXPECT_EQ(ModTime(Stored("s1.jsonl")), 1001);
  EXPECT_EQ(ModTime(Stored("s1.thread.json")), 1001);
  EXPECT_EQ(testing::ReadAll(Stored("s1.thread.json")),
            R"({"sid":"s1","customTitle":"","aiTitle":"","source":"none","cwd":"/work/app",)"
            R"("updatedAt":"1970-01-01T00:16:41Z"})");
}

TEST_F(PushTest, ScopeExcludeAndOrphanSubdirectories) {
  WriteLocal("a.jsonl", UserLine("a"), 1000);
  WriteLocal("a/sub/x.txt", "x", 1000);
  WriteLocal("b.jsonl", UserLine("b"), 1000);
  WriteLocal("b/y.txt", "y", 1000);
  WriteLocal("orphan/z.txt", "z", 1000);       // no transcript of that name
  WriteLocal("a.thread.json", "{}", 1000);     // pulled metadata is never pushed back
  WriteLocal("c.jsonl.tmp", "partial", 1000);  // a download in progress
  eng_.exclude = {"b.jsonl"};
  auto r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"a/sub/x.txt", "a.jsonl", "a.thread.json"}));
  EXPECT_EQ(testing::ReadAll(Stored("a.thread.json")).substr(0, 13), R"({"sid":"a","c)");

  // Once b's transcript is gone, its sub-directory is not pushed either.
  eng_.exclude.clear();
  ASSERT_EQ(::unlink(Local("b.jsonl").c_str()), 0);
  r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.names.empty()) << r.names[0];
}

TEST_F(PushTest, SecondPushWritesNothing) {
  std::string big = UserLine("hello");
  std::string image = Base64Encode(RandomBytes(9000));
  big += R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64",)"
         R"("media_type":"image/png","data":")" +
         image + "\"}}]}}\n";
  WriteLocal("big.jsonl", big, 2000);
  WriteLocal("small.jsonl", UserLine("s"), 2000);
  auto r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"big.jsonl", "big.attachments.json", "small.jsonl", "big.thread.json",
                            "small.thread.json"}));
  // The stored transcript is the sanitised one, smaller, with the blob kept here.
  std::string stored = testing::ReadAll(Stored("big.jsonl"));
  EXPECT_LT(stored.size(), big.size());
  EXPECT_NE(stored.find("kest-ref:" + Sha256Hex(*Base64Decode(image))), std::string::npos);
  EXPECT_EQ(ModTime(Stored("big.jsonl")), 2000);
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& l) {
    return l == "kest: held 0 MiB of attachments locally (app)";
  }));

  r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.names.empty()) << r.names.front();
}

// Large transcripts have their titles read in the sanitizer's pass, small ones and unchanged ones
// by a scan of their own: every way gives the same record.
TEST_F(PushTest, ThreadMetaOfLargeSmallAndUnchangedTranscripts) {
  std::string tool =
      R"({"type":"user","toolUseResult":{"stdout":")" + std::string(20000, 'o') + "\"}}\n";
  std::string image = R"({"type":"base64","media_type":"image/png","data":")" +
                      Base64Encode(RandomBytes(9000)) + "\"}\n";
  std::string titles = R"({"type":"ai-title","aiTitle":"old"})"
                       "\n"
                       R"({"type":"custom-title","customTitle":"Mine"})"
                       "\n" +
                       tool +
                       R"({"type":"ai-title","aiTitle":"Newer"})"
                       "\n";
  WriteLocal("plain.jsonl", UserLine("a") + titles, 3000);          // long line, nothing taken out
  WriteLocal("image.jsonl", UserLine("b") + titles + image, 3000);  // sanitised
  WriteLocal("small.jsonl",
             UserLine("c") +
                 R"({"type":"ai-title","aiTitle":"Newer"})"
                 "\n" +
                 R"({"type":"custom-title","customTitle":"Mine"})"
                 "\n",
             3000);
  auto want = [](const std::string& sid) {
    return R"({"sid":")" + sid +
           R"(","customTitle":"Mine","aiTitle":"Newer","source":"custom-title","cwd":"/work/app",)"
           R"("updatedAt":"1970-01-01T00:50:00Z"})";
  };
  auto r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  for (const char* sid : {"plain", "image", "small"}) {
    EXPECT_EQ(testing::ReadAll(Stored(std::string(sid) + ".thread.json")), want(sid)) << sid;
    ASSERT_EQ(::unlink(Stored(std::string(sid) + ".thread.json").c_str()), 0);
  }
  // Nothing changed but the records are gone from the store: they are written again.
  r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"image.thread.json", "plain.thread.json", "small.thread.json"}));
  for (const char* sid : {"plain", "image", "small"})
    EXPECT_EQ(testing::ReadAll(Stored(std::string(sid) + ".thread.json")), want(sid)) << sid;
}

// Large transcripts are read ahead of the walk; what reaches the store, and in which order, is
// what a walk that read each one in its turn would give.
TEST_F(PushTest, LargeTranscriptsKeepTheWalksOrderAndOutcomes) {
  auto image = [](unsigned seed) {
    return R"({"type":"base64","media_type":"image/png","data":")" +
           Base64Encode(RandomBytes(9000 + seed)) + "\"}\n";
  };
  std::string long_line =
      R"({"type":"user","toolUseResult":{"stdout":")" + std::string(20000, 'o') + "\"}}\n";
  WriteLocal("a.jsonl", UserLine("a") + image(1), 100);
  WriteLocal("a/sub.txt", "x", 100);
  WriteLocal("b.jsonl", R"({"type":"summary","summary":")" + std::string(20000, 's') + "\"}\n",
             100);  // large, but no conversation yet
  WriteLocal("c.jsonl", UserLine("c") + long_line, 100);
  WriteLocal("d.jsonl", UserLine("d") + image(2), 100);
  WriteLocal("e.jsonl", UserLine("e") + image(3), 100);
  store_->fail_write = {"d.jsonl"};
  auto r = eng_.Push(project_);
  EXPECT_EQ(r.message(), "push: 1 file(s) failed (e.g. d.jsonl)");
  EXPECT_EQ(r.failed, (Names{"d.jsonl"}));
  // No thread metadata for d: other devices would list a chat the store cannot give them.
  EXPECT_EQ(r.names,
            (Names{"a/sub.txt", "a.jsonl", "a.attachments.json", "c.jsonl", "e.jsonl",
                   "e.attachments.json", "a.thread.json", "c.thread.json", "e.thread.json"}));
  EXPECT_EQ(testing::ReadAll(Stored("c.jsonl")), testing::ReadAll(Local("c.jsonl")));
  EXPECT_LT(testing::ReadAll(Stored("e.jsonl")).size(), testing::ReadAll(Local("e.jsonl")).size());
}

TEST_F(PushTest, ChangeDetectionByContentNotClock) {
  auto rec = [](const std::string& t) {
    return R"({"type":"user","uuid":")" + t + R"(","message":{"content":")" + t + "\"}}\n";
  };
  WriteLocal("a.jsonl", rec("one"), 5000);
  ASSERT_TRUE(eng_.Push(project_).ok());
  struct Case {
    std::string what;
    std::string data;
    int64_t mod;
    bool pushed;
    std::string stored;  // the stored transcript afterwards
  } cases[] = {
      {"unchanged, time went back", rec("one"), 4000, false, rec("one")},
      {"same size, same second, another record", rec("two"), 5000, true, rec("one") + rec("two")},
      {"appended, time went back", rec("one") + rec("two") + rec("three"), 4000, true,
       rec("one") + rec("two") + rec("three")},
      {"a shorter copy with a newer time", rec("one"), 6000, false,
       rec("one") + rec("two") + rec("three")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteLocal("a.jsonl", c.data, c.mod);
    // As the assistant leaves it: a write has nanoseconds, only the sync sets whole seconds.
    struct timespec ts[2] = {{static_cast<time_t>(c.mod), 1}, {static_cast<time_t>(c.mod), 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Local("a.jsonl").c_str(), ts, 0), 0);
    eng_.emit_thread_meta = false;
    auto r = eng_.Push(project_);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.names.size(), c.pushed ? 1u : 0u);
    EXPECT_EQ(testing::ReadAll(Stored("a.jsonl")), c.stored);
  }
}

TEST_F(PushTest, TranscriptsOverTheSizeLimitStillGoOtherFilesFail) {
  eng_.max_file_bytes = 100000;
  std::string plain = UserLine("x");
  while (plain.size() <= 120000)
    plain += R"({"type":"system","content":"filler line"})"
             "\n";
  std::string fat = UserLine("x");
  size_t images = 0;
  while (fat.size() <= 120000) {
    images++;
    fat += R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64",)"
           R"("media_type":"image/png","data":")" +
           Base64Encode(RandomBytes(9000)) + "\"}}]}}\n";
  }
  WriteLocal("plain.jsonl", plain, 1000);
  WriteLocal("fat.jsonl", fat, 1000);
  WriteLocal("fat/tool-results/big.txt", std::string(100001, 'x'), 1000);
  eng_.emit_thread_meta = false;
  auto r = eng_.Push(project_);
  // The transcript that nothing could be taken out of goes whole; a chat file over the limit is
  // reported, never skipped in silence.
  EXPECT_EQ(r.message(), "push: 1 file(s) failed (e.g. fat/tool-results/big.txt)");
  EXPECT_EQ(r.failed_chats, 1);
  EXPECT_EQ(r.names, (Names{"fat.jsonl", "fat.attachments.json", "plain.jsonl"}));
  EXPECT_EQ(testing::ReadAll(Stored("plain.jsonl")), plain);
  auto manifest = ParseJsonObject(testing::ReadAll(Stored("fat.attachments.json")), "manifest");
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ((*manifest)["sid"], "fat");
  EXPECT_EQ((*manifest)["attachments"].size(), images);
}

// A chat whose first record is longer than any line the stub check looks into (a pasted image of
// 65 MiB) is a conversation like any other: it goes out, its image in the blob store.
TEST_F(PushTest, AFirstRecordOverSixtyFourMegabytesIsNoStub) {
  std::string image = Base64Encode(std::string(49u << 20, '\x7f'));
  ASSERT_GT(image.size(), 64u << 20);
  WriteLocal("big.jsonl",
             R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64",)"
             R"("media_type":"image/png","data":")" +
                 image + "\"}}]}}\n",
             1000);
  image.clear();
  image.shrink_to_fit();
  eng_.emit_thread_meta = false;
  auto r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"big.jsonl", "big.attachments.json"}));
  EXPECT_LT(testing::ReadAll(Stored("big.jsonl")).size(), 4096u);
}

TEST_F(PushTest, AJsonlThatIsNotJsonIsLeftOutAndSaysSo) {
  WriteLocal("notes.jsonl", "just some text\nand more\n", 1000);
  WriteLocal("stub.jsonl",
             R"({"type":"ai-title","aiTitle":"soon"})"
             "\n",
             1000);
  eng_.emit_thread_meta = false;
  auto r = eng_.Push(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.names.empty());
  auto said = [&](const std::string& what) {
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(said("notes.jsonl is not a transcript")) << ::testing::PrintToString(log_);
  EXPECT_FALSE(said("stub.jsonl is not a transcript"));  // a chat without a turn yet waits
}

TEST_F(PushTest, FailuresAreGatheredAndTheRestStillGoes) {
  for (const char* n : {"a", "b", "c", "d"}) WriteLocal(std::string(n) + ".jsonl", UserLine(n), 10);
  store_->fail_write = {"b.jsonl", "d.jsonl", "a.thread.json"};
  auto r = eng_.Push(project_);
  EXPECT_EQ(r.message(), "push: 3 file(s) failed (e.g. b.jsonl)");
  // A chat whose transcript failed gets no thread metadata; a metadata failure fails its chat.
  EXPECT_EQ(r.failed, (Names{"b.jsonl", "d.jsonl", "a.thread.json"}));
  EXPECT_EQ(r.failed_chats, 3);
  EXPECT_EQ(r.names, (Names{"a.jsonl", "c.jsonl", "c.thread.json"}));
  // The next run repairs what this one left out.
  store_->fail_write.clear();
  auto again = eng_.Push(project_);
  EXPECT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again.names,
            (Names{"b.jsonl", "d.jsonl", "a.thread.json", "b.thread.json", "d.thread.json"}));
}

TEST_F(PushTest, ListingErrorAbortsBeforeWriting) {
  WriteLocal("a.jsonl", UserLine("a"), 10);
  testing::WriteAll(dir_.Sub("store/t1/p1/sessions"), "not a directory");
  auto r = eng_.Push(project_);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.names.empty());
}

}  // namespace
}  // namespace kest::syncengine
