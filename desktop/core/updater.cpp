/*
 * Turns the endpoint's JSON answer into an UpdateInfo, its URL into package bytes held in memory,
 * and those bytes into files under the install prefix. The steps share no state: the caller
 * carries the results along, so the signature from CheckForUpdate has to reach InstallUpdate
 * together with the bytes from DownloadUpdate. The download checks just status and length. The
 * signature is checked inside InstallUpdate, before it writes anything.
 */
#include "desktop/core/updater.h"

#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/proc.h"
#include "httpc/httpc.h"

namespace kest::desktop {

namespace fs = std::filesystem;

namespace {

// Blank lines are dropped and a trailing CR is cut, so VerifyMinisign can address lines by index
// whatever the line endings. Other spaces stay, because the trusted comment is signed byte for
// byte.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!TrimSpace(line).empty()) out.push_back(line);
  }
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not expanded again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// ELF machine numbers of the architectures we build for.
int ElfMachine(const std::string& arch) {
  if (arch == "amd64") return 62;
  if (arch == "arm64") return 183;
  // An unknown architecture gives -1, which no two-byte machine field can equal, so CheckProgram
  // then refuses every package.
  return -1;
}

// Reads just enough of the ELF header to catch a package built for another machine before an
// installed file is replaced.
Status CheckProgram(const std::string& path, const std::string& arch) {
  auto bytes = ReadFile(path);
  if (!bytes.ok()) return Err(ErrorCode::kInvalid, "update: the package holds no bin/kest-desktop");
  const std::string& b = *bytes;
  // The machine field is in bytes 18 and 19, so at least 20 bytes must be there before it is read.
  if (b.size() < 20 || b.compare(0, 4,
                                 "\x7f"
                                 "ELF") != 0) {
    return Err(ErrorCode::kInvalid, "update: bin/kest-desktop is not a program");
  }
  // Low byte first: 0x3E, 0x00 gives 62 (amd64) and 0xB7, 0x00 gives 183 (arm64). The casts keep
  // 0xB7 from turning negative where char is signed.
  int machine = static_cast<unsigned char>(b[18]) | (static_cast<unsigned char>(b[19]) << 8);
  if (machine != ElfMachine(arch)) {
    return Err(ErrorCode::kInvalid, "update: the package is for another architecture");
  }
  return {};
}

}  // namespace

UpdaterConfig DefaultUpdaterConfig(const std::string& install_prefix) {
  const BuildSettings& s = Settings();
  return {s.update_endpoint, s.update_pubkey, s.version, s.os, s.arch, install_prefix};
}

// Compares part by part as numbers, not as text: 1.10.0 is newer than 1.9.3 because 10 > 9.
// Parsing stops at the first non-digit of a part, so 1.2.0-beta equals 1.2.0.
int CompareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    std::istringstream in(v);
    std::string p;
    while (std::getline(in, p, '.')) out.push_back(std::strtoll(p.c_str(), nullptr, 10));
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  // The shorter version is padded with zeros, so 1.2 and 1.2.0 compare equal.
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

