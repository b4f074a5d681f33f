// The flag parser: arguments split from the input at NUL bytes, parsed against a set with one flag
// of each kind. A refusal names its reason, and what it reports as set
// or left over is consistent with the arguments.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::cli::Args args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);

  kest::cli::FlagSet fs("fuzz");
  std::string* s = fs.String("server", "http://127.0.0.1:1", "server");
  bool* b = fs.Bool("json", false, "json");
  int64_t* n = fs.Int("limit", 7, "limit");
  int64_t* d = fs.DurationMs("interval", 30000, "interval");
  auto res = fs.Parse(args);
  switch (res.outcome) {
    case kest::cli::FlagSet::Outcome::kError:
      if (res.error.empty()) std::abort();
      break;
    case kest::cli::FlagSet::Outcome::kHelp:
      break;
    case kest::cli::FlagSet::Outcome::kOk:
      // What is left is a tail of the arguments.
      if (fs.Rest().size() > args.size()) std::abort();
      for (size_t i = 0; i < fs.Rest().size(); ++i)
        if (fs.Rest()[i] != args[args.size() - fs.Rest().size() + i]) std::abort();
      if (!fs.IsSet("server") && *s != "http://127.0.0.1:1") std::abort();
      if (!fs.IsSet("json") && *b) std::abort();
      if (!fs.IsSet("limit") && *n != 7) std::abort();
      if (!fs.IsSet("interval") && *d != 30000) std::abort();
      break;
  }
  (void)fs.Usage();
  int64_t ms = 0;
  (void)kest::cli::ParseDurationMs(args[0], ms);
  return 0;
}
