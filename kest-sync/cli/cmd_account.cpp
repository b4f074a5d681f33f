// login, enroll and update-check: flags in, one account operation, its result out.
#include "base/sys.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "context/context.h"
#include "identity/identity.h"
#include "ops/account.h"
#include "transport/wire.h"

namespace kest::cli {

namespace {

// A list as "[a b c]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives "[]" and one item
    // gives "[a]". Items are not quoted: one that contains a space reads like two.
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Status cmdLogin(const context::Context& ctx, const Args& args) {
  FlagSet fs("login");
  std::string* token = fs.String("token", "",
                                 "device token; visible to other users in ps: prefer "
                                 "--token-file or KEST_TOKEN");
  std::string* token_file = fs.String(
      "token-file", "", "file holding the device token (mode 0600), or - for standard input");
  std::string* server = fs.String("server", ops::serverBase(ctx), "kest server base URL");
  bool* json = fs.Bool("json", false, "print JSON");
  // The flag pointers above hold their defaults until this call, so nothing may read them before
  // it.
  ParseOrExit(fs, args);

  // Only a token given now is checked: the flag or file, else KEST_TOKEN, never the saved one.
  KEST_ASSIGN(std::string tok, SecretInput(fs, "token", *token, *token_file, "", "device token"));
  // SecretInput gets an empty variable name above, and the environment is read here instead,
  // through a context built from it alone; taking the token from ctx could bring in the saved one.
  // This runs only when the flag and file gave nothing, so they win over KEST_TOKEN. If all are
  // empty, ops::Login receives an empty token.
  if (tok.empty()) tok = context::Context::FromEnvironment().creds.env_token;
  KEST_ASSIGN(ops::LoginResult res, ops::Login(ctx, *server, tok));
  if (*json) return printJSON(ops::LoginResultJson(res));
  Print("вошли: tenant=" + Quote(res.user.tenant) + " device=" + Quote(res.user.device) +
        " scopes=" + listText(res.user.scopes) + "\n");
  return Ok();
}

Status cmdEnroll(const context::Context& ctx, const Args& args) {
  FlagSet fs("enroll");
  std::string* code = fs.String("code", "",
                                "pairing string (or code) from the primary device; visible to "
                                "other users in ps: prefer --code-file or KEST_PAIRING");
  std::string* code_file = fs.String(
      "code-file", "", "file holding the pairing string (mode 0600), or - for standard input");
  std::string* jwt = fs.String("jwt", "", "Kest-JWT from Tamsa login (code-free enroll)");
  std::string* name = fs.String("name", "", "device name (default: hostname)");
  std::string* app_version = fs.String("app-version", "", "desktop app version (optional)");
  std::string* last_project = fs.String("last-project", "", "last active project name (optional)");
  std::string* server = fs.String("server", ops::serverBase(ctx), "kest server base URL");
  std::string* ca_file = fs.String(
      "ca-file", "", "certificate file to trust for a self-signed server (kept with its entry)");
  bool* json = fs.Bool("json", false, "print JSON");
  ParseOrExit(fs, args);

  // Unlike login, the variable name is passed here, so SecretInput handles KEST_PAIRING itself.
  // The pairing string and the JWT both go on to ops::Enroll without a check here that either was
  // given.
  KEST_ASSIGN(std::string pairing,
              SecretInput(fs, "code", *code, *code_file, "KEST_PAIRING", "pairing string"));
  // A name already recorded for this device is kept unless a new one is asked for.
  std::string dev_name = *name;
  // The host name is filled in only when the device record can't be loaded or has no name. With
  // "desk" recorded and no --name, dev_name stays empty and ops::Enroll gets that empty name, not
  // the host name.
  if (dev_name.empty()) {
    auto dev = identity::LoadDevice(ctx.paths);
    if (!dev.ok() || dev->name.empty()) dev_name = HostName();
  }
  // The braced values are matched by position and all are strings, so swapping two would still
  // compile and send, say, the JWT as the pairing string.
  KEST_ASSIGN(
      ops::EnrollResult res,
      ops::Enroll(ctx, *server, {pairing, *jwt, dev_name, *app_version, *last_project, *ca_file}));
  if (*json) return printJSON(ops::EnrollResultJson(res));
  // Tested before the other outcomes because it returns: no text about a new or updated record may
  // follow when nothing was enrolled.
  if (res.already) {
    Print("already enrolled with " + transport::TrimSlashes(*server) + " as " + res.device_id +
          "; the pairing string was not used\n");
    return Ok();
  }
  // This notice doesn't return; it precedes one of the two results below.
  if (!res.previous_device_id.empty()) {
    Print("this computer's device " + res.previous_device_id +
          " was revoked on the server and stays revoked; enrolled again as a new device\n");
  }
  if (res.paired) {
    Print("устройство привязано: " + res.name + " (" + res.platform + ") — токен сохранён\n" +
          "  device_id=" + res.device_id + " status=" + res.status + " tenant=" + res.tenant +
          "\n");
  } else {
    Print("запись устройства обновлена: " + res.name + " (" + res.platform + ")\n" +
          "  device_id=" + res.device_id + " status=" + res.status + "\n");
  }
  return Ok();
}

Status cmdUpdateCheck(const context::Context& ctx, const Args& args) {
  FlagSet fs("update-check");
  std::string* server = fs.String("server", ops::serverBase(ctx), "kest server base URL");
  std::string* manifest =
      fs.String("manifest", GetEnv("KEST_UPDATE_URL"), "manifest URL (blank = derive from server)");
  bool* json = fs.Bool("json", false, "print JSON");
  ParseOrExit(fs, args);

  // The manifest URL comes from --manifest, then KEST_UPDATE_URL, which is the flag's default, and
  // only when that is blank from --server. With a manifest set, --server has no effect.
  std::string url = manifest->empty() ? ops::UpdateManifestURL(*server) : *manifest;
  // The outcome is a plain UpdateInfo, not a Status: its error text is printed as the last field
  // and the command still returns Ok, so a caller has to look at the output.
  ops::UpdateInfo info = ops::UpdateCheck(url);
  if (*json) return printJSON(ops::UpdateInfoJson(info));
  Print("текущая=" + info.current + " доступна=" + info.latest +
        " апдейт=" + (info.available ? "true" : "false") + " " + info.error + "\n");
  return Ok();
}

}  // namespace kest::cli
