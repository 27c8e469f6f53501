#include "platform/spooler_win.h"

#include <windows.h>
#include <winspool.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/spooler.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// A spooler holding `printers`, answering as EnumPrintersW does at level 5:
// the PRINTER_INFO_5W records, then their names, in the caller's buffer.
// After each call `added` (when not empty) joins the printers, as a
// printer installed meanwhile would.
struct FakeSpooler {
  std::vector<std::wstring> printers;
  std::vector<std::wstring> added;
  int calls = 0;

  DWORD Needed() const {
    DWORD n = printers.size() * sizeof(PRINTER_INFO_5W);
    for (const auto& p : printers) n += (p.size() + 1) * sizeof(wchar_t);
    return n;
  }

  BOOL Enum(BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
    ++calls;
    BOOL ok = Fill(buf, size, needed, returned);
    if (!added.empty()) {
      printers.push_back(added.front());
      added.erase(added.begin());
    }
    return ok;
  }

  BOOL Fill(BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
    *needed = Needed();
    *returned = 0;
    if (size < *needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* info = reinterpret_cast<PRINTER_INFO_5W*>(buf);
    auto* text = reinterpret_cast<wchar_t*>(info + printers.size());
    for (const auto& p : printers) {
      *info = PRINTER_INFO_5W{};
      info->pPrinterName = text;
      ++info;
      std::memcpy(text, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
      text += p.size() + 1;
    }
    *returned = printers.size();
    return TRUE;
  }

  EnumPrinters5 Function() {
    return [this](BYTE* buf, DWORD size, DWORD* needed, DWORD* returned) {
      return Enum(buf, size, needed, returned);
    };
  }
};

TEST(ListSpoolerPrintersWith, NamesInTheSpoolersOrder) {
  FakeSpooler spooler{{L"Office", L"\u00c9tiquettes 62mm", L"\\\\srv\\Lager"}};
  auto names = ListSpoolerPrintersWith(spooler.Function());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{
                        "Office", "\xc3\x89tiquettes 62mm", "\\\\srv\\Lager"}));
}

TEST(ListSpoolerPrintersWith, NoPrintersIsAnEmptyList) {
  FakeSpooler spooler;
  auto names = ListSpoolerPrintersWith(spooler.Function());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(spooler.calls, 1);
}

TEST(ListSpoolerPrintersWith, PrintersAddedBetweenTheCallsAreListed) {
  // One printer arrives after the size was learnt, one more after the
  // first try with that size.
  FakeSpooler spooler{{L"Office"}, {L"Kasse 1", L"Kasse 2"}};
  auto names = ListSpoolerPrintersWith(spooler.Function());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Office", "Kasse 1", "Kasse 2"}));
}

TEST(ListSpoolerPrintersWith, SpoolerFailuresCarryTheSystemsText) {
  for (DWORD err :
       {DWORD{RPC_S_SERVER_UNAVAILABLE}, DWORD{ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(err);
    auto names = ListSpoolerPrintersWith(
        [err](BYTE*, DWORD, DWORD* needed, DWORD* returned) {
          *needed = 0;
          *returned = 0;
          SetLastError(err);
          return FALSE;
        });
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message(), Win32ErrorText(err));
  }
}

TEST(ListSpoolerPrinters, AsksTheSystemsSpooler) {
  // Under Wine without a CUPS scheduler the list is empty; what matters is
  // that the real call succeeds.
  auto names = ListSpoolerPrinters();
  EXPECT_TRUE(names) << names.error().message();
}

}  // namespace
}  // namespace brantel::platform
