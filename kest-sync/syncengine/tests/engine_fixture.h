// Shared fixture of the engine tests: a folder store, a project and its local directory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/stream.h"
#include "syncengine/engine.h"
#include "testing/faulty_backend.h"
#include "testing/testing.h"
#include "transport/fileio.h"

namespace kest::syncengine {

using testing::FaultyBackend;

// Gives each engine test a temporary directory with a folder store, one project and an engine
// working on both. SetUp makes the store first, because MakeEngine hands store_ to the engine it
// builds. Further engines share that store and the same blob, conflict and state directories until
// a test resets those fields.
class EngineTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The store gets the real file system, so one swapped into fs_ reaches only the engines.
    store_ = std::make_shared<FaultyBackend>(dir_.Sub("store"), RealFileSystem());
    project_ = registry::Project{"p1", "app", "/work/app", {}};
    eng_ = MakeEngine(ClaudeDir());
  }

  // The engines' file system: a test may hand in one that fails or crashes before MakeEngine.
  FileSystem* fs_ = &RealFileSystem();

  Engine MakeEngine(const std::string& claude_dir) {
    Engine e(store_, "t1", *fs_);
    e.claude_dir = claude_dir;
    e.blob_dir = dir_.Sub("blobs");
    e.conflicts_root = Home() + "/conflicts";
    e.state_root = Home() + "/sync-state";
    // Captures this: the engine must not log after the fixture is gone.
    e.logf = [this](const std::string& line) { log_.push_back(line); };
    return e;
  }

  std::string Local(const std::string& name) const { return eng_.LocalDir(project_) + "/" + name; }
  std::string Stored(const std::string& name) const { return store_->dir("t1", "p1") + "/" + name; }
  void WriteLocal(const std::string& name, const std::string& data, int64_t mod) {
    testing::WriteAll(Local(name), data);
    // Set last, since writing the bytes moves the time to now.
    ASSERT_TRUE(transport::SetModTime(Local(name), mod).ok());
  }
  void WriteStored(const std::string& name, const std::string& data, int64_t mod) {
    StringReader r(data);
    ASSERT_TRUE(store_->WriteRemote("t1", "p1", name, r, mod).ok());
  }
  int64_t ModTime(const std::string& path) {
    auto fi = transport::StatFile(path);
    // -1 marks a file that cannot be read by stat.
    return fi.ok() ? fi->mod_time : -1;
  }

  static std::string UserLine(const std::string& text) {
    // text goes in unescaped, so it must already be valid inside a JSON string.
    return R"({"type":"user","message":{"role":"user","content":")" + text + "\"}}\n";
  }

  std::shared_ptr<FaultyBackend> store_;
  registry::Project project_;
  Engine eng_;
  std::vector<std::string> log_;
};

}  // namespace kest::syncengine
