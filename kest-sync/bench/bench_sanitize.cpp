// Sanitizer throughput on two ~200 MB transcripts, each beside a reference tool on the same file:
//   - long lines with base64 images and long tool outputs, against sha256sum (target: at least
//     half its throughput);
//   - short lines only, against cat to /dev/null (target: at least half its throughput).
// Inputs are generated in a temporary directory; each figure is the best of a few rounds, the file
// being in the page cache for every contender.
//
// Usage: bench_sanitize [megabytes]   (default 200)
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "syncengine/blobstore.h"
#include "syncengine/sanitize.h"

using kest::syncengine::blobStore;
using kest::syncengine::sanitizeTranscript;

namespace {

constexpr int kRounds = 3;

// A xorshift generator. The state must not start at zero, since shifts and XORs would keep it
// there. Fixed seeds let one binary write the same inputs in each run, so its figures can be
// compared.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Both ends are included, and hi must not be below lo: Between(3, 14) is 3 plus a remainder of 0
  // to 11.
  size_t Between(size_t lo, size_t hi) { return lo + Next() % (hi - lo + 1); }
};

// Fills eight bytes per draw, as the inputs need many megabytes; for n = 19 two draws give 16
// bytes and the loop after them the last 3.
std::string RandomBytes(Rng& r, size_t n) {
  std::string b(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = r.Next();
    std::memcpy(&b[i], &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<char>(r.Next());
  return b;
}

// Tool-output-like text: printable lines of varying length.
std::string ToolText(Rng& r, size_t n) {
  // The count of words must match the "% 12" below, and each must fit 16 bytes with its
  // terminator. The one with quotes makes the JSON encoder escape something.
  static const char kWords[][16] = {"build", "step", "ok", "error:",    "src/main.cpp", "warning",
                                    "  at",  "line", "42", "{\"k\":1}", "<tag>",        "done."};
  std::string t;
  t.reserve(n + 16);
  while (t.size() < n) {
    size_t words = r.Between(3, 14);
    for (size_t w = 0; w < words; ++w) {
      t += kWords[r.Next() % 12];
      t += ' ';
    }
    t += '\n';
  }
  // The last line usually runs past n; the cut may fall inside a word but never inside a
  // character, as the words are ASCII.
  t.resize(n);
  return t;
}

// The result carries its own quotes: the raw strings around each use add none.
std::string Str(std::string_view s) {
  std::string out;
  kest::AppendJsonString(out, s);
  return out;
}

std::string Uuid(Rng& r) { return kest::HexEncode(RandomBytes(r, 16)); }

// The text is at most 3000 bytes before escaping and there is no image. It has to stay below what
// the sanitizer moves out, because the run over the short file expects no change.
std::string ShortLine(Rng& r) {
  size_t n = r.Between(120, 3000);
  return R"({"parentUuid":")" + Uuid(r) +
         R"(","isSidechain":false,"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":)" +
         Str(ToolText(r, n)) + R"(}]},"uuid":")" + Uuid(r) +
         R"(","timestamp":"2026-12-16T10:00:00.000Z"})";
}

// One turn of a transcript with large values: a pasted image, an image read by a tool (held
// twice, as the assistant does), a long tool output (held twice) and a medium one that stays.
std::string LongTurn(Rng& r) {
  std::string out;
  // Base64 adds a third, so 1500 KiB of random bytes become about 2000 KiB of text.
  std::string pasted = kest::Base64Encode(RandomBytes(r, r.Between(40 << 10, 1500 << 10)));
  out +=
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Same colour as this one?"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
      pasted + R"("}}]},"uuid":")" + Uuid(r) + "\"}\n";
  std::string read = kest::Base64Encode(RandomBytes(r, r.Between(20 << 10, 800 << 10)));
  // Here "data" comes before "media_type", the reverse of the pasted image, so the sanitizer meets
  // both key orders.
  out +=
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":[{"type":"image","source":{"type":"base64","data":")" +
      read +
      R"(","media_type":"image/png"}}]}]},"toolUseResult":{"type":"image","file":{"base64":")" +
      read + R"(","type":"image/png","originalSize":)" + std::to_string(read.size()) +
      "}},\"uuid\":\"" + Uuid(r) + "\"}\n";
  std::string big = Str(ToolText(r, r.Between(300 << 10, 1200 << 10)));
  out +=
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_02","type":"tool_result","content":)" +
      big + R"(}]},"toolUseResult":{"stdout":)" + big +
      R"(,"stderr":"","interrupted":false},"uuid":")" + Uuid(r) + "\"}\n";
  std::string medium = Str(ToolText(r, r.Between(20 << 10, 200 << 10)));
  out +=
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_03","type":"tool_result","content":)" +
      medium + R"(}]},"uuid":")" + Uuid(r) + "\"}\n";
  for (int i = 0; i < 4; ++i) out += ShortLine(r) + "\n";
  return out;
}

