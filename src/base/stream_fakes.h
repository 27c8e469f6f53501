// In-memory byte streams for tests.
#ifndef BRANTEL_BASE_STREAM_FAKES_H_
#define BRANTEL_BASE_STREAM_FAKES_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"

namespace brantel {

// Serves `data` in reads of at most `chunk` bytes and counts what it gave.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Collects what is written; thread-safe. Keeps every write call apart too,
// so tests can see how something was written.
class StringWriter : public ByteWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data.begin(), data.end());
    text_.append(data.begin(), data.end());
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
    writes_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::vector<std::string> writes_;
};

}  // namespace brantel

#endif  // BRANTEL_BASE_STREAM_FAKES_H_
