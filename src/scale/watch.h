// Watching a scale: its link opened once and kept, every packet judged by
// the weighing rules that GetWeight uses, and each change of the reading
// handed on, at most once per interval.
//
// The watch wakes once per interval, whatever the scale sends: it reads
// what has arrived since (at most kWatchReadBudget bytes a wake), writes
// the demand string when there is one, and hands on the latest reading
// when it differs from the last one handed on. Packets are framed as
// GetWeight frames them on the same link, so the same configuration serves
// both: between "packetStartChar" and "packetEndChar" on a serial port;
// over TCP, the text up to each "packetEndChar" (a line feed right after
// it belongs to the line's end), counted from the first byte received.
// On both links the motion text is looked for in the whole packet, as on a
// serial port; a reading in motion keeps its weight when the field reads
// as an integer, so that a page can show the weight as it settles.
//
// A scale that sends nothing for kWatchSilence (or three intervals, when
// that is longer) yields a reading with no weight and "no reading from
// the scale for N ms"; the watch goes on. A link that fails (the peer
// closed, the port went away, a write failed) is closed and opened again
// at most once per kWatchReconnectWait; its failure, and then each failure
// of reopening, is handed on once, as the reading's "weightError".
#ifndef BRANTEL_SCALE_WATCH_H_
#define BRANTEL_SCALE_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "scale/records.h"
#include "scale/scale_deps.h"

namespace brantel::scale {

inline constexpr int64_t kWatchDefaultIntervalMs = 100;
inline constexpr int64_t kWatchMinIntervalMs = 20;
inline constexpr int64_t kWatchMaxIntervalMs = 60'000;
inline constexpr int64_t kWatchMaxDurationMs = 30 * 60 * 1000;
inline constexpr std::chrono::milliseconds kWatchSilence{1000};
inline constexpr std::chrono::seconds kWatchReconnectWait{1};
inline constexpr size_t kWatchReadBudget = 64 * 1024;
// A packet still open after this many bytes is given up.
inline constexpr size_t kWatchMaxPacket = 64 * 1024;

// The request data of "WatchWeight": a scale configuration as GetWeight
// takes it, and the watch's own times.
struct WatchRequest {
  static constexpr const char* kJsonName = "WatchRequest";

  Config config;
  std::optional<int64_t> interval_ms;  // "intervalMs", default 100
  std::optional<int64_t> duration_ms;  // "durationMs", default the maximum

  void DescribeJson(json::FieldSet& f);
};

// One message of the stream: the fields of a GetWeight reply, whether the
// reading is stable by GetWeight's rule, and its number in the stream.
struct WatchReading {
  WeightMessage weight;
  bool stable = false;  // "stable"
  int64_t seq = 0;      // "seq", from 1

  void WriteJson(json::Writer& w) const;
};

// The watch's times, checked.
struct WatchTimes {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds duration;
};

// The request's times with their defaults. Fails with "invalid intervalMs:
// N, must be from 20 to 60000" or "invalid durationMs: N, must be from 1 to
// 1800000".
Result<WatchTimes> CheckWatchTimes(const WatchRequest& request);

// Hands one reading on; a failure (nobody takes it any more) ends the
// watch.
using ReadingSink = std::function<Status(const WatchReading&)>;

// Completes the configuration (ApplyDefaults), opens the link and hands
// each changed reading to `sink` until the duration has passed or `ctx`
// ends. Returns success then; the caller closes the stream. On failure
// returns the times' or the defaults' failure, "invalid scale type: ...",
// the first opening's failure, or the sink's failure (wrapped "post
// reading"). A reading is stable when it and the packet before it both
// hold a weight, without motion or a gross-mode failure, and the two agree
// within "tolerance"; "toleranceFailed" marks two such weights that do not.
Status WatchWeight(WatchRequest& request, Context& ctx, const ScaleDeps& deps,
                   const ReadingSink& sink);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_WATCH_H_
