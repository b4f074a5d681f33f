/*
 * Gives commands their shared ways to print, fail, split off a positional argument, count
 * transcripts and take in a secret. The two usage functions end the process themselves, while
 * SecretInput and printJSON hand an error back to the caller, and ExitStatusFor turns such an
 * error's kind into the process status. Output is flushed as it is written, so text on the two
 * standard streams keeps its order.
 */
#include "cli/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/help.h"
#include "store/names.h"

namespace kest::cli {

std::string UsageLine() {
  std::string names;
  // The separator goes in front of every name but the first, so "init" and "link" give
  // "init|link".
  for (const auto& c : Commands()) names += (names.empty() ? "" : "|") + c.name;
  return "usage: kest-sync <" + names + "> [flags]";
}

void usage() {
  std::cerr << UsageLine() << "\n" << std::flush;
  std::exit(2);
}

void usageOf(const std::string& line) {
  // Flushed first so that anything the command already printed comes before the error when both
  // streams share a terminal.
  std::cout << std::flush;
  std::cerr << "error: " << line << "\n" << std::flush;
  std::exit(2);
}

int ExitStatusFor(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnauthorized:
    case ErrorCode::kForbidden:
      return 3;
    case ErrorCode::kUnreachable:
      return 4;
    case ErrorCode::kConflict:
      return 5;
    case ErrorCode::kNotFound:
      return 6;
    case ErrorCode::kInvalid:
      return 7;
    case ErrorCode::kInternal:
      // Leaves the switch for the general failure status 1.
      break;
  }
  return 1;
}

void Print(const std::string& s) { std::cout << s << std::flush; }

Status printJSON(const OrderedJson& value) {
  std::cout << WriteJson(value, JsonStyle::kIndented) << "\n" << std::flush;
  // Tested after the flush, because a buffered write can look fine until the bytes really go out.
  if (!std::cout) return Err(ErrorCode::kInternal, "write /dev/stdout: output error");
  return Ok();
}

int countJSONL(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 5 || !store::HasTranscriptExt(name)) continue;
    struct stat st {};
    // Links are not followed: a link is judged as itself, so it counts even when it points to a
    // directory. An entry that vanished since readdir is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

std::pair<std::string, Args> takePositional(const Args& args) {
  // The empty() test comes first so that args[0][0] is a real character. {"proj", "--json"} gives
  // "proj" and {"--json"}, while {"--json", "proj"} comes back whole with "".
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    return {args[0], Args(args.begin() + 1, args.end())};
  }
  return {"", args};
}

Result<std::string> SecretInput(const FlagSet& fs, const std::string& flag,
                                const std::string& value, const std::string& file,
                                const std::string& env, const std::string& what) {
  // Counts flags by whether they were given, not by their text, so an empty value still clashes
  // with the other form.
  int given = (fs.IsSet(flag) ? 1 : 0) + (fs.IsSet(flag + "-file") ? 1 : 0);
  if (given > 1)
    return Err(ErrorCode::kInvalid,
               "give the " + what + " once: --" + flag + " or --" + flag + "-file, not both");
  if (fs.IsSet(flag)) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      std::cerr << "warning: --" << flag << " shows the " << what
                << " to every user of this computer (ps); use --" << flag << "-file"
                << (env.empty() ? "" : " or " + env) << " instead\n"
                << std::flush;
    }
    return TrimSpace(value);
  }
  if (!file.empty()) {
    std::string text;
    if (file == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0)
        return Err(ErrorCode::kNotFound, "read " + what + " from " + file + ": no such file");
      // 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0
      // and passes.
      if ((st.st_mode & 077) != 0)
        return Err(ErrorCode::kInvalid,
                   Sprintf("%s holds a %s but other users may read it "
                           "(mode %04o): chmod 600 %s",
                           file.c_str(), what.c_str(), static_cast<unsigned>(st.st_mode & 07777),
                           file.c_str()));
      KEST_ASSIGN(text, ReadFile(file));
    }
    text = TrimSpace(text);
    // A named file without content is an error; it does not fall back to the environment.
    if (text.empty()) return Err(ErrorCode::kInvalid, "no " + what + " in " + file);
    return text;
  }
  if (!env.empty()) return TrimSpace(GetEnv(env.c_str()));
  return std::string();
}

}  // namespace kest::cli
