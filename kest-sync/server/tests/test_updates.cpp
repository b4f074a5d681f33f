// Update routes of the real `kest-sync serve` over a release directory, version order, and the
// release script end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "base/sys.h"
#include "base/version.h"
#include "httpc/httpc.h"
#include "server/updates.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::server {
namespace {

using kest::testing::ReadAll;
using kest::testing::WriteAll;

// Fixture whose tests build a release tree under the temporary directory, start a real server on
// it with Serve, then ask it over HTTP with Get. Get needs a started srv_ only for paths; a full
// URL can go to another server.
class UpdatesTest : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    updates_ = dir_.Sub("updates");
  }

  // A release folder; complete unless told which piece to leave out.
  void Release(const std::string& platform, const std::string& version,
               const std::string& leave_out = "") {
    // Release("linux-amd64", "0.1.9") fills linux-amd64/0.1.9/ with manifest.json,
    // kest-0.1.9.tar.gz and kest-0.1.9.tar.gz.minisig, the layout that ReadRelease expects.
    std::string d = updates_ + "/" + platform + "/" + version;
    std::string file = "kest-" + version + ".tar.gz";
    if (leave_out != "manifest")
      WriteAll(d + "/manifest.json", Json{{"version", version},
                                          {"notes", "notes of " + version},
                                          {"pub_date", "2026-12-01T10:00:00Z"},
                                          {"file", file}}
                                         .dump());
    // The version is part of the body, so a test can tell which release a download came from.
    if (leave_out != "package") WriteAll(d + "/" + file, "package " + version);
    // Not a real signature: the server passes this text on without checking it, so any
    // recognisable text will do here.
    if (leave_out != "signature")
      WriteAll(d + "/" + file + ".minisig", "untrusted comment: sig of " + version + "\nRWQ\n");
  }

  // Port 0 lets the system pick a free port, and srv_.base() then gives the real address. The
  // function returns void because ASSERT_TRUE can only be used in such a function.
  void Serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--addr",  "127.0.0.1:0", "--store",   dir_.Sub("store"),
                                     "--token", "admin",       "--updates", updates_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(srv_.Start(args, Env())) << srv_.line();
  }

  // A failed transfer is recorded as a test failure and yields a default Response, so callers can
  // go on to read status and body. HTTP error statuses are not failures here.
  httpc::Response Get(const std::string& path_or_url) {
    httpc::Request r;
    // rfind with position 0 is a prefix test. It lets the url taken from a manifest be fetched
    // exactly as served.
    r.url = path_or_url.rfind("http", 0) == 0 ? path_or_url : srv_.base() + path_or_url;
    r.timeout_ms = 10000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << path_or_url << ": " << res.message();
    return res.ok() ? *res : httpc::Response{};
  }

  std::string updates_;
  kest::testing::LiveServer srv_;
  httpc::Client client_;
};