void WriteTranscript(const std::string& path, size_t bytes, bool long_lines) {
  Rng r{long_lines ? 0x9E3779B97F4A7C15ull : 0xD1B54A32D192ED03ull};
  std::string data;
  // The loop stops only after a whole turn or line, so the data runs past the requested size; the
  // extra 4 MiB usually absorbs that, and a longer turn just makes the string grow.
  data.reserve(bytes + (4 << 20));
  while (data.size() < bytes) {
    if (long_lines) {
      data += LongTurn(r);
    } else {
      data += ShortLine(r);
      data += '\n';
    }
  }
  if (!kest::WriteFile(path, data, 0644).ok()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes the minimum, since other load on the machine can only add time to a round.
double Best(const std::function<double()>& f) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) best = std::min(best, f());
  return best;
}

// Runs a shell command (paths are our own temporary ones) and times it.
double Tool(const std::string& cmd) {
  // The time includes starting the shell and the tool. A failed command ends the run, as its short
  // time would otherwise pass for a fast reference.
  return Seconds([&] {
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::exit(1);
    }
  });
}

double Sanitize(const std::string& path, const std::string& blobs, bool fresh_store,
                bool expect_changed) {
  // Done before the clock starts, so deleting old blobs is not counted; with an empty store each
  // round has to write them again.
  if (fresh_store) std::filesystem::remove_all(blobs);
  blobStore store{blobs, 0, &kest::RealFileSystem()};
  kest::Result<kest::syncengine::SanitizeResult> res =
      kest::Err(kest::ErrorCode::kInternal, "not run");
  double s = Seconds([&] {
    res = sanitizeTranscript(path, &store, kest::syncengine::kBinaryThreshold,
                             kest::syncengine::kTextThreshold);
  });
  // Checked outside the timed part. The expected flag catches a run that was quick because it
  // moved nothing, or one that rewrote a file meant to stay as it is.
  if (!res.ok() || res->changed != expect_changed) {
    std::fprintf(stderr, "unexpected sanitizer result: %s\n", res.message().c_str());
    std::exit(1);
  }
  return s;
}

// Both times are for the same file, so its size cancels out of the ratio: 0.4 s for the reference
// and 0.5 s for ours give 0.80, while 1 s for ours gives 0.40. A missed target is only printed;
// the exit code does not change.
void Report(const char* what, double mb, double ours, const char* ref_name, double ref) {
  double ratio = ref / ours;  // our throughput over the reference's
  std::printf("%-44s %8.0f MB/s   %-22s %8.0f MB/s   ratio %.2f (target >= 0.50) %s\n", what,
              mb / ours, ref_name, mb / ref, ratio, ratio >= 0.5 ? "ok" : "BELOW TARGET");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 200;
  char tmpl[] = "/tmp/kest-bench-sanitize-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string long_path = dir + "/long.jsonl";
  std::string short_path = dir + "/short.jsonl";
  std::string blobs = dir + "/blobs";
  WriteTranscript(long_path, mb << 20, true);
  WriteTranscript(short_path, mb << 20, false);
  // The sizes are read back from the files, in units of 10^6 bytes, while the argument counts
  // 2^20: the default 200 gives at least 209.7 MB.
  double long_mb = static_cast<double>(std::filesystem::file_size(long_path)) / 1e6;
  double short_mb = static_cast<double>(std::filesystem::file_size(short_path)) / 1e6;
  std::printf("inputs: long lines %.0f MB, short lines %.0f MB (in %s)\n", long_mb, short_mb,
              dir.c_str());

  Tool("cat " + long_path + " " + short_path + " > /dev/null");  // into the page cache
  double sha = Best([&] { return Tool("sha256sum " + long_path + " > /dev/null"); });
  double first = Best([&] { return Sanitize(long_path, blobs, true, true); });
  // Must come after the fresh-store rounds: it relies on the blobs the last of them left behind.
  double again = Best([&] { return Sanitize(long_path, blobs, false, true); });
  double cat = Best([&] { return Tool("cat " + short_path + " > /dev/null"); });
  // No change is expected here, so this measures reading and scanning alone, which is why cat is
  // the reference.
  double plain = Best([&] { return Sanitize(short_path, blobs, false, false); });

  Report("long lines, first push (blobs written)", long_mb, first, "sha256sum", sha);
  Report("long lines, blobs already stored", long_mb, again, "sha256sum", sha);
  Report("short lines only", short_mb, plain, "cat > /dev/null", cat);
  std::filesystem::remove_all(dir);
  return 0;
}
