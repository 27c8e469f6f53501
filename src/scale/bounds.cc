/*
 * Collects text piece by piece, holding a bounded part of it and reporting what was left out.
 * HeadTailText keeps the first and last bytes of a stream. FailureText joins failure messages,
 * folds repeats into a count and needs Finish after the last Add. WeighingText keeps leading bytes
 * for ParseIpText to read the weight field from, and looks for an indicator in all that passes.
 */
#include "scale/bounds.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "scale/rules.h"

namespace brantel::scale {

std::string BytesCutMarker(uint64_t n) {
  return "[\u2026 " + std::to_string(n) + " bytes cut \u2026]";
}

HeadTailText::HeadTailText(size_t head, size_t tail)
    : head_limit_(head), tail_limit_(tail) {}

void HeadTailText::Append(std::string_view bytes) {
  size_ += bytes.size();
  if (head_.size() < head_limit_) {
    size_t take = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= tail_limit_) {
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    return;
  }
  tail_.append(bytes);
  // Trimmed once it holds twice what is kept: each byte is moved at most
  // once on average.
  if (tail_.size() >= 2 * tail_limit_ && tail_.size() > tail_limit_) {
    tail_.erase(0, tail_.size() - tail_limit_);
  }
}

std::string HeadTailText::Text() const {
  std::string text = head_;
  // With limits 4 and 3, abcdefghij keeps abcd and hij, and the marker between them counts 10 - 4
  // - 3 = 3 bytes.
  uint64_t cut = size_ - head_.size();
  std::string_view tail = tail_;
  if (tail.size() > tail_limit_) tail.remove_prefix(tail.size() - tail_limit_);
  cut -= tail.size();
  if (cut > 0) text += BytesCutMarker(cut);
  text += tail;
  return text;
}

FailureText::FailureText(size_t budget) : budget_(budget) {}

void FailureText::Add(std::string_view text, Logger logger) {
  if (run_ > 0 && text == last_) {
    ++run_;
    return;
  }
  EndRun();
  size_t needed = text.size() + (text_.empty() ? 0 : 2);
  // After the first failure that does not fit, later ones are cut too, even short ones that would
  // fit, so the text has no gaps before the closing marker.
  if (cut_ > 0 || text_.size() + needed > budget_) {
    ++cut_;
    return;
  }
  logger(text, "");
  text_ = AddToWeightError(std::move(text_), text);
  last_ = std::string(text);
  last_logger_ = std::move(logger);
  run_ = 1;
}

void FailureText::EndRun() {
  // Add has already logged the first of a run, so only a longer run is logged again, with its
  // count.
  if (run_ > 1) {
    std::string count = std::to_string(run_);
    last_logger_(last_, count);
    text_ += " (" + count + " times in a row)";
  }
  run_ = 0;
}

void FailureText::Finish() {
  EndRun();
  if (cut_ == 0) return;
  std::string count = std::to_string(cut_);
  log::Warn("Further failures not logged", {{"count", count}});
  text_ = AddToWeightError(std::move(text_),
                           "[\u2026 " + count + " more failures cut \u2026]");
  cut_ = 0;
}

WeighingText::WeighingText(std::string_view indicator, int64_t position,
                           int64_t length, size_t limit)
    : indicator_(indicator),
      position_(position),
      length_(length),
      keep_(limit),
      field_inside_(false),
      indicator_seen_(indicator.empty()) {
  // The bound on position comes before the sum, which could otherwise overflow. A field at 10 of
  // length 6 with a limit of 100 needs just 16 bytes kept; a field that does not fit leaves keep_
  // at the limit.
  if (position >= 0 && length >= 0 && position <= INT64_MAX - length &&
      static_cast<uint64_t>(position + length) <= limit) {
    keep_ = static_cast<size_t>(position + length);
    field_inside_ = true;
  }
}

void WeighingText::Append(std::string_view bytes) {
  size_ += bytes.size();
  if (head_.size() < keep_) {
    head_.append(bytes.substr(0, std::min(bytes.size(), keep_ - head_.size())));
  }
  if (indicator_seen_) return;
  std::string window = tail_;
  window.append(bytes);
  if (window.find(indicator_) != std::string::npos) {
    indicator_seen_ = true;
    tail_.clear();
    return;
  }
  // One byte less than the indicator is enough to find it across two pieces: for ABC arriving as
  // xA and BC, xA is carried over and the window reads xABC. An empty indicator counts as seen
  // from the start, so this never wraps below zero.
  size_t overlap = indicator_.size() - 1;
  tail_ =
      window.size() > overlap ? window.substr(window.size() - overlap) : window;
}

WeightReading WeighingText::Parse() const {
  // Either nothing was dropped, or the head reaches to the field's end, so parsing the head alone
  // is enough.
  if (size_ == head_.size() || field_inside_) {
    return ParseIpText(head_, position_, length_);
  }
  WeightReading reading;
  bool inside = position_ >= 0 && length_ >= 0 &&
                position_ <= INT64_MAX - length_ &&
                static_cast<uint64_t>(position_ + length_) <= size_;
  if (inside) {
    reading.value = Fail("weight field lies beyond the first " +
                         std::to_string(keep_) + " bytes received");
  } else {
    reading.value =
        Fail(TooShortError(head_ + BytesCutMarker(size_ - head_.size())));
  }
  return reading;
}

}  // namespace brantel::scale
