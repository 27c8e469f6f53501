// The status answers of label and receipt printers on a raw socket, read
// as their makers publish them.
//
// ZPL: the host status query "~HS" is answered with three strings, each
// framed by STX (0x02) and ETX (0x03) and usually followed by CR LF:
//   1: aaa,b,c,dddd,eee,f,g,h,iii,j,k,l    b paper out, c paused,
//      eee formats in the receive buffer, f buffer full, j configuration
//      lost, k under temperature, l over temperature
//   2: mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www    o head up (open), p ribbon out
//   3: xxxx,y
// ESC/POS: "DLE EOT n" (0x10 0x04 n) is answered at once with one status
// byte whose bits 1 and 4 are set and bits 0 and 7 clear:
//   n = 1 printer:  bit 3 offline
//   n = 2 offline:  bit 2 cover open, bit 5 stopped at paper end,
//                   bit 6 error
//   n = 4 paper:    bits 2 and 3 paper roll near its end, bits 5 and 6
//                   paper roll end
#ifndef BRANTEL_PRINTER_RAW_STATUS_H_
#define BRANTEL_PRINTER_RAW_STATUS_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "printer/print_raw.h"
#include "printer/printer.h"
#include "printer/status.h"

namespace brantel::printer {

// The ZPL host status query.
inline constexpr std::string_view kZplHostStatusQuery = "~HS";

// The most bytes a ~HS answer takes; a printer that sends more is not
// answering ~HS.
inline constexpr size_t kMaxZplAnswer = 256;

// Whether `answer` holds the whole of a ~HS answer: its third ETX, or
// kMaxZplAnswer bytes (which ParseZplHostStatus then refuses).
bool ZplAnswerComplete(std::string_view answer);

// The status in a ~HS answer. Reasons: paper out "media-empty", head open
// "cover-open", ribbon out "marker-supply-empty" (each an error), paused
// "paused" (report), receive buffer full "spool-area-full" (warning),
// configuration lost or a temperature out of range "other" (warning). The
// state is "stopped" when paused or with an error, "printing" with a
// format in the buffer, else "idle". Fails with "zpl status: ..." when
// the answer is short ("2 of 3 strings"), over kMaxZplAnswer bytes, or
// garbled (a string with too few fields, a flag other than 0 or 1, a
// count that is no number, bytes outside the frames other than CR LF).
Result<PrinterStatus> ParseZplHostStatus(std::string_view answer);

// The ESC/POS query: DLE EOT 1, 2 and 4, answered by three bytes.
inline constexpr std::string_view kEscPosStatusQuery =
    "\x10\x04\x01\x10\x04\x02\x10\x04\x04";
inline constexpr size_t kEscPosAnswerSize = 3;

// The status in the three answer bytes to kEscPosStatusQuery. Reasons:
// offline "offline" (report), cover open "cover-open", paper end
// "media-empty", error "other" (each an error), paper near its end
// "media-low" (warning). The state is "offline"
// when offline with no error, "stopped" with an error, else "idle".
// Fails with "escpos status: ..." when fewer or more than three bytes
// came or a byte's fixed bits are wrong.
Result<PrinterStatus> ParseEscPosStatus(std::string_view answer);

// Checks the config's "language": absent, empty, "ZPL" or "ESCPOS";
// another fails with "invalid printer language: <it>".
Status CheckRawLanguage(const Config& config);

// The limits of a status question to a raw printer: finding it and
// connecting, then its answer.
struct RawStatusLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds answer{5'000};
};

// Asks the raw printer of `config` how it is. A printer that cannot be
// connected to within the connect limit is "offline" with the reason
// "offline" (report) and the connection's failure as the message. A
// printer that can is asked by its "language": ZPL with ~HS, ESCPOS with
// DLE EOT 1, 2 and 4; one of no language is "unknown" (it took the
// connection; nothing more is known). Fails with "invalid printer
// address: ...", "invalid printer language: ...", the context's end, or
// a failed question: "zpl status: no answer within 5 s" (silent),
// "escpos status: ..." (short, garbled), "printer communication failed:
// ..." (the connection broke).
Result<PrinterStatus> GetPrinterStatusRaw(
    Context& ctx, const Config& config, const RawDialer& dial,
    const RawStatusLimits& limits = RawStatusLimits());

// The job of a raw print that the printer has taken whole: without a
// language "completed" at once; with one, "completed" once a status
// question finds no reason of severity error, asked as JobPolling says
// until `wait` has passed, after which the job is "processing" with the
// reasons "printer-stopped" and the printer's error reasons, or
// "unknown" when no question was answered. The id is always null. Fails
// only when `ctx` ends.
Result<JobStatus> FollowJobRaw(
    Context& ctx, const Config& config, std::chrono::seconds wait,
    const RawDialer& dial, const JobPolling& polling = JobPolling(),
    const RawStatusLimits& limits = RawStatusLimits());

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_RAW_STATUS_H_
