/*
 * Builds the two IPP questions, about a printer and about a job, and turns the decoded answers
 * into PrinterStatus and JobStatus records. Both encoders start from the same operation group, and
 * both readers check the response's status code before they look for the group they need.
 * GetPrinterStatusIpp asks once; FollowJobIpp repeats the job question, with growing pauses, until
 * the job ends, the wait is over or the caller's context ends. Nothing is kept between calls.
 */
#include "printer/ipp_status.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/big_endian.h"
#include "base/log.h"

namespace brantel::printer {
namespace {

using Clock = std::chrono::steady_clock;

// IPP wants the charset first, the natural language second and the target printer after them, so
// callers may append to this group but not insert before these three.
ipp::Group OperationGroup(std::string_view address) {
  return ipp::Group{
      ipp::kOperationAttributes,
      {
          ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"),
          ipp::Attribute::String(ipp::kNaturalLanguage,
                                 "attributes-natural-language", "en-us"),
          ipp::Attribute::String(ipp::kUri, "printer-uri", address),
      }};
}

// Makes one attribute with several values. `words` must not be empty, as Encode refuses an
// attribute without a value.
ipp::Attribute Keywords(std::string_view name,
                        std::initializer_list<std::string_view> words) {
  ipp::Attribute a{std::string(name), {}};
  for (std::string_view w : words) {
    a.values.push_back(ipp::Value::String(ipp::kKeyword, w));
  }
  return a;
}

std::string EncodeOrEmpty(const ipp::Message& m) {
  // Short, fixed attributes and an address that printing has encoded
  // already: the encoding fails only for an address over 32,767 bytes,
  // whose request the printer then refuses as empty.
  return ipp::Encode(m).value_or(std::string());
}

// The first group with `tag`, or null.
const ipp::Group* FindGroup(const ipp::Message& m, uint8_t tag) {
  for (const ipp::Group& g : m.groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

// The text of a string value: a text or name with a language carries the
// language first (RFC 8010 section 3.9); other string kinds are the text.
std::optional<std::string_view> Text(const ipp::Value& v) {
  if (v.tag == ipp::kTextWithLanguage || v.tag == ipp::kNameWithLanguage) {
    // Layout: length, language, length, text. The bytes 00 02 "en" 00 0c "Out of paper" give "Out
    // of paper".
    BigEndianReader r(v.data);
    uint16_t length;
    std::string_view language, text;
    if (!r.U16(&length) || !r.Bytes(length, &language) || !r.U16(&length) ||
        !r.Bytes(length, &text)) {
      return std::nullopt;
    }
    return text;
  }
  // Collections are read flat, so a member's name can turn up among the values; it is no text of
  // the attribute.
  if (v.tag < 0x40 || v.tag == ipp::kMemberAttrName) return std::nullopt;
  // The view points into `v`, which must outlive it.
  return std::string_view(v.data);
}

// None stands alike for a missing attribute and for a first value that is no integer or enum.
std::optional<int32_t> FirstInteger(const ipp::Group& g,
                                    std::string_view name) {
  const ipp::Attribute* a = g.Find(name);
  if (a == nullptr || a->values.empty()) return std::nullopt;
  return a->values[0].AsInteger();
}

// Any code up to 0x00ff passes, so an answer that ignored some requested attributes is still read.
Status CheckStatus(const ipp::Message& response) {
  if (ipp::IsSuccessful(response.code)) return OkStatus();
  std::string status = ipp::StatusText(response.code);
  log::Error("Invalid IPP response from printer: " + status);
  return Fail("invalid IPP response: " + status);
}

}  // namespace

std::string EncodeGetPrinterAttributes(std::string_view address,
                                       std::string_view user) {
  ipp::Message m;
  m.code = kGetPrinterAttributes;
  ipp::Group op = OperationGroup(address);
  op.attributes.push_back(ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                                 "requesting-user-name", user));
  op.attributes.push_back(Keywords(
      "requested-attributes",
      {"printer-state", "printer-state-reasons", "printer-state-message"}));
  m.groups.push_back(std::move(op));
  return EncodeOrEmpty(m);
}

std::string EncodeGetJobAttributes(std::string_view address, int32_t job_id,
                                   std::string_view user) {
  ipp::Message m;
  m.code = kGetJobAttributes;
  ipp::Group op = OperationGroup(address);
  // The job id follows printer-uri directly: the two together name the job.
  op.attributes.push_back(
      ipp::Attribute{"job-id", {ipp::Value::Integer(ipp::kInteger, job_id)}});
  op.attributes.push_back(ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                                 "requesting-user-name", user));
  op.attributes.push_back(
      Keywords("requested-attributes", {"job-state", "job-state-reasons"}));
  m.groups.push_back(std::move(op));
  return EncodeOrEmpty(m);
}

Result<PrinterStatus> PrinterStatusFromIpp(const ipp::Message& response) {
  if (Status s = CheckStatus(response); !s) return Fail(s.error());
  PrinterStatus status;
  const ipp::Group* g = FindGroup(response, ipp::kPrinterAttributes);
  if (g == nullptr) return status;
  // 0 stands for a missing state and matches no case, so the record keeps its initial state.
  switch (FirstInteger(*g, "printer-state").value_or(0)) {
    case 3:
      status.state = "idle";
      break;
    case 4:
      status.state = "printing";
      break;
    case 5:
      status.state = "stopped";
      break;
  }
  if (const ipp::Attribute* a = g->Find("printer-state-reasons")) {
    for (const ipp::Value& v : a->values) {
      auto text = Text(v);
      if (!text || text->empty() || *text == "none") continue;
      // The severity suffix is split off: "toner-low-warning" becomes the reason "toner-low" with
      // severity "warning".
      status.AddReason(SplitReason(*text));
    }
  }
  // Must follow both the switch and the loop: the reason overrides the numeric state, so an idle
  // printer with "offline-report" is offline.
  if (status.Has("offline")) status.state = "offline";
  if (const ipp::Attribute* a = g->Find("printer-state-message");
      a != nullptr && !a->values.empty()) {
    if (auto text = Text(a->values[0])) status.SetMessage(*text);
  }
  return status;
}

Result<JobStatus> JobStatusFromIpp(const ipp::Message& response) {
  if (Status s = CheckStatus(response); !s) return Fail(s.error());
  JobStatus job;
  const ipp::Group* g = FindGroup(response, ipp::kJobAttributes);
  if (g == nullptr) return job;
  // Without a job-id attribute the id stays empty, which FollowJobIpp has to make up for.
  if (auto id = FirstInteger(*g, "job-id")) job.id = *id;
  switch (FirstInteger(*g, "job-state").value_or(0)) {
    case 3:
    case 4:
      job.state = "pending";
      break;
    case 5:
    case 6:
      job.state = "processing";
      break;
    case 7:
      job.state = "canceled";
      break;
    case 8:
      job.state = "aborted";
      break;
    case 9:
      job.state = "completed";
      break;
  }
  if (const ipp::Attribute* a = g->Find("job-state-reasons")) {
    for (const ipp::Value& v : a->values) {
      auto text = Text(v);
      if (!text || text->empty() || *text == "none") continue;
      // The bound also keeps the linear search for duplicates below short, however many values the
      // printer sends.
      if (job.reasons.size() >= kMaxReasons) break;
      if (std::find(job.reasons.begin(), job.reasons.end(), *text) ==
          job.reasons.end()) {
        // Unlike a printer's reasons, these are stored whole, with no severity split off.
        job.reasons.emplace_back(*text);
      }
    }
  }
  return job;
}

Result<PrinterStatus> GetPrinterStatusIpp(Context& ctx, const Config& config,
                                          const HttpPoster& post) {
  std::string address = FormatUriForIppPrint(config).Text();
  std::string request = EncodeGetPrinterAttributes(address, IppUser(config));
  auto answer = ExchangeIpp(ctx, config, address, request, {}, post);
  if (!answer) return Fail(answer.error());
  return PrinterStatusFromIpp(*answer);
}

Result<JobStatus> FollowJobIpp(Context& ctx, const Config& config,
                               JobStatus job, std::chrono::seconds wait,
                               const HttpPoster& post,
                               const JobPolling& polling) {
  // Without an id there is nothing to ask about, and an ended job has no further state to wait
  // for.
  if (!job.id || job.Ended()) return job;
  std::string address = FormatUriForIppPrint(config).Text();
  // Encoded once, as each question is the same. An id that JobStatusFromIpp read was a 32-bit
  // value, so the cast loses nothing of it.
  std::string request = EncodeGetJobAttributes(
      address, static_cast<int32_t>(*job.id), IppUser(config));
  const Clock::time_point end = Clock::now() + wait;
  std::chrono::milliseconds delay = polling.first;
  while (true) {
    // A question gets at least `polling.question`, even when less of the wait is left. With a wait
    // of 0 one question is still asked in full, so the call can outlast `wait`.
    Clock::time_point limit = std::max(end, Clock::now() + polling.question);
    std::shared_ptr<Context> question =
        ctx.WithDeadline(limit, Error("job question took too long"));
    auto answer = ExchangeIpp(*question, config, address, request, {}, post);
    // Tests the caller's context, not the question's: a question that merely ran out of time
    // counts as failed and is asked again, while the end of `ctx` ends the call, even if an answer
    // came.
    if (ctx.Done()) return Fail(*ctx.Cause());
    Result<JobStatus> told = answer ? JobStatusFromIpp(*answer)
                                    : Result<JobStatus>(Fail(answer.error()));
    if (told) {
      // The answer replaces the whole record and may lack job-id, which the request does not ask
      // for, so the known id is carried over.
      int64_t id = *job.id;
      job = std::move(*told);
      job.id = id;
    } else {
      log::Warn("Unable to get job state. Error: " + told.error().message());
    }
    if (job.Ended()) return job;
    Clock::time_point now = Clock::now();
    if (now >= end) return job;
    // Cut to what is left of the wait, so that a last question is asked when it ends.
    auto pause = std::min<Clock::duration>(delay, end - now);
    if (ctx.WaitFor(pause)) return Fail(*ctx.Cause());
    // With a first pause of 1 ms and a most of 4 ms the pauses are 1, 2, 4, 4 ms and so on.
    delay = std::min(delay * 2, polling.most);
  }
}

}  // namespace brantel::printer
