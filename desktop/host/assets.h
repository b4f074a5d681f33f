// The page's files, compiled into the program.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kest::desktop {

struct Asset {
  const char* path;  // relative to the assets folder, "index.html"
  const char* mime;
  const unsigned char* data;
  size_t size;
};

const std::vector<Asset>& Assets();

// nullptr when no asset has that path.
inline const Asset* FindAsset(const std::string& path) {
  for (const Asset& a : Assets()) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

}  // namespace kest::desktop
