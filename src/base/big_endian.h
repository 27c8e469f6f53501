// Reading network byte order from a byte range.
#ifndef BRANTEL_BASE_BIG_ENDIAN_H_
#define BRANTEL_BASE_BIG_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brantel {

// Reads big-endian numbers and byte runs from a range it does not own,
// never past its end: a read that does not fit returns false and leaves
// the position where it was.
class BigEndianReader {
 public:
  explicit BigEndianReader(std::span<const uint8_t> data) : data_(data) {}
  explicit BigEndianReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  std::span<const uint8_t> data() const { return data_; }
  size_t pos() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }
  // Moves to `pos`, at most the end.
  void Seek(size_t pos) { pos_ = pos < data_.size() ? pos : data_.size(); }

  bool U8(uint8_t* out) {
    if (left() < 1) return false;
    *out = data_[pos_++];
    return true;
  }
  bool U16(uint16_t* out) {
    if (left() < 2) return false;
    *out = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* out) {
    if (left() < 4) return false;
    *out = static_cast<uint32_t>(data_[pos_]) << 24 |
           static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
           static_cast<uint32_t>(data_[pos_ + 2]) << 8 |
           static_cast<uint32_t>(data_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  // The next `n` bytes, as a view into the range.
  bool Bytes(size_t n, std::string_view* out) {
    if (left() < n) return false;
    *out = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_),
                            n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace brantel

#endif  // BRANTEL_BASE_BIG_ENDIAN_H_
