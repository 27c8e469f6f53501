// Print jobs on the system's own spooler (Windows): raw data sent to the
// printer unchanged, or pages drawn through GDI on the printer's device
// context. Elsewhere there is no native spooler and every call fails with
// "no native print spooler" (CUPS is reached over IPP instead).
#ifndef BRANTEL_PLATFORM_PRINT_JOB_H_
#define BRANTEL_PLATFORM_PRINT_JOB_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace brantel::platform {

// Whether the spooler has `printer` (OpenPrinterW). Fails with "printer
// not found: NAME" when it has not, with the system's text otherwise.
Status CheckPrinter(const std::string& printer);

// Sends `data` unchanged as one job named `doc_name` with the data type
// "RAW" (StartDocPrinterW, WritePrinter). On failure returns the step and
// the system's text ("StartDocPrinterW: The data type is invalid.").
Status SpoolRaw(const std::string& printer, const std::string& doc_name,
                std::span<const uint8_t> data);

// The printable area of a printer's pages, in device pixels, and its
// resolution in pixels per inch.
struct DeviceArea {
  int width = 0;
  int height = 0;
  int dpi_x = 0;
  int dpi_y = 0;
};

// One document being drawn on a printer: one spooler job. Destroyed before
// EndDocument, it abandons the job (AbortDoc).
class PrintDocument {
 public:
  virtual ~PrintDocument() = default;
  virtual DeviceArea Area() const = 0;
  virtual Status StartPage() = 0;
  // Draws `height` rows of `width` pixels of 3 bytes (blue, green, red),
  // rows `stride` bytes apart, top row first, at (x, y) of the printable
  // area, one device pixel each.
  virtual Status Draw(int x, int y, int width, int height, size_t stride,
                      const uint8_t* pixels) = 0;
  virtual Status EndPage() = 0;
  // Ends the job: the spooler has it.
  virtual Status EndDocument() = 0;
};

// Starts a document named `doc_name` on `printer` (CreateDCW "WINSPOOL",
// StartDocW). On failure returns the step and the system's text.
Result<std::unique_ptr<PrintDocument>> StartPrintDocument(
    const std::string& printer, const std::string& doc_name);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_PRINT_JOB_H_