Result<std::optional<UpdateInfo>> CheckForUpdate(const UpdaterConfig& cfg) {
  std::string url = Replace(cfg.endpoint, "{{target}}", cfg.os);
  url = Replace(url, "{{arch}}", cfg.arch);
  url = Replace(url, "{{current_version}}", cfg.current_version);
  httpc::Client client({.timeout_ms = 30000});
  auto r = client.Do({.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}});
  if (!r.ok()) return Wrap(std::move(r).error(), "update check");
  // An empty optional is a success that means "nothing to install"; it has to stay apart from the
  // errors. 204 is itself a 2xx status with no body to parse, so it is handled first.
  if (r->status == 204) return std::optional<UpdateInfo>();
  if (!r->Ok2xx()) {
    return Err(ErrorCode::kUnreachable, "update check: " + r->StatusLine());
  }
  KEST_ASSIGN(Json j, ParseJsonObject(r->body, "update manifest"));
  UpdateInfo info;
  KEST_TRY(ReadString(j, "version", info.version));
  KEST_TRY(ReadString(j, "url", info.url));
  KEST_TRY(ReadString(j, "signature", info.signature));
  KEST_TRY(ReadString(j, "notes", info.notes));
  KEST_TRY(ReadString(j, "pub_date", info.pub_date));
  if (info.version.empty() || info.url.empty() || info.signature.empty()) {
    return Err(ErrorCode::kInvalid, "update manifest: version, url and signature are required");
  }
  // Brings both accepted forms to plain text, which is what VerifyMinisign expects. If decoding
  // fails the text is left as it came, and verification rejects it later.
  if (!StartsWith(info.signature, "untrusted comment:")) {
    auto decoded = Base64Decode(TrimSpace(info.signature));
    if (decoded.ok()) info.signature = *decoded;
  }
  // Equal counts as not newer, so the running version is not offered again, and an older one on
  // the endpoint does not cause a downgrade.
  if (CompareVersions(info.version, cfg.current_version) <= 0) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(std::move(info));
}

Result<std::string> DownloadUpdate(const UpdateInfo& info, const Progress& progress) {
  httpc::Client client({.stall_timeout_ms = 60000});
  auto open = client.Open({.method = "GET", .url = info.url});
  if (!open.ok()) return Wrap(std::move(open).error(), "update download");
  if (!open->head.Ok2xx()) {
    return Err(ErrorCode::kUnreachable, "update download: " + open->head.StatusLine());
  }
  // Stays -1 without a Content-Length header; progress then reports an unknown total and the
  // length check after the loop is skipped.
  int64_t total = -1;
  std::string len = open->head.Header("Content-Length");
  if (!len.empty()) total = std::strtoll(len.c_str(), nullptr, 10);
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = open->body->Read(buf, sizeof buf);
    if (!n.ok()) return Wrap(std::move(n).error(), "update download");
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    data.append(buf, *n);
    if (progress) progress(static_cast<int64_t>(data.size()), total);
  }
  // A connection that closes early can look like a normal end. With Content-Length 1000 and 900
  // bytes read, this reports a broken download instead of leaving it to surface as a bad
  // signature.
  if (total >= 0 && static_cast<int64_t>(data.size()) != total) {
    return Err(ErrorCode::kUnreachable, "update download: the package arrived incomplete");
  }
  return data;
}

Status VerifyMinisign(const std::string& pubkey_b64, const std::string& data,
                      const std::string& signature_text) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Err(ErrorCode::kInternal, "update: crypto library unavailable");
  auto bad = [](const char* why) {
    return Err(ErrorCode::kInvalid, std::string("update: ") + why);
  };
  // Base64 is undone twice: the setting wraps the whole key file, and the file's last line is
  // again Base64 of the key itself. Taking the last line works with or without the comment line
  // above it.
  auto key_file = Base64Decode(TrimSpace(pubkey_b64));
  if (!key_file.ok()) return bad("the public key is not Base64");
  auto key_lines = Lines(*key_file);
  if (key_lines.empty()) return bad("the public key is empty");
  auto key = Base64Decode(TrimSpace(key_lines.back()));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!key.ok() || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
    return bad("the public key is malformed");
  }
  // The four lines are the untrusted comment, the signature, the trusted comment and the signature
  // over that comment.
  auto lines = Lines(signature_text);
  if (lines.size() < 4 || !StartsWith(lines[0], "untrusted comment:") ||
      !StartsWith(lines[2], "trusted comment: ")) {
    return bad("the signature is malformed");
  }
  auto sig = Base64Decode(TrimSpace(lines[1]));
  auto global = Base64Decode(TrimSpace(lines[3]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the second
  // signature is 64 bare bytes. These sizes must hold before the fixed offsets below are used.
  if (!sig.ok() || sig->size() != 74 || !global.ok() || global->size() != 64) {
    return bad("the signature is malformed");
  }
  // Comparing key ids just gives a clearer message; the proof is the signature check further down.
  if (sig->compare(2, 8, *key, 2, 8) != 0) return bad("the package was signed with another key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string alg = sig->substr(0, 2);
  std::string signed_data;
  // "Ed" signs the data itself, "ED" signs its 64-byte BLAKE2b hash. The letter case is the whole
  // difference, so the comparison must stay case-sensitive.
  if (alg == "Ed") {
    signed_data = data;
  } else if (alg == "ED") {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    signed_data.assign(reinterpret_cast<const char*>(h), sizeof h);
  } else {
    return bad("unknown signature algorithm");
  }
  if (crypto_sign_verify_detached(sig_bytes,
                                  reinterpret_cast<const unsigned char*>(signed_data.data()),
                                  signed_data.size(), pk) != 0) {
    return bad("the signature does not match the package");
  }
  // The second signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this package. 17 is the length of "trusted comment: ", space included.
  std::string trusted = sig->substr(10) + lines[2].substr(17);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()),
                                  trusted.size(), pk) != 0) {
    return bad("the trusted comment's signature does not match");
  }
  return {};
}

