// The S3 client against a real gateway (a single-node Ceph started by the `ceph` test fixture).
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "objstore/objstore.h"
#include "testing/testing.h"

namespace kest::objstore {
namespace {

// Drives S3Client through a live gateway and checks what the store holds afterwards, not only what
// the calls return. The fixture reads the gateway's endpoint and keys from a file, opens one
// client on a shared bucket and gives each test a random key prefix, so later listings and
// stale-upload counts see that test's keys alone. Seeded bytes and a reader with odd-sized reads
// feed the uploads, and Fetch reads objects back for comparison. The part size here is 5 MiB, the
// smallest S3 takes for a part that is not the last, which keeps multipart bodies small.
constexpr int64_t kPart = 5 << 20;

// The gateway's endpoint and keys as the fixture wrote them; empty when it is not running.
std::map<std::string, std::string> CephEnv() { return kest::testing::ReadEnvFile(KEST_CEPH_ENV); }

// Deterministic bytes that differ at every offset, so a part out of place shows.
std::string Bytes(size_t n, uint32_t seed) {
  // Each generator word fills four bytes, low byte first, by shifting, so the content does not
  // depend on the machine's byte order. The inner bound cuts the last word: n = 5 draws two words
  // and takes one byte of the second.
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Hands out data in uneven reads; fails with fail_with once fail_at bytes are out.
class ChoppyReader : public Reader {
 public:
  // A negative fail_at, the default, means the source does not fail and simply ends.
  explicit ChoppyReader(std::string data, int64_t fail_at = -1)
      : data_(std::move(data)), fail_at_(fail_at) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Tested before copying, so bytes up to fail_at are delivered first and the error comes on the
    // following read.
    if (fail_at_ >= 0 && static_cast<int64_t>(pos_) >= fail_at_)
      return Err(ErrorCode::kInternal, "read source: disk on fire");
    // From position 0 the cap alternates between 7777 and 7778 bytes, so part boundaries do not
    // line up with reads. Once all data is out the middle term is 0, and a return of 0 marks the
    // end.
    size_t k = std::min({n, data_.size() - pos_, size_t{7777} + pos_ % 3});
    // Stops pos_ exactly at fail_at: with fail_at = 100 the first read gives at most 100 bytes,
    // however much was asked for.
    if (fail_at_ >= 0) k = std::min(k, static_cast<size_t>(fail_at_) - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  int64_t fail_at_;
  size_t pos_ = 0;
};

// Fixture holding the gateway settings, the shared client and the test's key prefix. When SetUp
// skips or fails, GoogleTest does not run the test body, so bodies may use s3_ without a null
// check.
class S3Test : public ::testing::Test {
 protected:
  static inline const char* kBucket = "kest-test";

  void SetUp() override {
    env_ = CephEnv();
    // Indexing the map yields an empty string for an absent name, so a missing file and a file
    // without the endpoint take the same path.
    if (env_["KEST_S3_ENDPOINT"].empty()) {
      const char* skip = std::getenv("KEST_SKIP_ENGINES");
      if (skip != nullptr && std::string(skip) == "1") GTEST_SKIP() << "KEST_SKIP_ENGINES=1";
      FAIL() << "no S3 gateway: " << KEST_CEPH_ENV
             << " is missing. Run these tests through ctest, whose `ceph` fixture starts one "
                "(needs root and the Ceph packages of scripts/setup.sh), or start one with "
                "scripts/ceph-local.sh start DIR; KEST_SKIP_ENGINES=1 skips them.";
    }
    auto c = S3Client::Open(Config());
    ASSERT_TRUE(c.ok()) << c.message();
    s3_ = *c;
    // The bucket is shared by the tests and may exist already; EnsureBucket has to succeed in both
    // cases.
    auto ensured = s3_->EnsureBucket();
    ASSERT_TRUE(ensured.ok()) << ensured.message();
    // Each test works under a prefix of its own, so tests may run side by side.
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
              std::to_string(std::random_device{}()) + "/";
  }

  // Leaves region at its default, us-east-1, which StartUpload also spells out in its signature.
  // Tests pass another bucket or alter the returned copy to get a client that differs in one
  // setting.
  S3Config Config(const std::string& bucket = kBucket) {
    S3Config c;
    c.endpoint = env_["KEST_S3_ENDPOINT"];
    c.bucket = bucket;
    c.access_key = env_["AWS_ACCESS_KEY_ID"];
    c.secret_key = env_["AWS_SECRET_ACCESS_KEY"];
    c.part_bytes = kPart;
    return c;
  }

  // Returns a marker text instead of stopping when the object is absent or the read breaks, so the
  // caller's comparison fails as well and shows which of the two happened.
  std::string Fetch(const std::string& key) {
    auto g = s3_->Get(key);
    EXPECT_TRUE(g.ok()) << g.message();
    if (!g.ok() || !g->has_value()) return "<none>";
    // The three stars unwrap the Result, the optional and the unique_ptr to reach the Reader.
    auto s = ReadToString(***g);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.value_or("<error>");
  }

  std::map<std::string, std::string> env_;
  std::shared_ptr<S3Client> s3_;
  std::string prefix_;
};

TEST_F(S3Test, PutGetHeadDeleteRoundTrip) {
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"a/deeper/path.jsonl", 100000},
      // Characters the signature's encoding must get right.
      {"sp ace+plus&amp=eq%pct~tilde/ünï©ode'q\"(x)*!.jsonl", 4096},
      // Exactly one part goes in a single PUT.
      {"one whole part", static_cast<size_t>(kPart)},
  };
  // The size doubles as the seed, so each case has its own content and a failure repeats with the
  // same bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = prefix_ + c.name;
    std::string data = Bytes(c.size, static_cast<uint32_t>(c.size));
    StringReader r(data);
    auto put = s3_->Put(key, r);
    ASSERT_TRUE(put.ok()) << put.message();
    EXPECT_EQ(put->key, key);
    EXPECT_EQ(put->size, static_cast<int64_t>(c.size));
    EXPECT_FALSE(put->etag.empty());
    // Multipart ETags carry a dash before the part count. For the last case this pins the limit:
    // 5242880 bytes equal part_bytes and must still go in one PUT.
    EXPECT_EQ(put->etag.find('-'), std::string::npos) << "a single PUT, not multipart";
    // The two-minute margin absorbs whole-second stamps, transfer time and small clock
    // differences.
    EXPECT_NEAR(static_cast<double>(put->last_modified), static_cast<double>(time(nullptr)), 120);

    auto head = s3_->Head(key);
    ASSERT_TRUE(head.ok() && head->has_value()) << head.message();
    EXPECT_EQ((*head)->size, static_cast<int64_t>(c.size));
    EXPECT_EQ((*head)->etag, put->etag);
    EXPECT_NEAR(static_cast<double>((*head)->last_modified), static_cast<double>(time(nullptr)),
                120);
    EXPECT_EQ(Fetch(key), data);

    ASSERT_TRUE(s3_->Delete(key).ok());
    // Absence is a successful Result holding no value, so ok() is asserted first; a failed request
    // must not pass for a deleted object.
    auto gone = s3_->Get(key);
    ASSERT_TRUE(gone.ok()) << gone.message();
    EXPECT_FALSE(gone->has_value());
    auto gone_head = s3_->Head(key);
    ASSERT_TRUE(gone_head.ok()) << gone_head.message();
    EXPECT_FALSE(gone_head->has_value());
    // Deleting what is not there is fine.
    EXPECT_TRUE(s3_->Delete(key).ok());
  }
}

TEST_F(S3Test, ReaderLeftEarlyEndsTheTransfer) {
  std::string key = prefix_ + "big";
  std::string data = Bytes(3 << 20, 7);
  StringReader r(data);
  ASSERT_TRUE(s3_->Put(key, r).ok());
  // Repeated so that a Get also follows an abandoned stream, which is when a connection left in a
  // bad state would show.
  for (int i = 0; i < 3; ++i) {
    auto g = s3_->Get(key);
    ASSERT_TRUE(g.ok() && g->has_value()) << g.message();
    char buf[10];
    auto n = (**g)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // Read may return fewer bytes than asked, so only the first *n are compared.
    EXPECT_EQ(std::string(buf, *n), data.substr(0, *n));
    // Dropped with most of the body unread: must neither hang nor spoil the next request.
  }
  EXPECT_EQ(Fetch(key), data);
}

TEST_F(S3Test, MultipartIsByteExact) {
  struct Case {
    const char* name;
    int64_t size;
    int parts;
  } cases[] = {
      {"one byte over a part", kPart + 1, 2},
      {"three parts, the last short", 2 * kPart + 12345, 3},
  };
  // The sizes sit around part boundaries: kPart + 1 splits into 5242880 and 1 bytes, and 2 * kPart
  // + 12345 into two whole parts and one of 12345.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = prefix_ + c.name;
    std::string data = Bytes(static_cast<size_t>(c.size), static_cast<uint32_t>(c.parts));
    // Reads of under 8 KiB force the client to gather hundreds of them into one part; sending a
    // part per read would break the expected count.
    ChoppyReader r(data);
    auto put = s3_->Put(key, r);
    ASSERT_TRUE(put.ok()) << put.message();
    EXPECT_EQ(put->size, c.size);
    // A multipart object's ETag ends in "-<number of parts>".
    EXPECT_TRUE(put->etag.ends_with("-" + std::to_string(c.parts))) << put->etag;
    auto head = s3_->Head(key);
    ASSERT_TRUE(head.ok() && head->has_value()) << head.message();
    EXPECT_EQ((*head)->size, c.size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(Fetch(key) == data) << "content differs";
  }
  // A cutoff one hour ahead makes even an upload started just now count as stale, so 0 means that
  // nothing is pending under the prefix.
  auto pending = s3_->AbortStale(prefix_, time(nullptr) + 3600);
  ASSERT_TRUE(pending.ok()) << pending.message();
  EXPECT_EQ(*pending, 0);
}

TEST_F(S3Test, FailingSourceLeavesTheOldObjectAndNoUpload) {
  std::string key = prefix_ + "chat.jsonl";
  StringReader old("the old content\n");
  ASSERT_TRUE(s3_->Put(key, old).ok());

  // The source breaks inside the first, second and third part in turn. The data is three parts
  // long, so the failure comes before the end in each case.
  for (int64_t fail_at : {int64_t{100}, kPart + 100, 2 * kPart + 5}) {
    SCOPED_TRACE(fail_at);
    ChoppyReader r(Bytes(3 * kPart, 1), fail_at);
    auto put = s3_->Put(key, r);
    ASSERT_FALSE(put.ok());
    // The source's own error comes back unchanged.
    EXPECT_EQ(put.message(), "read source: disk on fire");
    // The failed Put used the same key, so this shows that the earlier object was not replaced or
    // removed.
    EXPECT_EQ(Fetch(key), "the old content\n");
    auto pending = s3_->AbortStale(prefix_, time(nullptr) + 3600);
    ASSERT_TRUE(pending.ok()) << pending.message();
    EXPECT_EQ(*pending, 0) << "an upload was left behind";
  }
  auto list = s3_->List(prefix_);
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].size, 16);
}

