// Byte streams: what the backends hand out and take in, so no whole file has to sit in memory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace kest {

// A readable byte stream. Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a string held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads an open file descriptor, closing it when destroyed.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  static Result<std::unique_ptr<Reader>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysErr("open " + path + ": " + ErrnoText(errno), errno);
    return std::unique_ptr<Reader>(new FdReader(fd, path));
  }
  int fd() const { return fd_; }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return SysErr("read " + path_ + ": " + ErrnoText(errno), errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Reads the whole stream into a string.
inline Result<std::string> ReadToString(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    KEST_ASSIGN(size_t n, r.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace kest
