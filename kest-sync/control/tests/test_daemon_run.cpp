// The daemon as a running program: started on an ephemeral loopback port and stopped by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/sys.h"
#include "control/tests/daemon_proc.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "transport/backend.h"

namespace kest::control {
namespace {

using kest::testing::FileMode;
using kest::testing::ReadAll;
using kest::testing::WriteAll;
using testsupport::Answer;
using testsupport::Call;
using testsupport::DaemonProc;
using testsupport::EventStream;

// The whole refusal body with its final newline, compared byte for byte for bearer headers and for
// the query token of the event stream alike.
constexpr char kUnauthorized[] =
    "{\"error\":{\"code\":\"unauthorized\",\"message\":\"missing or wrong local token\"}}\n";

// Runs each daemon as a child process inside the test's temporary directory. The daemon and the
// test agree on file locations because both take them from the same environment, so a test can
// plant files before Start and read back what the daemon wrote.
class DaemonRun : public kest::testing::TempDirTest {
 protected:
  // Entries in extra replace those of Env() with the same name. The port check is an EXPECT
  // because a function that returns a value cannot use ASSERT, so after a failed start the caller
  // still gets the object and its own checks fail too.
  std::unique_ptr<DaemonProc> Start(std::vector<std::string> args = {},
                                    std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    // The counter gives each daemon of one test its own stderr file, daemon.err.0, then
    // daemon.err.1, so the log of a killed daemon does not mix with that of its successor.
    auto d =
        std::make_unique<DaemonProc>(args, env, dir_.Sub("daemon.err." + std::to_string(n_++)));
    EXPECT_GT(d->port, 0) << d->line() << d->Err();
    return d;
  }
  std::string Bearer(const DaemonProc& d) const { return "Bearer " + d.token; }
  int n_ = 0;
};

// Checks the three things a start leaves behind: the daemon file, the line on stdout and the
// banner on stderr. Port 9 on loopback is just an address to show in the banner; nothing here
// needs it to answer.
TEST_F(DaemonRun, StartWritesDaemonFileLineAndBanner) {
  auto d = Start({"--server", "http://127.0.0.1:9/", "--interval", "0"});
  // The file was written before the line was printed, so before any request could be answered.
  std::string file = ReadAll(paths::Layout::FromEnvironment().DaemonFile());
  EXPECT_EQ(FileMode(paths::Layout::FromEnvironment().DaemonFile()), 0600);
  // Parsed with order kept, since the comparison of keys below also fixes the order in which they
  // are written.
  auto j = ParseOrderedJson(file, "daemon.json");
  ASSERT_TRUE(j.ok()) << file;
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pid", "port", "token", "contour", "version", "started"}));
  EXPECT_EQ((*j)["pid"].get<int>(), d->pid());
  EXPECT_EQ((*j)["port"].get<int>(), d->port);
  EXPECT_EQ((*j)["token"].get<std::string>(), d->token);
  // Length and alphabet together pin the token to 32 lowercase hex digits.
  EXPECT_EQ(d->token.size(), 32u);
  EXPECT_EQ(d->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*j)["contour"], "v0");
  EXPECT_EQ((*j)["version"], "0.1.0");
  // Only the length is checked, as the value changes with each run: a UTC time to the second such
  // as 2026-01-02T03:04:05Z has 20 characters.
  EXPECT_EQ((*j)["started"].get<std::string>().size(), 20u);
  // back() needs a non-empty string; the parse asserted above has already ruled out an empty file.
  EXPECT_NE(file.back(), '\n');
  // The control token stays in the 0600 daemon file: output ends up in logs.
  EXPECT_EQ(d->line(), "{\"contour\":\"v0\",\"port\":" + std::to_string(d->port) + "}");
  // The server URL as given (the command trims the slash); an interval of 0 means 30 s.
  std::string banner = "kest-sync daemon → http://127.0.0.1:" + std::to_string(d->port) +
                       "  server=http://127.0.0.1:9 reconcile=30s\n";
  // Equality, not a search: the text returned must be the banner and nothing besides.
  EXPECT_EQ(d->WaitErr(banner), banner);
  EXPECT_EQ(Call("GET", d->URL("/v0/health")).status, 200);
}

// Sends 16 routes with 5 wrong headers, 80 requests in all, and wants the same 401 from each. A
// new route that needs the token belongs in this table, or nothing here notices when its check is
// left out.
TEST_F(DaemonRun, EveryTokenRouteRefusesWithoutTheTokenAndAllCarryContour) {
  auto d = Start();
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"POST", "/v0/login"},
                {"GET", "/v0/status"},
                {"GET", "/v0/folders"},
                {"POST", "/v0/folders"},
                {"DELETE", "/v0/folders"},
                {"DELETE", "/v0/projects/p1"},
                {"POST", "/v0/sync"},
                {"POST", "/v0/projects/p1/chats/s1/archive"},
                {"POST", "/v0/projects/p1/chats/s1/restore"},
                {"POST", "/v0/rustdesk/provision"},
                {"GET", "/v0/rustdesk/dev1"},
                {"GET", "/v0/update/check"},
                {"POST", "/v0/pairing"},
                {"GET", "/v0/devices"},
                {"DELETE", "/v0/devices/dev1"},
                {"GET", "/v0/events"}};
  // Near misses, one for each part of the check: an empty value, a short token, the scheme in
  // lower case, one character too many, and the right token without its scheme. A comparison by
  // prefix would let the fourth through.
  const std::string wrong[] = {"", "Bearer 0123", "bearer " + d->token, "Bearer " + d->token + "0",
                               d->token};
  for (const auto& rt : routes) {
    for (const auto& auth : wrong) {
      Answer a = Call(rt.method, d->URL(rt.path), auth);
      // The loops go on after a failed EXPECT, so the tag has to tell which route and header it
      // was.
      std::string tag = std::string(rt.method) + " " + rt.path + " [" + auth + "]";
      EXPECT_EQ(a.status, 401) << tag;
      EXPECT_EQ(a.body, kUnauthorized) << tag;
      EXPECT_EQ(a.contour, "v0") << tag;
      EXPECT_EQ(a.content_type, "application/json") << tag;
    }
  }
  // Health is the route that answers without a token, so its body is pinned whole: nothing more
  // may show up there unnoticed.
  Answer health = Call("GET", d->URL("/v0/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body,
            "{\"contour\":\"v0\",\"loggedIn\":false,\"ok\":true,\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(health.contour, "v0");
  // Written while the daemon runs: loggedIn has to follow the token file without a restart. The
  // blanks and newline around the value must not make it count as empty.
  WriteAll(paths::Layout::FromEnvironment().TokenFile(), "  abc\n");
  EXPECT_NE(Call("GET", d->URL("/v0/health")).body.find("\"loggedIn\":true"), std::string::npos);
  Answer head = Call("HEAD", d->URL("/v0/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contour, "v0");
  // Sent with the right token, so the 404 is about the path and not about access; the PUT below
  // does the same for a known path with a method it lacks.
  Answer missing = Call("GET", d->URL("/v0/nothing"), Bearer(*d));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.contour, "v0");
  Answer wrong_method = Call("PUT", d->URL("/v0/status"), Bearer(*d));
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.contour, "v0");
}

// Covers answers that need no sync server: empty lists, rejected input and unknown projects. No
// project is linked in this home, so any id is unknown and the folder list is empty.
TEST_F(DaemonRun, LocalRoutesMapResultsAndErrors) {
  auto d = Start();
  std::string b = Bearer(*d);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* want;  // the whole body, or a part of it when want_part
    // False compares the whole body, final newline included; true looks for want anywhere in it,
    // for answers whose other fields are not fixed here.
    bool part;
  } cases[] = {
      {"GET", "/v0/folders", "", 200, "{\"folders\":[]}\n", false},
      {"POST", "/v0/folders", "{\"path\":\"  \\t \"}", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"path required\"}}\n", false},
      {"POST", "/v0/folders", "", 400, "path required", true},
      {"POST", "/v0/folders", "{\"path\": 7}", 400, "path required", true},
      {"DELETE", "/v0/folders", "{\"path\":\"\"}", 400, "path required", true},
      {"DELETE", "/v0/projects/no-such", "", 404,
       "{\"error\":{\"code\":\"not_found\",\"message\":\"no such project\"}}\n", false},
      {"POST", "/v0/projects/no-such/chats/s1/archive", "", 404,
       "{\"error\":{\"code\":\"not_found\",\"message\":\"no such project \\\"no-such\\\"\"}}\n",
       false},
      {"POST", "/v0/projects/no-such/chats/s1/restore", "", 404, "\"code\":\"not_found\"", true},
      {"GET", "/v0/status", "", 200, "\"syncing\":false,\"folders\":[]}", true},
  };
  for (const auto& c : cases) {
    // Each case gets the right token, so a status of 400 or 404 comes from the route itself.
    Answer a = Call(c.method, d->URL(c.path), b, c.body);
    std::string tag = std::string(c.method) + " " + c.path + " " + c.body;
    EXPECT_EQ(a.status, c.status) << tag << ": " << a.body;
    if (c.part) {
      EXPECT_NE(a.body.find(c.want), std::string::npos) << tag << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, c.want) << tag;
    }
    EXPECT_EQ(a.contour, "v0") << tag;
  }
}

