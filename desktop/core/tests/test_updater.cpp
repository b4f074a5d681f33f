/*
 * Takes the updater through its whole path: asking for a manifest, downloading the package,
 * verifying its signature and replacing the program under a temporary prefix. SigningKey produces
 * keys and signatures in the minisign format with libsodium, and Package builds real gzip tars, so
 * the code under test sees the formats it has to parse. The fixture's configuration holds the
 * public half of its key, which makes key_.Sign the only source of acceptable signatures. After a
 * refusal the tests look at the prefix as well as the message, since a failed update must leave
 * nothing behind.
 */
#include <sodium.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "desktop/core/updater.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::desktop {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;
using kest::testing::ReadAll;
using kest::testing::RunProcess;
using kest::testing::WriteAll;

// A signing key in the format of the minisign tools, made afresh for each test.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Goes into both the public key and each signature, so a signature by another key can be
  // reported as such and not merely as a mismatch.
  std::string key_id = RandomBytes(8);

  SigningKey() {
    // sodium_init returns 1 when the library is already initialised, as happens with a second key
    // in one test; only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Base64 of the two-line public key file, as the build setting holds it.
  std::string PublicKeySetting() const {
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42 bytes. They are encoded once for the
    // key line, and the whole file is encoded again for the setting.
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return Base64Encode("untrusted comment: minisign public key\n" + Base64Encode(raw) + "\n");
  }
  std::string Detached(const std::string& msg) const {
    unsigned char sig[crypto_sign_BYTES];
    // The length pointer may be null because a detached signature always has crypto_sign_BYTES
    // bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The signature file; prehashed ("ED") as current tools make it, or over the data ("Ed").
  std::string Sign(const std::string& data, bool prehashed = true) const {
    std::string signed_data = data;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      // An unkeyed 64-byte BLAKE2b hash of the data; in this mode the signature covers the hash
      // and not the package itself.
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      signed_data.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    std::string sig = Detached(signed_data);
    std::string trusted = "timestamp:1781000000\tfile:kest-desktop.tar.gz";
    // The second signature covers the first one followed by the comment text, without the "trusted
    // comment: " label. This ties the comment to one particular signature.
    std::string global = Detached(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           Base64Encode(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
           "\ntrusted comment: " + trusted + "\n" + Base64Encode(global) + "\n";
  }
};

// The first bytes of a 64-bit little-endian ELF program for the given machine number.
std::string FakeProgram(int machine, const std::string& tag) {
  // 64 bytes is the size of a 64-bit ELF header. Byte 4 gives the class, byte 5 the byte order,
  // and bytes 18 and 19 the machine, low byte first: 183 is stored as 0xb7, 0x00.
  std::string b(64, '\0');
  // The literal is split because E is a hex digit: written together, "\x7fE" would be read as one
  // longer escape.
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = 2;
  b[5] = 1;
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  return b + tag;
}

class Updater : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The endpoint stays empty here; only the HTTP test needs one and fills it in.
    cfg_ = {"", key_.PublicKeySetting(), "0.1.21", "linux", "amd64", dir_.Sub("prefix")};
    WriteAll(Installed(), "old program");
  }
  std::string Installed() const { return dir_.Sub("prefix/bin/kest-desktop"); }
  // A gzip tar of files (relative path -> bytes).
  std::string Package(const std::map<std::string, std::string>& files) {
    // Each package gets its own directory, so files of an earlier one cannot slip into the next
    // archive.
    std::string root = dir_.Sub("pkg-" + std::to_string(++packages_));
    for (const auto& [rel, bytes] : files) WriteAll(root + "/" + rel, bytes);
    std::string out = root + ".tar.gz";
    // Packing "." makes the entry names start with "./", as in ./bin/kest-desktop.
    auto r = RunProcess({"/bin/tar", "-czf", out, "-C", root, "."});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadAll(out);
  }
  // Looks only at the top level of the prefix. SetUp has to have created it, as directory_iterator
  // throws on a missing directory.
  bool LeftoversInPrefix() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Sub("prefix"))) {
      if (e.path().filename().string().rfind(".kest-update-", 0) == 0) return true;
    }
    return false;
  }

  SigningKey key_;
  UpdaterConfig cfg_;
  int packages_ = 0;
};

TEST_F(Updater, RefusedPackagesLeaveTheInstalledProgramAlone) {
  std::string good = Package({{"bin/kest-desktop", FakeProgram(62, "new")},
                              {"lib/kest-desktop/resources/kest-sync-linux-amd64", "sidecar"}});
  std::string arm = Package({{"bin/kest-desktop", FakeProgram(183, "arm")}});
  std::string no_program = Package({{"share/readme", "x"}});
  SigningKey other;
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    const char* error;
  };
  // Each row breaks one thing. The packages for another architecture and without a program are
  // signed correctly, so only the check of their contents can refuse them. The truncated one
  // carries the signature of the full bytes.
  const Case cases[] = {
      {"signed with another key", good, other.Sign(good),
       "update: the package was signed with another key"},
      {"bad signature", good, key_.Sign(good + "x"),
       "update: the signature does not match the package"},
      {"truncated download", good.substr(0, good.size() / 2), key_.Sign(good),
       "update: the signature does not match the package"},
      {"another architecture", arm, key_.Sign(arm),
       "update: the package is for another architecture"},
      {"no program", no_program, key_.Sign(no_program),
       "update: the package holds no bin/kest-desktop"},
      {"not a signature", good, "hello", "update: the signature is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = InstallUpdate(cfg_, c.package, c.signature);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(ReadAll(Installed()), "old program");
    // The good package holds this file, so finding it here would mean that unpacking had reached
    // the prefix before the refusal.
    EXPECT_FALSE(std::filesystem::exists(
        dir_.Sub("prefix/lib/kest-desktop/resources/kest-sync-linux-amd64")));
    EXPECT_FALSE(LeftoversInPrefix());
  }
}