TEST_F(S3Test, ListFollowsContinuations) {
  // Kept in byte order, because the results are compared by index; é sorts last since its UTF-8
  // lead byte is above ASCII. The markup characters and the trailing space must survive the XML of
  // the listing.
  std::vector<std::string> names = {"a", "a&b<c>", "b/1", "b/2", "b/3", "c ", "d", "z~", "é"};
  for (const auto& n : names) {
    // Doubling the name gives most objects different sizes, so a size paired with the wrong key is
    // likely to show: "b/1" stores 6 bytes.
    StringReader r(n + n);
    ASSERT_TRUE(s3_->Put(prefix_ + "in/" + n, r).ok()) << n;
  }
  // Beside the prefix, not under it.
  StringReader other("x");
  ASSERT_TRUE(s3_->Put(prefix_ + "inside", other).ok());

  // With nine objects, pages of 1, 2 and 4 need at least 9, 5 and 3 requests, while 1000 fits them
  // in one. The outcome must not depend on the page size.
  for (int page : {1, 2, 4, 1000}) {
    SCOPED_TRACE(page);
    auto list = s3_->List(prefix_ + "in/", page);
    ASSERT_TRUE(list.ok()) << list.message();
    ASSERT_EQ(list->size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ((*list)[i].key, prefix_ + "in/" + names[i]);
      EXPECT_EQ((*list)[i].size, static_cast<int64_t>(2 * names[i].size()));
      EXPECT_FALSE((*list)[i].etag.empty());
      EXPECT_NEAR(static_cast<double>((*list)[i].last_modified), static_cast<double>(time(nullptr)),
                  120);
    }
  }
  // The wider prefix also takes in "inside", giving ten objects.
  auto all = s3_->List(prefix_, 3);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), names.size() + 1);
  auto none = s3_->List(prefix_ + "nothing/", 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// An upload started by a writer that died: started here by hand, as the client never leaves one.
void StartUpload(const std::map<std::string, std::string>& env, const std::string& key) {
  // The bucket in the URL repeats kBucket and the region repeats the one in Config, so they must
  // change together. The key goes into the URL unencoded and must need no escaping. With -f curl
  // exits non-zero on an HTTP error, which the exit code check relies on.
  auto res = testing::RunProcess(
      {"/usr/bin/curl", "-sS", "-f", "-X", "POST", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
       env.at("AWS_ACCESS_KEY_ID") + ":" + env.at("AWS_SECRET_ACCESS_KEY"), "-H",
       "x-amz-content-sha256: UNSIGNED-PAYLOAD",
       env.at("KEST_S3_ENDPOINT") + "/kest-test/" + key + "?uploads="});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  ASSERT_NE(res.out.find("<UploadId>"), std::string::npos) << res.out;
}

TEST_F(S3Test, AbortStaleAbortsOnlyOldUploadsUnderThePrefix) {
  StartUpload(env_, prefix_ + "a/one");
  StartUpload(env_, prefix_ + "a/two");
  StartUpload(env_, prefix_ + "b/three");
  int64_t now = time(nullptr);
  // The uploads are seconds old, so a cutoff an hour back must spare them all.
  auto young = s3_->AbortStale(prefix_ + "a/", now - 3600);
  ASSERT_TRUE(young.ok()) << young.message();
  EXPECT_EQ(*young, 0);
  auto old = s3_->AbortStale(prefix_ + "a/", now + 3600);
  ASSERT_TRUE(old.ok()) << old.message();
  EXPECT_EQ(*old, 2);
  // A second pass finds nothing, which shows that the two uploads are really gone and were not
  // merely counted.
  EXPECT_EQ(*s3_->AbortStale(prefix_ + "a/", now + 3600), 0);
  // Only "b/three" is left; finding it proves that the narrower prefix was respected, and aborting
  // it cleans up.
  EXPECT_EQ(*s3_->AbortStale(prefix_, now + 3600), 1);
}

TEST_F(S3Test, EnsureBucketCreatesAMissingBucketOnce) {
  // A random name makes it very unlikely that an earlier run already created the bucket.
  std::string name = "kest-new-" + std::to_string(std::random_device{}());
  auto c = S3Client::Open(Config(name));
  ASSERT_TRUE(c.ok());
  auto ping = (*c)->Ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().code, ErrorCode::kNotFound) << ping.message();
  ASSERT_TRUE((*c)->EnsureBucket().ok());
  // The second call meets an existing bucket and must report success too.
  ASSERT_TRUE((*c)->EnsureBucket().ok());
  EXPECT_TRUE((*c)->Ping().ok());
}