// A sync server stand-in that takes connections and never answers, so a sync run stays busy.
class Blackhole {
 public:
  // Nothing calls accept: the kernel completes the handshake for connections waiting in the listen
  // queue, so a client connects, sends its request and then waits for an answer until it gives up.
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the struct leaves the port at 0, which lets the kernel pick a free one in bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // The chosen port is known only after bind, so it is read back with getsockname, which
    // overwrites the address, and turned to host byte order for use in a URL.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Blackhole() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// Eight requests and a one-second timer compete for the one run allowed. The silent server keeps
// that run open, so a second one starting would show both in the answers and in the log.
TEST_F(DaemonRun, AtMostOneSyncRunUnderConcurrentRequestsAndTimer) {
  // Declared before the daemon, so it is destroyed after it and the port stays open for as long as
  // the daemon runs.
  Blackhole hole;
  std::string base = "http://127.0.0.1:" + std::to_string(hole.port);
  auto d = Start({"--server", base, "--interval", "1"});
  // A linked project bound to the server that never answers.
  std::string folder = dir_.Sub("work/app");
  // The chat file records the folder as its cwd and lies in the directory named after the encoded
  // folder, which gives the run a chat to work on.
  WriteAll(ClaudeDir() + "/" + identity::EncodeCWD(folder) + "/s1.jsonl",
           "{\"type\":\"user\",\"cwd\":\"" + folder + "\",\"sessionId\":\"s1\"}\n");
  // Adding asks the silent server for its projects until that times out; the timer's runs
  // meanwhile find nothing linked. Counted below are the runs once the project is there.
  Answer add = Call("POST", d->URL("/v0/folders"), Bearer(*d), "{\"path\":\"" + folder + "\"}");
  ASSERT_EQ(add.status, 200) << add.body;
  // Marks the end of the log so far. Timer runs from before the project was linked also wrote
  // "sync start", and counting them would break the total of one below.
  const size_t added_at = d->Err().size();

  EventStream ev(d->URL("/v0/events"), Bearer(*d));
  ASSERT_EQ(ev.NextEvent().substr(0, 12), "event: hello");
  // Sized before the threads start and not resized, so the reference each thread holds stays good.
  // Each thread writes its own element, which needs no lock, and the joins come before the first
  // read.
  std::vector<Answer> answers(8);
  std::vector<std::thread> posts;
  for (auto& a : answers)
    posts.emplace_back([&] { a = Call("POST", d->URL("/v0/sync"), Bearer(*d), "{}"); });
  for (auto& t : posts) t.join();
  int started = 0;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 202);
    if (a.body == "{\"started\":true}\n") {
      started++;
    } else {
      EXPECT_EQ(a.body, "{\"alreadyRunning\":true,\"started\":true}\n");
    }
  }
  // Zero is right too: when a timer tick took the flag first, all eight requests are told that a
  // run is already going.
  EXPECT_LE(started, 1);
  // The run that holds the flag is stuck on the server: timer ticks (every second) start nothing.
  std::string first = ev.NextEvent();
  EXPECT_NE(first.find("event: sync.start"), std::string::npos) << first;
  // With a tick each second, 2.5 s spans at least two ticks, and either would have started a run
  // had the flag been free.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Answer again = Call("POST", d->URL("/v0/sync"), Bearer(*d), "{}");
  EXPECT_EQ(again.body, "{\"alreadyRunning\":true,\"started\":true}\n");
  std::string log = d->Err().substr(added_at);
  size_t starts = 0;
  // Steps one past each hit, so the next search does not find the same one again.
  for (size_t p = log.find("sync start"); p != std::string::npos; p = log.find("sync start", p + 1))
    starts++;
  EXPECT_EQ(starts, 1u) << log;
}