Status InstallUpdate(const UpdaterConfig& cfg, const std::string& package,
                     const std::string& signature_text) {
  // Must stay first: tar and the file moves below work on these same bytes.
  KEST_TRY(VerifyMinisign(cfg.pubkey_b64, package, signature_text));
  KEST_TRY(MkdirAll(cfg.install_prefix, 0755));
  // Staged inside the prefix so the final moves are renames on one file system.
  std::string stage = JoinPath(cfg.install_prefix, ".kest-update-" + HexEncode(RandomBytes(6)));
  std::error_code ec;
  // Declared before the folder is created, so each return from here on, success included, removes
  // the staging folder and what is left in it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{stage};
  std::string files = JoinPath(stage, "files");
  KEST_TRY(MkdirAll(files, 0700));
  std::string archive = JoinPath(stage, "package.tar.gz");
  KEST_TRY(WriteFile(archive, package, 0600));
  // The two flags make tar ignore the owners and exact modes recorded in the archive; files belong
  // to the current user and the umask applies.
  auto tar = RunCapture(
      {"/bin/tar", "-xzf", archive, "-C", files, "--no-same-owner", "--no-same-permissions"});
  if (!tar.ok()) return Wrap(std::move(tar).error(), "update: unpack");
  if (tar->exit_code != 0) {
    return Err(ErrorCode::kInvalid,
               "update: the package does not unpack: " + TrimSpace(LossyUtf8(tar->err)));
  }
  // The list is completed before a file moves, so the tree does not change under the iterator and
  // a bad entry late in the package stops the install while the old files are still in place.
  std::vector<std::string> rel_files;
  for (auto it = fs::recursive_directory_iterator(files, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status looks at the link itself, so a link to a file or folder is refused below
    // rather than followed.
    auto st = it->symlink_status(ec);
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) {
      return Err(ErrorCode::kInvalid, "update: the package holds something other than files");
    }
    rel_files.push_back(fs::relative(it->path(), files, ec).string());
  }
  if (ec) return Err(ErrorCode::kInternal, "update: reading the unpacked package: " + ec.message());
  KEST_TRY(CheckProgram(JoinPath(files, "bin/kest-desktop"), cfg.arch));
  for (const std::string& rel : rel_files) {
    // A file keeps its path relative to the package root: files/bin/kest-desktop goes to
    // bin/kest-desktop under the prefix.
    std::string from = JoinPath(files, rel), to = JoinPath(cfg.install_prefix, rel);
    KEST_TRY(MkdirAll(DirName(to), 0755));
    // rename replaces an existing file in one step, and a program running from the old file keeps
    // it open.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Saved at once, since building the message may change errno.
      int e = errno;
      return Err("update: install " + rel + ": " + ErrnoText(e), e);
    }
  }
  return {};
}

}  // namespace kest::desktop
