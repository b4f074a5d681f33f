// Two and three devices syncing one chat through one store: whatever the order of their syncs and
// whatever their clocks say, they end with the same records, every turn any of them wrote is in the
// live chat or in a counted conflict copy, and a further sync changes nothing. Every case runs
// twice: through a shared folder, and through the real sync server with each device on its own
// token.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "engine_fixture.h"
#include "syncengine/converge.h"
#include "testing/live_server.h"
#include "transport/kesthttp.h"

namespace kest::syncengine {
namespace {

constexpr int64_t kT0 = 1760000000;
constexpr char kAdmin[] = "admin-token-0123456789";

enum class StoreKind { kFolder, kServer };

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : SplitRecords(text).lines) out.emplace_back(l);
  return out;
}

// What identifies a record across its stored (sanitised) and local forms.
std::vector<std::string> RecordKeys(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines(text)) {
    std::string u = RecordUuid(l);
    out.push_back(u.empty() ? l : "uuid " + u);
  }
  return out;
}

void SetTime(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Answers the JSON body of a request to the server, or fails the test.
Json Call(transport::KestHTTP& c, const std::string& method, const std::string& path,
          const std::string& body) {
  auto r = c.Do(method, path, &body, "application/json");
  EXPECT_TRUE(r.ok()) << method << " " << path << ": " << r.message();
  if (!r.ok()) return Json();
  EXPECT_EQ(r->status, 200) << method << " " << path << ": " << r->body;
  auto j = ParseJson(r->body, path);
  return j.ok() ? *j : Json();
}

// The devices of one case, each with its own assistant directory, archive and conflicts, and one
// store between them: a shared folder, or a sync server of its own that each device reaches with
// the token it enrolled with.
class World : public EngineTest {
 public:
  using EngineTest::project_;
  void TestBody() override {}
  void Up(StoreKind kind) {
    SetUp();
    kind_ = kind;
    if (kind_ == StoreKind::kFolder) {
      store_ = EngineTest::store_;
      return;
    }
    ASSERT_TRUE(server_.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("server"), "--tenant",
                               "t1", "--token", kAdmin},
                              Env()))
        << server_.line();
    store_ = std::make_shared<transport::KestHTTP>(server_.base(), kAdmin, "");
  }
  void Down() {
    server_.Stop();
    TearDown();
  }

  // The store as device id sees it.
  std::shared_ptr<transport::Backend> Connect(const std::string& id) {
    if (kind_ == StoreKind::kFolder) return store_;
    transport::KestHTTP anon(server_.base(), "", "");
    auto& admin = static_cast<transport::KestHTTP&>(*store_);
    Json code = Call(admin, "POST", "/v0/pairing", "{}")["code"];
    Json enrol = Json::object();
    enrol["device_id"] = id;
    enrol["name"] = id;
    enrol["platform"] = "linux-amd64";
    enrol["code"] = code;
    Json dev = Call(anon, "POST", "/v0/devices", WriteJson(enrol, JsonStyle::kCompact));
    EXPECT_TRUE(dev.contains("token")) << id << " got no token";
    std::string token = dev.contains("token") ? dev["token"].get<std::string>() : "";
    return std::make_shared<transport::KestHTTP>(server_.base(), token, id);
  }

  struct Device {
    Engine eng;
    std::string conflicts_dir;
  };

  void Start(int n, const std::string& fixture) {
    for (int i = 0; i < n; i++) {
      std::string d = dir_.Sub("dev" + std::to_string(i));
      Device dev{MakeEngine(d + "/claude"), d + "/conflicts"};
      dev.eng.backend = Connect("dev" + std::to_string(i));
      dev.eng.blob_dir = d + "/blobs";
      dev.eng.archive_root = d + "/archive";
      dev.eng.conflicts_root = d + "/conflicts";
      dev.eng.state_root = d + "/sync-state";
      devs_.push_back(std::move(dev));
    }
    std::string base = testing::ReadAll(testing::TestData("transcripts/" + fixture));
    for (const auto& l : Lines(base)) {
      if (sid_.empty()) {
        auto j = ParseJson(l, "record");
        if (j.ok() && j->contains("sessionId")) sid_ = (*j)["sessionId"].get<std::string>();
      }
    }
    ASSERT_FALSE(sid_.empty());
    Write(0, base, kT0, 500);
    for (int i = 0; i < n; i++) Sync(i);
    EXPECT_EQ(conflicts_, 0);
  }

  std::string Path(int d) const { return devs_[d].eng.LocalDir(project_) + "/" + sid_ + ".jsonl"; }
  std::string Read(int d) const { return PathExists(Path(d)) ? testing::ReadAll(Path(d)) : ""; }
  void Write(int d, const std::string& text, int64_t sec, long nsec) {
    testing::WriteAll(Path(d), text);
    SetTime(Path(d), sec, nsec);
    for (const auto& l : Lines(text)) written_.insert(l);
  }
  // A new user turn in the assistant's shape, hung from the last record of device d.
  std::string Turn(int d, const std::string& text) {
    std::string parent = last_turn_[d];
    for (const auto& l : Lines(Read(d))) {
      std::string u = RecordUuid(l);
      if (!u.empty()) parent = u;
    }
    std::string uuid = "00000000-0000-4000-8000-" + Sprintf("%012d", ++turns_);
    turn_uuids_.insert(uuid);
    last_turn_[d] = uuid;
    return R"({"parentUuid":")" + parent +
           R"(","isSidechain":false,"type":"user","message":{"role":"user","content":")" + text +
           R"("},"uuid":")" + uuid + R"(","timestamp":"2026-03-01T10:00:00.000Z","sessionId":")" +
           sid_ + R"(","version":"2.1.348"})" + "\n";
  }
  void Append(int d, const std::string& lines, int64_t sec, long nsec) {
    Write(d, Read(d) + lines, sec, nsec);
  }

  // What the daemon and the sync command do: pull, then push.
  void Sync(int d) {
    RunResult pl = devs_[d].eng.Pull(project_);
    EXPECT_TRUE(pl.ok()) << "device " << d << ": " << pl.message();
    RunResult ps = devs_[d].eng.Push(project_);
    EXPECT_TRUE(ps.ok()) << "device " << d << ": " << ps.message();
    conflicts_ += pl.conflicts + ps.conflicts;
    merges_ += pl.merges + ps.merges;
    changed_ += pl.names.size() + ps.names.size();
  }

  std::vector<std::string> ConflictCopies() const {
    std::vector<std::string> out;
    for (const auto& dev : devs_) {
      std::function<void(const std::string&)> walk = [&](const std::string& abs) {
        auto entries = transport::ReadDirSorted(abs);
        if (!entries.ok()) return;
        for (const auto& e : *entries) {
          if (e.is_dir) {
            walk(abs + "/" + e.name);
          } else {
            out.push_back(testing::ReadAll(abs + "/" + e.name));
          }
        }
      };
      walk(dev.conflicts_dir);
    }
    return out;
  }

  // The stored transcript as the store answers it; "" when there is none.
  std::string Stored() const {
    auto r = store_->OpenRemote("t1", "p1", sid_ + ".jsonl");
    EXPECT_TRUE(r.ok()) << r.message();
    if (!r.ok() || !*r) return "";
    auto text = ReadToString(***r);
    EXPECT_TRUE(text.ok()) << text.message();
    return text.ok() ? *text : "";
  }

  StoreKind kind_ = StoreKind::kFolder;
  testing::LiveServer server_;
  std::shared_ptr<transport::Backend> store_;  // the folder, or the server with the admin token

  std::vector<Device> devs_;
  std::string sid_;
  std::set<std::string> written_;     // every complete record any device wrote
  std::set<std::string> turn_uuids_;  // the turns the case added
  std::map<int, std::string> last_turn_;
  int turns_ = 0, conflicts_ = 0, merges_ = 0;
  size_t changed_ = 0;
};