// Opens three streams that give the token in different ways and wants the same events on each. The
// long interval keeps timer runs out of the way, and the ping time of 100 ms lets the test see a
// ping without a long wait.
TEST_F(DaemonRun, EventStreamsGetHelloPingsAndManualSyncOnEveryStream) {
  auto d = Start({"--interval", "3600"}, {{"KEST_EVENTS_PING_MS", "100"}});
  EventStream by_header(d->URL("/v0/events"), Bearer(*d));
  EventStream by_query(d->URL("/v0/events?token=" + d->token), "");
  // "Bearer " with nothing after it falls back to the query parameter.
  EventStream empty_bearer(d->URL("/v0/events?token=" + d->token), "Bearer ");
  for (auto* s : {&by_header, &by_query, &empty_bearer}) {
    ASSERT_EQ(s->status, 200) << s->error;
    EXPECT_EQ(s->content_type, "text/event-stream");
    // Next returns pings as well, which is how the order of hello first, then a ping, can be
    // checked.
    EXPECT_EQ(s->Next(), "event: hello\ndata: {\"contour\":\"v0\",\"version\":\"0.1.0\"}");
    EXPECT_EQ(s->Next(), ": ping");
  }
  // No project has this id: the request is still accepted and the id comes back in sync.start,
  // while sync.done reports 0 projects.
  Answer a = Call("POST", d->URL("/v0/sync"), Bearer(*d), "{\"projectId\":\"p-9\"}");
  EXPECT_EQ(a.status, 202);
  for (auto* s : {&by_header, &by_query, &empty_bearer}) {
    // NextEvent is used from here on, since at one ping every 100 ms some may arrive between the
    // events.
    EXPECT_EQ(s->NextEvent(),
              "event: sync.start\ndata: {\"projectId\":\"p-9\",\"source\":\"manual\"}");
    EXPECT_EQ(
        s->NextEvent(),
        "event: sync.done\ndata: {\"projects\":0,\"pulled\":0,\"pushed\":0,\"source\":\"manual\"}");
  }
  // An empty query token is refused like a wrong one; it must not pass as if no token were
  // required.
  for (const char* q : {"/v0/events?token=nope", "/v0/events?token="}) {
    Answer bad = Call("GET", d->URL(q));
    EXPECT_EQ(bad.status, 401) << q;
    EXPECT_EQ(bad.body, kUnauthorized) << q;
  }
  // A wrong bearer token is refused even when the query has the right one.
  EXPECT_EQ(Call("GET", d->URL("/v0/events?token=" + d->token), "Bearer nope").status, 401);
}

