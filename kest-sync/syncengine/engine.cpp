/*
 * Derives the directories the engine uses for a project and tallies failed chats for a run. The
 * archive, conflicts and sync-state paths are a root joined with the project id, while the
 * assistant's own directory is named by the encoded folder. An empty archive or state root gives
 * an empty path.
 */
#include "syncengine/engine.h"

#include <cstdarg>

#include "base/fs.h"
#include "base/text.h"
#include "identity/identity.h"
#include "store/names.h"

namespace kest::syncengine {

std::string Engine::LocalDir(const registry::Project& p) const {
  return JoinPath(claude_dir, identity::EncodeCWD(p.folder));
}

std::string Engine::archiveProjectDir(const registry::Project& p) const {
  if (archive_root.empty()) return "";
  return JoinPath(archive_root, p.project_id);
}

std::string Engine::conflictsDir(const registry::Project& p) const {
  return JoinPath(conflicts_root, p.project_id);
}

std::string Engine::statePath(const registry::Project& p) const {
  if (state_root.empty()) return "";
  return JoinPath(state_root, p.project_id);
}

void RunResult::countFailedChats() {
  std::set<std::string> chats;
  for (const auto& n : failed) {
    std::string sid = store::ChatMemberSid(n);
    // Files of one chat share a sid and count once.
    chats.insert(sid.empty() ? n : sid);
  }
  failed_chats = static_cast<int>(chats.size());
}

void Engine::log(const char* fmt, ...) const {
  if (!logf) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  logf(line);
}

}  // namespace kest::syncengine
