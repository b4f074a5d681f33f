/*
 * Measures what passes through a transport backend and shows it as one redrawn line on standard
 * error. Watch wraps the backend in a CountingBackend, whose readers report bytes to the
 * ProgressMeter and whose calls report files and listings. BeginStep resets the label, chats and
 * files for a new step, while bytes and the clock run on for the meter's whole life. One mutex,
 * mu_, guards the terminal state and another, step_mu_, the step's label, total and chats.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/text.h"
#include "ops/status.h"
#include "store/names.h"

namespace kest::cli {

namespace {

// Counts bytes as the consumer pulls them, so a transfer that fails later has still added what was
// read; a failed read adds nothing. It borrows both references, which must outlive it.
class CountingReader : public Reader {
 public:
  CountingReader(Reader& inner, ProgressMeter& meter) : inner_(inner), meter_(meter) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = inner_.Read(buf, n);
    if (got.ok()) meter_.AddBytes(static_cast<int64_t>(*got));
    return got;
  }

 private:
  Reader& inner_;
  ProgressMeter& meter_;
};

// For readers handed out to a caller, where the wrapped reader has to live as long as the wrapper.
class OwningCountingReader : public Reader {
 public:
  OwningCountingReader(std::unique_ptr<Reader> inner, ProgressMeter& meter)
      : inner_(std::move(inner)), counting_(*inner_, meter) {}
  Result<size_t> Read(char* buf, size_t n) override { return counting_.Read(buf, n); }

 private:
  // Must stay declared before counting_, which refers to *inner_: members are built in this order
  // and destroyed in reverse.
  std::unique_ptr<Reader> inner_;
  CountingReader counting_;
};

// Forwards every call to the wrapped backend, and counts only file transfers and listings; lease
// calls pass straight through. It keeps a reference to the meter, as do its forks and the readers
// it opens, so the meter must outlive them all.
class CountingBackend : public transport::Backend {
 public:
  CountingBackend(std::unique_ptr<transport::Backend> inner, ProgressMeter& meter)
      : inner_(std::move(inner)), meter_(meter) {}

  // Transfers on other threads count into the same meter.
  std::unique_ptr<transport::Backend> Fork() const override {
    auto inner = inner_->Fork();
    // A null fork is passed on as null, so the caller still sees that there is none instead of
    // getting a wrapper around nothing.
    if (!inner) return nullptr;
    return std::make_unique<CountingBackend>(std::move(inner), meter_);
  }

  Result<transport::AcquireResult> LeaseAcquire(const std::string& tenant,
                                                const std::string& project_id,
                                                const std::string& session_id,
                                                const std::string& device, int64_t ttl) override {
    return inner_->LeaseAcquire(tenant, project_id, session_id, device, ttl);
  }
  Result<std::optional<transport::Lease>> LeaseGet(const std::string& tenant,
                                                   const std::string& project_id,
                                                   const std::string& session_id) override {
    return inner_->LeaseGet(tenant, project_id, session_id);
  }
  Result<std::vector<transport::SessionLease>> LeaseList(const std::string& tenant,
                                                         const std::string& project_id) override {
    return inner_->LeaseList(tenant, project_id);
  }
  Status LeaseRelease(const std::string& tenant, const std::string& project_id,
                      const std::string& session_id, const std::string& device) override {
    return inner_->LeaseRelease(tenant, project_id, session_id, device);
  }
  Result<std::optional<std::unique_ptr<Reader>>> OpenRemote(const std::string& tenant,
                                                            const std::string& project_id,
                                                            const std::string& name) override {
    KEST_ASSIGN(auto opened, inner_->OpenRemote(tenant, project_id, name));
    // A remote file that is not there comes back as the empty optional and is not counted.
    if (!opened) return opened;
    // A download counts as a file once it opens, before its bytes are read; an upload counts only
    // after it has succeeded.
    meter_.AddFile(name);
    return std::optional<std::unique_ptr<Reader>>(
        std::make_unique<OwningCountingReader>(std::move(*opened), meter_));
  }
  Result<std::vector<transport::FileMeta>> RemoteList(const std::string& tenant,
                                                      const std::string& project_id) override {
    KEST_ASSIGN(auto list, inner_->RemoteList(tenant, project_id));
    // The listing tells how many chats there are, which gives the step a total when BeginStep had
    // none.
    meter_.Listed(ops::countRemoteChats(list));
    return list;
  }
  Status WriteRemote(const std::string& tenant, const std::string& project_id,
                     const std::string& name, Reader& content, int64_t mod_time) override {
    CountingReader counted(content, meter_);
    Status st = inner_->WriteRemote(tenant, project_id, name, counted, mod_time);
    if (st.ok()) meter_.AddFile(name);
    return st;
  }
  Result<std::string> WriteVersion(const std::string& tenant, const std::string& project_id,
                                   const std::string& name, Reader& content,
                                   int64_t mod_time) override {
    CountingReader counted(content, meter_);
    auto v = inner_->WriteVersion(tenant, project_id, name, counted, mod_time);
    if (v.ok()) meter_.AddFile(name);
    return v;
  }

 private:
  std::unique_ptr<transport::Backend> inner_;
  ProgressMeter& meter_;
};

// The shortest time between redraws made by maybeDraw; a direct call to Draw does not wait for it.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

}  // namespace

// Divides by 1024 until the number fits: 1023 gives "1023 B" and 1536 gives "1.5 KiB". The bound
// on u stops at TiB, the last unit, so larger amounts just show a bigger number.
std::string HumanBytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? Sprintf("%.0f %s", n, units[u]) : Sprintf("%.1f %s", n, units[u]);
}

ProgressMeter::ProgressMeter(bool draw) : draw_(draw), start_(std::chrono::steady_clock::now()) {}

ProgressMeter::~ProgressMeter() {
  if (!draw_) return;
  std::lock_guard<std::mutex> g(mu_);
  // Ends the status line, which has no newline of its own, so that later output starts on a fresh
  // line.
  if (drawn_) std::fputs("\n", stderr);
}

void ProgressMeter::AddBytes(int64_t n) {
  bytes_ += n;
  maybeDraw();
}

// A negative total_chats means the number is not known yet, and Listed fills it in. A total given
// here stands, whatever a listing says.
void ProgressMeter::BeginStep(const std::string& label, int64_t total_chats) {
  {
    std::lock_guard<std::mutex> g(step_mu_);
    label_ = label;
    total_ = total_chats;
    total_from_listing_ = total_chats < 0;
    chats_.clear();
  }
  files_ = 0;
}

void ProgressMeter::Listed(int64_t chats) {
  std::lock_guard<std::mutex> g(step_mu_);
  if (total_from_listing_) total_ = chats;
}

void ProgressMeter::AddFile(const std::string& name) {
  {
    std::lock_guard<std::mutex> g(step_mu_);
    std::string sid = store::ChatMemberSid(name);
    // The set makes several files of one chat count once. A name without a chat id stands for
    // itself.
    chats_.insert(sid.empty() ? name : sid);
  }
  files_ += 1;
  maybeDraw();
}

std::string ProgressMeter::Line() const {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  int64_t bytes = bytes_.load();
  // The average since the meter was made, not the speed of the moment.
  std::string rate = secs > 0 ? HumanBytes(static_cast<double>(bytes) / secs) + "/s" : "-";
  std::string chats;
  {
    std::lock_guard<std::mutex> g(step_mu_);
    auto moved = static_cast<long long>(chats_.size());
    if (!label_.empty()) chats = label_ + ": ";
    // Without a positive total there is no percentage to show, and the division below would be by
    // zero.
    if (total_ > 0) {
      // A chat moved that the listing did not know of (written meanwhile) must not pass 100%.
      long long total = std::max<long long>(total_, moved);
      // With 3 of 8 chats this shows 37%, as the integer division drops the rest. With 12 moved of
      // 10 listed, total has become 12 and it shows 100%.
      chats += Sprintf("%lld of %lld chats (%lld%%), ", moved, total, moved * 100 / total);
    } else {
      chats += Sprintf("%lld chats, ", moved);
    }
  }
  return chats + Sprintf("%lld files, %s, %s", static_cast<long long>(files_.load()),
                         HumanBytes(static_cast<double>(bytes)).c_str(), rate.c_str());
}

void ProgressMeter::Draw() {
  if (!draw_) return;
  // Held while Line takes step_mu_, so the order is mu_ first, then step_mu_. Code holding
  // step_mu_ must not call Draw, which is why AddFile closes its locked block before maybeDraw.
  std::lock_guard<std::mutex> g(mu_);
  // "\r" and a clear to the end of the line: the new text may be shorter than the old.
  std::fprintf(stderr, "\r%s\033[K", Line().c_str());
  std::fflush(stderr);
  drawn_ = true;
  last_draw_ = std::chrono::steady_clock::now();
}

// Wipes the status line before printing, so that the text does not land behind it on a terminal.
// Holding mu_ throughout keeps another thread from drawing in between, and clearing drawn_ spares
// the destructor a needless newline.
void ProgressMeter::Println(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
  std::cout << line << "\n" << std::flush;
}

void ProgressMeter::maybeDraw() {
  if (!draw_) return;
  {
    // Released before Draw, which locks mu_ itself; a std::mutex must not be locked twice by one
    // thread.
    std::lock_guard<std::mutex> g(mu_);
    if (std::chrono::steady_clock::now() - last_draw_ < kRedrawEvery) return;
  }
  Draw();
}

std::unique_ptr<transport::Backend> ProgressMeter::Watch(
    std::unique_ptr<transport::Backend> inner) {
  return std::make_unique<CountingBackend>(std::move(inner), *this);
}

}  // namespace kest::cli