// A leftover daemon file must neither stop the next start nor keep its old token alive.
TEST_F(DaemonRun, KilledDaemonLeavesFileNewOneOverwritesItOldTokenRefused) {
  auto first = Start();
  std::string old_token = first->token;
  // SIGKILL cannot be caught, so the daemon gets no chance to remove its file. The check that the
  // old token is still there has to come before the second start, which overwrites it.
  first->Kill(SIGKILL);
  EXPECT_NE(ReadAll(paths::Layout::FromEnvironment().DaemonFile()).find(old_token),
            std::string::npos);
  auto second = Start();
  EXPECT_NE(second->token, old_token);
  std::string file = ReadAll(paths::Layout::FromEnvironment().DaemonFile());
  EXPECT_NE(file.find(second->token), std::string::npos);
  // The file has a space after the colon, unlike the compact line printed on stdout.
  EXPECT_NE(file.find("\"port\": " + std::to_string(second->port)), std::string::npos);
  EXPECT_EQ(Call("GET", second->URL("/v0/status"), "Bearer " + old_token).status, 401);
  EXPECT_EQ(Call("GET", second->URL("/v0/status"), "Bearer " + second->token).status, 200);
}

// A start that fails must leave no daemon file, as a client would read a port and token from it
// that nobody serves. The first daemon is kept alive to hold the port.
TEST_F(DaemonRun, ListenFailureEndsBeforeAnyFile) {
  auto first = Start();
  // Another home, so that the second daemon gets as far as listening.
  auto env = Env();
  env["KEST_HOME"] = dir_.Sub("other/.kest");
  auto res =
      kest::testing::RunKest({"daemon", "--addr", "127.0.0.1:" + std::to_string(first->port)}, env);
  EXPECT_EQ(res.exit_code, 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(res.err.rfind("error: ", 0), 0u) << res.err;
  EXPECT_FALSE(PathExists(dir_.Sub("other/.kest/daemon.json")));
  // Every interface, and a name that only looks like loopback (DNS decides where it points).
  for (const char* addr : {"0.0.0.0:0", "127.evil.example:0", "localhost.evil.example:0"}) {
    // These addresses ask for port 0, so a busy port cannot be the reason for the failure; the
    // message checked below shows that the address was.
    res = kest::testing::RunKest({"daemon", "--addr", addr}, env);
    EXPECT_NE(res.exit_code, 0) << addr;
    EXPECT_NE(res.err.find("not a loopback address"), std::string::npos) << addr << ": " << res.err;
  }
}

// Follows two counts from different sources: conflict copies come from files on disk and show
// before any run, while failedChats appears once a run has failed to store a chat. Project pb has
// neither and must not carry the keys.
TEST_F(DaemonRun, StatusCountsConflictCopiesAndTheLastRunsFailedChats) {
  std::string app = dir_.Sub("w/app"), lib = dir_.Sub("w/lib");
  std::string app_dir = ClaudeDir() + "/" + identity::EncodeCWD(app);
  WriteAll(app_dir + "/s1.jsonl",
           "{\"type\":\"user\",\"cwd\":\"" + app + "\",\"sessionId\":\"s1\"}\n");
  // A tool output over the size limit (sparse, so it costs no disk): s1 cannot be stored whole.
  WriteAll(app_dir + "/s1/tool-results/big.txt", "");
  // 26214401 is 25 * 1024 * 1024 + 1, one byte above 25 MiB. Truncating upwards sets the size
  // without writing data.
  ASSERT_EQ(::truncate((app_dir + "/s1/tool-results/big.txt").c_str(), 26214401), 0);
  WriteAll(ClaudeDir() + "/" + identity::EncodeCWD(lib) + "/s2.jsonl",
           "{\"type\":\"user\",\"cwd\":\"" + lib + "\",\"sessionId\":\"s2\"}\n");
  registry::Transport store{"folder", dir_.Sub("store"), ""};
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [&](registry::Registry& r) {
                r.tenant = "acme";
                registry::Upsert(r, {"pa", "app", app, store});
                registry::Upsert(r, {"pb", "lib", lib, store});
                return Ok();
              }).ok());
  // Planted before the start under the project's id, and counted as the 1 in "1 0" below.
  WriteAll(Home() + "/conflicts/pa/s1.jsonl.2026-12-16T10-00-00Z-0a1b2c3d.conflict", "mine\n");

  auto d = Start({"--server", "http://127.0.0.1:9", "--interval", "3600"});
  // {pa's conflicts, pa's failedChats, whether pb has either key}, from a route's body. The files
  // of a project that did go out count as pushed even when another of its files failed.
  auto counts = [](const std::string& body, const char* route) {
    // A body that does not parse yields "?", which equals no expected value, so the caller's
    // comparison fails as well. An absent key reads as 0, and " pb" is added if the second project
    // carries either key.
    auto j = ParseJson(body, route);
    EXPECT_TRUE(j.ok()) << body;
    if (!j.ok()) return std::string("?");
    const Json& pa = (*j)["folders"][0]["projects"][0];
    const Json& pb = (*j)["folders"][1]["projects"][0];
    EXPECT_EQ(pa["id"], "pa") << body;
    return std::to_string(pa.value("conflicts", 0)) + " " +
           std::to_string(pa.value("failedChats", 0)) +
           (pb.contains("conflicts") || pb.contains("failedChats") ? " pb" : "");
  };
  Answer before = Call("GET", d->URL("/v0/status"), Bearer(*d));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(counts(before.body, "status"), "1 0");

  EventStream ev(d->URL("/v0/events"), Bearer(*d));
  ASSERT_EQ(ev.NextEvent().substr(0, 12), "event: hello");
  ASSERT_EQ(Call("POST", d->URL("/v0/sync"), Bearer(*d), "{}").status, 202);
  EXPECT_EQ(ev.NextEvent().substr(0, 17), "event: sync.start");
  std::string done = ev.NextEvent();
  // The totals cover both projects: the log line checked below gives app one pushed file, so the
  // other two of the three are lib's. One failed chat does not turn the event into an error.
  EXPECT_EQ(done,
            "event: sync.done\ndata: {\"failedChats\":1,\"projects\":2,\"pulled\":0,\"pushed\":3,"
            "\"source\":\"manual\"}");

  // Asked after sync.done, so the failure of the finished run has to be visible by now, in the
  // folders answer as well as in the status.
  Answer after = Call("GET", d->URL("/v0/status"), Bearer(*d));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(counts(after.body, "status"), "1 1");
  Answer folders = Call("GET", d->URL("/v0/folders"), Bearer(*d));
  EXPECT_EQ(counts(folders.body, "folders"), "1 1");
  EXPECT_NE(d->WaitErr("failedChats=1")
                .find("sync   project=app pushed=1 pulled=0 failedChats=1 error=push: "),
            std::string::npos)
      << d->Err();
}