// 0.1.9 and 0.1.10 tell version order from text order: compared as strings, "0.1.9" would come out
// newer.
TEST_F(UpdatesTest, VersionsAndManifests) {
  Release("linux-amd64", "0.1.9");
  Release("linux-amd64", "0.1.10");
  // Newer, but not releases: one half written, one unsigned, one whose manifest names another
  // version.
  Release("linux-amd64", "0.2.0", "package");
  Release("linux-amd64", "0.3.0", "signature");
  // Package and signature are there, but ReadRelease already stops at the missing manifest.
  Release("linux-amd64", "0.4.0", "manifest");
  WriteAll(updates_ + "/linux-amd64/0.5.0/manifest.json",
           R"({"version":"0.1.0","file":"kest-0.5.0.tar.gz"})");
  // The folder name does not parse as a version, so it is skipped before its manifest is opened.
  WriteAll(updates_ + "/linux-amd64/not-a-version/manifest.json", "{}");
  // Higher than the complete Linux releases, so an answer that mixed up the platforms would show
  // as 1.0.0.
  Release("darwin-arm64", "1.0.0");
  Serve();

  // Without a current version the answer is the newest one. With one, equal (0.1.10) or higher
  // (0.9.0) gives 204, while 0.1.10-rc.1 still gets the update because a pre-release sorts below
  // its release. A well-formed but unknown platform is 404; a malformed platform or version is
  // 400.
  struct {
    std::string path;
    int status;
    std::string version;  // of the answer, when 200
  } cases[] = {
      {"/v0/update/linux/amd64", 200, "0.1.10"},
      {"/v0/update/darwin/arm64", 200, "1.0.0"},
      {"/v0/update/darwin/aarch64", 200, "1.0.0"},
      {"/v0/update/plan9/amd64", 404, ""},
      {"/v0/update/Linux/amd64", 400, ""},
      {"/v0/update/linux/amd64/0.1.10", 204, ""},
      {"/v0/update/linux/amd64/0.9.0", 204, ""},
      {"/v0/update/linux/amd64/0.1.9", 200, "0.1.10"},
      {"/v0/update/linux/x86_64/0.1.10-rc.1", 200, "0.1.10"},
      {"/v0/update/macos/arm64/0.1.21", 200, "1.0.0"},
      {"/v0/update/plan9/amd64/0.1.0", 404, ""},
      {"/v0/update/linux/amd64/latest", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << c.path;
    }
    // Only the 200 answers carry JSON; both routes put the version under the same key, so one
    // check serves them.
    if (c.status != 200) continue;
    auto j = ParseJson(r.body, c.path);
    ASSERT_TRUE(j.ok()) << r.body;
    EXPECT_EQ(j->value("version", ""), c.version) << c.path;
  }

  // The manifest the desktop updater reads, and the package behind its url.
  auto m = ParseJson(Get("/v0/update/linux/amd64/0.1.0").body, "manifest").value_or(Json());
  EXPECT_EQ(m.value("notes", ""), "notes of 0.1.10");
  EXPECT_EQ(m.value("pub_date", ""), "2026-12-01T10:00:00Z");
  EXPECT_EQ(m.value("signature", ""), "untrusted comment: sig of 0.1.10\nRWQ\n");
  // No --public-url was given, so the base comes from the request's Host header and equals the
  // address the client used.
  EXPECT_EQ(m.value("url", ""), srv_.base() + "/v0/update/linux/amd64/0.1.10/kest-0.1.10.tar.gz");
  auto pkg = Get(m.value("url", ""));
  EXPECT_EQ(pkg.status, 200);
  EXPECT_EQ(pkg.body, "package 0.1.10");
}

// Three baits are laid: a file outside the updates directory, one at its root, and a link inside a
// release that points to the outer one.
TEST_F(UpdatesTest, PackagesOnlyFromTheTree) {
  Release("linux-amd64", "0.1.0");
  WriteAll(dir_.Sub("secret.txt"), "secret");
  WriteAll(updates_ + "/secret.txt", "secret");
  // The link's name passes FileName, so the request gets as far as opening the file. That is why
  // the table expects 404 for it and not 400.
  ASSERT_EQ(::symlink(dir_.Sub("secret.txt").c_str(),
                      (updates_ + "/linux-amd64/0.1.0/link.tar.gz").c_str()),
            0);
  // The trailing slash checks that the server trims it; otherwise the url below would hold "//v0".
  Serve({"--public-url", "https://updates.example.test/"});
  EXPECT_EQ(ParseJson(Get("/v0/update/linux/amd64/0.0.1").body, "m")->value("url", ""),
            "https://updates.example.test/v0/update/linux/amd64/0.1.0/kest-0.1.0.tar.gz");
  // 400 means a name was refused before a path was built from it, 404 that the name was fine but
  // no regular file was found. With %2F the slashes stay inside one route element, so the
  // handler's own checks have to refuse them.
  struct {
    std::string path;
    int status;
  } cases[] = {
      {"/v0/update/linux/amd64/0.1.0/kest-0.1.0.tar.gz", 200},
      {"/v0/update/linux/amd64/0.1.0/kest-0.1.0.tar.gz.minisig", 200},
      {"/v0/update/linux/amd64/0.1.0/nope.tar.gz", 404},
      {"/v0/update/linux/amd64/0.1.0/link.tar.gz", 404},
      {"/v0/update/linux/amd64/0.1.0/..%2F..%2Fsecret.txt", 400},
      {"/v0/update/linux/amd64/0.1.0/.hidden", 400},
      {"/v0/update/linux/amd64/..%2F..%2Fsecret.txt/x", 400},
      {"/v0/update/..%2F..%2F/amd64/0.1.0/secret.txt", 400},
      {"/v0/update/linux/..%2F..%2F/0.1.0/secret.txt", 400},
      {"/v0/update/linux/amd64/0.1.0/..", 400},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    // Checked for each status, so an error message that carried the file's text would fail too.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
  }
}

