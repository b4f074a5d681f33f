// What the file benchmarks share: a scratch directory, a wall-clock timer and running a reference
// command.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>

namespace kest::bench {

// A fresh directory under the system's temporary directory, removed with its contents.
struct Tmp {
  std::string path;
  Tmp() {
    std::string t = (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Tmp() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a reference command through the shell; a failure is reported, not fatal.
inline void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// A copy that survives a crash, the reference of durable writes: `cp -r`, then every file and
// every directory of the copy flushed (coreutils' sync with names flushes each one).
inline void DurableCopy(const std::string& from, const std::string& to) {
  Run("cp -r '" + from + "' '" + to + "' && find '" + to + "' -type f -exec sync {} + && find '" +
      to + "' -type d -exec sync {} +");
}

// A transcript of about bytes: a title line, then user and assistant lines of 100 to 2,100
// characters of text.
inline std::string Transcript(const std::string& sid, size_t bytes, std::mt19937& rng) {
  std::string out = R"({"type":"ai-title","aiTitle":"bench chat )" + sid + "\"}\n";
  std::string words = "the quick brown fox jumps over the lazy dog and keeps on running ";
  while (out.size() < bytes) {
    size_t n = 100 + rng() % 2000;
    std::string text;
    while (text.size() < n) text += words;
    text.resize(n);
    out += std::string(R"({"type":")") + (rng() % 2 ? "user" : "assistant") + R"(","sessionId":")" +
           sid + R"(","message":{"content":")" + text + "\"}}\n";
  }
  return out;
}

}  // namespace kest::bench