// A client that asks for a sync as soon as it sees "sync.done" finds the run ended, every time.
TEST_F(DaemonRun, ASyncAskedOnSeeingSyncDoneStarts) {
  // With an hour between timer runs, the runs seen here are those the test asks for; a timer run
  // holding the flag would make an answer say alreadyRunning.
  auto d = Start({"--interval", "3600"});
  EventStream ev(d->URL("/v0/events"), Bearer(*d));
  ASSERT_EQ(ev.NextEvent().substr(0, 12), "event: hello");
  Answer first = Call("POST", d->URL("/v0/sync"), Bearer(*d), "{}");
  ASSERT_EQ(first.body, "{\"started\":true}\n");
  // Each round reads the events of the run asked for in the round before, then posts at once. If
  // the flag were cleared after sync.done was sent, a post could fall in that gap and be told
  // alreadyRunning; twenty rounds make hitting it likelier.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ev.NextEvent().substr(0, 17), "event: sync.start") << i;
    ASSERT_EQ(ev.NextEvent().substr(0, 16), "event: sync.done") << i;
    Answer again = Call("POST", d->URL("/v0/sync"), Bearer(*d), "{}");
    EXPECT_EQ(again.status, 202) << i;
    // ASSERT, because without a new run the next round would wait for events that do not come.
    ASSERT_EQ(again.body, "{\"started\":true}\n") << "round " << i;
  }
}

