// Print jobs on the Windows spooler: raw data through the spooler's own
// calls, pages through GDI.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/print_job.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// The system's answer to a printer name it does not know.
Status PrinterFailure(const std::string& printer, DWORD err) {
  if (err == ERROR_INVALID_PRINTER_NAME) {
    return Fail("printer not found: " + printer);
  }
  // Other failures, such as refused access, keep the system's own text.
  return Fail(Win32Error("open printer " + printer, err));
}

// Owns a spooler handle, null unless Open succeeded, and closes it however the caller returns.
// Open is meant to be called once per object, as it overwrites handle_.
class Printer {
 public:
  ~Printer() {
    if (handle_ != nullptr) ClosePrinter(handle_);
  }
  Status Open(const std::string& printer) {
    std::wstring name = ToWide(printer);
    if (!OpenPrinterW(name.data(), &handle_, nullptr)) {
      handle_ = nullptr;
      return PrinterFailure(printer, GetLastError());
    }
    return OkStatus();
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Owns the device context from construction on. Start comes first, then StartPage, Draw and
// EndPage for each page, then EndDocument.
class GdiDocument : public PrintDocument {
 public:
  explicit GdiDocument(HDC dc) : dc_(dc) {}
  ~GdiDocument() override {
    // Without a successful Start there is no job to abort, and after EndDocument it belongs to the
    // spooler. AbortDoc needs the context, so DeleteDC comes last.
    if (started_ && !ended_) AbortDoc(dc_);
    DeleteDC(dc_);
  }

  Status Start(const std::string& doc_name) {
    std::wstring name = ToWide(doc_name);
    DOCINFOW info = {};
    info.cbSize = sizeof info;
    info.lpszDocName = name.c_str();
    if (StartDocW(dc_, &info) <= 0) {
      return Fail(Win32Error("StartDocW", GetLastError()));
    }
    started_ = true;
    return OkStatus();
  }

  DeviceArea Area() const override {
    return {GetDeviceCaps(dc_, HORZRES), GetDeviceCaps(dc_, VERTRES),
            GetDeviceCaps(dc_, LOGPIXELSX), GetDeviceCaps(dc_, LOGPIXELSY)};
  }

  Status StartPage() override {
    // The "::" selects the GDI function; without it the name would mean this method.
    if (::StartPage(dc_) <= 0) {
      return Fail(Win32Error("StartPage", GetLastError()));
    }
    return OkStatus();
  }

  Status Draw(int x, int y, int width, int height, size_t stride,
              const uint8_t* pixels) override {
    // A DIB's rows start on 4-byte boundaries.
    size_t row = static_cast<size_t>(width) * 3;
    // Rounds up to a multiple of 4: a width of 5 gives 15 bytes a row and a stride of 16.
    size_t dib_stride = (row + 3) & ~size_t{3};
    const uint8_t* bits = pixels;
    // Rows that already have this stride are drawn straight from the caller's memory. Others are
    // copied one by one, as GDI derives the stride from the width and cannot be told another.
    if (stride != dib_stride) {
      rows_.resize(dib_stride * height);
      for (int r = 0; r < height; ++r) {
        std::memcpy(rows_.data() + dib_stride * r, pixels + stride * r, row);
      }
      bits = rows_.data();
    }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    int drawn = StretchDIBits(dc_, x, y, width, height, 0, 0, width, height,
                              bits, &info, DIB_RGB_COLORS, SRCCOPY);
    // GDI_ERROR is an unsigned constant, so it is cast to match the int result.
    if (drawn == 0 || drawn == static_cast<int>(GDI_ERROR)) {
      return Fail(Win32Error("StretchDIBits", GetLastError()));
    }
    return OkStatus();
  }

  Status EndPage() override {
    if (::EndPage(dc_) <= 0) {
      return Fail(Win32Error("EndPage", GetLastError()));
    }
    return OkStatus();
  }

  Status EndDocument() override {
    if (EndDoc(dc_) <= 0) return Fail(Win32Error("EndDoc", GetLastError()));
    // Set only on success: if EndDoc fails, the destructor still aborts the job.
    ended_ = true;
    return OkStatus();
  }

 private:
  HDC dc_;
  bool started_ = false;
  bool ended_ = false;
  // Room for the rows Draw has to realign, kept between calls so that its memory is reused.
  std::vector<uint8_t> rows_;
};

}  // namespace

Status CheckPrinter(const std::string& printer) {
  Printer p;
  // The handle is closed again on return, so success only says that the printer could be opened at
  // that moment.
  return p.Open(printer);
}

// Sends all the data as one page of one job. Once the job exists, the first failure is kept in
// result, the remaining steps are skipped and the job is deleted.
Status SpoolRaw(const std::string& printer, const std::string& doc_name,
                std::span<const uint8_t> data) {
  Printer p;
  if (Status s = p.Open(printer); !s) return s;
  std::wstring name = ToWide(doc_name);
  // pDatatype is a pointer to non-const characters, so a string literal cannot be assigned to it.
  wchar_t datatype[] = L"RAW";
  DOC_INFO_1W info = {};
  info.pDocName = name.data();
  info.pDatatype = datatype;
  // The job number, 0 on failure, is needed later to delete the job. Until this succeeds there is
  // nothing to clean up but the handle.
  DWORD job = StartDocPrinterW(p.get(), 1, reinterpret_cast<BYTE*>(&info));
  if (job == 0) {
    return Fail(Win32Error("StartDocPrinterW", GetLastError()));
  }
  Status result = OkStatus();
  if (!StartPagePrinter(p.get())) {
    result = Fail(Win32Error("StartPagePrinter", GetLastError()));
  }
  size_t done = 0;
  // Sends at most 1 MiB per call, so 2.5 MiB take at least three. The position moves by what was
  // really written, and a write of 0 bytes counts as a failure because the loop would otherwise
  // never end. Empty data skips the loop.
  while (result && done < data.size()) {
    DWORD chunk = static_cast<DWORD>(
        std::min<size_t>(data.size() - done, size_t{1} << 20));
    DWORD written = 0;
    if (!WritePrinter(p.get(), const_cast<uint8_t*>(data.data() + done), chunk,
                      &written) ||
        written == 0) {
      result = Fail(Win32Error("WritePrinter", GetLastError()));
      break;
    }
    done += written;
  }
  if (result && !EndPagePrinter(p.get())) {
    result = Fail(Win32Error("EndPagePrinter", GetLastError()));
  }
  // The job is deleted before EndDocPrinter, which would otherwise release it for printing. The
  // results of both calls are ignored so that the caller gets the first error.
  if (!result) {
    // Nothing of a failed job may print.
    SetJob(p.get(), job, 0, nullptr, JOB_CONTROL_DELETE);
    EndDocPrinter(p.get());
    return result;
  }
  if (!EndDocPrinter(p.get())) {
    return Fail(Win32Error("EndDocPrinter", GetLastError()));
  }
  return OkStatus();
}

Result<std::unique_ptr<PrintDocument>> StartPrintDocument(
    const std::string& printer, const std::string& doc_name) {
  // Asked first so that an unknown name gives "printer not found" and not a failure of CreateDCW.
  if (Status s = CheckPrinter(printer); !s) return Fail(s.error());
  std::wstring name = ToWide(printer);
  HDC dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr);
  if (dc == nullptr) {
    return Fail(Win32Error("CreateDCW", GetLastError()));
  }
  // From here on the context belongs to doc, so a failed Start frees it on return without aborting
  // a job.
  auto doc = std::make_unique<GdiDocument>(dc);
  if (Status s = doc->Start(doc_name); !s) return Fail(s.error());
  return std::unique_ptr<PrintDocument>(std::move(doc));
}

}  // namespace brantel::platform
