// Shared setup of the ops tests: transcripts in the assistant's directory and registry entries.
#pragma once

#include <string>

#include "base/fs.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "testing/testing.h"

namespace kest::ops {

class OpsTest : public testing::TempDirTest {
 protected:
  // The assistant's directory of a working folder.
  std::string LocalDir(const std::string& folder) const {
    return ClaudeDir() + "/" + identity::EncodeCWD(folder);
  }
  // A transcript of a chat in folder whose records carry folder as their "cwd".
  std::string Chat(const std::string& folder, const std::string& sid) const {
    std::string path = LocalDir(folder) + "/" + sid + ".jsonl";
    testing::WriteAll(path,
                      "{\"type\":\"summary\",\"summary\":\"x\"}\n"
                      "{\"type\":\"user\",\"cwd\":\"" +
                          folder + "\",\"sessionId\":\"" + sid +
                          "\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n");
    return path;
  }
  // The shared store of the "folder" transport used by the tests.
  std::string Store() const { return dir_.Sub("store"); }
  registry::Transport FolderTransport() const { return {"folder", Store(), ""}; }

  void Link(const std::string& id, const std::string& name, const std::string& folder,
            registry::Transport t) {
    ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [&](registry::Registry& r) {
                  registry::Upsert(r, {id, name, folder, t});
                  return Ok();
                }).ok());
  }
};

}  // namespace kest::ops
