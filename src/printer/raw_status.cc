/*
 * Asks a printer on a raw TCP port for its status and follows a job by repeating that question.
 * GetPrinterStatusRaw checks the config, dials, sends the query of the configured language through
 * Ask and gives the bytes to the ZPL or ESC/POS parser. Both parsers turn flags into reasons first
 * and derive the state from them. FollowJobRaw polls that function, with a new connection each
 * time, until the printer reports no error or the wait is over.
 */
#include "printer/raw_status.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"

namespace brantel::printer {
namespace {

// These two bytes frame each string of a ZPL answer.
constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';

// Splits at commas and keeps empty fields, so positions stay fixed: "a,,b" gives three fields and
// an empty text gives one. The views point into the caller's buffer and must not outlive it.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

bool AllDigits(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Tells Ask when to stop reading: three end marks mean three whole strings. The size limit ends
// the reading of an answer that never sends them.
bool ZplAnswerComplete(std::string_view answer) {
  return std::count(answer.begin(), answer.end(), kEtx) >= 3 ||
         answer.size() >= kMaxZplAnswer;
}

Result<PrinterStatus> ParseZplHostStatus(std::string_view answer) {
  auto fail = [](std::string what) { return Fail("zpl status: " + what); };
  if (answer.size() > kMaxZplAnswer) {
    return fail("answer longer than " + std::to_string(kMaxZplAnswer) +
                " bytes");
  }
  std::vector<std::string_view> strings;
  size_t i = 0;
  while (i < answer.size()) {
    char c = answer[i];
    // Line breaks are allowed only between strings; any other byte outside a frame makes the
    // answer garbled.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != kStx) return fail("garbled answer at byte " + std::to_string(i));
    size_t end = answer.find(kEtx, i + 1);
    // Not an error yet: the unfinished string is dropped and the count below reports how many
    // whole ones came.
    if (end == std::string_view::npos) break;  // cut short
    strings.push_back(answer.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  if (strings.size() < 3) {
    return fail("answer cut short: " + std::to_string(strings.size()) +
                " of 3 strings");
  }
  std::vector<std::string_view> one = Fields(strings[0]);
  std::vector<std::string_view> two = Fields(strings[1]);
  // Guards the indexing below, which reaches field 11 of the first string.
  if (one.size() < 12 || two.size() < 11) {
    return fail("garbled answer: too few fields");
  }
  // Accepts exactly "0" or "1". Below, !flag asks whether the field was readable, and *flag gives
  // its value.
  auto flag = [](std::string_view f) -> std::optional<bool> {
    if (f == "0") return false;
    if (f == "1") return true;
    return std::nullopt;
  };
  auto paper_out = flag(one[1]);
  auto paused = flag(one[2]);
  auto buffer_full = flag(one[5]);
  auto head_up = flag(two[2]);
  auto ribbon_out = flag(two[3]);
  auto ram_lost = flag(one[9]);
  auto too_cold = flag(one[10]);
  auto too_hot = flag(one[11]);
  if (!paper_out || !paused || !buffer_full || !head_up || !ribbon_out ||
      !ram_lost || !too_cold || !too_hot || !AllDigits(one[4])) {
    return fail("garbled answer: a flag or count that is no number");
  }
  PrinterStatus status;
  if (*paper_out) status.AddReason({"media-empty", "error"});
  if (*head_up) status.AddReason({"cover-open", "error"});
  if (*ribbon_out) status.AddReason({"marker-supply-empty", "error"});
  if (*paused) status.AddReason({"paused", "report"});
  if (*buffer_full) status.AddReason({"spool-area-full", "warning"});
  if (*ram_lost || *too_cold || *too_hot)
    status.AddReason({"other", "warning"});
  // Looks for a nonzero digit instead of converting, so a count of any length cannot overflow:
  // "000" means none waiting, "002" means some.
  bool formats_waiting =
      one[4].find_first_not_of('0') != std::string_view::npos;
  // A stop outranks waiting formats: a paused printer with formats queued is "stopped", not
  // "printing".
  if (*paused || *paper_out || *head_up || *ribbon_out) {
    status.state = "stopped";
  } else if (formats_waiting) {
    status.state = "printing";
  } else {
    status.state = "idle";
  }
  return status;
}

// Reads three status bytes in the order printer, offline cause, paper. For example 0x1a 0x16 0x12
// sets the offline and cover bits, so both reasons are listed and the state is "stopped", because
// an error outranks offline.
Result<PrinterStatus> ParseEscPosStatus(std::string_view answer) {
  if (answer.size() != kEscPosAnswerSize) {
    return Fail("escpos status: " + std::to_string(answer.size()) +
                " bytes where 3 were expected");
  }
  for (size_t i = 0; i < answer.size(); ++i) {
    auto b = static_cast<unsigned char>(answer[i]);
    // In each byte bits 1 and 4 must be set and bits 0 and 7 clear; the rest carry the status. So
    // 0x16 passes and 0x92 does not.
    if ((b & 0x93) != 0x12) {
      return Fail("escpos status: garbled byte " + std::to_string(i + 1));
    }
  }
  auto printer = static_cast<unsigned char>(answer[0]);
  auto offline = static_cast<unsigned char>(answer[1]);
  auto paper = static_cast<unsigned char>(answer[2]);
  PrinterStatus status;
  if (printer & 0x08) status.AddReason({"offline", "report"});
  if (offline & 0x04) status.AddReason({"cover-open", "error"});
  // Both paper bits must be set, as in 0x72; one alone does not count as empty.
  if ((offline & 0x20) || (paper & 0x60) == 0x60) {
    status.AddReason({"media-empty", "error"});
  }
  if (offline & 0x40) status.AddReason({"other", "error"});
  // Low paper is left out once the paper is reported empty.
  if ((paper & 0x0c) == 0x0c && !status.Has("media-empty")) {
    status.AddReason({"media-low", "warning"});
  }
  bool error = status.Has("cover-open") || status.Has("media-empty") ||
               status.Has("other");
  if (error) {
    status.state = "stopped";
  } else if (status.Has("offline")) {
    status.state = "offline";
  } else {
    status.state = "idle";
  }
  return status;
}

Status CheckRawLanguage(const Config& config) {
  // The comparison is exact, so "zpl" is refused.
  if (!config.language || config.language->empty() ||
      *config.language == "ZPL" || *config.language == "ESCPOS") {
    return OkStatus();
  }
  return Fail("invalid printer language: " + *config.language);
}

namespace {

// Sends `query` and reads the answer until `complete` says it is whole or
// the answer limit passes; at most `most` bytes.
Result<std::string> Ask(platform::TcpConnection& conn, Context& ctx,
                        std::string_view query, size_t most,
                        const std::function<bool(std::string_view)>& complete,
                        std::chrono::milliseconds limit) {
  auto wrote = conn.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(query.data()),
                               query.size()),
      ctx);
  if (!wrote) return Fail(wrote.error());
  std::string answer;
  // Set once for the whole answer, so a printer that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buf[256];
  while (!complete(answer) && answer.size() < most) {
    // Read is not given ctx, so a cancellation is noticed here, between reads.
    if (ctx.Done()) return Fail(*ctx.Cause());
    // Callers pass one byte more than a valid answer may have, so an overlong answer can reach the
    // parser and be refused there.
    size_t room = std::min(sizeof(buf), most - answer.size());
    auto got = conn.Read(std::span<uint8_t>(buf, room), deadline);
    if (!got) {
      // Not a failure: the caller gets what has arrived, perhaps nothing, and judges it.
      if (got.error().Is(Error::Kind::kTimeout)) break;
      // A printer that closes after its answer has said all it will.
      if (got.error().message() == "EOF") break;
      return Fail(got.error());
    }
    answer.append(reinterpret_cast<const char*>(buf), *got);
  }
  return answer;
}

std::string Seconds(std::chrono::milliseconds limit) {
  // Rounds up, so 1500 ms reads "2 s" and a short limit never reads "0 s".
  return std::to_string((limit.count() + 999) / 1000) + " s";
}

}  // namespace

Result<PrinterStatus> GetPrinterStatusRaw(Context& ctx, const Config& config,
                                          const RawDialer& dial,
                                          const RawStatusLimits& limits) {
  auto address = ParseRawAddress(config);
  if (!address) return Fail(address.error().Wrap("invalid printer address"));
  if (Status s = CheckRawLanguage(config); !s) return Fail(s.error());
  auto conn = dial(ctx, *address, limits.connect);
  if (!conn) {
    // A failed dial is a valid finding, "offline", unless it failed because ctx ended.
    if (ctx.Done()) return Fail(*ctx.Cause());
    PrinterStatus status;
    status.state = "offline";
    status.AddReason({"offline", "report"});
    status.SetMessage(conn.error().message());
    return status;
  }
  std::string language = config.language.value_or("");
  // Failures are stored here instead of returned, so that each branch reaches the Close below.
  Result<PrinterStatus> status;
  if (language == "ZPL") {
    auto answer = Ask(**conn, ctx, kZplHostStatusQuery, kMaxZplAnswer + 1,
                      ZplAnswerComplete, limits.answer);
    if (!answer) {
      status = Fail(answer.error().Wrap("printer communication failed"));
    } else if (answer->empty()) {
      status = Fail("zpl status: no answer within " + Seconds(limits.answer));
    } else {
      status = ParseZplHostStatus(*answer);
    }
  } else if (language == "ESCPOS") {
    auto answer = Ask(
        **conn, ctx, kEscPosStatusQuery, kEscPosAnswerSize + 1,
        [](std::string_view a) { return a.size() >= kEscPosAnswerSize; },
        limits.answer);
    if (!answer) {
      status = Fail(answer.error().Wrap("printer communication failed"));
    } else if (answer->empty()) {
      status =
          Fail("escpos status: no answer within " + Seconds(limits.answer));
    } else {
      status = ParseEscPosStatus(*answer);
    }
  } else {
    // No language is set, as others were refused above. Nothing is asked, and the successful
    // connection is the only check made.
    status = PrinterStatus{};
  }
  (*conn)->Close();
  if (ctx.Done()) return Fail(*ctx.Cause());
  return status;
}

Result<JobStatus> FollowJobRaw(Context& ctx, const Config& config,
                               std::chrono::seconds wait, const RawDialer& dial,
                               const JobPolling& polling,
                               const RawStatusLimits& limits) {
  JobStatus job;
  // The printer cannot be asked without a language, so the job counts as completed at once,
  // without dialing.
  if (!config.language || config.language->empty()) {
    job.state = "completed";
    return job;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + wait;
  std::chrono::milliseconds delay = polling.first;
  while (true) {
    auto status = GetPrinterStatusRaw(ctx, config, dial, limits);
    if (ctx.Done()) return Fail(*ctx.Cause());
    if (status) {
      std::vector<std::string> errors;
      for (const Reason& r : status->reasons) {
        if (r.severity == "error") errors.push_back(r.keyword);
      }
      // The first status without an error reason and not offline ends the following.
      if (errors.empty() && status->state != "offline") {
        job.state = "completed";
        // Drops the reasons of an earlier round, when the printer was still stopped.
        job.reasons.clear();
        return job;
      }
      job.state = "processing";
      job.reasons = {"printer-stopped"};
      // Offline carries the severity "report", so the loop above skips it. An unreachable printer
      // thus gives "printer-stopped" and "offline".
      if (status->state == "offline" && errors.empty()) {
        errors.push_back("offline");
      }
      job.reasons.insert(job.reasons.end(), errors.begin(), errors.end());
    } else {
      // A failed question does not end the following: the job keeps its last known state and the
      // loop tries again.
      log::Warn("Unable to get printer status. Error: " +
                status.error().message());
    }
    Clock::time_point now = Clock::now();
    // Checked only after a question, so a wait of 0 still asks once.
    if (now >= end) return job;
    // The pause is cut to the time left, so the last question falls at the end of the wait and not
    // after it.
    auto pause = std::min<Clock::duration>(delay, end - now);
    if (ctx.WaitFor(pause)) return Fail(*ctx.Cause());
    // With a first delay of 1 s and a most of 5 s the pauses would be 1, 2, 4, 5, 5 s.
    delay = std::min(delay * 2, polling.most);
  }
}

}  // namespace brantel::printer
