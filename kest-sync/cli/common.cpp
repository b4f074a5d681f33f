#include "cli/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"

#ifndef KEST_DEFAULT_SERVER
#define KEST_DEFAULT_SERVER "http://127.0.0.1:8470"
#endif

namespace kest::cli {

void usage() {
  std::cerr << kUsageLine << "\n" << std::flush;
  std::exit(2);
}

void Print(const std::string& s) { std::cout << s << std::flush; }

Status printJSON(const OrderedJson& value) {
  std::cout << WriteJson(value, JsonStyle::kIndented) << "\n" << std::flush;
  if (!std::cout) return Err("write /dev/stdout: output error");
  return Ok();
}

int countJSONL(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 5 || !EndsWith(name, ".jsonl")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

std::pair<std::string, Args> takePositional(const Args& args) {
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    return {args[0], Args(args.begin() + 1, args.end())};
  }
  return {"", args};
}

std::string defaultServer() {
  std::string s = GetEnv("KEST_SERVER");
  return s.empty() ? std::string(KEST_DEFAULT_SERVER) : s;
}

}  // namespace kest::cli