TEST_F(S3Test, WrongSecretIsUnauthorizedAndNeverShown) {
  std::string key = prefix_ + "k";
  StringReader r("x");
  // Stored with the good keys, so the refused calls below aim at an object that exists and a
  // refusal cannot be confused with absence.
  ASSERT_TRUE(s3_->Put(key, r).ok());
  S3Config bad = Config();
  bad.secret_key = "WRONGsecretWRONGsecretWRONGsecret42";
  auto c = S3Client::Open(bad);
  ASSERT_TRUE(c.ok());
  S3Client& s3 = **c;
  struct Case {
    const char* op;
    Status result;
  };
  StringReader body("y");
  // The requests run here, in table order, while the array is built; the loop below only inspects
  // results. The lambdas reduce differing result types to a Status.
  Case cases[] = {
      {"ping", s3.Ping()},
      {"put",
       [&]() -> Status {
         KEST_TRY(s3.Put(key, body));
         return Ok();
       }()},
      {"get",
       [&]() -> Status {
         KEST_TRY(s3.Get(key));
         return Ok();
       }()},
      {"head",
       [&]() -> Status {
         KEST_TRY(s3.Head(key));
         return Ok();
       }()},
      {"list",
       [&]() -> Status {
         KEST_TRY(s3.List(prefix_));
         return Ok();
       }()},
      {"delete", s3.Delete(key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error().code, ErrorCode::kUnauthorized) << c.result.message();
    // Searching for a fragment also catches a secret that was cut short or embedded in other text.
    EXPECT_EQ(c.result.message().find("WRONGsecret"), std::string::npos) << c.result.message();
    EXPECT_EQ(c.result.message().find(env_["AWS_SECRET_ACCESS_KEY"]), std::string::npos);
  }
  // The original content shows that neither the refused put nor the refused delete took effect.
  EXPECT_EQ(Fetch(key), "x");
}

TEST_F(S3Test, ConcurrentCallsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = prefix_ + std::to_string(t) + "/" + std::to_string(i);
        // Size and seed differ for each pair, so an answer delivered to the wrong thread fails the
        // comparison: t = 2, i = 3 gives 10203 bytes from seed 203.
        std::string data = Bytes(10000 + static_cast<size_t>(t * 100 + i), t * 100 + i);
        StringReader r(data);
        if (!s3_->Put(key, r).ok()) continue;
        auto g = s3_->Get(key);
        if (!g.ok() || !g->has_value()) continue;
        auto s = ReadToString(***g);
        if (s.ok() && *s == data) ++good;
      }
    });
  }
  // Joining first makes the count final; a failed step skips its increment, so 20 means that all 4
  // * 5 round trips matched.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace kest::objstore
