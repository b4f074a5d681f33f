// What the client sends and how it reads answers, against a scripted HTTP server: the multipart
// sequence, a completion that fails inside a 200, retries of a busy store, error texts, a store
// that does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "objstore/objstore.h"
#include "testing/fake_server.h"

namespace kest::objstore {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeServer;

// Checks the client's exact requests and its reading of replies by pointing it at an in-process
// HTTP server whose handler each test scripts. ClientFor builds a client for that server and Reply
// builds the canned answers; after the calls, tests compare the server's recorded requests or the
// client's results with what they expect. This reaches cases a healthy store rarely produces, such
// as an error inside a 200 or a body cut off midway. The last test uses no server at all, to see a
// refused connection.
constexpr int64_t kPart = 5 << 20;
const char* kSecret = "sEcReT-never-shown";

// Uses EXPECT because ASSERT needs a function returning void. The secret is a distinctive text, so
// a search of the sent headers can find it.
std::shared_ptr<S3Client> ClientFor(const FakeServer& server) {
  S3Config c;
  c.endpoint = server.Base();
  c.bucket = "kest";
  c.access_key = "AKIDKEST";
  c.secret_key = kSecret;
  c.part_bytes = kPart;
  auto s3 = S3Client::Open(c);
  EXPECT_TRUE(s3.ok()) << s3.message();
  return *s3;
}

// Callers add headers or a connection fault to the returned value where a case needs them.
FakeReply Reply(int status, std::string body = "") {
  FakeReply r;
  r.status = status;
  r.reason = status < 300 ? "OK" : "Error";
  r.body = std::move(body);
  return r;
}

TEST(S3Wire, MultipartSequenceAndItsCompletion) {
  struct Case {
    const char* name;
    FakeReply completion;
    bool ok;
    const char* error_has;
  } cases[] = {
      {"completed",
       Reply(200,
             "<CompleteMultipartUploadResult><Key>k</Key><ETag>&quot;abc-3&quot;</ETag>"
             "</CompleteMultipartUploadResult>"),
       true, ""},
      // The store may fail the completion after sending its 200 status line.
      {"error inside a 200", Reply(200, "<Error><Code>InternalError</Code></Error>"), false,
       "InternalError"},
      {"refused", Reply(400, "<Error><Code>EntityTooSmall</Code></Error>"), false,
       "HTTP 400 EntityTooSmall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the tests matters: both the start and the completion are POSTs, so the one
    // ending in "?uploads=" is picked out first. What falls through to 204 is the abort's DELETE.
    FakeServer server([&](const FakeRequest& req) {
      if (req.method == "POST" && req.target.ends_with("?uploads="))
        return Reply(200,
                     "<InitiateMultipartUploadResult><UploadId>u&amp;1</UploadId>"
                     "</InitiateMultipartUploadResult>");
      if (req.method == "PUT") {
        FakeReply r = Reply(200);
        // The tag is derived from the part's length, so the completion body shows whether each
        // part number was matched with the tag of its own PUT.
        r.headers.emplace_back("ETag", "\"e" + std::to_string(req.body.size()) + "\"");
        return r;
      }
      if (req.method == "POST") return c.completion;
      return Reply(204);
    });
    auto s3 = ClientFor(server);
    // 10485770 bytes make parts of 5242880, 5242880 and 10.
    StringReader content(std::string(2 * kPart + 10, 'x'));
    auto put = s3->Put("t/p/chat.jsonl", content);
    ASSERT_EQ(put.ok(), c.ok) << put.message();
    if (c.ok) {
      // The reply holds the tag with escaped quotes; the client must decode the entities and then
      // strip the quotes.
      EXPECT_EQ(put->etag, "abc-3");
      EXPECT_EQ(put->size, 2 * kPart + 10);
    } else {
      EXPECT_NE(put.message().find(c.error_has), std::string::npos) << put.message();
    }

    auto reqs = server.Requests();
    std::vector<std::string> seen;
    for (const auto& r : reqs) {
      seen.push_back(r.method + " " + r.target + " " + std::to_string(r.body.size()));
      // Checked on each request, the abort included, since a request without its signature would
      // be refused by a real store.
      EXPECT_EQ(r.Get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
      EXPECT_TRUE(r.Get("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDKEST/"))
          << r.Get("authorization");
      for (const auto& [name, value] : r.headers)
        EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
    }
    // The upload id comes back decoded and goes out encoded; parts in order, whole parts first.
    std::vector<std::string> want = {
        "POST /kest/t/p/chat.jsonl?uploads= 0",
        "PUT /kest/t/p/chat.jsonl?partNumber=1&uploadId=u%261 5242880",
        "PUT /kest/t/p/chat.jsonl?partNumber=2&uploadId=u%261 5242880",
        "PUT /kest/t/p/chat.jsonl?partNumber=3&uploadId=u%261 10",
    };
    // Guards the index below: the start is request 0, the parts are 1 to 3 and the completion is
    // 4.
    ASSERT_GE(reqs.size(), 5u);
    const auto& done = reqs[4];
    // The length is taken from the request itself because the body is compared in full further
    // down.
    want.push_back("POST /kest/t/p/chat.jsonl?uploadId=u%261 " + std::to_string(done.body.size()));
    // A failed completion is followed by the abort, so no parts stay behind.
    if (!c.ok) want.push_back("DELETE /kest/t/p/chat.jsonl?uploadId=u%261 0");
    // Whole-list equality also rules out extra requests, such as a retried completion or an abort
    // after success.
    EXPECT_EQ(seen, want);
    // Tags go back with their quotes, escaped for XML, and the parts are listed in ascending
    // number.
    EXPECT_EQ(done.body,
              "<CompleteMultipartUpload>"
              "<Part><PartNumber>1</PartNumber><ETag>&quot;e5242880&quot;</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>&quot;e5242880&quot;</ETag></Part>"
              "<Part><PartNumber>3</PartNumber><ETag>&quot;e10&quot;</ETag></Part>"
              "</CompleteMultipartUpload>");
  }
}

TEST(S3Wire, BusyStoreIsRetriedAndErrorsShowOnlyStatusAndCode) {
  const std::string kListing =
      "<ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>a</Key><Size>1</Size><ETag>&quot;e&quot;</ETag>"
      "<LastModified>2026-12-17T01:30:00.000Z</LastModified></Contents></ListBucketResult>";
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;  // the last one repeats
    size_t requests;
    ErrorCode code;  // kInternal with an empty error_has: success
    const char* error_has;
  } cases[] = {
      {"busy once",
       {Reply(503, "<Error><Code>SlowDown</Code></Error>"), Reply(200, kListing)},
       2,
       ErrorCode::kInternal,
       ""},
      {"busy throughout",
       {Reply(503, "<Error><Code>SlowDown</Code></Error>")},
       3,
       ErrorCode::kInternal,
       "HTTP 503 SlowDown"},
      // A refusal is final, and the body's echo of what was signed stays out of the text.
      {"refused",
       {Reply(403,
              "<Error><Code>SignatureDoesNotMatch</Code><StringToSign>AWS4 SIGNED"
              "</StringToSign></Error>")},
       1,
       ErrorCode::kUnauthorized,
       "HTTP 403 SignatureDoesNotMatch"},
      {"not found",
       {Reply(404, "<Error><Code>NoSuchBucket</Code></Error>")},
       1,
       ErrorCode::kInternal,
       "HTTP 404 NoSuchBucket"},
  };
  // A fresh server and counter per case keep the request counts apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> n{0};
    FakeServer server([&](const FakeRequest&) {
      // Takes the next reply and then stays on the last one. With a single 503 the indexes 0, 1
      // and 2 all give that reply, which matches the three requests expected: one try and two
      // retries.
      size_t i = n++;
      return c.replies[std::min(i, c.replies.size() - 1)];
    });
    auto list = ClientFor(server)->List("");
    // Checked for success and failure alike, so a retry of the 403 or 404 would be caught even
    // though the final error is the same.
    EXPECT_EQ(server.Requests().size(), c.requests);
    if (*c.error_has == 0) {
      ASSERT_TRUE(list.ok()) << list.message();
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].etag, "e");
      // The listing's time must be read as UTC: midnight of that day is 1797465600, and 01:30 adds
      // 5400 seconds.
      EXPECT_EQ((*list)[0].last_modified, 1797471000);
      continue;
    }
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code, c.code);
    EXPECT_NE(list.message().find(c.error_has), std::string::npos) << list.message();
    EXPECT_EQ(list.message().find("SIGNED"), std::string::npos) << list.message();
  }
}

