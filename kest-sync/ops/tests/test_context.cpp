// Two contexts in one process, used at once, each keep to their own home.
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "identity/identity.h"
#include "ops/folders.h"
#include "ops/status.h"
#include "ops/sync.h"
#include "testing/testing.h"

namespace kest::ops {
namespace {

// Runs the same sequence for two homes in parallel, then checks from the main thread that each
// registry, status and device record holds only its own values.
TEST(ContextIsolation, TwoHomesAtOnceSeeOnlyTheirOwnFiles) {
  testing::TempDir a_dir, b_dir;
  // Built from explicit directories and not from the environment, which both threads share.
  const context::Context a = context::Context::Under(a_dir.Sub("kest"), a_dir.Sub("claude"));
  const context::Context b = context::Context::Under(b_dir.Sub("kest"), b_dir.Sub("claude"));
  ASSERT_TRUE(MkdirAll(a_dir.Sub("work")).ok());
  ASSERT_TRUE(MkdirAll(b_dir.Sub("work")).ok());

  // Both devices change their registries and sync in parallel threads.
  auto run = [](const context::Context& ctx, const std::string& tenant, const std::string& work,
                Status* out) {
    *out = [&]() -> Status {
      // The inner lambda gives these steps a Status to return, so a failure ends the sequence and
      // is reported by the main thread after the join.
      KEST_ASSIGN(InitResult init, InitDevice(ctx, tenant, tenant + "-box"));
      KEST_ASSIGN(registry::Project linked, LinkProject(ctx, work, "", "", {"local", "", ""}));
      if (init.tenant != tenant || linked.folder != work)
        return Err(ErrorCode::kInternal, "unexpected record");
      KEST_ASSIGN(SyncResult synced, SyncNow(ctx, ""));
      // Each home links one folder, so any other count means that a project was lost or came from
      // the other home.
      if (synced.synced.size() != 1)
        return Err(ErrorCode::kInternal, "synced " + std::to_string(synced.synced.size()));
      if (!synced.synced[0].error.empty()) return Err(ErrorCode::kInternal, synced.synced[0].error);
      return Ok();
    }();
  };
  Status sa, sb;
  // std::thread copies its arguments, so std::cref is needed to pass the context itself. The
  // contexts and statuses outlive both threads because of the joins below.
  std::thread ta(run, std::cref(a), "alpha", a_dir.Sub("work"), &sa);
  std::thread tb(run, std::cref(b), "beta", b_dir.Sub("work"), &sb);
  ta.join();
  tb.join();
  ASSERT_TRUE(sa.ok()) << sa.message();
  ASSERT_TRUE(sb.ok()) << sb.message();

  for (const auto& [ctx, tenant, work] :
       {std::tuple{&a, "alpha", a_dir.Sub("work")}, std::tuple{&b, "beta", b_dir.Sub("work")}}) {
    SCOPED_TRACE(tenant);
    auto reg = registry::Load(ctx->paths);
    ASSERT_TRUE(reg.ok()) << reg.message();
    EXPECT_EQ(reg->tenant, tenant);
    ASSERT_EQ(reg->projects.size(), 1u);
    EXPECT_EQ(reg->projects[0].folder, work);
    auto st = BuildStatus(*ctx, false);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(st->tenant, tenant);
    EXPECT_FALSE(st->logged_in);  // neither home has a token, whatever the environment holds
    EXPECT_TRUE(PathExists(ctx->paths.DeviceFile()));
  }
  auto da = identity::LoadDevice(a.paths), db = identity::LoadDevice(b.paths);
  ASSERT_TRUE(da.ok() && db.ok());
  // Each home must create its own device id, even within one process.
  EXPECT_NE(da->device_id, db->device_id);
  EXPECT_EQ(da->name, "alpha-box");
  EXPECT_EQ(db->name, "beta-box");
}

}  // namespace
}  // namespace kest::ops