// srv_ is never started here, so Get is given full URLs on the plain server.
TEST_F(UpdatesTest, WithoutDirectoryNothingIsOffered) {
  kest::testing::LiveServer plain;
  ASSERT_TRUE(
      plain.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("store"), "--insecure"}, Env()));
  for (const char* p : {"/v0/update/linux/amd64", "/v0/update/linux/amd64/0.1.0",
                        "/v0/update/linux/amd64/0.1.0/kest.tar.gz"})
    EXPECT_EQ(Get(plain.base() + p).status, 404) << p;
}

// `command -v` exits with 0 only when the shell finds the program.
bool HaveMinisign() {
  return kest::testing::RunProcess({"/bin/sh", "-c", "command -v minisign"}).exit_code == 0;
}

TEST_F(UpdatesTest, ReleaseScriptWritesASignedRelease) {
  if (!HaveMinisign()) GTEST_SKIP() << "minisign is not installed";
  const std::string key = dir_.Sub("keys/release.key"), pub = dir_.Sub("keys/release.pub");
  std::filesystem::create_directories(dir_.Sub("keys"));
  // The paths go in as $1 and $2, with "sh" filling $0, so the shell never parses them as code. -W
  // makes a key without a password, which keeps minisign from prompting.
  auto gen = kest::testing::RunProcess(
      {"/bin/sh", "-c", "minisign -G -W -p \"$1\" -s \"$2\"", "sh", pub, key});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // The binary of this build is packed as it is.
  std::string build_dir = std::filesystem::path(kest::testing::KestSyncBinary())
                              .parent_path()
                              .parent_path()
                              .parent_path();
  std::string script = kest::testing::TestData("../scripts/release.sh");
  auto run = [&](std::map<std::string, std::string> env, std::vector<std::string> extra) {
    // The quotes and the line break in the notes must survive the script's JSON writing and the
    // server's reading; the served manifest is compared with them below.
    std::vector<std::string> argv = {
        script,        "--updates", updates_,  "--no-build",
        "--build-dir", build_dir,   "--notes", "fixes \"sync\"\nand more"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return kest::testing::RunProcess(argv, env);
  };
  auto res = run({{"KEST_RELEASE_KEY", key}}, {});
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  // A second release of the same version is refused, and so is a key kept in the repository.
  EXPECT_NE(run({}, {"--key", key}).exit_code, 0);
  // The script file itself serves as a key that lies in the repository. Another arch means the
  // refusal cannot come from the release that already exists, and the error text confirms the
  // reason.
  auto inside = run({}, {"--key", script, "--arch", "other"});
  EXPECT_NE(inside.exit_code, 0);
  EXPECT_NE(inside.err.find("outside the repository"), std::string::npos) << inside.err;

  Serve();
  auto version =
      ParseJson(Get(std::string("/v0/update/") + BuildOS() + "/" + BuildArch()).body, "version")
          ->value("version", "");
  EXPECT_EQ(version, kVersion);
  // 0.0.1 is given as the current version so that the answer is a manifest and not 204.
  auto m =
      ParseJson(Get(std::string("/v0/update/") + BuildOS() + "/" + BuildArch() + "/0.0.1").body,
                "manifest")
          .value_or(Json());
  EXPECT_EQ(m.value("notes", ""), "fixes \"sync\"\nand more");
  auto pkg = Get(m.value("url", ""));
  ASSERT_EQ(pkg.status, 200);
  WriteAll(dir_.Sub("dl/pkg.tar.gz"), pkg.body);
  WriteAll(dir_.Sub("dl/pkg.tar.gz.minisig"), m.value("signature", ""));
  // The served signature verifies the served package with the public key; the package holds the
  // per-user install.
  auto verify = kest::testing::RunProcess(
      {"/bin/sh", "-c", "minisign -V -p \"$1\" -m \"$2\"", "sh", pub, dir_.Sub("dl/pkg.tar.gz")});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  auto list = kest::testing::RunProcess(
      {"/bin/sh", "-c", "tar tzf \"$1\"", "sh", dir_.Sub("dl/pkg.tar.gz")});
  EXPECT_NE(list.out.find("bin/kest-sync"), std::string::npos) << list.out;
  // A package changed after signing does not verify.
  WriteAll(dir_.Sub("dl/pkg.tar.gz"), pkg.body + "x");
  // One byte was appended while the signature file stayed as it was, so a non-zero exit shows that
  // the signature covers the content.
  EXPECT_NE(kest::testing::RunProcess({"/bin/sh", "-c", "minisign -V -p \"$1\" -m \"$2\"", "sh",
                                       pub, dir_.Sub("dl/pkg.tar.gz")})
                .exit_code,
            0);
}

}  // namespace
}  // namespace kest::server
