// Shared fixture of the engine tests: a folder store, a project and its local directory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/stream.h"
#include "syncengine/engine.h"
#include "testing/testing.h"
#include "transport/fileio.h"
#include "transport/folder.h"

namespace kest::syncengine {

// A folder store whose operations can be made to fail or lie, name by name.
class FaultyBackend : public transport::Folder {
 public:
  using Folder::Folder;
  std::set<std::string> fail_write, fail_open;
  std::map<std::string, int64_t> truncate_to;     // OpenRemote yields only this many bytes
  std::vector<transport::FileMeta> extra_listed;  // listed although not stored
  std::set<std::string> vanish_after_list;        // deleted right after RemoteList

  Result<std::optional<std::unique_ptr<Reader>>> OpenRemote(const std::string& tenant,
                                                            const std::string& project,
                                                            const std::string& name) override {
    if (fail_open.count(name)) return Err("open " + name + ": injected failure");
    auto it = truncate_to.find(name);
    if (it != truncate_to.end()) {
      KEST_ASSIGN(auto r, Folder::OpenRemote(tenant, project, name));
      if (!r) return r;
      KEST_ASSIGN(std::string all, ReadToString(**r));
      return std::optional<std::unique_ptr<Reader>>(new StringReader(all.substr(0, it->second)));
    }
    return Folder::OpenRemote(tenant, project, name);
  }
  Status WriteRemote(const std::string& tenant, const std::string& project, const std::string& name,
                     Reader& content, int64_t mod_time) override {
    if (fail_write.count(name)) return Err("write " + name + ": injected failure");
    return Folder::WriteRemote(tenant, project, name, content, mod_time);
  }
  Result<std::vector<transport::FileMeta>> RemoteList(const std::string& tenant,
                                                      const std::string& project) override {
    KEST_ASSIGN(auto list, Folder::RemoteList(tenant, project));
    for (const auto& m : extra_listed) list.push_back(m);
    for (const auto& n : vanish_after_list) ::unlink((dir(tenant, project) + "/" + n).c_str());
    return list;
  }
};

class EngineTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = std::make_shared<FaultyBackend>(dir_.Sub("store"));
    project_ = registry::Project{"p1", "app", "/work/app", {}};
    eng_ = MakeEngine(ClaudeDir());
  }

  Engine MakeEngine(const std::string& claude_dir) {
    Engine e(store_, "t1");
    e.claude_dir = claude_dir;
    e.blob_dir = dir_.Sub("blobs");
    e.logf = [this](const std::string& line) { log_.push_back(line); };
    return e;
  }

  std::string Local(const std::string& name) const { return eng_.LocalDir(project_) + "/" + name; }
  std::string Stored(const std::string& name) const { return store_->dir("t1", "p1") + "/" + name; }
  void WriteLocal(const std::string& name, const std::string& data, int64_t mod) {
    testing::WriteAll(Local(name), data);
    ASSERT_TRUE(transport::SetModTime(Local(name), mod).ok());
  }
  void WriteStored(const std::string& name, const std::string& data, int64_t mod) {
    StringReader r(data);
    ASSERT_TRUE(store_->WriteRemote("t1", "p1", name, r, mod).ok());
  }
  int64_t ModTime(const std::string& path) {
    auto fi = transport::StatFile(path);
    return fi.ok() ? fi->mod_time : -1;
  }

  static std::string UserLine(const std::string& text) {
    return R"({"type":"user","message":{"role":"user","content":")" + text + "\"}}\n";
  }

  std::shared_ptr<FaultyBackend> store_;
  registry::Project project_;
  Engine eng_;
  std::vector<std::string> log_;
};

}  // namespace kest::syncengine