TEST_F(Updater, TrustedCommentIsCoveredByTheSignature) {
  std::string good = Package({{"bin/kest-desktop", FakeProgram(62, "new")}});
  std::string sig = key_.Sign(good);
  std::string forged = sig;
  // Changes only the comment and keeps its length. The signature over the package still matches,
  // so the second signature alone must catch it.
  forged.replace(forged.find("file:"), 5, "FILE:");
  EXPECT_EQ(VerifyMinisign(cfg_.pubkey_b64, good, forged).message(),
            "update: the trusted comment's signature does not match");
  // The older form, signed over the data itself, is accepted as well.
  EXPECT_TRUE(VerifyMinisign(cfg_.pubkey_b64, good, key_.Sign(good, false)).ok());
}

TEST_F(Updater, GoodPackageInstalls) {
  std::string good = Package({{"bin/kest-desktop", FakeProgram(62, "new")},
                              {"lib/kest-desktop/resources/kest-sync-linux-amd64", "sidecar"}});
  Status st = InstallUpdate(cfg_, good, key_.Sign(good));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadAll(Installed()), FakeProgram(62, "new"));
  EXPECT_EQ(ReadAll(dir_.Sub("prefix/lib/kest-desktop/resources/kest-sync-linux-amd64")),
            "sidecar");
  EXPECT_FALSE(LeftoversInPrefix());
}

TEST_F(Updater, CheckDownloadInstallOverHttp) {
  std::string good = Package({{"bin/kest-desktop", FakeProgram(62, "v2")}});
  // The handler captures this and cut by reference, so the test changes the server's answers
  // between calls without restarting it.
  std::string manifest_version = "0.1.22";
  bool cut = false;
  FakeServer srv([&](const FakeRequest& r) {
    if (r.target == "/v0/update/linux/amd64/0.1.21") {
      // Status 204 without a manifest must read as "no update", not as an error.
      if (manifest_version.empty()) {
        FakeReply none;
        none.status = 204;
        none.reason = "No Content";
        return none;
      }
      return FakeReply::Json(
          200, "OK",
          WriteJson(Json{{"version", manifest_version},
                         {"url", "http://127.0.0.1:" + std::to_string(0) + "/unused"},
                         {"signature", Base64Encode(key_.Sign(good))},
                         {"notes", "fixes"}},
                    JsonStyle::kCompact));
    }
    if (r.target == "/pkg.tar.gz") {
      FakeReply p;
      p.headers.emplace_back("Content-Type", "application/gzip");
      p.body = good;
      if (cut) p.act = FakeReply::Act::kCloseMidBody;
      return p;
    }
    return FakeReply::Json(404, "Not Found", "{}");
  });
  // The placeholders are filled from cfg_, giving /v0/update/linux/amd64/0.1.21, the one path the
  // handler answers with a manifest.
  cfg_.endpoint = srv.Base() + "/v0/update/{{target}}/{{arch}}/{{current_version}}";

  // No manifest, the installed version, and an older one. "0.1.3" shows that parts are compared as
  // numbers: 3 is less than 21, though as text "0.1.3" sorts after "0.1.21".
  for (const char* v : {"", "0.1.21", "0.1.3"}) {
    manifest_version = v;
    auto none = CheckForUpdate(cfg_);
    ASSERT_TRUE(none.ok()) << none.message();
    EXPECT_FALSE(none->has_value()) << v;
  }
  manifest_version = "0.1.22";
  auto info = CheckForUpdate(cfg_);
  ASSERT_TRUE(info.ok()) << info.message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->version, "0.1.22");
  // The manifest carries the signature in Base64; here it is already decoded, in the form
  // InstallUpdate takes.
  EXPECT_EQ((*info)->signature.rfind("untrusted comment:", 0), 0u);
  (*info)->url = srv.Base() + "/pkg.tar.gz";

  // A connection closed in the middle of the body must give an error, not a shorter package. The
  // null callback shows that progress reporting is optional.
  cut = true;
  auto partial = DownloadUpdate(**info, nullptr);
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(ReadAll(Installed()), "old program");

  cut = false;
  int64_t last_done = 0, last_total = 0;
  auto pkg = DownloadUpdate(**info, [&](int64_t d, int64_t t) {
    last_done = d;
    last_total = t;
  });
  ASSERT_TRUE(pkg.ok()) << pkg.message();
  // The last progress report must reach the full size, or a progress bar would stop short of the
  // end.
  EXPECT_EQ(last_done, static_cast<int64_t>(good.size()));
  EXPECT_EQ(last_total, static_cast<int64_t>(good.size()));
  ASSERT_TRUE(InstallUpdate(cfg_, *pkg, (*info)->signature).ok());
  EXPECT_EQ(ReadAll(Installed()), FakeProgram(62, "v2"));
}

}  // namespace
}  // namespace kest::desktop
