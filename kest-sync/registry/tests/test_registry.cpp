/*
 * Checks the registry's exact JSON text, its file modes, its lookups and edits, and its behaviour
 * on malformed files and under concurrent writers. Tests of edits and lookups use a Registry in
 * memory, while those that touch the disk ask Layout::FromEnvironment for the home. Expected JSON
 * is compared as whole strings, so a change in key order, indentation or omitted fields fails
 * here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "testing/testing.h"

namespace kest::registry {
namespace {

class RegistryTest : public testing::TempDirTest {};

Project P(const std::string& id, const std::string& folder) {
  return Project{id, "n-" + id, folder, Transport{"local", "", ""}};
}

TEST_F(RegistryTest, EmptyRegistryWritesNullProjects) {
  auto reg = Load(paths::Layout::FromEnvironment());
  ASSERT_TRUE(reg.ok());
  ASSERT_TRUE(Save(paths::Layout::FromEnvironment(), *reg).ok());
  // Roots are left out when empty, while projects stays as null.
  EXPECT_EQ(testing::ReadAll(paths::Layout::FromEnvironment().RegistryFile()),
            "{\n  \"tenant\": \"\",\n  \"device\": \"\",\n  \"projects\": null\n}");
  // The registry can hold a token: only the user reads it, and only the user enters the home.
  EXPECT_EQ(testing::FileMode(paths::Layout::FromEnvironment().RegistryFile()), 0600);
  EXPECT_EQ(testing::FileMode(paths::Layout::FromEnvironment().Home()), 0700);
}

TEST_F(RegistryTest, SaveTightensAnOpenHomeAndRegistry) {
  paths::Layout at = paths::Layout::FromEnvironment();
  ASSERT_TRUE(Save(at, Registry{}).ok());
  // Both modes are loosened by hand after a first save, so the test shows that Update tightens a
  // home and file that already exist, not just new ones.
  ASSERT_EQ(::chmod(at.Home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at.RegistryFile().c_str(), 0644), 0);
  ASSERT_TRUE(Update(at, [](Registry& r) {
                r.tenant = "acme";
                return Ok();
              }).ok());
  EXPECT_EQ(testing::FileMode(at.Home()), 0700);
  EXPECT_EQ(testing::FileMode(at.RegistryFile()), 0600);
}

TEST_F(RegistryTest, ListBecomesEmptyArrayOnceItHeldAProject) {
  Registry reg;
  Upsert(reg, P("a", "/w/a"));
  // Removing the only project leaves projects_set true, which is what turns null into []. Parsing
  // that text and writing it again must give [] once more.
  EXPECT_TRUE(RemoveProject(reg, "a"));
  EXPECT_EQ(ToJson(reg), "{\n  \"tenant\": \"\",\n  \"device\": \"\",\n  \"projects\": []\n}");
  auto back = FromJson(ToJson(reg), "r");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToJson(*back), ToJson(reg));
}

TEST_F(RegistryTest, FullRecordRoundTrips) {
  Registry reg;
  reg.tenant = "t1";
  reg.device = "mac";
  AddRoot(reg, "/w");
  Upsert(reg, Project{"p1", "app", "/w/app", Transport{"kest", "http://s", "tok"}});
  // The empty token must be missing from the output, and loading must accept its absence.
  Upsert(reg, Project{"p2", "lib", "/w/lib", Transport{"folder", "/shared", ""}});
  std::string want =
      "{\n  \"tenant\": \"t1\",\n  \"device\": \"mac\",\n  \"roots\": [\n    \"/w\"\n  ],\n"
      "  \"projects\": [\n    {\n      \"project_id\": \"p1\",\n      \"name\": \"app\",\n"
      "      \"folder\": \"/w/app\",\n      \"transport\": {\n        \"type\": \"kest\",\n"
      "        \"path\": \"http://s\",\n        \"token\": \"tok\"\n      }\n    },\n    {\n"
      "      \"project_id\": \"p2\",\n      \"name\": \"lib\",\n      \"folder\": \"/w/lib\",\n"
      "      \"transport\": {\n        \"type\": \"folder\",\n        \"path\": \"/shared\"\n"
      "      }\n    }\n  ]\n}";
  EXPECT_EQ(ToJson(reg), want);
  ASSERT_TRUE(Save(paths::Layout::FromEnvironment(), reg).ok());
  auto back = Load(paths::Layout::FromEnvironment());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToJson(*back), want);
}

TEST_F(RegistryTest, ByFolderComparesNfcOnly) {
  Registry reg;
  // The first folder is stored as e plus a combining accent and looked up as the single character;
  // the second goes the other way. Together they show that both sides are normalised.
  Upsert(reg, P("decomposed", "/w/cafe\xcc\x81"));
  Upsert(reg, P("composed", "/w/na\xc3\xafve"));
  EXPECT_EQ(ByFolder(reg, "/w/caf\xc3\xa9")->project_id, "decomposed");
  EXPECT_EQ(ByFolder(reg, "/w/nai\xcc\x88ve")->project_id, "composed");
  // A trailing slash, a different case and a parent folder must all miss, since NFC changes none
  // of these.
  EXPECT_EQ(ByFolder(reg, "/w/caf\xc3\xa9/"), nullptr);
  EXPECT_EQ(ByFolder(reg, "/W/CAF\xc3\x89"), nullptr);
  EXPECT_EQ(ByFolder(reg, "/w"), nullptr);
}

TEST_F(RegistryTest, ListOperations) {
  Registry reg;
  Upsert(reg, P("a", "/a"));
  Upsert(reg, P("b", "/b"));
  Upsert(reg, P("c", "/c"));
  // Same id with a new folder: the record keeps index 0 and the count stays at 3.
  Project changed = P("a", "/a2");
  Upsert(reg, changed);
  ASSERT_EQ(reg.projects.size(), 3u);
  EXPECT_EQ(reg.projects[0].folder, "/a2");  // replaced in place
  EXPECT_FALSE(RemoveProject(reg, "zzz"));
  EXPECT_EQ(reg.projects.size(), 3u);
  EXPECT_TRUE(RemoveProject(reg, "b"));
  EXPECT_EQ(reg.projects[1].project_id, "c");
  EXPECT_EQ(ByID(reg, "c")->folder, "/c");
  EXPECT_EQ(ByID(reg, "b"), nullptr);

  AddRoot(reg, "/r");
  AddRoot(reg, "/r");
  EXPECT_EQ(reg.roots.size(), 1u);
  // Pushed directly because AddRoot would refuse the second "/r". The list is then /r, /s, /r, and
  // RemoveRoot must drop both copies.
  reg.roots.push_back("/s");
  reg.roots.push_back("/r");
  RemoveRoot(reg, "/r");
  EXPECT_EQ(reg.roots, std::vector<std::string>{"/s"});
}

TEST_F(RegistryTest, MalformedFileIsAnErrorAndUntouched) {
  ASSERT_TRUE(MkdirAll(paths::Layout::FromEnvironment().Home()).ok());
  // In turn: text cut short, a document that is not an object, a projects value that is not a
  // list, and a tenant that is not a string. Update fails in Load, before its change or Save runs,
  // so the file keeps its bytes.
  for (std::string bad : {"{", "[]", R"({"projects": 5})", R"({"tenant": 1})"}) {
    testing::WriteAll(paths::Layout::FromEnvironment().RegistryFile(), bad);
    auto reg = Load(paths::Layout::FromEnvironment());
    EXPECT_FALSE(reg.ok()) << bad;
    Status st = Update(paths::Layout::FromEnvironment(), [](Registry&) { return Ok(); });
    EXPECT_FALSE(st.ok()) << bad;
    EXPECT_EQ(testing::ReadAll(paths::Layout::FromEnvironment().RegistryFile()), bad);
  }
}

// Uses processes instead of threads because the lock has to work between separate programs sharing
// one home.
TEST_F(RegistryTest, ConcurrentUpdatesKeepEveryChange) {
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Ids such as "2-17" are unique across the children, so each Upsert appends and a lost
        // update shows as a missing project.
        std::string id = std::to_string(p) + "-" + std::to_string(i);
        Status st = Update(paths::Layout::FromEnvironment(), [&](Registry& r) {
          Upsert(r, P(id, "/" + id));
          return Ok();
        });
        // _exit ends the child without returning into the test framework, which would otherwise
        // run the remaining tests and the fixture's cleanup in the child too.
        if (!st.ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Waiting for every child first means the final count sees all writes: 4 processes times 25
  // updates gives 100 projects.
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto reg = Load(paths::Layout::FromEnvironment());
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->projects.size(), static_cast<size_t>(kProcs * kEach));
}

}  // namespace
}  // namespace kest::registry
