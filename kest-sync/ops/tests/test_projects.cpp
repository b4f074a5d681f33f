// The matching of folders to store projects and what a folder tells about itself.
#include <gtest/gtest.h>

#include "ops/projects.h"
#include "ops/tests/ops_fixture.h"

namespace kest::ops {
namespace {

using testing::WriteAll;

class Projects : public OpsTest {};

TEST_F(Projects, GitOriginOfAFolderInsideARepository) {
  std::string repo = dir_.Sub("repo");
  WriteAll(repo + "/.git/config",
           "[core]\n\tbare = false\n"
           "[remote \"upstream\"]\n\turl = https://git.example/other/app.git\n"
           "[Remote \"origin\"]\n"
           "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
           "\tURL = \"https://anna:s3cret@git.example/acme/app.git\" ; pushed from here\n");
  ASSERT_TRUE(MkdirAll(repo + "/svc/api").ok());
  auto top = ReadGitOrigin(repo);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->remote, "https://git.example/acme/app.git");
  EXPECT_EQ(top->path, ".");
  auto inner = ReadGitOrigin(repo + "/svc/api");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->path, "svc/api");

  // A linked worktree: ".git" names its directory, whose commondir holds the config.
  std::string wt = dir_.Sub("wt");
  WriteAll(repo + "/.git/worktrees/wt/commondir", "../..\n");
  WriteAll(wt + "/.git", "gitdir: " + repo + "/.git/worktrees/wt\n");
  auto linked = ReadGitOrigin(wt);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->remote, "https://git.example/acme/app.git");
  EXPECT_EQ(linked->path, ".");

  // No origin: a repository without a remote; no repository at all: none.
  std::string bare = dir_.Sub("plain");
  WriteAll(bare + "/.git/config", "[core]\n");
  EXPECT_EQ(ReadGitOrigin(bare)->remote, "");
  EXPECT_FALSE(ReadGitOrigin(dir_.Sub("nowhere")).has_value());
}

store::ProjectDevice Entry(const std::string& folder, const std::string& home_folder,
                           const std::string& remote = "", const std::string& path = "") {
  store::ProjectDevice d;
  d.device = "other";
  d.folder = folder;
  d.home_folder = home_folder;
  d.git_remote = remote;
  d.git_path = path;
  return d;
}

TEST_F(Projects, MatchingOrder) {
  const std::string app = "https://git.example/acme/app.git";
  std::vector<store::ProjectRecord> records = {
      store::MakeProjectRecord("by-git", {Entry("/Users/a/src/app", "src/app", app, "svc")}),
      store::MakeProjectRecord("by-home", {Entry("/Users/a/code/notes", "code/notes")}),
      store::MakeProjectRecord("other-repo",
                               {Entry("/Users/a/code/tool", "code/tool", "https://x/t.git", ".")}),
      store::MakeProjectRecord("twin-1", {Entry("/Users/a/w/twin", "w/twin", "https://x/tw", ".")}),
      store::MakeProjectRecord("twin-2",
                               {Entry("/Users/b/w2/twin", "w2/twin", "https://x/tw", ".")}),
      store::MakeProjectRecord("bare", {Entry("/srv/scratch", "")}),
  };
  struct Case {
    const char* what;
    FolderFacts facts;
    std::string id;
    std::string rule;
    size_t candidates;
  } cases[] = {
      {"same remote and path, other folder names",
       {"/home/a/clone/svc", "clone/svc", "https://u:t@git.example/acme/app", "svc"},
       "by-git",
       "git",
       0},
      {"same remote, other path in the repository",
       {"/home/a/src/app/web", "src/app/web", app, "web"},
       "",
       "",
       0},
      {"same path under the home",
       {"/home/a/code/notes", "code/notes", "", ""},
       "by-home",
       "home",
       0},
      {"same home path but another repository",
       {"/home/a/code/tool", "code/tool", "https://x/other.git", "."},
       "",
       "",
       0},
      {"a bare folder name", {"/tmp/scratch", "", "", ""}, "", "", 0},
      {"two projects of one remote",
       {"/home/a/twin", "twin", "https://x/tw.git", "."},
       "",
       "git",
       2},
      {"nothing alike", {"/home/a/new", "new", "", ""}, "", "", 0},
  };
  for (const auto& c : cases) {
    FolderMatch m = MatchFolder(c.facts, records);
    EXPECT_EQ(m.id, c.id) << c.what;
    EXPECT_EQ(m.rule, c.rule) << c.what;
    EXPECT_EQ(m.candidates.size(), c.candidates) << c.what;
  }
  std::string text = AmbiguousText("/home/a/twin", MatchFolder(cases[5].facts, records).candidates);
  EXPECT_NE(text.find("twin-1"), std::string::npos) << text;
  EXPECT_NE(text.find("twin-2"), std::string::npos) << text;
  EXPECT_NE(text.find("kest-sync join <id> /home/a/twin"), std::string::npos) << text;
}

TEST_F(Projects, HomeRelativeFolder) {
  auto ctx = context::Context::FromEnvironment();
  std::string home = ctx.paths.user_home;
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(DescribeFolder(ctx, home + "/code/app").home_folder, "code/app");
  EXPECT_EQ(DescribeFolder(ctx, home).home_folder, "");
  EXPECT_EQ(DescribeFolder(ctx, home + "x/app").home_folder, "") << "a sibling of the home";
}

}  // namespace
}  // namespace kest::ops
