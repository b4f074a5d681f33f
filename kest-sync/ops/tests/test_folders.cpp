// AddFolder, RemoveFolder and RemoveProject on the registry, and their records.
#include <gtest/gtest.h>

#include <thread>

#include "ops/folders.h"
#include "ops/tests/ops_fixture.h"

namespace kest::ops {
namespace {

using testing::ReadAll;
using testing::WriteAll;

class Folders : public OpsTest {
 protected:
  // The argument is appended without a separator: W("") is the folder "w" itself and W("/a") is a
  // child of it.
  std::string W(const std::string& rel) const { return dir_.Sub("w" + rel); }
  // Reads the registry from disk on each call, so a copy taken earlier does not show later
  // changes. A failed load is recorded as a test failure and yields an empty registry, since
  // ASSERT cannot be used in a function that returns a value.
  registry::Registry Reg() const {
    auto r = registry::Load(paths::Layout::FromEnvironment());
    EXPECT_TRUE(r.ok());
    return r.value_or({});
  }
};

// A folder without chats becomes a root but not a project. Both empty lists are written as null,
// and the "root" key is left out.
TEST_F(Folders, AddEmptyFolderRecordsTheRootOnly) {
  auto res = AddFolder(context::Context::FromEnvironment(), W(""), {"kest", "http://s", ""});
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_EQ(WriteJson(AddResultJson(*res), JsonStyle::kIndented),
            "{\n  \"ok\": true,\n  \"path\": \"" + W("") +
                "\",\n  \"added\": null,\n  \"already\": null\n}");
  EXPECT_EQ(Reg().roots, std::vector<std::string>{W("")});
  EXPECT_TRUE(Reg().projects.empty());
}

// The first call meets folders in three states: new (w and a), already registered (b), and known
// only by a marker (c). The second call must find all four, keep their ids and change only where
// they sync to.
TEST_F(Folders, AddTwiceKeepsIdsAndRebinds) {
  Chat(W(""), "r1");  // the folder itself is a working folder
  Chat(W("/a"), "a1");
  Chat(W("/a"), "a2");
  // b was linked before by another route under another name; c has only a marker.
  Chat(W("/b"), "b1");
  Link("b-id", "old-name", W("/b"), {"local", "", ""});
  Chat(W("/c"), "c1");
  identity::Project marker;
  marker.project_id = "c-id";
  ASSERT_TRUE(identity::WriteProject(W("/c"), marker).ok());
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                r.tenant = "acme";
                return Ok();
              }).ok());

  auto first = AddFolder(context::Context::FromEnvironment(), W(""), {"kest", "http://one", ""});
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(first->added.size(), 3u);  // w, a, c (in the assistant's directory order)
  ASSERT_EQ(first->already.size(), 1u);
  EXPECT_EQ(first->already[0].id, "b-id");
  EXPECT_EQ(first->already[0].name, "b");  // the folder's last element replaces the old name
  ASSERT_TRUE(first->root.has_value());
  EXPECT_EQ(first->root->folder, W(""));
  // The parent has a chat of its own, so it is listed in added and also returned as root, under
  // the same id.
  EXPECT_EQ(first->root->id, first->added[0].id);
  EXPECT_EQ(first->added[1].folder, W("/a"));
  EXPECT_EQ(first->added[1].sessions, 2);
  EXPECT_EQ(first->added[2].id, "c-id");
  // Markers carry the registry's tenant and the project's id.
  std::string a_marker = ReadAll(W("/a/.kest/project.json"));
  EXPECT_EQ(a_marker,
            "{\n  \"schema\": \"kest.project/v0\",\n  \"project_id\": \"" + first->added[1].id +
                "\",\n  \"name\": \"a\",\n  \"tenant\": \"acme\",\n  \"created\": \"\"\n}");

  auto second = AddFolder(context::Context::FromEnvironment(), W(""), {"kest", "http://two", ""});
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->added.empty());
  ASSERT_EQ(second->already.size(), 4u);
  // Discovery order w, a, b, c: every id is kept.
  EXPECT_EQ(second->already[0].id, first->added[0].id);
  EXPECT_EQ(second->already[1].id, first->added[1].id);
  EXPECT_EQ(second->already[2].id, "b-id");
  EXPECT_EQ(second->already[3].id, "c-id");
  registry::Registry reg = Reg();
  EXPECT_EQ(reg.roots, std::vector<std::string>{W("")});
  ASSERT_EQ(reg.projects.size(), 4u);
  // b was linked before the first AddFolder, so it stays at the front of the registry although
  // discovery lists it third.
  EXPECT_EQ(reg.projects[0].project_id, "b-id");  // replaced in place, first position kept
  for (const auto& p : reg.projects) EXPECT_EQ(p.transport.path, "http://two") << p.folder;

  std::string js = WriteJson(AddResultJson(*second), JsonStyle::kIndented);
  EXPECT_NE(js.find("\"added\": null,\n  \"already\": [\n"), std::string::npos) << js;
  EXPECT_NE(js.find("\"root\": {"), std::string::npos) << js;
}