TEST(S3Wire, GetStreamsAndTellsMissingFromFailing) {
  // Declared before the server because the handler refers to it and has to find it alive while
  // requests are served.
  std::string big(3 << 20, 'b');
  FakeServer server([&](const FakeRequest& req) {
    if (req.target == "/kest/big") return Reply(200, big);
    if (req.target == "/kest/cut") {
      FakeReply r = Reply(200, big);
      // The reply starts as a normal 200 with the full body, and the connection then closes
      // partway through it.
      r.act = FakeReply::Act::kCloseMidBody;
      return r;
    }
    if (req.target == "/kest/denied") return Reply(403, "<Error><Code>AccessDenied</Code></Error>");
    return Reply(404, "<Error><Code>NoSuchKey</Code></Error>");
  });
  auto s3 = ClientFor(server);

  auto big_get = s3->Get("big");
  ASSERT_TRUE(big_get.ok() && big_get->has_value()) << big_get.message();
  // A failed read becomes an empty string, which cannot equal the 3 MiB body, so errors fail here
  // too.
  EXPECT_TRUE(ReadToString(***big_get).value_or("") == big);

  auto missing = s3->Get("missing");
  // A 404 becomes a successful Result without a value, whereas the 403 below must be an error;
  // callers can then treat a missing object as an ordinary answer.
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_FALSE(missing->has_value());

  auto denied = s3->Get("denied");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, ErrorCode::kUnauthorized);
  EXPECT_NE(denied.message().find("AccessDenied"), std::string::npos) << denied.message();

  // A body cut short is an error of the read, never a short file.
  auto cut = s3->Get("cut");
  // Get itself succeeds, as the 200 has arrived by then; the break only shows while the body is
  // read.
  ASSERT_TRUE(cut.ok() && cut->has_value()) << cut.message();
  auto content = ReadToString(***cut);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().code, ErrorCode::kUnreachable) << content.message();
}

