// Shared setup of the command tests: chats in the assistant's directory and linked projects, all
// through the real binary where the user would use it.
#pragma once

#include <string>

#include "identity/identity.h"
#include "testing/testing.h"

namespace kest::cli {

class CommandTest : public testing::TempDirTest {
 protected:
  std::string LocalDirOf(const std::string& claude_dir, const std::string& folder) const {
    return claude_dir + "/" + identity::EncodeCWD(folder);
  }
  std::string LocalDir(const std::string& folder) const { return LocalDirOf(ClaudeDir(), folder); }
  // A transcript with a conversation whose records name folder as their working folder.
  std::string ChatIn(const std::string& claude_dir, const std::string& folder,
                     const std::string& sid, const std::string& text = "hi") const {
    std::string path = LocalDirOf(claude_dir, folder) + "/" + sid + ".jsonl";
    testing::WriteAll(path, "{\"type\":\"user\",\"cwd\":\"" + folder + "\",\"sessionId\":\"" + sid +
                                "\",\"message\":{\"role\":\"user\",\"content\":\"" + text +
                                "\"}}\n");
    return path;
  }
  std::string Chat(const std::string& folder, const std::string& sid,
                   const std::string& text = "hi") const {
    return ChatIn(ClaudeDir(), folder, sid, text);
  }
  std::string Store() const { return dir_.Sub("store"); }

  testing::ProcResult Kest(const std::vector<std::string>& args, const std::string& in = "",
                           const std::string& cwd = "") const {
    return testing::RunKest(args, Env(), in, cwd);
  }
  // Links folder to the shared store under a fixed id.
  void LinkFolder(const std::string& id, const std::string& folder) const {
    auto r = Kest({"link", "--id", id, "--folder", folder, "--transport-folder", Store()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

}  // namespace kest::cli
