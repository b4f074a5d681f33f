/*
 * Pins the identity functions to exact strings, patterns and bytes on disk. The encoding tests
 * compare directory names with fixed values and, for long paths, with a suffix hashed here a
 * second time, so a change in the implementation's hash shows as a mismatch. The device and
 * project tests share a temporary-directory fixture and go through real files: they write a
 * record, read the raw bytes back, then call again and check what changed and what stayed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/fs.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "testing/testing.h"

namespace kest::identity {
namespace {

// The assistant's hash suffix, computed independently of the implementation's code path.
std::string Hashed(const std::u16string& units) {
  // Each unit does h = h * 31 + c, wrapped to 32 bits by the unsigned arithmetic. For "ab" that is
  // 97 * 31 + 98 = 3105, written "2e9" in base 36.
  int32_t h = 0;
  for (char16_t c : units) h = static_cast<int32_t>(static_cast<uint32_t>(h) * 31u + c);
  // Widening comes before the negation because the lowest int32_t has no positive counterpart in
  // 32 bits.
  uint64_t v = h < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(h)) : static_cast<uint64_t>(h);
  std::string out;
  // The loop runs at least once, so a zero hash still gives "0".
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

TEST(EncodeCWD, MatchesTheAssistantsNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/work/app_v2.1", "-work-app-v2-1"},
      {"/home/dev/app_v2.1", "-home-dev-app-v2-1"},
      {"/tmp/a b", "-tmp-a-b"},
      {"/home/dev/a b", "-home-dev-a-b"},
      {"/x/\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82\xd1\x8b", "-x--------"},  // 7 Cyrillic
      {"/x/cafe\xcc\x81", "-x-caf-"},  // e + combining mark: composed first, one "-"
      {"/x/caf\xc3\xa9", "-x-caf-"},
      {"/x/\xf0\x9f\x9a\x80", "-x---"},  // an emoji is two UTF-16 units
      {"/x/bad\xff", "-x-bad-"},         // an invalid byte is one "-"
      {"/A-Z_09", "-A-Z-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCWD(c.in), c.want) << "input: " << c.in;
}

TEST(EncodeCWD, LongPathsAreCutAndHashed) {
  // 200 is the last length kept whole and 201 the first that is cut, so both sides of the limit
  // are tried.
  for (size_t len : {199u, 200u, 201u, 300u}) {
    std::string path = "/" + std::string(len - 1, 'a');
    std::string got = EncodeCWD(path);
    if (len <= 200) {
      EXPECT_EQ(got, "-" + std::string(len - 1, 'a')) << "length " << len;
      continue;
    }
    std::u16string units(path.begin(), path.end());
    EXPECT_EQ(got, "-" + std::string(199, 'a') + "-" + Hashed(units)) << "length " << len;
    // 200 kept characters, a dash and at most six base-36 digits, since 2^31 is below 36^6.
    EXPECT_LE(got.size(), 207u);
  }
  // The hash runs over UTF-16 units of the path, so an emoji contributes its surrogate pair.
  std::string emoji_path = "/" + std::string(220, 'b') + "\xf0\x9f\x98\x80";
  // The emoji lies beyond the cut, so only the hash can show how it was counted.
  std::u16string units = u"/" + std::u16string(220, u'b') + u"\xD83D\xDE00";
  EXPECT_EQ(EncodeCWD(emoji_path), "-" + std::string(199, 'b') + "-" + Hashed(units));
}

TEST(NewID, IsLowercaseVersion4) {
  // The fixed 4 is the version digit; [89ab] holds the variant bits.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string prev;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    EXPECT_NE(id, prev);
    prev = id;
  }
}

class DeviceTest : public testing::TempDirTest {};

TEST_F(DeviceTest, EnsureDeviceCreatesOnceAndKeepsTheId) {
  auto fresh = LoadDevice(paths::Layout::FromEnvironment());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->device_id, "");

  auto d1 = EnsureDevice(paths::Layout::FromEnvironment(), "");
  ASSERT_TRUE(d1.ok()) << d1.message();
  EXPECT_EQ(d1->name, "");
  std::string file = paths::Layout::FromEnvironment().DeviceFile();
  // The whole text is compared, so key order, indent and the absent final newline are part of the
  // format.
  EXPECT_EQ(testing::ReadAll(file),
            "{\n  \"device_id\": \"" + d1->device_id + "\",\n  \"name\": \"\"\n}");
  EXPECT_EQ(testing::FileMode(file), 0644);

  auto d2 = EnsureDevice(paths::Layout::FromEnvironment(), "laptop <work>");
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2->device_id, d1->device_id);
  EXPECT_EQ(testing::ReadAll(file), "{\n  \"device_id\": \"" + d1->device_id +
                                        "\",\n  \"name\": \"laptop \\u003cwork\\u003e\"\n}");

  // Same name again, or an empty name: nothing is rewritten.
  struct stat before {};
  ::stat(file.c_str(), &before);
  ::chmod(file.c_str(), 0444);
  // The file was made with mode 0644, so finding 0444 afterwards is the sign that it was not
  // replaced.
  EXPECT_TRUE(EnsureDevice(paths::Layout::FromEnvironment(), "laptop <work>").ok());
  auto d3 = EnsureDevice(paths::Layout::FromEnvironment(), "");
  ASSERT_TRUE(d3.ok());
  EXPECT_EQ(d3->name, "laptop <work>");
  EXPECT_EQ(testing::FileMode(file), 0444);
}

TEST_F(DeviceTest, MalformedDeviceFileIsAnErrorAndLeftAlone) {
  ASSERT_TRUE(MkdirAll(paths::Layout::FromEnvironment().Home()).ok());
  testing::WriteAll(paths::Layout::FromEnvironment().DeviceFile(), "{not json");
  auto d = EnsureDevice(paths::Layout::FromEnvironment(), "x");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message.find("device.json"), std::string::npos) << d.error().message;
  // The broken file must keep its bytes: writing a fresh record over it would lose the old id.
  EXPECT_EQ(testing::ReadAll(paths::Layout::FromEnvironment().DeviceFile()), "{not json");
  // Unknown keys are ignored, missing keys read as empty.
  testing::WriteAll(paths::Layout::FromEnvironment().DeviceFile(), R"({"name":"n","extra":[1]})");
  auto ok = LoadDevice(paths::Layout::FromEnvironment());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "n");
  EXPECT_EQ(ok->device_id, "");
}

TEST_F(DeviceTest, ProjectMarkerRoundTrip) {
  std::string folder = dir_.Sub("proj");
  // An empty sync object leaves no "sync" key in the expected text.
  Project p{kProjectSchema, "id-1", "proj", "", "", Json::object()};
  ASSERT_TRUE(WriteProject(folder, p).ok());
  EXPECT_EQ(testing::ReadAll(ProjectFilePath(folder)),
            "{\n  \"schema\": \"kest.project/v0\",\n  \"project_id\": \"id-1\",\n  \"name\": "
            "\"proj\",\n  \"tenant\": \"\",\n  \"created\": \"\"\n}");
  p.sync = Json{{"z", 1}, {"a", {1, 2}}};
  ASSERT_TRUE(WriteProject(folder, p).ok());
  auto back = LoadProject(folder);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->project_id, "id-1");
  EXPECT_EQ(back->sync, p.sync);
  // "z" was given first, yet "a" is expected first in the file.
  EXPECT_NE(testing::ReadAll(ProjectFilePath(folder)).find("\"sync\": {\n    \"a\""),
            std::string::npos);

  testing::WriteAll(ProjectFilePath(folder), "nope");
  // Unlike device.json, a project marker that is absent is an error, just as a malformed one is.
  EXPECT_FALSE(LoadProject(folder).ok());
  EXPECT_FALSE(LoadProject(dir_.Sub("missing")).ok());
}

}  // namespace
}  // namespace kest::identity
