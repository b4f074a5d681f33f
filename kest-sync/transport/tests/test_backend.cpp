/*
 * Checks the choice of a store backend from a transport record, the time rule of leases and the
 * JSON form of the records exchanged. The backend tests pass a type, path and token to New and
 * cast the result to its concrete class to read what it was built with. They also depend on the
 * environment, since the home directory, the token file and KEST_TOKEN feed into the result. The
 * lease and wire tests work on plain values and need no store.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/fs.h"
#include "paths/paths.h"
#include "testing/testing.h"
#include "transport/backend.h"
#include "transport/folder.h"
#include "transport/kesthttp.h"
#include "transport/open.h"

namespace kest::transport {
namespace {

class BackendTest : public testing::TempDirTest {};

TEST_F(BackendTest, NewChoosesByTypeExactly) {
  std::string local = JoinPath(paths::Layout::FromEnvironment().Home(), "local-store");
  struct Case {
    registry::Transport t;
    std::string root;   // the Folder's root when it succeeds
    std::string error;  // otherwise the message
  } cases[] = {
      {{"folder", "/shared/x/", ""}, "/shared/x/", ""},
      {{"folder", "", ""}, "", "folder transport needs a path"},
      {{"local", "/ignored", ""}, local, ""},
      {{"", "", ""}, local, ""},
      {{"kest", "", ""}, "", "kest transport needs a base URL (path)"},
      {{"Folder", "/x", ""}, "", "unknown transport type \"Folder\""},
      {{"s3", "", ""}, "", "unknown transport type \"s3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type=" + c.t.type + " path=" + c.t.path);
    auto b = New(context::Context::FromEnvironment(), c.t);
    // An empty error marks a row that must succeed. Failing rows stop at the message, because such
    // a result holds no backend to look at.
    if (!c.error.empty()) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.message(), c.error);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.message();
    auto* f = dynamic_cast<Folder*>(b->get());
    ASSERT_NE(f, nullptr);
    // The folder path is kept as given, trailing slash included, while a kest URL loses its
    // slashes.
    EXPECT_EQ(f->Root(), c.root);
  }
}

TEST_F(BackendTest, KestTypeNeverPassesSilently) {
  // Whatever serves the type, it is either a real backend or a clear error, never an empty one.
  auto b = New(context::Context::FromEnvironment(), {"kest", "http://127.0.0.1:1//", ""});
  if (b.ok()) {
    EXPECT_NE(b->get(), nullptr);
  } else {
    EXPECT_NE(b.message().find("kest"), std::string::npos);
  }
}

TEST_F(BackendTest, KestBackendSendsTheDeviceToken) {
  // The transport's own token, else KEST_TOKEN, else the saved one: the same order as every
  // other request to the server.
  auto token = [](const registry::Transport& t) {
    auto b = New(context::Context::FromEnvironment(), t);
    // EXPECT with an early return, since ASSERT returns void and cannot be used in a lambda that
    // returns a string.
    EXPECT_TRUE(b.ok()) << b.message();
    if (!b.ok()) return std::string("<error>");
    auto* k = dynamic_cast<KestHTTP*>(b->get());
    EXPECT_NE(k, nullptr);
    return k ? k->BaseURL + " " + k->Token : std::string("<not kest>");
  };
  // No token is set anywhere yet, so nothing follows the blank.
  EXPECT_EQ(token({"kest", "http://h:1//", ""}), "http://h:1 ");
  ASSERT_TRUE(MkdirAll(paths::Layout::FromEnvironment().Home()).ok());
  testing::WriteAll(paths::Layout::FromEnvironment().TokenFile(), "  filetok\n");
  EXPECT_EQ(token({"kest", "http://h:1", ""}), "http://h:1 filetok");
  // Each step adds a stronger source while the weaker ones stay in place, so the answer shows
  // which one wins.
  testing::ScopedEnv env("KEST_TOKEN", "envtok");
  EXPECT_EQ(token({"kest", "http://h:1", ""}), "http://h:1 envtok");
  EXPECT_EQ(token({"kest", "http://h:1", "given"}), "http://h:1 given");
}

TEST(LeaseTest, LiveUntilHeartbeatPlusTtl) {
  // The fields are device, since, ttl and heartbeat: 100 + 900 = 1000 is the last live second.
  Lease l{"a", 100, 900, 100};
  EXPECT_TRUE(l.Live(1000));
  EXPECT_FALSE(l.Live(1001));
  // A ttl from a peer near the int64 limits must not overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Here 100 + kMax would pass the upper limit, and below -100 + kMin the lower one.
  EXPECT_TRUE((Lease{"a", 100, kMax, 100}).Live(kMax));
  EXPECT_FALSE((Lease{"a", -100, kMin, -100}).Live(0));
}

TEST(WireTest, RecordsKeepKeyOrderAndRoundTrip) {
  Lease l{"dev<1>", 5, 900, 7};
  EXPECT_EQ(WriteJson(LeaseJson(l), JsonStyle::kCompact),
            R"({"device":"dev\u003c1\u003e","since":5,"ttl":900,"heartbeat":7})");
  EXPECT_EQ(WriteJson(FileMetaJson({"s/a.txt", 3, 9}), JsonStyle::kCompact),
            R"({"Name":"s/a.txt","Size":3,"ModTime":9})");
  EXPECT_EQ(WriteJson(SessionLeaseJson({"s1", l}), JsonStyle::kCompact),
            R"({"sessionId":"s1","lease":{"device":"dev\u003c1\u003e","since":5,"ttl":900,)"
            R"("heartbeat":7}})");
  auto back = LeaseFromJson(Json::parse(WriteJson(LeaseJson(l), JsonStyle::kCompact)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->device, "dev<1>");
  EXPECT_EQ(back->heartbeat, 7);
  // A number as device or a string as Size is an error, not converted.
  EXPECT_FALSE(LeaseFromJson(Json::parse(R"({"device":1})")).ok());
  EXPECT_FALSE(FileMetaFromJson(Json::parse(R"({"Name":"a","Size":"3"})")).ok());
}

}  // namespace
}  // namespace kest::transport
