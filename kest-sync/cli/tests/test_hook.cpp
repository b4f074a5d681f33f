// open, flush, close and the assistant's hook, run as the real binary.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/tests/cli_fixture.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

class Hook : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    app_ = dir_.Sub("w/app");
    LinkFolder("p1", app_);  // no init: no device.json and no device name
  }
  std::string Event(const std::string& sid, const std::string& cwd) const {
    return "{\"session_id\":\"" + sid + "\",\"transcript_path\":\"/x\",\"cwd\":\"" + cwd +
           "\",\"hook_event_name\":\"SessionStart\"}";
  }
  std::string LeaseFile(const std::string& sid) const {
    return Store() + "/p1/leases/" + sid + ".lease";
  }
  std::string app_;
};

TEST_F(Hook, UsageAndUnknownAction) {
  auto r = Kest({"hook"});
  EXPECT_EQ(r.exit_code, 7);  // invalid, never 2: the assistant takes 2 as "stop"
  EXPECT_EQ(r.err, "error: usage: kest-sync hook <open|flush|close>\n");

  r = Kest({"hook", "frob"}, Event("s1", app_));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kest-sync hook: unknown action \"frob\"\n");
  // In a folder that is not linked the action is never looked at.
  r = Kest({"hook", "frob"}, Event("s1", dir_.Sub("elsewhere")));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");

  r = Kest({"open", "--cwd", app_, "--session", "s1", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Hook, UnlinkedFolderDoesNothing) {
  std::string before = ReadAll(Home() + "/registry.json");
  for (const char* action : {"open", "flush", "close"}) {
    auto r = Kest({"hook", action}, Event("s1", dir_.Sub("other")));
    EXPECT_EQ(r.exit_code, 0) << action;
    EXPECT_EQ(r.out + r.err, "") << action;
  }
  EXPECT_EQ(ReadAll(Home() + "/registry.json"), before);
  EXPECT_FALSE(PathExists(Store() + "/p1"));
}

TEST_F(Hook, BadStandardInputFallsBackToTheWorkingDirectory) {
  struct Case {
    std::string name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"not json", "hello there"},
      {"an array", "[{\"session_id\":\"s9\"}]"},
      {"truncated object", "{\"session_id\":\"s9\",\"cwd\":\"/nowhere"},
      {"wrong types", "{\"session_id\":7,\"cwd\":false}"},
      {"huge unterminated", "{\"session_id\":\"s9\",\"pad\":\"" + std::string(70u << 20, 'x')},
  };
  for (const auto& c : cases) {
    auto r = Kest({"hook", "open"}, c.in, app_);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, "[open] app: pulled 0 file(s)\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    auto cl = Kest({"hook", "close"}, c.in, app_);
    EXPECT_EQ(cl.out, "[close] app: pushed 0 file(s), lease released\n") << c.name;
  }
  EXPECT_FALSE(PathExists(Store() + "/p1/leases")) << "no session, no lease";

  // A large but whole event is read; what follows the first object is not.
  std::string big = "{\"pad\":\"" + std::string(8u << 20, 'y') +
                    "\",\"session_id\":\"s1\",\"cwd\":\"" + app_ + "\"} trailing {garbage";
  auto r = Kest({"hook", "open"}, big, dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[open] app: pulled 0 file(s)\n") << r.err;
  EXPECT_TRUE(PathExists(LeaseFile("s1")));
}

TEST_F(Hook, OpenFlushCloseAndTheLease) {
  Chat(app_, "s1");
  auto open = Kest({"hook", "open"}, Event("s1", app_));
  ASSERT_EQ(open.exit_code, 0);
  EXPECT_EQ(open.out, "[open] app: pulled 0 file(s)\n");
  EXPECT_EQ(open.err, "");
  // Neither device.json nor a registry device name: the lease is taken as "unknown".
  EXPECT_NE(ReadAll(LeaseFile("s1")).find("\"device\": \"unknown\""), std::string::npos)
      << ReadAll(LeaseFile("s1"));

  auto flush = Kest({"hook", "flush"}, Event("s1", app_));
  EXPECT_EQ(flush.out, "[flush] app: pushed 2 file(s)\n") << flush.err;
  EXPECT_TRUE(PathExists(Store() + "/p1/sessions/s1.jsonl"));
  auto again = Kest({"flush", "--cwd", app_});
  EXPECT_EQ(again.out, "[flush] app: pushed 0 file(s)\n") << again.err;

  auto close = Kest({"hook", "close"}, Event("s1", app_));
  EXPECT_EQ(close.out, "[close] app: pushed 0 file(s), lease released\n") << close.err;
  EXPECT_FALSE(PathExists(LeaseFile("s1")));
}

TEST_F(Hook, ErrorsFailTheCommandButNeverTheHook) {
  // The project's store is a plain file: listing it fails.
  WriteAll(dir_.Sub("file-store"), "x");
  ASSERT_EQ(Kest({"link", "--id", "p2", "--folder", dir_.Sub("w/broken"), "--transport-folder",
                  dir_.Sub("file-store")})
                .exit_code,
            0);
  std::string broken = dir_.Sub("w/broken");
  Chat(broken, "s1");  // without local chats a push has nothing to list
  for (const char* action : {"open", "flush", "close"}) {
    auto h = Kest({"hook", action}, Event("s1", broken));
    EXPECT_EQ(h.exit_code, 0) << action;
    EXPECT_EQ(h.out, "") << action;
    EXPECT_EQ(h.err.rfind("kest-sync hook: ", 0), 0u) << action << ": " << h.err;
    auto c = Kest({action, "--cwd", broken, "--session", "s1"});
    EXPECT_EQ(c.exit_code, 1) << action;
    EXPECT_EQ(c.err.rfind("error: ", 0), 0u) << action << ": " << c.err;
  }

  // A session id that is not one plain name never reaches the store.
  auto bad = Kest({"hook", "open"}, Event("../../escape", app_));
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.err, "kest-sync hook: invalid session id \"../../escape\"\n");
  EXPECT_FALSE(PathExists(Store() + "/escape.lease"));

  // A registry that cannot be read.
  WriteAll(Home() + "/registry.json", "{");
  auto reg = Kest({"hook", "open"}, Event("s1", app_));
  EXPECT_EQ(reg.exit_code, 0);
  EXPECT_EQ(reg.err.rfind("kest-sync hook: ", 0), 0u) << reg.err;
}

}  // namespace
}  // namespace kest::cli
