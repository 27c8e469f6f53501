/*
 * Builds and writes the status of printers and jobs. Reasons enter a PrinterStatus through
 * AddReason, which keeps keywords unique and their number bounded, and WriteJson then lists the
 * keywords and, apart from them, the severities.
 */
#include "printer/status.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace brantel::printer {

Reason SplitReason(std::string_view text) {
  for (std::string_view suffix : {"-report", "-warning", "-error"}) {
    // The size must be greater, not equal: a text that is nothing but a suffix, such as "-error",
    // stays whole as the keyword.
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      return Reason{std::string(text.substr(0, text.size() - suffix.size())),
                    std::string(suffix.substr(1))};
    }
  }
  return Reason{std::string(text), ""};
}

void PrinterStatus::AddReason(Reason reason) {
  // The first reason with a keyword wins, even if a later one has another severity. WriteJson
  // relies on unique keywords, as it uses them as keys of the severity object.
  if (Has(reason.keyword) || reasons.size() >= kMaxReasons) return;
  reasons.push_back(std::move(reason));
}

bool PrinterStatus::Has(std::string_view keyword) const {
  return std::any_of(
      reasons.begin(), reasons.end(),
      [keyword](const Reason& r) { return r.keyword == keyword; });
}

void PrinterStatus::SetMessage(std::string_view text) {
  message = std::string(utf8::Prefix(text, kMaxStatusMessage));
}

void PrinterStatus::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("state");
  w.String(state);
  w.Key("reasons");
  w.BeginArray();
  for (const Reason& r : reasons) w.String(r.keyword);
  w.EndArray();
  bool any_severity =
      std::any_of(reasons.begin(), reasons.end(),
                  [](const Reason& r) { return !r.severity.empty(); });
  if (any_severity) {
    w.Key("severity");
    w.BeginObject();
    for (const Reason& r : reasons) {
      if (r.severity.empty()) continue;
      w.Key(r.keyword);
      w.String(r.severity);
    }
    w.EndObject();
  }
  w.Key("message");
  w.String(message);
  w.EndObject();
}

bool JobStatus::Ended() const {
  return state == "completed" || state == "aborted" || state == "canceled";
}

void JobStatus::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("id");
  w.OptInt(id);
  w.Key("state");
  w.String(state);
  w.Key("reasons");
  w.StringList(reasons);
  w.EndObject();
}

}  // namespace brantel::printer
