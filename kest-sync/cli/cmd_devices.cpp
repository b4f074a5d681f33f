// pair, devices and revoke: the tenant's devices. The admin token manages them; pair also works
// with this device's own token.
#include <algorithm>
#include <sstream>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "identity/identity.h"
#include "ops/account.h"
#include "transport/wire.h"

namespace kest::cli {

namespace {

// The flags that pair, devices and revoke share. The pointers are null until addAdminFlags fills
// them, and they hold what the user typed only after ParseOrExit has run on the same FlagSet.
struct AdminFlags {
  std::string* server = nullptr;
  std::string* admin_token = nullptr;
  std::string* admin_token_file = nullptr;
  std::string* ca_file = nullptr;
  bool* json = nullptr;
};

// Call this before ParseOrExit, or the flags are unknown to the parser. The token's default is
// blank instead of the environment's value, so that adminToken keeps the order of its sources and
// the usage text has no secret to show.
AdminFlags addAdminFlags(FlagSet& fs, const context::Context& ctx) {
  AdminFlags f;
  f.server = fs.String("server", ops::serverBase(ctx), "kest server base URL");
  f.admin_token = fs.String("admin-token", "",
                            "the server's admin token; visible to other users in ps: prefer "
                            "--admin-token-file (blank = KEST_SERVE_TOKEN, then " +
                                ctx.paths.ServeEnvFile() + ")");
  f.admin_token_file = fs.String("admin-token-file", "",
                                 "file holding the admin token (mode 0600), or - for standard "
                                 "input");
  f.ca_file =
      fs.String("ca-file", "",
                "certificate file to trust for the server (blank = the one kept at enrolment)");
  f.json = fs.Bool("json", false, "print JSON");
  return f;
}

// The admin token: the flag or its file, else KEST_SERVE_TOKEN, else the file start.sh keeps
// beside the server. Never echoed.
Result<std::string> adminToken(const context::Context& ctx, const FlagSet& fs,
                               const AdminFlags& f) {
  // SecretInput is handed the flag, its file and the variable's name together. If it fails, the
  // error goes straight back and the server's own file is not tried.
  KEST_ASSIGN(std::string given, SecretInput(fs, "admin-token", *f.admin_token, *f.admin_token_file,
                                             "KEST_SERVE_TOKEN", "admin token"));
  if (!given.empty()) return given;
  // A file that cannot be read is no error of its own: on a machine without the server it is
  // simply absent, and the message at the end lists the ways to give a token.
  auto file = ReadFile(ctx.paths.ServeEnvFile());
  if (file.ok()) {
    std::istringstream lines(*file);
    for (std::string line; std::getline(lines, line);) {
      std::string l = TrimSpace(line);
      // The prefix is 17 characters long, so substr(17) is the value: "KEST_SERVE_TOKEN= abc"
      // gives "abc". A blank assignment is passed over and a later line can still supply the
      // token; otherwise the first match wins.
      if (StartsWith(l, "KEST_SERVE_TOKEN=")) {
        std::string t = TrimSpace(l.substr(17));
        if (!t.empty()) return t;
      }
    }
  }
  return Err(ErrorCode::kUnauthorized,
             "no admin token: pass --admin-token-file, set KEST_SERVE_TOKEN, or run this where " +
                 ctx.paths.ServeEnvFile() + " holds it (scripts/start.sh keeps it there)");
}

// Reads a string out of a server's reply without trusting its shape: a missing key and a value of
// another type both come back as an empty string, which callers treat as "not given".
std::string textField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The counterpart of textField for whole numbers. A missing key, a string such as "12" and a
// fraction such as 1.5 all give 0, which the callers show as "never" or leave out.
int64_t intField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Makes a word that a POSIX shell reads back unchanged. Words made only of the listed characters
// stay bare for easy reading; others go in single quotes, where only the quote itself needs care:
// it's becomes 'it'\''s'. An empty string becomes '' so that the argument does not vanish from the
// command.
std::string shellQuote(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_./:=@%+,") == std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Mints a pairing code and prints the commands that use it on the other machine. The text and the
// JSON are built from the same values, so a change to the enrol command reaches both.
Status cmdPair(const context::Context& ctx, const Args& args) {
  FlagSet fs("pair");
  AdminFlags f = addAdminFlags(fs, ctx);
  int64_t* ttl_ms = fs.DurationMs("ttl", 0, "how long the code is valid (0 = the server's choice)");
  ParseOrExit(fs, args);

  const std::string server = transport::TrimSlashes(*f.server);
  // Any enrolled device may add another: without an admin token, this device's own token mints.
  auto admin = adminToken(ctx, fs, f);
  // The command gives up only when there is neither an admin token nor a device token for this
  // server. The error shown is then adminToken's, which says how to provide one.
  if (!admin.ok() && ops::Token(ctx, server).empty()) return std::move(admin).error();
  // The flag is kept in milliseconds and PairingString is given whole seconds: 90000 becomes 90.
  // An empty admin string here means that the device's own token has to do.
  KEST_ASSIGN(Json minted, ops::PairingString(ctx, server, *ttl_ms / 1000,
                                              admin.ok() ? *admin : std::string(), *f.ca_file));
  // Without this check a reply lacking the code would print instructions with nothing to paste.
  std::string pairing = textField(minted, "code");
  if (pairing.empty()) return Err(ErrorCode::kInternal, "the server gave no pairing code");
  int64_t expires = intField(minted, "expires");
  // A certificate named by the flag wins over the one kept for this server. When both are blank,
  // ca stays empty and each mention of a certificate below is left out.
  const std::string ca = f.ca_file->empty() ? ctx.creds.CAFileFor(server) : *f.ca_file;

  // The pairing string is read from standard input there, so it never shows in ps.
  std::string enroll = "kest-sync enroll --server " + shellQuote(server) + " --code-file -";
  // Only the file's name goes into the command, since this machine's path means nothing on the
  // other one: /etc/kest/ca.pem becomes ca.pem. The command therefore has to run in the directory
  // the certificate was copied to.
  if (!ca.empty()) enroll += " --ca-file " + shellQuote(BaseName(ca));
  if (*f.json) {
    OrderedJson j = OrderedJson::object();
    j["pairing"] = pairing;
    j["server"] = server;
    if (expires > 0) j["expires"] = expires;
    j["command"] = enroll;
    if (!ca.empty()) j["ca_file"] = ca;
    return printJSON(j);
  }
  std::string out = "pairing string: " + pairing + "\n";
  if (expires > 0) out += "valid until " + FormatRfc3339(expires) + ", for one device\n";
  out += "\nOn the other machine, run this and paste the pairing string (then Enter, Ctrl-D):\n  " +
         enroll + "\n";
  if (!ca.empty()) {
    out += "after copying this server's certificate there:\n  " + ca + "\n";
  }
  out += "or, from a checkout of Kest there:\n  KEST_SERVER=" + shellQuote(server) +
         " KEST_PAIRING=" + pairing + (ca.empty() ? "" : " KEST_CA_FILE=" + BaseName(ca)) +
         " bash scripts/start.sh\n";
  Print(out);
  return Ok();
}

Status cmdDevices(const context::Context& ctx, const Args& args) {
  FlagSet fs("devices");
  AdminFlags f = addAdminFlags(fs, ctx);
  ParseOrExit(fs, args);

  // Unlike pair, listing has no fallback to the device's own token: without an admin token the
  // command ends here.
  KEST_ASSIGN(std::string admin, adminToken(ctx, fs, f));
  KEST_ASSIGN(Json list,
              ops::DevicesList(ctx, transport::TrimSlashes(*f.server), admin, *f.ca_file));
  // A reply that is not an array counts as an empty list, so the loops below and the JSON output
  // always have an array to work on.
  if (!list.is_array()) list = Json::array();
  // The list can be read from a machine that is not enrolled. self_id is then empty, and the
  // emptiness tests below keep a device whose reply has no id from being marked as this one.
  auto self = identity::LoadDevice(ctx.paths);
  const std::string self_id = self.ok() ? self->device_id : "";

  if (*f.json) {
    OrderedJson out = OrderedJson::array();
    for (const auto& d : list) {
      if (!d.is_object()) continue;
      OrderedJson j = OrderedJson::object();
      j["device_id"] = textField(d, "device_id");
      j["name"] = textField(d, "name");
      j["platform"] = textField(d, "platform");
      j["status"] = textField(d, "status");
      j["last_seen"] = intField(d, "last_seen");
      j["this_device"] = !self_id.empty() && textField(d, "device_id") == self_id;
      out.push_back(std::move(j));
    }
    return printJSON(out);
  }
  // The header is a row like the others, so it takes part in the column widths, and a table of
  // size 1 means that no device was listed.
  std::vector<std::vector<std::string>> rows = {
      {"", "ID", "NAME", "PLATFORM", "STATUS", "LAST SEEN"}};
  for (const auto& d : list) {
    if (!d.is_object()) continue;
    std::string id = textField(d, "device_id");
    int64_t seen = intField(d, "last_seen");
    rows.push_back({!self_id.empty() && id == self_id ? "*" : "", id, textField(d, "name"),
                    textField(d, "platform"), textField(d, "status"),
                    seen > 0 ? FormatRfc3339(seen) : "never"});
  }
  if (rows.size() == 1) {
    Print("no devices\n");
    return Ok();
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads a cell to its column's width plus a gap of two: a 4-byte name in a column 10 wide
      // gets 10 - 4 + 2 = 8 spaces. The last column gets none.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  if (!self_id.empty()) out += "* this device\n";
  Print(out);
  return Ok();
}

Status cmdRevoke(const context::Context& ctx, const Args& args) {
  // The id may stand before or after the flags. One leftover word is allowed only when none was
  // found in front, so a second id is not silently dropped.
  auto [id, rest] = takePositional(args);
  FlagSet fs("revoke");
  AdminFlags f = addAdminFlags(fs, ctx);
  Args left = ParseOrExit(fs, rest, id.empty() ? 1 : 0);
  if (id.empty() && !left.empty()) id = left[0];
  if (id.empty()) usageOf("usage: kest-sync revoke <device-id> [flags]");

  KEST_ASSIGN(std::string admin, adminToken(ctx, fs, f));
  KEST_ASSIGN(Json res,
              ops::DeviceRevoke(ctx, transport::TrimSlashes(*f.server), id, admin, *f.ca_file));
  if (*f.json) {
    OrderedJson j = OrderedJson::object();
    j["device_id"] = id;
    // A failed request has already returned above, so a reply without a status still means that
    // the device was revoked.
    j["status"] = textField(res, "status").empty() ? "revoked" : textField(res, "status");
    return printJSON(j);
  }
  Print("revoked " + id + ": its token no longer works\n");
  return Ok();
}

}  // namespace kest::cli
