#include "hooks/hooks.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace kest::hooks {

namespace {

struct HookRow {
  const char* event;
  const char* action;  // the argument of "kest-sync hook"
  int timeout_seconds;
  bool async;  // the assistant does not wait for it
};

// Processed in this order; the after-reply hook runs in the background so a reply is never held up
// by a slow upload.
constexpr std::array<HookRow, 3> kTable = {{
    {"SessionStart", "open", 60, false},
    {"Stop", "flush", 30, true},
    {"SessionEnd", "close", 60, false},
}};

// What marks an entry as ours whatever path the sidecar had when it was written.
constexpr std::string_view kOurCommand = "kest-sync hook";

// Each byte that does not begin a valid UTF-8 sequence becomes U+FFFD, so the file stays UTF-8.
std::string LossyUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool IsOurEntry(const Json& entry, const char* action) {
  if (!entry.is_object()) return false;
  auto it = entry.find("command");
  if (it == entry.end() || !it->is_string()) return false;
  const std::string& cmd = it->get_ref<const std::string&>();
  return cmd.find(kOurCommand) != std::string::npos && cmd.find(action) != std::string::npos;
}

bool HasOurEntry(const Json& groups, const char* action) {
  for (const Json& g : groups) {
    if (!g.is_object()) continue;
    auto it = g.find("hooks");
    if (it == g.end() || !it->is_array()) continue;
    for (const Json& e : *it) {
      if (IsOurEntry(e, action)) return true;
    }
  }
  return false;
}

// A group of its own holding the one entry, without a matcher so it applies to every chat.
Json Group(const HookRow& row, const std::string& sidecar) {
  Json entry = Json::object();
  entry["type"] = "command";
  entry["command"] = sidecar + " hook " + row.action;
  entry["timeout"] = row.timeout_seconds;
  if (row.async) entry["async"] = true;
  Json group = Json::object();
  group["hooks"] = Json::array();
  group["hooks"].push_back(std::move(entry));
  return group;
}

// The JSON member's implicit move is declared noexcept over a library call that is not.
struct Settings {      // NOLINT(bugprone-exception-escape)
  std::string path;    // home/.claude/settings.json
  std::string target;  // what is rewritten: path, or the file a symbolic link there points to
  bool exists = false;
  std::string text;  // the bytes as read, for the backup
  mode_t mode = 0644;
  Json value;
};

Result<Settings> Load(const std::string& home_dir) {
  Settings s;
  s.path = SettingsPath(home_dir);
  s.target = s.path;
  auto text = ReadFile(s.path);
  if (!text.ok()) {
    if (!IsNotFound(text.error())) return Wrap(text.error(), "read settings");
    s.value = Json::object();
    return s;
  }
  s.exists = true;
  s.text = std::move(*text);
  // Such a file is not ours to replace: rewriting it would lose what could not be read.
  if (!IsValidUtf8(s.text)) {
    return Err(ErrorCode::kInvalid, "read settings: " + s.path + ": not valid UTF-8");
  }
  // Users keep this file in a dotfiles repository behind a link; the link must stay a link.
  char real[PATH_MAX];
  if (::realpath(s.path.c_str(), real) != nullptr) s.target = real;
  struct stat st {};
  if (::stat(s.target.c_str(), &st) == 0) s.mode = st.st_mode & 07777;

  if (TrimSpace(s.text).empty()) {
    s.value = Json::object();
    return s;
  }
  auto parsed = ParseJson(s.text, "parse settings");
  if (!parsed.ok()) {
    Error e = std::move(parsed).error();
    e.code = ErrorCode::kInvalid;
    return e;
  }
  s.value = std::move(*parsed);
  if (!s.value.is_object()) return Err(ErrorCode::kInvalid, "settings.json is not an object");
  return s;
}

// Keeps the file as it was before our first change; a failure only costs the backup.
void BackUp(FileSystem& fs, const std::string& home_dir, const Settings& s) {
  if (!s.exists) return;
  std::string bak = BackupPath(home_dir);
  if (PathExists(bak)) return;
  (void)WriteFileDurable(fs, bak, s.text, s.mode);
}

Status Write(FileSystem& fs, const Settings& s) {
  std::string out;
  try {
    // Sorted keys, two-space indent, UTF-8 as is, no final line end.
    out = s.value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(ErrorCode::kInternal, std::string("write settings: ") + e.what());
  }
  Status st = WriteFileDurable(fs, s.target, out, s.mode);
  if (!st.ok()) return Wrap(std::move(st).error(), "write settings");
  return Ok();
}

}  // namespace