// Each thread changes the same registry file. If two of them read it before either wrote, one
// entry would vanish and the counts would fall below 8.
TEST_F(Folders, ConcurrentAddsLoseNothing) {
  constexpr int kN = 8;
  for (int i = 0; i < kN; ++i) Chat(W("/p" + std::to_string(i)), "s");
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto r = AddFolder(context::Context::FromEnvironment(), W("/p" + std::to_string(i)),
                         {"local", "", ""});
      EXPECT_TRUE(r.ok()) << r.message();
    });
  }
  for (auto& t : threads) t.join();
  registry::Registry reg = Reg();
  EXPECT_EQ(reg.roots.size(), static_cast<size_t>(kN));
  EXPECT_EQ(reg.projects.size(), static_cast<size_t>(kN));
}

TEST_F(Folders, RemoveFolderAndProject) {
  // Two spellings of one name, composed and decomposed, which differ as bytes but count as the
  // same folder.
  const std::string nfc = "/caf\xc3\xa9", nfd = "/cafe\xcc\x81";
  Link("1", "w", "/work", {});
  Link("2", "x", "/work/x", {});
  Link("3", "shop", "/workshop", {});
  Link("4", "cafe", nfc + "/in", {});
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [&](registry::Registry& r) {
                r.roots = {"/work", "/workshop", nfd, nfc};
                return Ok();
              }).ok());

  // Matching goes by whole path elements: "/work" takes "/work/x" with it but leaves "/workshop".
  auto res = RemoveFolder(context::Context::FromEnvironment(), "/work");
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_EQ(res->removed, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(WriteJson(RemoveResultJson(*res), JsonStyle::kCompact),
            "{\"ok\":true,\"removed\":[\"1\",\"2\"]}");
  // A path differing only in normalisation removes the projects but only its own root text.
  res = RemoveFolder(context::Context::FromEnvironment(), nfd);
  ASSERT_TRUE(res.ok());
  // Project 4 was linked under the composed spelling and is still found through the decomposed
  // one.
  EXPECT_EQ(res->removed, std::vector<std::string>{"4"});
  registry::Registry reg = Reg();
  EXPECT_EQ(reg.roots, (std::vector<std::string>{"/workshop", nfc}));
  ASSERT_EQ(reg.projects.size(), 1u);
  EXPECT_EQ(reg.projects[0].project_id, "3");

  // An unknown id is not an error. The result is a success with nothing removed, written as null.
  auto none = RemoveProject(context::Context::FromEnvironment(), "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(WriteJson(RemoveResultJson(*none), JsonStyle::kCompact),
            "{\"ok\":true,\"removed\":null}");
  auto one = RemoveProject(context::Context::FromEnvironment(), "3");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->removed, std::vector<std::string>{"3"});
  EXPECT_TRUE(Reg().projects.empty());
  EXPECT_EQ(Reg().roots.size(), 2u);  // roots are not touched
}

// A registry that cannot be parsed must stop all three operations before they write, because
// saving a fresh one would wipe out whatever the user could still recover.
TEST_F(Folders, BrokenRegistryIsReportedAndKept) {
  WriteAll(Home() + "/registry.json", "{broken");
  EXPECT_FALSE(AddFolder(context::Context::FromEnvironment(), W(""), {}).ok());
  EXPECT_FALSE(RemoveFolder(context::Context::FromEnvironment(), W("")).ok());
  EXPECT_FALSE(RemoveProject(context::Context::FromEnvironment(), "x").ok());
  EXPECT_EQ(ReadAll(Home() + "/registry.json"), "{broken");
}

}  // namespace
}  // namespace kest::ops
