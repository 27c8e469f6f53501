// The sibling printing program: `kivrel /pipe PRINTER` prints the document
// on its standard input on the named printer of the system's spooler.
//
// A PDF (a document starting with "%PDF-") is printed page by page; any
// other document goes to the printer unchanged as raw data (label and
// receipt printer languages, PCL, PostScript). The program ends with exit
// code 0 once the spooler has accepted the job, with 1 and one line on
// standard error when it has not, and with 2 on a wrong command line.
#ifndef BRANTEL_KIVREL_KIVREL_H_
#define BRANTEL_KIVREL_KIVREL_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace brantel::kivrel {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kUsage =
    "usage: kivrel /pipe PRINTER < document";

// The most a document may hold: more is refused before anything is sent.
inline constexpr size_t kMaxDocument = size_t{1} << 30;

// Where a document goes. The job is named `job`.
class Spooler {
 public:
  virtual ~Spooler() = default;
  // Prints the bytes unchanged. On failure returns one line naming the
  // cause: "printer not found: NAME", "not a PDF and the printer refused
  // raw data", or the spooler's own text.
  virtual Status PrintRaw(const std::string& printer, const std::string& job,
                          std::span<const uint8_t> data) = 0;
  // Prints a PDF that CheckPdf has accepted, page by page. The same
  // failures, and "page N: ..." for a page that could not be printed.
  virtual Status PrintPdf(const std::string& printer, const std::string& job,
                          std::span<const uint8_t> pdf) = 0;
};

// Looks a PDF through before it goes to the spooler: returns the job name
// it gives (its title, or "" for none), or the text of why it cannot be
// printed ("broken PDF: ...").
using PdfCheck =
    std::function<Result<std::string>(std::span<const uint8_t> pdf)>;

// Whether `data` is a PDF: it starts with "%PDF-".
bool IsPdf(std::span<const uint8_t> data);

struct Outcome {
  int code = 0;
  std::string message;  // for standard error when `code` is not 0
};

// Reads the whole document from `in` and prints it as the arguments
// (without the program's name) say. A document without a title of its
// own is named "kivrel document".
Outcome Run(std::span<const std::string> args, ByteReader& in, Spooler& spooler,
            const PdfCheck& check_pdf);

}  // namespace brantel::kivrel

#endif  // BRANTEL_KIVREL_KIVREL_H_
