/*
 * Checks the PostgreSQL records of the sync server against a live database: the pool and its
 * migrations, leases, pairing codes, failure counts, devices and the file index. Most tests use a
 * fresh tenant and many set the clock by hand, so expiry is tested to the exact second without
 * waiting. Replicas are played by objects with pools of their own on the same DSN, which share
 * nothing but the database; the racing tests then count the winners.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pgstore/pg.h"
#include "pgstore/pgstore.h"
#include "pgstore/tests/pg_env.h"
#include "server/server.h"

namespace kest::pgstore {
namespace {

using testenv::FreshTenant;

TEST(Pool, UnreachableServerIsAnsweredAsUnavailable) {
  // The socket directory does not exist, so the connection fails without needing any server, and
  // this test runs without the fixture.
  Pool pool("host=/nonexistent-kest-socket-dir port=1 dbname=x user=x");
  Status st = pool.Ping();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::kUnreachable);
  // Follows the error as far as the HTTP answer: a database that cannot be reached must become
  // 503, not a general server error.
  EXPECT_EQ(server::StatusFor(server::Internal(st.error())), 503);
  // The DSN may carry a password: it never shows in the error.
  Pool secret("host=/nonexistent-kest-socket-dir password=hunter2 dbname=x user=x");
  Status st2 = secret.Ping();
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message.find("hunter2"), std::string::npos) << st2.error().message;
}

TEST(Pool, MigrationsApplyOnceUnderConcurrentStarts) {
  KEST_REQUIRE_POSTGRES(pool);
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // Each thread has its own pool, as separate server processes would, so only the database can
      // put the migrations in order.
      Pool p(pool->dsn());
      if (!Migrate(p).ok()) ++failed;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  // The two counts are equal only if no version was recorded twice.
  auto v = pool->Exec("SELECT count(*), count(DISTINCT version) FROM schema_migrations");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ((*v)[0][0], (*v)[0][1]);
}

TEST(Pool, ParametersAreNeverSpliced) {
  KEST_REQUIRE_POSTGRES(pool);
  Pairing pairing(pool);
  // Pasted into a statement, this name would close the string and drop the table. The redeem shows
  // that it is stored and compared as plain data, and the last query that the table still exists.
  std::string tenant = "x'); DROP TABLE devices; --";
  auto m = pairing.Mint(tenant, 60);
  ASSERT_TRUE(m.ok()) << m.message();
  auto ok = pairing.Redeem(tenant, m->code);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(pool->Exec("SELECT count(*) FROM devices").ok());
}

// ---- Leases: the semantics of transport::Folder's leases.

class Leases : public ::testing::Test {
 protected:
  void SetUp() override {
    KEST_REQUIRE_POSTGRES(pool);
    pool_ = pool;
    idx_ = std::make_unique<Index>(pool_);
    // The clock stands still unless a test moves it, so every expiry below can be worked out from
    // clock_ and the ttl.
    idx_->now = [this] { return clock_; };
    tenant_ = FreshTenant();
  }
  // Fixes the project to "p"; tests that need another project call LeaseAcquire themselves.
  Result<transport::AcquireResult> Take(const std::string& dev, int64_t ttl = 100,
                                        const std::string& sid = "s") {
    return idx_->LeaseAcquire(tenant_, "p", sid, dev, ttl);
  }
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Index> idx_;
  std::string tenant_;
  int64_t clock_ = 1000;
};

TEST_F(Leases, TakeRenewExpireRelease) {
  // The steps build on each other and must run in this order. The renewal at 1060 moves the end of
  // the lease to 1060 + 100 = 1160. Without it the lease from 1000 would have ended at 1100 and B
  // would win at 1160.
  struct Step {
    int64_t at;
    std::string device;
    bool acquired;
    std::string holder;
    int64_t since;
  } steps[] = {
      {1000, "A", true, "A", 1000},   // free
      {1050, "B", false, "A", 1000},  // live, another's
      {1060, "A", true, "A", 1000},   // renewal keeps since
      {1160, "B", false, "A", 1000},  // heartbeat + ttl == now: still live
      {1161, "B", true, "B", 1161},   // expired: taken over, since restarts
  };
  for (const auto& s : steps) {
    clock_ = s.at;
    auto r = Take(s.device);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->acquired, s.acquired) << s.at;
    // A refused caller is given the lease that stands in its way, so the holder is checked for
    // refusals too.
    EXPECT_EQ(r->lease.device, s.holder) << s.at;
    EXPECT_EQ(r->lease.since, s.since) << s.at;
  }
  // Release by someone else does nothing; by the holder drops it.
  ASSERT_TRUE(idx_->LeaseRelease(tenant_, "p", "s", "A").ok());
  auto got = idx_->LeaseGet(tenant_, "p", "s");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->device, "B");
  ASSERT_TRUE(idx_->LeaseRelease(tenant_, "p", "s", "B").ok());
  got = idx_->LeaseGet(tenant_, "p", "s");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(Leases, HugeTtlsSaturateInsteadOfOverflowing) {
  // 1000 plus the largest int64 does not fit. A sum that wrapped to a negative number would make
  // the lease look long expired and let B take it.
  ASSERT_TRUE(Take("A", std::numeric_limits<int64_t>::max()).ok());
  // Even this close to the largest time the lease must count as live.
  clock_ = std::numeric_limits<int64_t>::max() - 1;
  auto r = Take("B");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->acquired);
}

TEST_F(Leases, ListShowsLiveLeasesInOrderAndDropRemovesADevicesLeases) {
  // Taken as s2 before s1, so the listing has to sort by session id to pass.
  ASSERT_TRUE(Take("A", 100, "s2").ok());
  ASSERT_TRUE(Take("B", 100, "s1").ok());
  // Ends at 1000 + 5 = 1005, so it is over when the clock reads 1010.
  ASSERT_TRUE(Take("A", 5, "s0").ok());
  ASSERT_TRUE(idx_->LeaseAcquire(tenant_, "other", "s9", "A", 100).ok());
  clock_ += 10;  // s0 expired
  auto ls = idx_->LeaseList(tenant_, "p");
  ASSERT_TRUE(ls.ok()) << ls.message();
  ASSERT_EQ(ls->size(), 2u);
  EXPECT_EQ((*ls)[0].session_id, "s1");
  EXPECT_EQ((*ls)[1].session_id, "s2");
  // Three leases belong to A: s2, the expired s0, and s9 in the other project. B's s1 must stay.
  auto n = idx_->DropDeviceLeases(tenant_, "A");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);  // live or expired, in every project
  ls = idx_->LeaseList(tenant_, "p");
  ASSERT_TRUE(ls.ok());
  ASSERT_EQ(ls->size(), 1u);
  EXPECT_EQ((*ls)[0].lease.device, "B");
}

// A listing removes the project's stale leases; the sweep removes them in every project.
TEST_F(Leases, StaleLeasesGoWhenListedOrSwept) {
  const int64_t stale_by = 100 + transport::kStaleLeaseAfter;  // ttl 100 and the grace
  ASSERT_TRUE(Take("A", 100, "live").ok());
  ASSERT_TRUE(Take("A", 100, "stale").ok());
  ASSERT_TRUE(idx_->LeaseAcquire(tenant_, "other", "stale", "A", 100).ok());
  ASSERT_TRUE(idx_->LeaseAcquire(FreshTenant(), "p", "stale", "A", 100).ok());  // not this tenant
  clock_ += stale_by;  // now "stale" is exactly at the edge: still kept
  // Renewing "live" here gives it a fresh heartbeat, so one second later only the "stale" leases
  // are past the edge.
  ASSERT_TRUE(Take("A", 100, "live").ok());
  ASSERT_TRUE(idx_->LeaseList(tenant_, "p").ok());
  auto kept = idx_->LeaseGet(tenant_, "p", "stale");
  ASSERT_TRUE(kept.ok() && kept->has_value());

  clock_ += 1;
  auto ls = idx_->LeaseList(tenant_, "p");
  ASSERT_TRUE(ls.ok()) << ls.message();
  ASSERT_EQ(ls->size(), 1u);
  EXPECT_EQ((*ls)[0].session_id, "live");
  auto gone = idx_->LeaseGet(tenant_, "p", "stale");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // Not listed: still there until the sweep.
  auto other = idx_->LeaseGet(tenant_, "other", "stale");
  ASSERT_TRUE(other.ok() && other->has_value());
  // The answer is 1: the listing already removed the stale lease in "p", and the one under the
  // other tenant is outside this sweep.
  auto n = idx_->SweepLeases(tenant_);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 1);
  other = idx_->LeaseGet(tenant_, "other", "stale");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto live = idx_->LeaseGet(tenant_, "p", "live");
  ASSERT_TRUE(live.ok() && live->has_value());
}

// Two replicas (each its own pool), two devices taking one free lease per round: one winner.
TEST_F(Leases, OneWinnerPerRoundAcrossReplicas) {
  // Separate pools, so the two sides share no connection or lock in this process and only the
  // database can choose the winner.
  Index a(std::make_shared<Pool>(pool_->dsn(), 2)), b(std::make_shared<Pool>(pool_->dsn(), 2));
  constexpr int kRounds = 1000;
  std::atomic<int> ready{0};
  std::vector<int> won_a(kRounds), won_b(kRounds);
  std::atomic<int> errors{0};
  // The shared counter is a barrier: each side adds one per round and waits for 2 * (i + 1), so
  // round 0 opens at 2 and round 1 at 4. Neither side can run ahead, and both requests arrive
  // close together.
  auto run = [&](Index& idx, const std::string& dev, std::vector<int>& won) {
    for (int i = 0; i < kRounds; ++i) {
      // Both sides start each round together.
      ready.fetch_add(1);
      while (ready.load() < 2 * (i + 1)) std::this_thread::yield();
      auto r = idx.LeaseAcquire(tenant_, "p", "s" + std::to_string(i), dev, 900);
      // A failed call must go on to the next round. Leaving the loop would keep the other side
      // waiting for a count that never comes.
      if (!r.ok()) {
        ++errors;
        continue;
      }
      // Each thread writes only its own vector, and both are read after the joins, so they need no
      // lock.
      won[i] = r->acquired ? 1 : 0;
      // Every round uses a new session id, so a device cannot be refused because of a lease it
      // took earlier.
      if (!r->acquired && r->lease.device == dev) ++errors;  // refused by itself?
    }
  };
  std::thread ta([&] { run(a, "A", won_a); });
  std::thread tb([&] { run(b, "B", won_b); });
  ta.join();
  tb.join();
  EXPECT_EQ(errors.load(), 0);
  // A sum of 0 means nobody got the lease and 2 means both did; each counts as a bad round.
  int bad = 0;
  for (int i = 0; i < kRounds; ++i)
    if (won_a[i] + won_b[i] != 1) ++bad;
  EXPECT_EQ(bad, 0) << "rounds without exactly one winner";
}

// ---- Pairing codes

TEST(PairingCodes, UsedOnceAndOnlyWhileLive) {
  KEST_REQUIRE_POSTGRES(pool);
  Pairing p(pool);
  int64_t clock = 5000;
  p.now = [&] { return clock; };
  std::string t = FreshTenant();
  auto m = p.Mint(t, 60);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->expires, 5060);
  std::string lower = m->code;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto first = p.Redeem(t, lower);  // typed in lower case: still the code
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto again = p.Redeem(t, m->code);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);

  auto late = p.Mint(t, 60);
  ASSERT_TRUE(late.ok());
  // The code expires at 5060 and the clock now reads 5061, one second too late.
  clock += 61;
  auto expired = p.Redeem(t, late->code);
  ASSERT_TRUE(expired.ok());
  EXPECT_FALSE(*expired);
  EXPECT_FALSE(*p.Redeem(t, late->code));  // used up by the failed try too
  // Text that is not a code at all is answered with false, like a wrong code, and not with an
  // error.
  EXPECT_FALSE(*p.Redeem(t, "not a code"));

  // Asks for ten times the longest lifetime and gets the longest, rather than a refusal.
  auto capped = p.Mint(t, 10 * records::kMaxPairingTTL);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->expires - capped->created, records::kMaxPairingTTL);
  EXPECT_FALSE(*p.Redeem(FreshTenant(), capped->code));  // another tenant's code
}

TEST(PairingCodes, TheMintingDeviceIsKeptWithTheCodeAndOnTheNewRecord) {
  KEST_REQUIRE_POSTGRES(pool);
  Pairing p(pool);
  Devices ds(pool);
  std::string t = FreshTenant();
  auto by_device = p.MintFor(t, 60, "laptop");
  auto by_admin = p.MintFor(t, 60, "");
  ASSERT_TRUE(by_device.ok() && by_admin.ok());
  auto who = p.RedeemFor(t, by_device->code);
  ASSERT_TRUE(who.ok() && who->has_value());
  EXPECT_EQ(**who, "laptop");
  EXPECT_FALSE(p.RedeemFor(t, by_device->code)->has_value());  // used up
  // A code minted with no device redeems to an empty string, while a code already used gives no
  // value. Callers must therefore test has_value and not whether the name is empty.
  auto admin = p.RedeemFor(t, by_admin->code);
  ASSERT_TRUE(admin.ok() && admin->has_value());
  EXPECT_EQ(**admin, "");

  records::DeviceFields f;
  f.device_id = "phone";
  // Redeeming only answers the minting device. The caller copies it into the fields, as done by
  // hand here, for it to reach the new record.
  f.paired_by = "laptop";
  ASSERT_TRUE(ds.EnrollWithNewToken(t, f).ok());
  auto got = ds.Get(t, "phone");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->paired_by, "laptop");
}

TEST(PairingCodes, OneCodeFromTwoReplicasEnrolsOnce) {
  KEST_REQUIRE_POSTGRES(pool);
  std::string t = FreshTenant();
  Pairing a(std::make_shared<Pool>(pool->dsn(), 2)), b(std::make_shared<Pool>(pool->dsn(), 2));
  for (int round = 0; round < 50; ++round) {
    auto m = a.Mint(t, 600);
    ASSERT_TRUE(m.ok());
    std::atomic<int> good{0};
    // An error counts as not redeemed, so the total is 1 only when exactly one side used up the
    // code.
    std::thread ta([&] { good += a.Redeem(t, m->code).value_or(false) ? 1 : 0; });
    std::thread tb([&] { good += b.Redeem(t, m->code).value_or(false) ? 1 : 0; });
    ta.join();
    tb.join();
    // Checked after both joins, since a fatal failure returns at once and destroying a thread not
    // yet joined ends the program.
    ASSERT_EQ(good.load(), 1) << "round " << round;
  }
}

// Failures counted through either replica hold the address back on both, until the window ends.
TEST(PairingCodes, FailuresAddUpAcrossReplicas) {
  KEST_REQUIRE_POSTGRES(pool);
  int64_t clock = 1000;
  auto now = [&] { return clock; };
  // Four failures allowed in 60 seconds. The loop sends two through each replica, so neither would
  // reach the limit on its own count.
  FailureCounts a(std::make_shared<Pool>(pool->dsn(), 1), 4, 60, now);
  FailureCounts b(std::make_shared<Pool>(pool->dsn(), 1), 4, 60, now);
  // The counts are kept by address and not by tenant, so a random ending keeps rows of other runs
  // out.
  std::string addr = "10.0.0." + FreshTenant();
  for (int i = 0; i < 4; ++i) {
    // Asked before each failure, when 0 to 3 are counted, so the address is still free every time.
    EXPECT_EQ((i % 2 ? b : a).RetryAfter(addr), 0) << i;
    (i % 2 ? b : a).Failed(addr);
  }
  clock += 10;
  // The window began at 1000 and ends at 1060; at 1010 there are 50 seconds left.
  EXPECT_EQ(a.RetryAfter(addr), 50);
  EXPECT_EQ(b.RetryAfter(addr), 50);
  EXPECT_EQ(a.RetryAfter("10.9.9.9"), 0);  // others are not held back
  // Now exactly 1060: the window is over at its end, not one second after.
  clock += 50;
  EXPECT_EQ(b.RetryAfter(addr), 0);
  a.Failed(addr);  // a new window starts with one failure
  EXPECT_EQ(a.RetryAfter(addr), 0);
}

// ---- Devices

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEST_REQUIRE_POSTGRES(pool);
    pool_ = pool;
    tenant_ = FreshTenant();
  }
  std::shared_ptr<Pool> pool_;
  std::string tenant_;
};

TEST_F(DevicesTest, EnrolmentRules) {
  // Listen is not called, so nothing is cached and each ByToken below shows the state of the
  // database.
  Devices ds(pool_);
  records::DeviceFields f;
  f.device_id = "dev";
  f.name = "laptop";
  auto first = ds.EnrollWithNewToken(tenant_, f);
  ASSERT_TRUE(first.ok()) << first.message();
  // Only the hash is stored.
  auto raw = pool_->Exec("SELECT token_hash FROM devices WHERE tenant = $1", {tenant_});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)[0][0], records::hashToken(first->first));
  EXPECT_NE((*raw)[0][0], first->first);

  // Leaves the name out on purpose: an enrolment of a known device changes only the fields it
  // gives.
  records::DeviceFields rename;
  rename.device_id = "dev";
  rename.platform = "linux";
  auto upd = ds.Enroll(tenant_, rename);
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->name, "laptop");  // fields not given are kept
  EXPECT_EQ(upd->platform, "linux");

  auto who = ds.ByToken(tenant_, first->first);
  ASSERT_TRUE(who.ok() && who->has_value());
  EXPECT_EQ((*who)->device_id, "dev");

  auto rev = ds.Revoke(tenant_, "dev");
  ASSERT_TRUE(rev.ok() && rev->has_value());
  EXPECT_EQ((*rev)->status, "revoked");
  EXPECT_FALSE(ds.ByToken(tenant_, first->first)->has_value());
  // Revoking is final for the id: enrolling it again is refused, even when a new token is asked
  // for.
  auto back = ds.EnrollWithNewToken(tenant_, f);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().code, ErrorCode::kForbidden);
  // An unknown id, and on the next line one that is not a well-formed id, both give no value
  // rather than an error.
  EXPECT_FALSE(ds.Revoke(tenant_, "ghost")->has_value());
  EXPECT_FALSE(ds.Get(tenant_, "../dev")->has_value());

  // By JWT subject: a new id becomes the subject's; another subject may not take it.
  records::DeviceFields g;
  g.device_id = "phone";
  ASSERT_TRUE(ds.EnrollForSubject(tenant_, g, "alice").ok());
  // The same subject may enrol its device again, so a client can safely repeat the call.
  ASSERT_TRUE(ds.EnrollForSubject(tenant_, g, "alice").ok());
  auto theft = ds.EnrollForSubject(tenant_, g, "mallory");
  ASSERT_FALSE(theft.ok());
  EXPECT_EQ(theft.error().code, ErrorCode::kForbidden);

  // The revoked "dev" is still listed; callers that want active devices must look at the status.
  auto all = ds.List(tenant_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].device_id, "dev");
  EXPECT_EQ((*all)[1].device_id, "phone");
}

TEST_F(DevicesTest, TouchWritesAtMostEvery30Seconds) {
  Devices ds(pool_);
  int64_t clock = 1000;
  ds.now = [&] { return clock; };
  records::DeviceFields f;
  f.device_id = "dev";
  ASSERT_TRUE(ds.EnrollWithNewToken(tenant_, f).ok());
  // Enrolment at 1000 sets last_seen. At 1029 only 29 seconds have passed and nothing is written;
  // 1030 is exactly 30 and writes. The next wait counts from there, so 1031 changes nothing and
  // 1100 writes again.
  struct {
    int64_t at, seen;
  } steps[] = {{1010, 1000}, {1029, 1000}, {1030, 1030}, {1031, 1030}, {1100, 1100}};
  for (const auto& s : steps) {
    clock = s.at;
    ds.Touch(tenant_, "dev");
    auto d = ds.Get(tenant_, "dev");
    ASSERT_TRUE(d.ok() && d->has_value());
    EXPECT_EQ((*d)->last_seen, s.seen) << s.at;
  }
}

TEST_F(DevicesTest, JwtIdUsedOnce) {
  Devices ds(pool_);
  int64_t clock = 10000;
  ds.now = [&] { return clock; };
  ASSERT_TRUE(ds.UseJwtId(tenant_, "jti-1", clock + 100).ok());
  // The id is still within its lifetime, so the refusal is for reuse and not for age.
  Status again = ds.UseJwtId(tenant_, "jti-1", clock + 100);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, ErrorCode::kUnauthorized);
  // Used ids are kept per tenant: the same id is still unused under another one.
  EXPECT_TRUE(ds.UseJwtId(FreshTenant(), "jti-1", clock + 100).ok());
  auto raw = pool_->Exec("SELECT jti_hash FROM jwt_used WHERE tenant = $1", {tenant_});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)[0][0].find("jti-1"), std::string::npos);
}

// A revocation through one replica refuses the token on another (which cached it) within a
// second.
TEST_F(DevicesTest, RevocationReachesOtherReplicas) {
  Devices a(std::make_shared<Pool>(pool_->dsn(), 2)), b(std::make_shared<Pool>(pool_->dsn(), 2));
  a.Listen();
  b.Listen();
  records::DeviceFields f;
  f.device_id = "dev";
  auto tok = a.EnrollWithNewToken(tenant_, f);
  ASSERT_TRUE(tok.ok()) << tok.message();
  // Wait until b listens, then let it cache the token.
  for (int i = 0; i < 100; ++i) {
    // Nothing is cached before b listens, and the test cannot ask when that is, so it looks the
    // token up for about two seconds. Every lookup must succeed, cached or not.
    auto d = b.ByToken(tenant_, tok->first);
    ASSERT_TRUE(d.ok() && d->has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(a.Revoke(tenant_, "dev").ok());
  auto t0 = std::chrono::steady_clock::now();
  bool refused = false;
  // Asks again every 10 ms and stops at the first refusal, so a quick announcement ends the test
  // early. The steady clock keeps the limit right if the system time is changed.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
    auto d = b.ByToken(tenant_, tok->first);
    ASSERT_TRUE(d.ok());
    if (!d->has_value()) {
      refused = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "replica b still accepts a revoked token after a second";
}

// ---- The file index

TEST(FileIndex, SwitchAnswersTheReplacedObjectExactlyOnce) {
  KEST_REQUIRE_POSTGRES(pool);
  Index idx(pool);
  std::string t = FreshTenant();
  auto none = idx.Switch(t, "p", FileEntry{"a.jsonl", 3, 10, "k0"});
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(none->has_value());
  // Writers racing on one name: every object but the last one standing is handed back once.
  constexpr int kWriters = 8;
  // One slot per writer, so the threads need no lock.
  std::vector<std::optional<std::string>> replaced(kWriters);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i)
    ts.emplace_back([&, i] {
      auto r = idx.Switch(t, "p", FileEntry{"a.jsonl", i, 20 + i, "k" + std::to_string(i + 1)});
      // A failed switch leaves its slot empty, and the comparison below then misses an object.
      if (r.ok()) replaced[i] = *r;
    });
  for (auto& th : ts) th.join();
  auto cur = idx.File(t, "p", "a.jsonl");
  ASSERT_TRUE(cur.ok() && cur->has_value());
  // There are nine objects, k0 to k8: eight switches hand back one each and the ninth is still in
  // the index. A multiset is needed because a plain set would hide an object handed back twice,
  // which two callers would then both remove.
  std::multiset<std::string> seen;
  for (const auto& r : replaced)
    if (r) seen.insert(*r);
  seen.insert((*cur)->object_key);
  std::multiset<std::string> want;
  for (int i = 0; i <= kWriters; ++i) want.insert("k" + std::to_string(i));
  EXPECT_EQ(seen, want);

  ASSERT_TRUE(idx.Switch(t, "q", FileEntry{"b/c.txt", 1, 1, "kq"}).ok());
  auto projects = idx.Projects(t);
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(*projects, (std::vector<std::string>{"p", "q"}));
  auto files = idx.Files(t, "p");
  ASSERT_TRUE(files.ok());
  // Nine switches of one name leave one entry, and the file in project "q" does not appear here.
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "a.jsonl");
}

}  // namespace
}  // namespace kest::pgstore