// A registry that cannot be parsed is named on every route that acts on projects or the account,
// the same way; a sync is refused instead of accepted and never run.
TEST_F(DaemonRun, ACorruptRegistryIsNamedOnEveryRoute) {
  // The JSON stops inside the projects array, so the parse fails as a whole. The daemon must still
  // start, and the event stream must still open, with the file in this state.
  std::string reg = paths::Layout::FromEnvironment().RegistryFile();
  WriteAll(reg, "{\"tenant\": \"acme\", \"projects\": [");
  auto d = Start({"--server", "http://127.0.0.1:9", "--interval", "3600"});
  EventStream ev(d->URL("/v0/events"), Bearer(*d));
  ASSERT_EQ(ev.NextEvent().substr(0, 12), "event: hello");
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  } routes[] = {{"POST", "/v0/login", "{\"device_token\":\"t\"}"},
                {"GET", "/v0/status", ""},
                {"GET", "/v0/folders", ""},
                {"POST", "/v0/folders", "{\"path\":\"/tmp\"}"},
                {"DELETE", "/v0/folders", "{\"path\":\"/tmp\"}"},
                {"DELETE", "/v0/projects/p1", ""},
                {"POST", "/v0/sync", "{}"},
                {"POST", "/v0/projects/p1/chats/s1/archive", ""},
                {"POST", "/v0/projects/p1/chats/s1/restore", ""},
                {"POST", "/v0/rustdesk/provision", ""},
                {"GET", "/v0/rustdesk/dev1", ""},
                {"POST", "/v0/pairing", "{}"},
                {"GET", "/v0/devices", ""},
                {"DELETE", "/v0/devices/dev1", ""}};
  // The ids and bodies are well formed, so the registry is the reason for the refusal: 500 with
  // the code "registry", not the 404 an unknown project would give. The message must hold the
  // file's path, so the user knows what to repair.
  for (const auto& rt : routes) {
    Answer a = Call(rt.method, d->URL(rt.path), Bearer(*d), rt.body);
    std::string tag = std::string(rt.method) + " " + rt.path;
    EXPECT_EQ(a.status, 500) << tag << ": " << a.body;
    auto j = ParseJson(a.body, "answer");
    ASSERT_TRUE(j.ok()) << tag << ": " << a.body;
    EXPECT_EQ((*j)["error"].value("code", ""), "registry") << tag;
    EXPECT_NE((*j)["error"].value("message", "").find(reg), std::string::npos) << tag << a.body;
    EXPECT_EQ(a.contour, "v0") << tag;
  }
  // The file was left as it was; what needs no registry still answers.
  EXPECT_EQ(ReadAll(reg), "{\"tenant\": \"acme\", \"projects\": [");
  // Byte for byte the same text was checked above: a route that wrote an empty registry over the
  // broken one would lose the user's projects.
  EXPECT_EQ(Call("GET", d->URL("/v0/health")).status, 200);
  EXPECT_EQ(Call("GET", d->URL("/v0/update/check"), Bearer(*d)).status, 200);
  // No run was started by the refused sync.
  EXPECT_EQ(d->Err().find("sync start"), std::string::npos) << d->Err();

  // Once repaired, the same routes work again.
  WriteAll(reg, "{\"tenant\": \"acme\"}");
  // The same process answers, so the registry is read again after the repair without a restart.
  EXPECT_EQ(Call("GET", d->URL("/v0/status"), Bearer(*d)).status, 200);
  EXPECT_EQ(Call("POST", d->URL("/v0/sync"), Bearer(*d), "{}").body, "{\"started\":true}\n");
  // This is the first event since hello, which also shows that the refused sync sent none.
  EXPECT_EQ(ev.NextEvent().substr(0, 17), "event: sync.start");
}