struct Case {
  const char* name;
  int devices;
  const char* fixture;
  std::function<void(World&)> play;
  bool conflict;  // a conflict copy is expected
  bool hidden;    // the chat ends archived or deleted everywhere
};

const char* kPlain = "recorded/2.1.348-mockapi-session.jsonl";
const char* kImages = "sample-synthetic.jsonl";

const Case kCases[] = {
    {"identical", 2, kPlain, [](World&) {}, false, false},
    {"identical_three", 3, kPlain, [](World&) {}, false, false},
    {"prefix_first_ahead", 2, kPlain,
     [](World& w) { w.Append(0, w.Turn(0, "more") + w.Turn(0, "and more"), kT0 + 5, 7); }, false,
     false},
    {"prefix_last_ahead_three", 3, kPlain,
     [](World& w) { w.Append(2, w.Turn(2, "from the third"), kT0 + 5, 7); }, false, false},
    {"prefix_with_the_shorter_copy_clock_ahead", 2, kPlain,
     [](World& w) {
       // The longer copy is written by a device whose clock is far behind; a device whose clock
       // is ahead stored the shorter copy after it.
       std::string shorter = w.Read(1);
       w.Append(0, w.Turn(0, "late clock"), kT0 - 3600, 9);
       StringReader r(shorter);
       ASSERT_TRUE(w.store_->WriteRemote("t1", "p1", w.sid_ + ".jsonl", r, kT0 + 3600).ok());
     },
     false, false},
    {"torn_last_line_here", 2, kPlain,
     [](World& w) {
       std::string full = w.Turn(0, "cut short");
       w.turn_uuids_.clear();  // never complete anywhere: not a turn
       testing::WriteAll(w.Path(0), w.Read(0) + full.substr(0, full.size() / 2));
       SetTime(w.Path(0), kT0 + 50, 3);
     },
     false, false},
    {"torn_here_complete_there", 2, kPlain,
     [](World& w) {
       std::string full = w.Turn(1, "whole there");
       w.Append(1, full, kT0 + 1, 5);
       testing::WriteAll(w.Path(0), w.Read(0) + full.substr(0, full.size() / 3));
       SetTime(w.Path(0), kT0 + 500, 3);
     },
     false, false},
    {"appended_on_both_same_size_same_second", 2, kPlain,
     [](World& w) {
       w.Append(0, w.Turn(0, "aaaa"), kT0 + 10, 100);
       w.Append(1, w.Turn(1, "bbbb"), kT0 + 10, 200);
       ASSERT_EQ(w.Read(0).size(), w.Read(1).size());
     },
     true, false},
    {"appended_on_all_three", 3, kPlain,
     [](World& w) {
       for (int d = 0; d < 3; d++) {
         w.Append(d, w.Turn(d, "turn " + std::to_string(d)) + w.Turn(d, "next"), kT0 + 20 - d, 1);
       }
     },
     true, false},
    {"edited_in_place_same_size_same_second", 2, kPlain,
     [](World& w) {
       std::string text = w.Read(0);
       auto at = text.find(R"("content":"Count to 20000)");
       ASSERT_NE(at, std::string::npos);
       text.replace(at + 11, 5, "COUNT");
       w.Write(0, text, kT0, 999);
     },
     true, false},
    {"edited_same_size_time_restored", 2, kPlain,
     [](World& w) {
       // An edit in place whose modification time was put back: only the status change time
       // tells.
       struct stat st;
       ASSERT_EQ(::stat(w.Path(0).c_str(), &st), 0);
       std::string text = w.Read(0);
       auto at = text.find(R"("content":"Count to 20000)");
       ASSERT_NE(at, std::string::npos);
       text.replace(at + 11, 5, "COUNT");
       w.Write(0, text, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
     },
     true, false},
    {"whole_second_times_append_in_the_pushed_second", 2, kImages,
     [](World& w) {
       // A file system without sub-second times: a record written in the second the last push
       // gave the stored version leaves the file's time at exactly that second.
       auto listed = w.store_->RemoteList("t1", "p1");
       ASSERT_TRUE(listed.ok());
       int64_t stored_mod = 0;
       for (const auto& m : *listed) {
         if (m.name == w.sid_ + ".jsonl") stored_mod = m.mod_time;
       }
       ASSERT_NE(stored_mod, 0);
       w.Append(0, w.Turn(0, "in the same second"), stored_mod, 0);
     },
     false, false},
    {"time_in_the_future", 2, kPlain,
     [](World& w) { w.Append(0, w.Turn(0, "from ahead"), kT0 + 10 * 365 * 86400LL, 1); }, false,
     false},
    {"appended_on_both_clocks_a_day_apart", 2, kPlain,
     [](World& w) {
       w.Append(0, w.Turn(0, "clock ahead"), kT0 + 86400, 5);
       w.Append(1, w.Turn(1, "clock behind"), kT0 - 86400, 6);
     },
     true, false},
    {"racing_pushes_same_size_same_second", 2, kPlain,
     [](World& w) {
       // Both devices push at once: device 0's version goes in, and device 1's rename replaces it
       // at once with a version of the same size and second. Device 0 must still see the change.
       w.Append(0, w.Turn(0, "aaaa"), kT0 + 10, 100);
       w.Append(1, w.Turn(1, "bbbb"), kT0 + 10, 200);
       ASSERT_EQ(w.Read(0).size(), w.Read(1).size());
       RunResult ps = w.devs_[0].eng.Push(w.project_);
       ASSERT_TRUE(ps.ok()) << ps.message();
       auto listed = w.store_->RemoteList("t1", "p1");
       ASSERT_TRUE(listed.ok());
       int64_t mod = 0;
       for (const auto& m : *listed) {
         if (m.name == w.sid_ + ".jsonl") mod = m.mod_time;
       }
       StringReader r(w.Read(1));
       ASSERT_TRUE(w.store_->WriteRemote("t1", "p1", w.sid_ + ".jsonl", r, mod).ok());
     },
     true, false},
    {"file_deleted_here", 2, kPlain, [](World& w) { ::unlink(w.Path(0).c_str()); }, false, false},
    {"chat_deleted_here", 3, kPlain,
     [](World& w) {
       ASSERT_TRUE(w.devs_[0].eng.ArchiveChat(w.project_, w.sid_, "deleted", "d0", kT0 + 1).ok());
     },
     false, true},
    {"archived_there_while_continued_here", 2, kPlain,
     [](World& w) {
       ASSERT_TRUE(w.devs_[0].eng.ArchiveChat(w.project_, w.sid_, "archived", "d0", kT0 + 1).ok());
       w.Append(1, w.Turn(1, "still talking"), kT0 + 2, 11);
       w.Sync(1);  // moves the chat here to the archive while the assistant still writes it
       EXPECT_FALSE(PathExists(w.Path(1)));
       w.Write(1, w.Turn(1, "after the archive"), kT0 + 3, 12);  // the assistant's next line
     },
     false, true},
    {"images_continued_there", 2, kImages,
     [](World& w) { w.Append(1, w.Turn(1, "about that picture"), kT0 + 30, 40); }, false, false},
    {"images_continued_on_both", 3, kImages,
     [](World& w) {
       w.Append(1, w.Turn(1, "from one"), kT0 + 30, 40);
       w.Append(2, w.Turn(2, "from two"), kT0 + 31, 41);
     },
     true, false},
};

class Converge : public ::testing::TestWithParam<std::tuple<Case, StoreKind>> {};

TEST_P(Converge, DevicesEndEqualWithEveryTurn) {
  const Case& c = std::get<0>(GetParam());
  World w;
  w.Up(std::get<1>(GetParam()));
  if (::testing::Test::HasFatalFailure()) return w.Down();
  w.Start(c.devices, c.fixture);
  ASSERT_EQ(w.conflicts_, 0);
  c.play(w);
  for (int round = 0; round < 2; round++) {
    for (int d = 0; d < c.devices; d++) w.Sync(d);
  }

  std::string stored = w.Stored();
  EXPECT_FALSE(SplitRecords(stored).torn) << "a cut line reached the store";
  std::vector<std::string> live_lines;
  if (c.hidden) {
    // Archived everywhere: nothing live, and the stored copy (and each archive) holds every turn.
    for (int d = 0; d < c.devices; d++) EXPECT_FALSE(PathExists(w.Path(d))) << "device " << d;
    for (const auto& l : Lines(stored)) live_lines.push_back(l);
  } else {
    for (int d = 1; d < c.devices; d++) {
      EXPECT_EQ(RecordKeys(w.Read(d)), RecordKeys(w.Read(0))) << "device " << d << " differs";
    }
    EXPECT_EQ(RecordKeys(stored), RecordKeys(w.Read(0))) << "the store differs";
    for (int d = 0; d < c.devices; d++) {
      for (const auto& l : Lines(w.Read(d))) live_lines.push_back(l);
    }
  }
  std::set<std::string> live_uuids, kept(live_lines.begin(), live_lines.end());
  for (const auto& l : live_lines) live_uuids.insert(RecordUuid(l));
  for (const auto& u : w.turn_uuids_) EXPECT_TRUE(live_uuids.count(u)) << "turn " << u << " lost";

  auto copies = w.ConflictCopies();
  for (const auto& copy : copies) {
    for (const auto& l : Lines(copy)) kept.insert(l);
  }
  for (const auto& l : w.written_) {
    std::string u = RecordUuid(l);
    bool sanitized_live = !u.empty() && live_uuids.count(u) && !c.conflict;
    EXPECT_TRUE(kept.count(l) || sanitized_live) << "record neither live nor kept: " << l;
  }
  EXPECT_EQ(static_cast<size_t>(w.conflicts_), copies.size()) << "a conflict copy went uncounted";
  EXPECT_EQ(!copies.empty(), c.conflict);
  if (c.conflict) {
    EXPECT_GT(w.merges_, 0);
  }

  // Converged: one more round moves nothing.
  w.changed_ = 0;
  for (int d = 0; d < c.devices; d++) w.Sync(d);
  EXPECT_EQ(w.changed_, 0u) << "devices still flip between versions";
  w.Down();
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, Converge,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(StoreKind::kFolder, StoreKind::kServer)),
    [](const ::testing::TestParamInfo<std::tuple<Case, StoreKind>>& i) {
      return std::string(std::get<1>(i.param) == StoreKind::kFolder ? "folder_" : "server_") +
             std::get<0>(i.param).name;
    });

}  // namespace
}  // namespace kest::syncengine
