/*
 * Checks the daemon file from both sides: the exact bytes and modes that WriteDaemonFile leaves on
 * disk, and which texts ParseDaemonFile accepts. The first test makes a full round trip through a
 * file; the second runs a table of texts through the parser without touching the disk.
 */
#include "context/daemonfile.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kest::context {
namespace {

using kest::testing::FileMode;
using kest::testing::ReadAll;

class DaemonFile : public kest::testing::TempDirTest {};

TEST_F(DaemonFile, KeysInOrderPrivateNoFinalNewlineAndReadBack) {
  paths::Layout at = paths::Layout::FromEnvironment();
  DaemonFileRecord rec{42,   5123,    "00112233445566778899aabbccddeeff",
                       "v0", "0.1.0", "2026-12-16T10:00:00Z"};
  ASSERT_TRUE(WriteDaemonFile(at, rec).ok());
  // Comparing the whole text pins key order, indent and the missing final newline, which
  // SaveServerEntry, by contrast, does add.
  EXPECT_EQ(ReadAll(at.DaemonFile()),
            "{\n  \"pid\": 42,\n  \"port\": 5123,\n  \"token\": "
            "\"00112233445566778899aabbccddeeff\",\n  \"contour\": \"v0\",\n  \"version\": "
            "\"0.1.0\",\n  \"started\": \"2026-12-16T10:00:00Z\"\n}");
  // The file holds the local token, so both it and its directory must be closed to other users.
  EXPECT_EQ(FileMode(at.DaemonFile()), 0600);
  EXPECT_EQ(FileMode(at.Home()), 0700);
  auto back = ReadDaemonFile(at);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, 42);
  EXPECT_EQ(back->port, 5123);
  EXPECT_EQ(back->token, rec.token);
  EXPECT_EQ(back->contour, "v0");
  EXPECT_EQ(back->version, "0.1.0");
  EXPECT_EQ(back->started, rec.started);
}

TEST(DaemonFileText, ReadsOnlyUsableRecords) {
  struct Case {
    const char* text;
    bool found;
    int port;
    const char* contour;
    int64_t pid;
  };
  // Rows with found set to false give zeros that are not compared. A bad port or token rejects the
  // record, while a bad pid or contour only empties that field: the pid "123" is a string and so
  // reads as 0.
  const Case cases[] = {
      {R"({"port":4567,"token":"t","contour":"v1","pid":42})", true, 4567, "v1", 42},
      {R"({"port":65535,"token":"t"})", true, 65535, "", 0},
      {R"({"port":70000,"token":"t"})", false, 0, "", 0},  // no such port: never another one
      {R"({"port":8080.5,"token":"t"})", false, 0, "", 0},
      {R"({"port":-1,"token":"t"})", false, 0, "", 0},
      {R"({"port":1,"token":"t","pid":"123"})", true, 1, "", 0},
      {R"({"port":1,"token":"t","pid":18446744073709551615})", true, 1, "", 0},
      {R"({"port":1,"token":"t","contour":7})", true, 1, "", 0},
      {R"({"port":1,"token":5})", false, 0, "", 0},
      {R"({"token":"t"})", false, 0, "", 0},
      {R"([4567,"t"])", false, 0, "", 0},
      {"{\"port\":1,\"token\":\"\xff\"}", false, 0, "", 0},
      {"not json", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    // Names the row's text in a failure, since the checks are the same for each row.
    SCOPED_TRACE(c.text);
    auto got = ParseDaemonFile(c.text);
    // ASSERT and not EXPECT, because got is dereferenced below and must hold a record by then.
    ASSERT_EQ(got.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->token, "t");
    EXPECT_EQ(got->contour, c.contour);
    EXPECT_EQ(got->pid, c.pid);
  }
}

}  // namespace
}  // namespace kest::context
