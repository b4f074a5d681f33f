/*
 * Turns a command line into typed flag values. A command registers its flags, gets back pointers
 * to slots that hold the defaults, and then calls ParseOrExit, after which the slots hold what the
 * user gave. Parse splits names from values, SetValue converts each value by the flag's kind, and
 * what follows the flags ends up in Rest. The slots belong to the FlagSet, so it must outlive the
 * use of those pointers.
 */
#include "cli/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/text.h"
#include "cli/help.h"

namespace kest::cli {

// Each Flag has its own heap allocation, so its address holds while more flags are added.
// Registering a name twice destroys the first Flag and the pointer handed out for it, so names
// must be unique within a set.
FlagSet::Flag& FlagSet::Add(const std::string& name, Kind kind, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->help = help;
  Flag& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  Flag& f = Add(name, Kind::kString, help);
  f.s = def;
  // The default is kept as text of its own because Parse overwrites the value, and Usage must
  // still show the default after a failed parse.
  f.def_text = def;
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  Flag& f = Add(name, Kind::kBool, help);
  f.b = def;
  f.def_text = def ? "true" : "false";
  return &f.b;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  Flag& f = Add(name, Kind::kInt, help);
  f.i = def;
  f.def_text = std::to_string(def);
  return &f.i;
}

int64_t* FlagSet::DurationMs(const std::string& name, int64_t def_ms, const std::string& help) {
  Flag& f = Add(name, Kind::kDuration, help);
  f.i = def_ms;
  f.def_text = FormatDuration(def_ms);
  return &f.i;
}

// Lets a command tell a flag given with its default value from one that was left out; an
// unregistered name is simply not set.
bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

namespace {
// Takes only these spellings, so "tRue" and "yes" fail, and out keeps its value on failure.
bool ParseBoolText(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

// Returns "" on success and otherwise the error text. The set mark comes last, so a value that
// fails to convert never counts as given.
std::string FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      f.s = value;
      break;
    case Kind::kBool:
      if (!ParseBoolText(value, f.b))
        return "invalid boolean value " + Quote(value) + " for --" + name + ": parse error";
      break;
    case Kind::kInt: {
      // strtoll leaves errno alone on success, so an old ERANGE would otherwise make a good number
      // look out of range.
      errno = 0;
      char* end = nullptr;
      // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
      long long v = std::strtoll(value.c_str(), &end, 0);
      // Empty text needs its own test, since there end already points at the terminating zero. Any
      // other leftover, as in "12x", fails on *end.
      if (value.empty() || *end != '\0' || errno == ERANGE)
        return "invalid value " + Quote(value) + " for flag --" + name + ": parse error";
      f.i = v;
      break;
    }
    case Kind::kDuration: {
      int64_t ms = 0;
      if (!ParseDurationMs(value, ms))
        return "invalid value " + Quote(value) + " for flag --" + name + ": parse error";
      // Every duration here is a length of time: a negative one is a typing mistake, not a
      // request for the default.
      if (ms < 0)
        return "invalid value " + Quote(value) + " for flag --" + name +
               ": a duration cannot be negative";
      f.i = ms;
      break;
    }
  }
  f.set = true;
  return "";
}

// Stops at the first problem, leaving Rest empty and the flags before it already changed. With an
// int flag n, {"--n=3", "dir", "--x"} sets n to 3 and leaves {"dir", "--x"}, because nothing after
// the first positional is read as a flag.
FlagSet::ParseResult FlagSet::Parse(const Args& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are positionals, not flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---x" and "--=v", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::kError, "bad flag syntax: " + arg};
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=" only, so "--a=b=c" gives a the value "b=c", and "--a=" gives it an
    // empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the table lookup, so a command may register a flag named h or help
      // itself.
      if (name == "h" || name == "help") return {Outcome::kHelp, ""};
      return {Outcome::kError, "flag provided but not defined: --" + name};
    }
    Flag& f = *it->second;
    // A boolean never takes the next argument: in "--all false" the word false becomes the first
    // positional. Turning one off takes "--all=false".
    if (f.kind == Kind::kBool && !has_value) {
      f.b = true;
      f.set = true;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return {Outcome::kError, "flag needs an argument: --" + name};
      // The next argument is taken whatever it looks like, so "--n -5" passes -5 rather than
      // reading it as a flag.
      value = args[i++];
    }
    std::string err = SetValue(name, f, value);
    if (!err.empty()) return {Outcome::kError, err};
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  if (const CommandHelp* c = FindCommand(name_)) out += CommandUsage(*c);
  // The map is ordered by name, so flags are listed alphabetically, not in the order they were
  // registered.
  for (const auto& [name, f] : flags_) {
    std::string line = "  --" + name;
    switch (f->kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt:
        line += " int";
        break;
      case Kind::kDuration:
        line += " duration";
        break;
      case Kind::kBool:
        break;
    }
    line += "\n    \t";
    // Line breaks inside a help text get the same indent, keeping the whole text in one column.
    for (char c : f->help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    bool zero =
        f->def_text.empty() || f->def_text == "false" || f->def_text == "0" || f->def_text == "0s";
    if (!zero) {
      line += " (default " + (f->kind == Kind::kString ? Quote(f->def_text) : f->def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

Args ParseOrExit(FlagSet& fs, const Args& args, size_t max_rest) {
  auto res = fs.Parse(args);
  if (res.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << fs.Usage() << std::flush;
    std::exit(0);
  }
  if (res.outcome == FlagSet::Outcome::kError) {
    std::cerr << res.error << "\n" << fs.Usage() << std::flush;
    std::exit(2);
  }
  // Names the first surplus argument: with max_rest 1 and {"a", "b"}, that is "b".
  if (fs.Rest().size() > max_rest) ExitUnexpected(fs, fs.Rest()[max_rest]);
  return fs.Rest();
}

void ExitUnexpected(const FlagSet& fs, const std::string& arg) {
  // A word the command does not take was most likely meant as something else (a flag written
  // after a positional argument, a second folder): doing the command without it would surprise.
  std::cerr << "unexpected argument " << Quote(arg) << "\n" << fs.Usage() << std::flush;
  std::exit(2);
}

// Adds up number and unit pairs, so "1m30s" is 60000 + 30000 = 90000. A number without a unit
// fails, as does an unknown unit, and out_ms is written only on success. Negative results are
// allowed here; SetValue is what refuses them.
bool ParseDurationMs(const std::string& text, int64_t& out_ms) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  // Zero alone needs no unit. The sign is already gone, so "-0" and "+0" pass too.
  if (s == "0") {
    out_ms = 0;
    return true;
  }
  if (s.empty()) return false;
  double total_ms = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) return false;
    // The whole run of digits and dots must be one number: "1.2.3s" or "." is not a duration.
    std::string num = s.substr(start, i - start);
    char* end = nullptr;
    double v = std::strtod(num.c_str(), &end);
    if (end != num.c_str() + num.size()) return false;
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    double mult;
    if (unit == "ns")
      mult = 1e-6;
    else if (unit == "us" || unit == "µs")
      mult = 1e-3;
    else if (unit == "ms")
      mult = 1;
    else if (unit == "s")
      mult = 1000;
    else if (unit == "m")
      mult = 60000;
    else if (unit == "h")
      mult = 3600000;
    else
      return false;
    total_ms += v * mult;
  }
  // Rounded once, after the sum, so fractions of a millisecond add up first: "600us600us" is 1.2
  // and gives 1, where rounding each part would give 2.
  out_ms = static_cast<int64_t>(std::llround(neg ? -total_ms : total_ms));
  return true;
}

}  // namespace kest::cli
