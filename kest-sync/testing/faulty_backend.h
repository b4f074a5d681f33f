// A shared-folder store whose operations can be made to fail, throw or lie, for tests of what
// sits above a backend. Header-only, so the testing library itself needs no transport; a test
// that includes it links transport through its own module.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"
#include "transport/folder.h"

namespace kest::testing {

class FaultyBackend : public transport::Folder {
 public:
  using Folder::Folder;

  // What RemoteList does instead of listing.
  enum class ListFault { kNone, kError, kThrowBadAlloc, kThrowRuntime };
  ListFault list_fault = ListFault::kNone;

  std::set<std::string> fail_write, fail_open;
  std::map<std::string, int64_t> truncate_to;     // OpenRemote yields only this many bytes
  std::vector<transport::FileMeta> extra_listed;  // listed although not stored
  std::set<std::string> vanish_after_list;        // deleted right after RemoteList

  Result<std::optional<std::unique_ptr<Reader>>> OpenRemote(const std::string& tenant,
                                                            const std::string& project,
                                                            const std::string& name) override {
    if (fail_open.count(name))
      return Err(ErrorCode::kInternal, "open " + name + ": injected failure");
    auto it = truncate_to.find(name);
    if (it != truncate_to.end()) {
      KEST_ASSIGN(auto r, Folder::OpenRemote(tenant, project, name));
      if (!r) return r;
      KEST_ASSIGN(std::string all, ReadToString(**r));
      return std::optional<std::unique_ptr<Reader>>(new StringReader(all.substr(0, it->second)));
    }
    return Folder::OpenRemote(tenant, project, name);
  }

  // Faults are set on this one handle: the engine keeps to it.
  std::unique_ptr<transport::Backend> Fork() const override { return nullptr; }

  // Folder::WriteRemote writes through this too.
  Result<std::string> WriteVersion(const std::string& tenant, const std::string& project,
                                   const std::string& name, Reader& content,
                                   int64_t mod_time) override {
    if (fail_write.count(name))
      return Err(ErrorCode::kInternal, "write " + name + ": injected failure");
    return Folder::WriteVersion(tenant, project, name, content, mod_time);
  }

  Result<std::vector<transport::FileMeta>> RemoteList(const std::string& tenant,
                                                      const std::string& project) override {
    switch (list_fault) {
      case ListFault::kError:
        return Err(ErrorCode::kUnreachable, "list: store unreachable");
      case ListFault::kThrowBadAlloc:
        throw std::bad_alloc();
      case ListFault::kThrowRuntime:
        throw std::runtime_error("boom");
      case ListFault::kNone:
        break;
    }
    KEST_ASSIGN(auto list, Folder::RemoteList(tenant, project));
    for (const auto& m : extra_listed) list.push_back(m);
    for (const auto& n : vanish_after_list) ::unlink((dir(tenant, project) + "/" + n).c_str());
    return list;
  }
};

}  // namespace kest::testing
