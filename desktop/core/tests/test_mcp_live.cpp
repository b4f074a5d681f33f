// The desktop's tool client against the real tool endpoint of `kest-sync serve`: what the memory
// screens do (remember, resolve, edit, delete) goes through to the server's memory and back.
#include <gtest/gtest.h>

#include <string>

#include "desktop/core/mcp.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::desktop {
namespace {

constexpr char kAdmin[] = "admin-token-desktop-mcp-0123456789";

TEST(McpAgainstServe, RememberResolveEditDelete) {
  kest::testing::TempDir dir;
  kest::testing::LiveServer srv;
  ASSERT_TRUE(srv.Start({"--addr", "127.0.0.1:0", "--store", dir.Sub("store"), "--tenant", "t1",
                         "--token", kAdmin, "--access-log", ""},
                        {}))
      << srv.line();
  auto call = [&](const std::string& tool, const Json& args) {
    CallOutcome out = McpCallOnce(srv.base(), kAdmin, tool, args);
    EXPECT_TRUE(out.result.has_value()) << tool << ": " << out.failure.message;
    return out.result.value_or(Json::array());
  };
  Json made = call("remember", {{"subject", "user"},
                                {"type", "preference"},
                                {"content", "Предпочитает тёмную тему в редакторе"}});
  ASSERT_EQ(made.size(), 1u) << made.dump();
  std::string id = made[0].value("id", "");
  ASSERT_FALSE(id.empty()) << made.dump();

  Json found = call("resolve", {{"subject", "user"}, {"query", "темную тему"}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["content"], "Предпочитает тёмную тему в редакторе");

  Json edited = call("edit", {{"id", id}, {"content", "Prefers the light theme"}});
  ASSERT_EQ(edited.size(), 1u) << edited.dump();
  found = call("resolve", {{"subject", "user"}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["content"], "Prefers the light theme");
  std::string current = found[0].value("id", "");

  call("delete", {{"id", current}});
  EXPECT_EQ(call("resolve", {{"subject", "user"}}).size(), 0u);

  // A token the server does not know is a rejection the client may try the next token after.
  CallOutcome refused = McpCallOnce(srv.base(), "not-a-token", "resolve", {{"subject", "user"}});
  EXPECT_FALSE(refused.result.has_value());
  EXPECT_FALSE(refused.failure.fatal) << refused.failure.message;
}

}  // namespace
}  // namespace kest::desktop
