/*
 * Builds configured sync engines. The first EngineFor fills an engine with directories from the
 * context's paths and the caller's options. The second takes the home's sync lock, makes the
 * backend, passes it to the first and then ties the lock to the engine it returns.
 */
#include "ops/engine.h"

#include "base/log.h"
#include "transport/open.h"

namespace kest::ops {

void engineLogf(const std::string& message) { LogLine(message); }

syncengine::Engine EngineFor(const context::Context& ctx, const std::string& tenant,
                             std::shared_ptr<transport::Backend> backend, EngineOptions opts) {
  syncengine::Engine e(std::move(backend), tenant, *ctx.fs);
  e.claude_dir = ctx.paths.ClaudeProjects();
  e.exclude = std::move(opts.exclude);
  e.max_file_bytes = syncengine::kDefaultMaxFileBytes;
  e.emit_thread_meta = true;
  e.split_attachments = true;
  e.skip_stubs = true;
  e.blob_dir = ctx.paths.BlobsDir();
  e.cache_dir = ctx.paths.CacheDir();
  if (opts.archive) e.archive_root = ctx.paths.ArchiveDir();
  e.conflicts_root = ctx.paths.ConflictsDir();
  e.state_root = ctx.paths.SyncStateDir();
  // Zero or a negative number leaves the engine's own default in place.
  if (opts.transfers > 0) e.transfers = opts.transfers;
  e.logf = std::move(opts.log);
  return e;
}

Result<syncengine::Engine> EngineFor(const context::Context& ctx, const std::string& tenant,
                                     const registry::Transport& transport, EngineOptions opts,
                                     const BackendFactory& make) {
  // Taken before the backend is made, so a busy home fails without making one.
  KEST_ASSIGN(SyncLock lock, LockSyncs(ctx, opts.lock_wait));
  KEST_ASSIGN(std::unique_ptr<transport::Backend> be,
              make ? make(transport) : transport::New(ctx, transport));
  syncengine::Engine e =
      EngineFor(ctx, tenant, std::shared_ptr<transport::Backend>(std::move(be)), std::move(opts));
  // The engine keeps a share of the lock, which would otherwise end with this function.
  e.hold = lock.share();
  return e;
}

}  // namespace kest::ops
