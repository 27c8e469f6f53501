#include "scale/packet.h"

#include <algorithm>
#include <cstring>

#include "base/strconv.h"
#include "base/utf8.h"

namespace brantel::scale {
namespace {

bool IsCodePoint(int64_t code) {
  return code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

// Cuts the field out of `text` and reads it; `prefix` goes in front of the
// integer reader's failure.
WeightReading ReadField(std::string_view text, int64_t position, int64_t length,
                        std::string_view prefix) {
  WeightReading reading;
  // position + length is computed only when it cannot overflow; a field
  // that begins before the text or ends beyond 64 bits cannot be inside it.
  bool inside = position >= 0 && length >= 0 &&
                position <= INT64_MAX - length &&
                static_cast<uint64_t>(position + length) <= text.size();
  if (!inside) {
    reading.value = Fail(TooShortError(text));
    return reading;
  }
  std::string_view field =
      text.substr(static_cast<size_t>(position), static_cast<size_t>(length));
  reading.text = std::string(field);
  Result<int64_t> parsed = strconv::ParseInt(strconv::TrimSpace(field));
  if (!parsed) {
    reading.value = Fail(std::string(prefix) + parsed.error().message());
    return reading;
  }
  reading.value = *parsed;
  return reading;
}

}  // namespace

std::string TooShortError(std::string_view text) {
  std::string error =
      "weight packet is smaller than position + length. packet: ";
  error += text;
  return error;
}

CharScanner::CharScanner(int64_t code) {
  if (!IsCodePoint(code)) {
    kind_ = Kind::kNever;
  } else if (code < 0x80) {
    kind_ = Kind::kByte;
    encoded_.push_back(static_cast<char>(code));
  } else if (code == utf8::kRuneError) {
    kind_ = Kind::kReplacement;
  } else {
    kind_ = Kind::kSequence;
    utf8::Append(&encoded_, static_cast<char32_t>(code));
  }
}

std::optional<CharMatch> CharScanner::Find(std::string_view text,
                                           size_t from) const {
  if (from >= text.size()) return std::nullopt;
  switch (kind_) {
    case Kind::kNever:
      return std::nullopt;
    case Kind::kByte: {
      const void* hit =
          std::memchr(text.data() + from, encoded_[0], text.size() - from);
      if (hit == nullptr) return std::nullopt;
      return CharMatch{
          static_cast<size_t>(static_cast<const char*>(hit) - text.data()), 1};
    }
    case Kind::kSequence: {
      size_t pos = text.find(encoded_, from);
      if (pos == std::string_view::npos) return std::nullopt;
      return CharMatch{pos, encoded_.size()};
    }
    case Kind::kReplacement: {
      // Either the character itself or a byte that is not UTF-8.
      size_t pos = from;
      while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
          ++pos;
          continue;
        }
        utf8::Rune rune = utf8::Decode(text.substr(pos));
        if (rune.code_point == utf8::kRuneError) {
          return CharMatch{pos, rune.size};
        }
        pos += rune.size;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

size_t CharScanner::Resume(std::string_view text, size_t from) const {
  // A sequence may have begun in the last bytes. A text searched for the
  // replacement character without a match ends with a whole character: an
  // incomplete one at its end would have matched.
  if (kind_ == Kind::kSequence && text.size() >= encoded_.size()) {
    return std::max(from, text.size() - (encoded_.size() - 1));
  }
  if (kind_ == Kind::kSequence) return from;
  return std::max(from, text.size());
}

bool CharScanner::CutOff(std::string_view text, CharMatch match) const {
  if (kind_ != Kind::kReplacement) return false;
  std::string_view rest = text.substr(match.pos);
  auto lead = static_cast<unsigned char>(rest[0]);
  size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xF0 && lead <= 0xF4 ? 4
                                               : 0;
  if (need == 0 || rest.size() >= need) return false;
  // The bytes after the lead that a well-formed sequence allows.
  for (size_t i = 1; i < rest.size(); ++i) {
    auto b = static_cast<unsigned char>(rest[i]);
    unsigned char low = 0x80, high = 0xBF;
    if (i == 1 && lead == 0xE0) low = 0xA0;
    if (i == 1 && lead == 0xED) high = 0x9F;
    if (i == 1 && lead == 0xF0) low = 0x90;
    if (i == 1 && lead == 0xF4) high = 0x8F;
    if (b < low || b > high) return false;
  }
  return true;
}

std::optional<CharMatch> FindChar(std::string_view text, int64_t code) {
  return CharScanner(code).Find(text, 0);
}

std::optional<std::string_view> FindPacket(std::string_view data,
                                           int64_t start_char,
                                           int64_t end_char) {
  std::optional<CharMatch> start = FindChar(data, start_char);
  if (!start) return std::nullopt;
  std::string_view rest = data.substr(start->pos + start->size);
  std::optional<CharMatch> end = FindChar(rest, end_char);
  if (!end) return std::nullopt;
  return rest.substr(0, end->pos);
}

PacketFinder::PacketFinder(int64_t start_char, int64_t end_char, bool keep_all,
                           size_t max_packet)
    : start_scanner_(start_char),
      end_scanner_(end_char),
      keep_all_(keep_all),
      max_packet_(max_packet) {}

void PacketFinder::Drop(size_t n) {
  data_.erase(0, n);
  start_from_ = start_from_ > n ? start_from_ - n : 0;
  end_from_ = end_from_ > n ? end_from_ - n : 0;
  if (start_) start_->pos -= n;
}

void PacketFinder::Append(std::string_view bytes) {
  if (end_ && !keep_all_) return;  // the packet can no longer change
  data_.append(bytes);
  provisional_.reset();
  while (!end_) {
    if (!start_) {
      std::optional<CharMatch> cut;
      start_ = start_scanner_.Find(data_, start_from_);
      if (start_ && start_scanner_.CutOff(data_, *start_)) {
        // Looked at again when more bytes have come.
        cut = start_;
        start_from_ = start_->pos;
        start_.reset();
      } else if (!start_) {
        start_from_ = start_scanner_.Resume(data_, start_from_);
      }
      if (!start_) {
        if (!keep_all_) Drop(start_from_);
        if (cut) {
          const size_t content = start_from_ + cut->size;
          if (auto end = end_scanner_.Find(data_, content)) {
            provisional_ = {content, end->pos};
          }
        }
        return;
      }
      if (!keep_all_) Drop(start_->pos);
    }
    // The end search goes on where it stopped: the bytes before it hold no
    // end character, also when the packet before was given up.
    const size_t content = start_->pos + start_->size;
    end_ = end_scanner_.Find(data_, std::max(end_from_, content));
    if (end_ && end_scanner_.CutOff(data_, *end_)) {
      // The packet ends here unless more bytes complete the sequence.
      provisional_ = {content, end_->pos};
      end_from_ = end_->pos;
      end_.reset();
      return;
    }
    if (end_) return;
    end_from_ = end_scanner_.Resume(data_, std::max(end_from_, content));
    if (keep_all_ || data_.size() - content <= max_packet_) return;
    // Too long: give up this packet; the next start character opens one.
    Drop(content);
    start_.reset();
    start_from_ = 0;
  }
}

std::optional<std::string_view> PacketFinder::packet() const {
  if (end_) {
    const size_t content = start_->pos + start_->size;
    return std::string_view(data_).substr(content, end_->pos - content);
  }
  if (provisional_) {
    return std::string_view(data_).substr(
        provisional_->first, provisional_->second - provisional_->first);
  }
  return std::nullopt;
}

WeightReading ParseSerialPacket(std::optional<std::string_view> packet,
                                int64_t position, int64_t length) {
  if (!packet) {
    WeightReading reading;
    reading.value = Fail("weight packet is empty");
    return reading;
  }
  return ReadField(*packet, position, length, "");
}

WeightReading ParseIpText(std::string_view text, int64_t position,
                          int64_t length) {
  if (text.empty()) {
    WeightReading reading;
    reading.value = Fail("weight packet is empty");
    return reading;
  }
  return ReadField(text, position, length, "parseInt error: ");
}

}  // namespace brantel::scale