const char* ChangeText(Change c) {
  switch (c) {
    case Change::kAdded:
      return "added";
    case Change::kAlreadyPresent:
      return "already present";
    case Change::kNotAList:
      return "not a list, left alone";
    case Change::kRemoved:
      return "removed";
    case Change::kNotInstalled:
      break;
  }
  return "not installed";
}

std::string SettingsPath(const std::string& home_dir) {
  return JoinPath(JoinPath(home_dir, ".claude"), "settings.json");
}

std::string BackupPath(const std::string& home_dir) {
  return JoinPath(JoinPath(home_dir, ".claude"), "settings.json.kest.bak");
}

Result<Report> Install(const std::string& home_dir, const std::string& sidecar_path,
                       FileSystem& fs) {
  if (home_dir.empty()) return Err(ErrorCode::kInvalid, "no HOME");
  Status made = MkdirAllDurable(fs, JoinPath(home_dir, ".claude"), 0755);
  if (!made.ok()) {
    Error e = std::move(made).error();
    if (e.sys_errno != 0) e.message = ErrnoText(e.sys_errno);
    return e;
  }
  KEST_ASSIGN(Settings s, Load(home_dir));
  BackUp(fs, home_dir, s);

  auto hooks_it = s.value.find("hooks");
  if (hooks_it == s.value.end()) {
    hooks_it = s.value.emplace("hooks", Json::object()).first;
  } else if (!hooks_it->is_object()) {
    return Err(ErrorCode::kInvalid, "hooks is not an object");
  }
  Json& hooks = *hooks_it;

  Report report;
  report.settings_path = s.path;
  std::string sidecar = LossyUtf8(sidecar_path);
  for (const HookRow& row : kTable) {
    auto ev = hooks.find(row.event);
    if (ev == hooks.end()) ev = hooks.emplace(row.event, Json::array()).first;
    if (!ev->is_array()) {
      report.events.push_back({row.event, Change::kNotAList});
    } else if (HasOurEntry(*ev, row.action)) {
      report.events.push_back({row.event, Change::kAlreadyPresent});
    } else {
      ev->push_back(Group(row, sidecar));
      report.events.push_back({row.event, Change::kAdded});
    }
  }
  // Written also when nothing was added, so the file always has the one layout.
  KEST_TRY(Write(fs, s));
  report.written = true;
  return report;
}

Result<Report> Uninstall(const std::string& home_dir, FileSystem& fs) {
  if (home_dir.empty()) return Err(ErrorCode::kInvalid, "no HOME");
  KEST_ASSIGN(Settings s, Load(home_dir));
  Report report;
  report.settings_path = s.path;

  auto hooks_it = s.value.find("hooks");
  if (hooks_it != s.value.end() && !hooks_it->is_object()) {
    return Err(ErrorCode::kInvalid, "hooks is not an object");
  }
  bool changed = false;
  for (const HookRow& row : kTable) {
    if (hooks_it == s.value.end()) {
      report.events.push_back({row.event, Change::kNotInstalled});
      continue;
    }
    Json& hooks = *hooks_it;
    auto ev = hooks.find(row.event);
    if (ev == hooks.end()) {
      report.events.push_back({row.event, Change::kNotInstalled});
      continue;
    }
    if (!ev->is_array()) {
      report.events.push_back({row.event, Change::kNotAList});
      continue;
    }
    // Only what our removal empties goes; a group or list that was empty before stays.
    bool removed = false;
    Json kept_groups = Json::array();
    for (const Json& g : *ev) {
      auto inner = g.find("hooks");  // end() for anything but an object
      if (inner == g.end() || !inner->is_array()) {
        kept_groups.push_back(g);
        continue;
      }
      Json kept_entries = Json::array();
      for (const Json& e : *inner) {
        if (!IsOurEntry(e, row.action)) kept_entries.push_back(e);
      }
      if (kept_entries.size() == inner->size()) {
        kept_groups.push_back(g);
        continue;
      }
      removed = true;
      if (kept_entries.empty()) continue;
      Json group = g;
      group["hooks"] = std::move(kept_entries);
      kept_groups.push_back(std::move(group));
    }
    if (!removed) {
      report.events.push_back({row.event, Change::kNotInstalled});
      continue;
    }
    changed = true;
    if (kept_groups.empty()) {
      hooks.erase(ev);
    } else {
      *ev = std::move(kept_groups);
    }
    report.events.push_back({row.event, Change::kRemoved});
  }
  if (!changed) return report;
  if (hooks_it->empty()) s.value.erase(hooks_it);

  BackUp(fs, home_dir, s);
  KEST_TRY(Write(fs, s));
  report.written = true;
  return report;
}

}  // namespace kest::hooks