// The daemon sweeps the shared folders its projects use: leases of chats that never closed go,
// in every project of the folder, also those of other devices' projects.
TEST_F(DaemonRun, SweepsStaleLeasesFromSharedFolders) {
  // The registry links this folder before the daemon starts. No sync is asked for, so the sweep
  // has to come from the daemon itself.
  std::string store = dir_.Sub("shared");
  registry::Transport shared{"folder", store, ""};
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [&](registry::Registry& r) {
                r.tenant = "acme";
                registry::Upsert(r, {"pa", "app", dir_.Sub("w/app"), shared});
                return Ok();
              }).ok());
  const int64_t now = NowUnix();
  // Writes a lease file as another device would leave it, with since equal to heartbeat and a ttl
  // of 900 s, and returns its path for the checks at the end.
  auto lease = [&](const std::string& pid, const std::string& sid, int64_t heartbeat) {
    std::string path = store + "/acme/" + pid + "/leases/" + sid + ".lease";
    WriteAll(path, "{\n  \"device\": \"dev-b\",\n  \"since\": " + std::to_string(heartbeat) +
                       ",\n  \"ttl\": 900,\n  \"heartbeat\": " + std::to_string(heartbeat) + "\n}");
    return path;
  };
  // A lease is swept once its ttl of 900 s and kStaleLeaseAfter have both passed since the
  // heartbeat. The further 60 s keep it clear of the limit, and time spent starting the daemon
  // only makes it older.
  const int64_t stale = now - 900 - transport::kStaleLeaseAfter - 60;
  std::string mine = lease("pa", "s1", stale);
  std::string theirs = lease("pz", "s2", stale);  // a project this device does not link
  // Lies in the same project as a stale one, so its survival shows that leases are picked by age
  // and not by directory.
  std::string live = lease("pa", "s3", now);
  auto d = Start({"--server", "http://127.0.0.1:9", "--interval", "3600"});
  // Waits for the log line before looking at the files, since the sweep runs in another process.
  // The count of 2 is the stale lease of pa and that of pz.
  EXPECT_NE(d->WaitErr("leases: removed").find("leases: removed 2 expired lease(s)"),
            std::string::npos)
      << d->Err();
  EXPECT_FALSE(PathExists(mine));
  EXPECT_FALSE(PathExists(theirs));
  EXPECT_TRUE(PathExists(live));
}

}  // namespace
}  // namespace kest::control
