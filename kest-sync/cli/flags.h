// Flag parsing shared by every command: one or two dashes, values after "=" or as the next
// argument, boolean flags without a value, parsing stops at the first non-flag or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kest::cli {

using Args = std::vector<std::string>;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);
  int64_t* Int(const std::string& name, int64_t def, const std::string& help);
  // A duration such as "30s", "1m30s" or "250ms", held in milliseconds; never negative.
  int64_t* DurationMs(const std::string& name, int64_t def_ms, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError: the parse error, one line
  };
  ParseResult Parse(const Args& args);

  // Arguments left after the flags.
  const Args& Rest() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  // "Usage of <name>:" and every flag with its help text and default.
  std::string Usage() const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;
    std::string s;
    bool b = false;
    int64_t i = 0;
    bool set = false;
  };
  Flag& Add(const std::string& name, Kind kind, const std::string& help);
  std::string SetValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  Args rest_;
};

// Parses args; on a bad flag, or more than max_rest arguments left after the flags, writes the
// error and usage to standard error and exits 2; on -h or --help writes the usage and exits 0.
// Returns the arguments left after the flags.
Args ParseOrExit(FlagSet& fs, const Args& args, size_t max_rest = 0);

// Writes "unexpected argument" for arg and the usage to standard error and exits 2.
[[noreturn]] void ExitUnexpected(const FlagSet& fs, const std::string& arg);

// Parses Go-style durations ("1h2m3.5s", "250ms"); false when malformed.
bool ParseDurationMs(const std::string& text, int64_t& out_ms);

}  // namespace kest::cli