TEST(S3Unreachable, NoStoreIsUnreachable) {
  // A port nothing listens on: the connection is refused at once.
  S3Config c;
  c.endpoint = "http://127.0.0.1:1";
  c.bucket = "kest";
  c.access_key = "a";
  c.secret_key = "secret-never-shown";
  auto s3 = S3Client::Open(c);
  ASSERT_TRUE(s3.ok());
  // part_bytes keeps its 8 MiB default here, so these 6 MiB take the single PUT path.
  StringReader r(std::string(6 << 20, 'x'));
  // Each call runs while the array is built. Get matters most: a refused connection must not come
  // back as an absent object.
  Status results[] = {
      (*s3)->Ping(),
      [&]() -> Status {
        KEST_TRY((*s3)->Put("a/b", r));
        return Ok();
      }(),
      [&]() -> Status {
        KEST_TRY((*s3)->Get("a/b"));
        return Ok();
      }(),
      [&]() -> Status {
        KEST_TRY((*s3)->List("a/"));
        return Ok();
      }(),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st.ok());
    // The same code is required of each operation, so callers can tell an unreachable store from a
    // refusal without knowing which call failed.
    EXPECT_EQ(st.error().code, ErrorCode::kUnreachable) << st.message();
    EXPECT_EQ(st.message().find("secret-never-shown"), std::string::npos);
  }
}

}  // namespace
}  // namespace kest::objstore
