/*
 * Turns an argument list into a Windows command line, and keeps a child's error output within
 * bounded memory. A reader thread appends to a CollectedOutput, whose mutex guards the HeadTail
 * text and the end flag. Finish waits on that flag for a limited time, takes the text so far, and
 * then joins the thread or leaves it to run on.
 */
#include "platform/process.h"

#include <algorithm>
#include <cstdint>

namespace brantel::platform {
namespace {

bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The length of `text` without a UTF-8 sequence cut off at its end.
size_t WithoutCutEnd(std::string_view text) {
  // Looks back for the last lead byte and compares the length it announces with the bytes present.
  // "a" followed by E2 82 stops at back = 2, where 3 > 2, so only "a" is kept.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    auto c = static_cast<uint8_t>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t length = (c & 0xE0) == 0xC0   ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

void AppendQuoted(std::string* out, std::string_view arg) {
  if (arg.empty()) {
    out->append("\"\"");
    return;
  }
  bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  if (enclose) out->push_back('"');
  // Counts a run of backslashes held back until the next character shows whether they must be
  // doubled: a\"b becomes a\\\"b, with 1 * 2 + 1 backslashes.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before the quote doubled, then one for the quote.
      out->append(backslashes * 2 + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  // Backslashes at the end stay as they are, unless a closing quote
  // follows them.
  out->append(enclose ? backslashes * 2 : backslashes, '\\');
  if (enclose) out->push_back('"');
}

}  // namespace

std::string WindowsCommandLine(std::string_view program,
                               std::span<const std::string> args) {
  std::string line;
  AppendQuoted(&line, program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    AppendQuoted(&line, arg);
  }
  return line;
}

void HeadTail::Append(std::string_view data) {
  total_ += data.size();
  // head_ never grows past keep_, so the subtraction cannot wrap.
  size_t to_head = std::min(data.size(), keep_ - head_.size());
  head_.append(data.substr(0, to_head));
  data.remove_prefix(to_head);
  if (data.empty()) return;
  rest_.append(data);
  // Keep at most twice what is needed, so dropping is rare and cheap.
  if (rest_.size() > 2 * keep_) rest_.erase(0, rest_.size() - keep_);
}

std::string HeadTail::Text() const {
  // Up to this total, rest_ has received at most keep_ bytes and was never trimmed. Beyond it,
  // rest_ holds at least keep_ bytes, which the subtraction for tail_start relies on.
  if (total_ <= 2 * keep_) return head_ + rest_;
  size_t head_end = WithoutCutEnd(head_);
  size_t tail_start = rest_.size() - keep_;
  for (int i = 0;
       i < 3 && tail_start < rest_.size() && IsContinuation(rest_[tail_start]);
       ++i) {
    ++tail_start;
  }
  std::string text = head_.substr(0, head_end);
  text += "... [cut: " + std::to_string(total_) + " bytes] ...";
  text.append(rest_, tail_start);
  return text;
}

void CollectedOutput::Append(std::string_view data) {
  std::lock_guard lock(mu_);
  text_.Append(data);
}

void CollectedOutput::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::string CollectedOutput::WaitText(std::chrono::milliseconds grace,
                                      bool* ended) {
  std::unique_lock lock(mu_);
  *ended = cv_.wait_for(lock, grace, [this] { return ended_; });
  return text_.Text();
}

void ErrorOutputCollector::Start(std::function<void(CollectedOutput&)> read) {
  out_ = std::make_shared<CollectedOutput>();
  // The thread holds its own reference to the output, so it can go on appending after Finish
  // detaches it and the collector is destroyed.
  thread_ = std::thread([out = out_, read = std::move(read)] {
    read(*out);
    out->End();
  });
}

std::string ErrorOutputCollector::Finish() {
  // Also true after an earlier Finish, so the destructor may call it again.
  if (!thread_.joinable()) return "";
  bool ended = false;
  std::string text = out_->WaitText(kErrorOutputGrace, &ended);
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return text;
}

}  // namespace brantel::platform
