#include "ops/engine.h"

#include "base/log.h"
#include "paths/paths.h"
#include "transport/open.h"

namespace kest::ops {

void engineLogf(const std::string& message) { LogLine(message); }

syncengine::Engine EngineFor(const std::string& tenant, std::shared_ptr<transport::Backend> backend,
                             EngineOptions opts) {
  syncengine::Engine e(std::move(backend), tenant);
  e.claude_dir = paths::ClaudeProjects();
  e.exclude = std::move(opts.exclude);
  e.max_file_bytes = syncengine::kDefaultMaxFileBytes;
  e.emit_thread_meta = true;
  e.split_attachments = true;
  e.skip_stubs = true;
  e.blob_dir = paths::BlobsDir();
  e.cache_dir = paths::CacheDir();
  if (opts.archive) e.archive_root = paths::ArchiveDir();
  e.logf = std::move(opts.log);
  return e;
}

Result<syncengine::Engine> EngineFor(const std::string& tenant,
                                     const registry::Transport& transport, EngineOptions opts,
                                     const BackendFactory& make) {
  KEST_ASSIGN(std::unique_ptr<transport::Backend> be,
              make ? make(transport) : transport::New(transport));
  return EngineFor(tenant, std::shared_ptr<transport::Backend>(std::move(be)), std::move(opts));
}

}  // namespace kest::ops
