// The progress line of push and pull on a terminal: chats moved out of the project's chats, files
// and bytes moved so far and the rate, redrawn in place on standard error. It watches the store
// through a backend that counts what passes, so the engine knows nothing of it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "transport/backend.h"

namespace kest::cli {

class ProgressMeter {
 public:
  // draw: whether to draw at all (standard error is a terminal).
  explicit ProgressMeter(bool draw);
  ~ProgressMeter();  // ends the line when one was drawn

  // A new step over one project: "push app" and its number of chats, the total the chats moved
  // are counted against (-1 while unknown). A pull learns its total from the store's listing.
  void BeginStep(const std::string& label, int64_t total_chats);
  void AddBytes(int64_t n);
  // A stored file of the step moved; name tells which chat it belongs to.
  void AddFile(const std::string& name);
  // The store was listed: for a pull, the listing's chats are the total.
  void Listed(int64_t chats);
  // "push app: 12 of 300 chats (4%), 24 files, 3.4 MiB, 1.2 MiB/s": what the line shows.
  std::string Line() const;
  // Draws now, whatever the time since the last draw.
  void Draw();
  // Writes a line to standard output, clearing the progress line first so the two do not mix.
  void Println(const std::string& line);

  // Wraps a backend so that every stored file read or written counts here.
  std::unique_ptr<transport::Backend> Watch(std::unique_ptr<transport::Backend> inner);

 private:
  void maybeDraw();

  const bool draw_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> files_{0};
  mutable std::mutex step_mu_;  // guards the step's label, total and chats
  std::string label_;
  int64_t total_ = -1;
  bool total_from_listing_ = false;
  std::set<std::string> chats_;
  std::mutex mu_;  // guards the drawing
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

// "1.5 MiB" style sizes.
std::string HumanBytes(double n);

}  // namespace kest::cli
