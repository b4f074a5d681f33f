// The update routes: versions and manifests read from the updates directory, packages sent from
// it by name.
#include "server/updates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/stream.h"
#include "base/text.h"
#include "base/url.h"
#include "server/server.h"

namespace kest::server {

namespace {

// No '-' is allowed because PlatformDir joins target and arch with one, so a folder name splits in
// only one way. Without '.' and '/' the name cannot step to another directory either.
bool PlainName(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

// A package file's name: one element of letters, digits, '.', '_', '+', '-', not hidden.
bool FileName(std::string_view s) {
  // Refusing a leading '.' also rules out "." and "..". At the limit of 200 bytes the signature's
  // name, with ".minisig" added, is 208 bytes long.
  return !s.empty() && s.size() <= 200 && s[0] != '.' &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '_' || c == '+' || c == '-';
         });
}

// A regular file's text; symbolic links are not followed, so nothing outside the tree is read.
Result<std::string> ReadRegular(const std::string& path) {
  // lstat describes a link itself and not its target, so a link fails the S_ISREG test and ends as
  // kNotFound.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysErr("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Err(ErrorCode::kNotFound, path + ": not a regular file");
  return ReadFile(path);
}

// Loads one release folder and succeeds only for a complete one. NewestRelease treats every error
// from here alike, as a folder to skip.
Result<Release> ReadRelease(const std::string& folder, const std::string& version) {
  auto text = ReadRegular(JoinPath(folder, "manifest.json"));
  if (!text.ok()) return std::move(text).error();
  auto j = ParseJsonObject(*text, "manifest.json");
  if (!j.ok()) return std::move(j).error();
  Release r;
  if (!ReadString(*j, "version", r.version).ok() || !ReadString(*j, "notes", r.notes).ok() ||
      !ReadString(*j, "pub_date", r.pub_date).ok() || !ReadString(*j, "file", r.file).ok())
    return Err(ErrorCode::kInvalid, folder + "/manifest.json: bad fields");
  // The download url is built from version and file, so version must be the folder's name, and
  // file must pass the same test the package route applies. The test also has to come before file
  // is joined to a path: "../x.tar.gz" stops here.
  if (r.version != version || !FileName(r.file))
    return Err(ErrorCode::kInvalid, folder + "/manifest.json: version or file does not fit");
  struct stat st {};
  // The package is only checked for presence; its content is not read for a manifest.
  if (::lstat(JoinPath(folder, r.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err(ErrorCode::kNotFound, folder + ": package missing");
  auto sig = ReadRegular(JoinPath(folder, r.file + ".minisig"));
  if (!sig.ok()) return std::move(sig).error();
  r.signature = std::move(sig).value();
  return r;
}

}  // namespace

// Names are checked as they came, then mapped: "macos" and "aarch64" give "darwin-arm64". The
// package route relies on the same mapping, so either spelling finds the same folder.
std::optional<std::string> PlatformDir(std::string_view target, std::string_view arch) {
  if (!PlainName(target) || !PlainName(arch)) return std::nullopt;
  // Updaters name the same machines differently; releases are kept under one name.
  if (target == "macos") target = "darwin";
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return std::string(target) + "-" + std::string(arch);
}

// The folder is scanned on each call and nothing is cached, so a release added while the server
// runs is found by the next request. platform is joined unchecked and should come from
// PlatformDir.
Result<Release> NewestRelease(const std::string& dir, const std::string& platform) {
  std::string folder = JoinPath(dir, platform);
  // The deleter closes the directory on every return; unique_ptr does not call it when opendir
  // gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
  if (!d) return Err(ErrorCode::kNotFound, "no releases for " + platform);
  std::optional<Release> best;
  std::optional<SemVer> best_v;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    auto v = ParseSemVer(name);
    // "." and ".." do not parse and drop out here. Comparing before ReadRelease spares reading
    // manifests that could not win.
    if (!v || (best_v && CompareSemVer(*v, *best_v) <= 0)) continue;
    // An incomplete or broken release (one being written, say) is passed over.
    auto r = ReadRelease(JoinPath(folder, name), name);
    if (!r.ok()) continue;
    best = std::move(r).value();
    // Raised only after ReadRelease succeeded. Were it set earlier, a broken 0.2.0 met before
    // 0.1.10 would hide that complete release.
    best_v = v;
  }
  if (!best) return Err(ErrorCode::kNotFound, "no releases for " + platform);
  return *best;
}

// The three routes differ in the number of elements after /v0/update/: two ask for the newest
// version, three for an update manifest, four for a file.
void Server::updateRoutes(httpd::Router& rt) {
  // The newest release of the caller's platform, or the refusal already answered.
  auto newest = [this](httpd::Request& r, httpd::ResponseWriter& w,
                       const char* target_param) -> std::optional<Release> {
    if (Updates.empty()) {
      httpErr(w, 404, "no updates on this server");
      return std::nullopt;
    }
    // The first route calls this element "os" and the second "target", so the parameter's name is
    // passed in.
    auto platform = PlatformDir(r.Param(target_param), r.Param("arch"));
    if (!platform) {
      httpErr(w, 400, "invalid platform");
      return std::nullopt;
    }
    auto rel = NewestRelease(Updates, *platform);
    if (!rel.ok()) {
      httpErr(w, 404, rel.error().message);
      return std::nullopt;
    }
    return std::move(rel).value();
  };

  // newest is captured by copy because the handler runs after updateRoutes has returned.
  rt.Handle("GET", "/v0/update/{os}/{arch}", [newest](httpd::Request& r, httpd::ResponseWriter& w) {
    auto rel = newest(r, w, "os");
    if (!rel) return;
    OrderedJson j = OrderedJson::object();
    j["version"] = rel->version;
    writeJSON(w, 200, j);
  });

  rt.Handle("GET", "/v0/update/{target}/{arch}/{current}",
            [this, newest](httpd::Request& r, httpd::ResponseWriter& w) {
              // Parsed before the directory is looked at, so a malformed version is 400 whatever
              // releases exist.
              auto current = ParseSemVer(r.Param("current"));
              if (!current) return httpErr(w, 400, "invalid current version");
              auto rel = newest(r, w, "target");
              if (!rel) return;
              // Dereferenced below without a test: NewestRelease returns only releases whose
              // version equals a folder name that parsed.
              auto latest = ParseSemVer(rel->version);
              // Equal or newer callers get an empty 204, so a client on 0.9.0 is not offered
              // 0.1.10.
              if (CompareSemVer(*latest, *current) <= 0) {
                w.WriteHeader(204);
                return;
              }
              // PublicURL wins when set; otherwise the address is rebuilt from the Host header and
              // the server's own TLS setting.
              std::string base = PublicURL;
              if (base.empty()) base = std::string(TLS ? "https://" : "http://") + r.Header("Host");
              while (!base.empty() && base.back() == '/') base.pop_back();
              OrderedJson j = OrderedJson::object();
              j["version"] = rel->version;
              j["notes"] = rel->notes;
              j["pub_date"] = rel->pub_date;
              // The caller's own spelling goes into the url, "macos" for instance; the package
              // route maps it again when the url is fetched.
              j["url"] = base + "/v0/update/" + EscapePathSegment(r.Param("target")) + "/" +
                         EscapePathSegment(r.Param("arch")) + "/" +
                         EscapePathSegment(rel->version) + "/" + EscapePathSegment(rel->file);
              j["signature"] = rel->signature;
              writeJSON(w, 200, j);
            });

  // Does not go through ReadRelease, so older releases and the .minisig files can be fetched too.
  rt.Handle("GET", "/v0/update/{target}/{arch}/{version}/{file}",
            [this](httpd::Request& r, httpd::ResponseWriter& w) {
              if (Updates.empty()) return httpErr(w, 404, "no updates on this server");
              auto platform = PlatformDir(r.Param("target"), r.Param("arch"));
              std::string version = r.Param("version"), file = r.Param("file");
              // Every element is checked before it names a path: no "..", no separators.
              if (!platform || !ParseSemVer(version) || !FileName(file))
                return httpErr(w, 400, "invalid package name");
              std::string path = JoinPath(JoinPath(JoinPath(Updates, *platform), version), file);
              // O_NOFOLLOW makes the open fail when the last element is a link. The checks after
              // it use the open descriptor, so the file examined is the file sent.
              int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
              struct stat st {};
              // A directory can be opened read-only, so S_ISREG is still needed, and in that case
              // the descriptor must be closed before answering.
              if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0) ::close(fd);
                return httpErr(w, 404, "no such package");
              }
              w.header().Set("Content-Type", "application/octet-stream");
              w.WriteHeader(200);
              (void)w.WriteFrom(std::make_unique<FdReader>(fd, path), st.st_size);
            });
}

}  // namespace kest::server
