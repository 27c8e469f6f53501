// The process entry of kivrel: the command line, the spooler, the exit
// code and its one line on standard error.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/io.h"
#include "kivrel/cups_spooler.h"
#include "kivrel/kivrel.h"
#include "kivrel/native_spooler.h"
#include "kivrel/pdf.h"
#include "platform/args.h"
#include "platform/spooler.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  using namespace brantel;
  platform::FillClosedStdio();
  platform::SetBinaryStdio();
  std::vector<std::string> args = platform::Arguments(argc, argv);

  // Windows has a spooler of its own; elsewhere a CUPS scheduler.
  platform::SpoolerAddress where = platform::LocalSpooler();
  std::unique_ptr<kivrel::Spooler> spooler;
  if (where.native) {
    spooler = std::make_unique<kivrel::NativeSpooler>();
  } else {
    spooler =
        std::make_unique<kivrel::CupsSpooler>(http::DefaultClient(), where);
  }
  kivrel::Outcome outcome =
      kivrel::Run(args, platform::StdinReader(), *spooler, kivrel::CheckPdf);
  if (outcome.code != 0) {
    (void)WriteAll(platform::StderrWriter(), outcome.message + "\n");
  }
  std::fflush(nullptr);
  platform::RestoreStdio();
  std::_Exit(outcome.code);
}
