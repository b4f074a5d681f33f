// Shared test support: a temporary-directory fixture, running the built kest-sync binary as a
// child process, and the repository's test data.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kest::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() / rel
  std::string Sub(const std::string& rel) const;

 private:
  std::string path_;
};

// Test fixture with a temporary directory and KEST_HOME / KEST_CLAUDE_DIR / HOME pointing into it
// for the test's own process. Child processes get the same variables through Env().
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Home() const { return dir_.Sub("home/.kest"); }
  std::string ClaudeDir() const { return dir_.Sub("home/.claude/projects"); }
  std::map<std::string, std::string> Env() const;

  TempDir dir_;

 private:
  std::map<std::string, std::string> saved_;
};

struct ProcResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) with the current environment plus env (an empty value unsets), feeding
// stdin_data, and waits for it.
ProcResult RunProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& stdin_data = "", const std::string& cwd = "");

// Path of the kest-sync binary of this build.
std::string KestSyncBinary();

// Runs kest-sync with the given arguments.
ProcResult RunKest(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {},
                   const std::string& stdin_data = "", const std::string& cwd = "");

// Path of a file under the repository's testdata directory.
std::string TestData(const std::string& rel);

std::string ReadAll(const std::string& path);
// The NAME=VALUE lines of an environment file (as the engine scripts write them); empty when
// the file is missing.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);  // creates parents
// Permission bits of a file (stat mode & 0777), or -1.
int FileMode(const std::string& path);

// Sets an environment variable for the lifetime of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace kest::testing
