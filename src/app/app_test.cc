#include "app/app.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fake_streams.h"
#include "base/log.h"

namespace brantel::app {
namespace {

constexpr char kVersionLine[] = "com.korvane.brantel version 1.2.0\n";

// Run with every action replaced by one that notes its call.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    host_.app_name = "com.korvane.brantel";
    host_.version = "1.2.0";
    deps_.out = &out_;
    deps_.init_host = [this]() -> host::Host& {
      ++inits_;
      return host_;
    };
    deps_.install = [this](host::Host& h, bool force_all) -> Status {
      EXPECT_EQ(&h, &host_);
      calls_.push_back(force_all ? "install machine" : "install user");
      return install_result_;
    };
    deps_.uninstall = [this](host::Host& h, bool force_all) {
      EXPECT_EQ(&h, &host_);
      calls_.push_back(force_all ? "uninstall machine" : "uninstall user");
    };
    deps_.install_profile = [this](host::Host& h,
                                   std::string_view dir) -> Status {
      EXPECT_EQ(&h, &host_);
      calls_.push_back("install profile " + std::string(dir));
      return install_result_;
    };
    deps_.uninstall_profile = [this](host::Host& h, std::string_view dir) {
      EXPECT_EQ(&h, &host_);
      calls_.push_back("uninstall profile " + std::string(dir));
    };
    deps_.doctor = [this](host::Host& h, const DoctorArgs& args) {
      EXPECT_EQ(&h, &host_);
      std::string call = args.json ? "doctor json" : "doctor";
      for (const std::string& o : args.origins) call += " " + o;
      for (const std::string& id : args.firefox_ids) call += " ff:" + id;
      if (!args.profile.empty()) call += " profile:" + args.profile;
      calls_.push_back(call);
      return doctor_ok_;
    };
    deps_.serve_command = [this](host::Host& h) {
      EXPECT_EQ(&h, &host_);
      calls_.push_back("command");
    };
    deps_.list_printers = [this](std::string_view sub_cmd) -> Status {
      calls_.push_back("list [" + std::string(sub_cmd) + "]");
      return OkStatus();
    };
    deps_.test_printer = [this](std::span<const std::string> rest,
                                std::string_view sub_cmd) -> Status {
      std::string call = "print [" + std::string(sub_cmd) + "]";
      for (const std::string& arg : rest) call += " [" + arg + "]";
      calls_.push_back(call);
      return OkStatus();
    };
  }

  Status RunWith(std::vector<std::string> args) {
    return app::Run(args, deps_);
  }

  host::Host host_;
  RunDeps deps_;
  StringWriter out_;
  int inits_ = 0;
  std::vector<std::string> calls_;
  Status install_result_ = OkStatus();
  bool doctor_ok_ = true;
};

TEST_F(RunTest, OptionWordsPickTheirAction) {
  const std::string origin =
      "chrome-extension://kfbpgmfbpdlbaikchaaokbndkhnmkmfj/";
  struct Case {
    std::vector<std::string> args;
    std::string want_call;  // empty: none
    std::string want_out;
    bool want_help;
  };
  const Case cases[] = {
      // Anything that is no option word starts the command exchange.
      {{}, "command", "", false},
      {{origin}, "command", "", false},
      {{origin, "--parent-window=0"}, "command", "", false},
      // Firefox: the manifest's path, then the add-on's ID.
      {{"/opt/brantel/com.korvane.brantel.firefox.json", "scales@example.com"},
       "command",
       "",
       false},
      {{"C:\\Program Files\\Brantel\\com.korvane.brantel.firefox.json",
        "{12345678-9abc-def0-1234-56789abcdef0}"},
       "command",
       "",
       false},
      {{""}, "command", "", false},
      {{"HELP"}, "command", "", false},
      {{"-H"}, "command", "", false},
      {{"--help"}, "command", "", false},
      {{"/?"}, "command", "", false},
      {{"-V"}, "command", "", false},
      {{"-install"}, "command", "", false},
      {{" -i"}, "command", "", false},
      // Version: one line, whatever follows.
      {{"-v"}, "", kVersionLine, true},
      {{"version"}, "", kVersionLine, true},
      {{"-v", "x", "y"}, "", kVersionLine, true},
      // "all" only as the exact second argument.
      {{"-i"}, "install user", "", false},
      {{"install"}, "install user", "", false},
      {{"-i", "ALL"}, "install user", "", false},
      {{"-i", "all2"}, "install user", "", false},
      {{"-i", "x", "all"}, "install user", "", false},
      {{"-i", "all"}, "install machine", "", false},
      {{"install", "all", "more"}, "install machine", "", false},
      {{"-u"}, "uninstall user", "", false},
      {{"uninstall", "All"}, "uninstall user", "", false},
      {{"-u", "all"}, "uninstall machine", "", false},
      // Printer checks get their arguments as typed.
      {{"-lp"}, "list []", "", false},
      {{"-lp", "ipp", "ignored"}, "list [ipp]", "", false},
      {{"listprinters", "Direct"}, "list [Direct]", "", false},
      {{"-tp"}, "print []", "", false},
      {{"-tp", "ipp"}, "print [ipp]", "", false},
      {{"testprint", "direct", "Office-Printer", "x"},
       "print [direct] [Office-Printer] [x]",
       "",
       false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    out_.Clear();
    inits_ = 0;

    Status result = RunWith(c.args);

    EXPECT_EQ(inits_, 1);  // the host is filled in on every start
    std::vector<std::string> want_calls;
    if (!c.want_call.empty()) want_calls.push_back(c.want_call);
    EXPECT_EQ(calls_, want_calls);
    EXPECT_EQ(out_.Text(), c.want_out);
    if (c.want_help) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(Error::Kind::kHelpRequested));
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

TEST_F(RunTest, HelpPrintsTheUsageTextAndEndsWithTheSentinel) {
  for (const char* word : {"-h", "help"}) {
    SCOPED_TRACE(word);
    out_.Clear();
    Status result = RunWith({word, "extra"});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(Error::Kind::kHelpRequested));
    StringWriter usage;
    Usage(usage);
    EXPECT_EQ(out_.Text(), usage.Text());
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunTest, InstallFailureIsTheResult) {
  install_result_ = Fail(
      "open /opt/brantel/com.korvane.brantel.json: "
      "Permission denied");
  Status result = RunWith({"-i"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "open /opt/brantel/com.korvane.brantel.json: Permission denied");
  EXPECT_FALSE(result.error().Is(Error::Kind::kHelpRequested));
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(RunTest, InstallAllowsTheOriginsGivenOrRefusesBeforeInstalling) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const std::string b = "chrome-extension://pppppppppppppppppppppppppppppppp/";
  const std::optional<std::vector<std::string>> builtin =
      std::vector<std::string>{"chrome-extension://builtin/"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> want_allowed;  // nullopt: refused
    std::string want_call;
  };
  const std::vector<Case> cases = {
      {{"-i"}, *builtin, "install user"},
      {{"-i", "--allow", a}, std::vector{a}, "install user"},
      {{"-i", "all", "--allow", a, "--allow", b},
       std::vector{a, b},
       "install machine"},
      {{"install", "--allow", b, "x"}, std::vector{b}, "install user"},
      {{"-i", "--allow"}, std::nullopt, ""},
      {{"-i", "--allow", ""}, std::nullopt, ""},
      {{"-i", "--allow", a, "--allow", "x"}, std::nullopt, ""},
      // Not exactly scheme, 32 letters a-p, slash.
      {{"-i", "--allow", "chrome-extension://abcdefghijklmnopabcdefghijklmno/"},
       std::nullopt,
       ""},
      {{"-i", "--allow",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnopa/"},
       std::nullopt,
       ""},
      {{"-i", "--allow",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnoq/"},
       std::nullopt,
       ""},
      {{"-i", "--allow",
        "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"},
       std::nullopt,
       ""},
      {{"-i", "--allow", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
       std::nullopt,
       ""},
      {{"-i", "--allow",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop//"},
       std::nullopt,
       ""},
      {{"-i", "--allow",
        "Chrome-Extension://abcdefghijklmnopabcdefghijklmnop/"},
       std::nullopt,
       ""},
      {{"-i", "--allow", "moz-extension://abcdefghijklmnopabcdefghijklmnop/"},
       std::nullopt,
       ""},
      {{"-i", "--allow", "abcdefghijklmnopabcdefghijklmnop"}, std::nullopt, ""},
      {{"-i", "--allow", " " + a}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    host_.allowed_exts = builtin;

    Status result = RunWith(c.args);

    if (c.want_allowed) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(host_.allowed_exts, c.want_allowed);
      EXPECT_EQ(calls_, std::vector<std::string>{c.want_call});
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with("--allow: "))
          << result.error().message();
      EXPECT_FALSE(result.error().Is(Error::Kind::kHelpRequested));
      EXPECT_TRUE(calls_.empty());  // nothing written
      EXPECT_EQ(host_.allowed_exts, builtin);
    }
  }
}

TEST_F(RunTest, ProfileAndDoctorOptions) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    std::vector<std::string> args;
    bool doctor_ok;
    std::string want_call;   // empty: none
    std::string want_error;  // empty: success; "help": the sentinel
  };
  const Case cases[] = {
      {{"-i", "--profile", "/k/p"}, true, "install profile /k/p", ""},
      {{"-i", "--allow", a, "--profile", "/k/p"},
       true,
       "install profile /k/p",
       ""},
      {{"-u", "--profile", "/k/p"}, true, "uninstall profile /k/p", ""},
      {{"-i", "--profile"}, true, "", "--profile: a folder is missing"},
      {{"-u", "--profile", ""}, true, "", "--profile: a folder is missing"},
      // No origins unless some are given: the check reads them beside
      // the program.
      {{"-d"}, true, "doctor", ""},
      {{"doctor", "--json"}, false, "doctor json", "help"},
      {{"-d", "--profile", "/k/p", "--json"},
       true,
       "doctor json profile:/k/p",
       ""},
      {{"-d", "--profile"}, true, "", "--profile: a folder is missing"},
      {{"-d", "--allow", a, "--allow-firefox", "x@y", "--json"},
       true,
       "doctor json " + a + " ff:x@y",
       ""},
      {{"-d", "--allow", "x"},
       true,
       "",
       "--allow: not an extension origin (chrome-extension://<32 letters "
       "a-p>/): \"x\""},
      {{"-d", "--allow-firefox"},
       true,
       "",
       "--allow-firefox: a Firefox add-on ID is missing"},
      {{"-d", "all"}, true, "", "-d: unknown argument \"all\""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    host_.allowed_exts =
        std::vector<std::string>{"chrome-extension://builtin/"};
    doctor_ok_ = c.doctor_ok;

    Status result = RunWith(c.args);

    std::string error = result ? ""
                        : result.error().Is(Error::Kind::kHelpRequested)
                            ? "help"
                            : result.error().message();
    EXPECT_EQ(error, c.want_error);
    EXPECT_EQ(calls_, c.want_call.empty()
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{c.want_call});
  }
}

TEST_F(RunTest, InstallAllowsTheFirefoxAddOnsGivenOrRefusesBeforeInstalling) {
  const std::string guid = "{12345678-9ABC-def0-1234-56789abcdef0}";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> want_ids;  // nullopt: refused
    std::string want_call = "install user";
  };
  const std::vector<Case> cases = {
      {{"-i"}, std::vector<std::string>{}},
      {{"-i", "--allow-firefox", "scales@example.com"},
       std::vector<std::string>{"scales@example.com"}},
      {{"-i", "all", "--allow-firefox", guid, "--allow-firefox",
        "a.b_c-d+e@x-y.example_1"},
       std::vector<std::string>{guid, "a.b_c-d+e@x-y.example_1"},
       "install machine"},
      // Beside Chrome's origins, in any order.
      {{"install", "--allow-firefox", "x@y", "--allow",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
       std::vector<std::string>{"x@y"}},
      {{"-i", "--allow-firefox", std::string(78, 'a') + "@b"},
       std::vector<std::string>{std::string(78, 'a') + "@b"}},
      // Refused: nothing is installed.
      {{"-i", "--allow-firefox"}, std::nullopt},
      {{"-i", "--allow-firefox", ""}, std::nullopt},
      {{"-i", "--allow-firefox", "x@y", "--allow-firefox", "bad"},
       std::nullopt},
      {{"-i", "--allow-firefox", std::string(79, 'a') + "@b"}, std::nullopt},
      {{"-i", "--allow-firefox", "@example.com"}, std::nullopt},
      {{"-i", "--allow-firefox", "scales@"}, std::nullopt},
      {{"-i", "--allow-firefox", "a@b@c"}, std::nullopt},
      {{"-i", "--allow-firefox", "a@b+c"}, std::nullopt},
      {{"-i", "--allow-firefox", "sc ales@example.com"}, std::nullopt},
      {{"-i", "--allow-firefox", "scales@example.com "}, std::nullopt},
      {{"-i", "--allow-firefox", "sc\"ales@example.com"}, std::nullopt},
      {{"-i", "--allow-firefox", "sc\\ales@example.com"}, std::nullopt},
      {{"-i", "--allow-firefox", "w\xc3\xa4ge@example.com"}, std::nullopt},
      {{"-i", "--allow-firefox", "12345678-9abc-def0-1234-56789abcdef0"},
       std::nullopt},
      {{"-i", "--allow-firefox", "{12345678-9abc-def0-1234-56789abcdef}"},
       std::nullopt},
      {{"-i", "--allow-firefox", "{12345678-9abc-def0-1234-56789abcdefg}"},
       std::nullopt},
      {{"-i", "--allow-firefox", "{123456789-abc-def0-1234-56789abcdef0}"},
       std::nullopt},
      {{"-i", "--allow-firefox",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    host_.firefox_exts = {"stale@example.com"};

    Status result = RunWith(c.args);

    if (c.want_ids) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(host_.firefox_exts, *c.want_ids);
      EXPECT_EQ(calls_, std::vector<std::string>{c.want_call});
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with("--allow-firefox: "))
          << result.error().message();
      EXPECT_TRUE(calls_.empty());  // nothing written
    }
  }
  // The text names what was refused.
  Status refused = RunWith({"-i", "--allow-firefox", "scales"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--allow-firefox: not a Firefox add-on ID (name@domain or "
            "{GUID}): \"scales\"");
  EXPECT_EQ(RunWith({"-i", "--allow-firefox"}).error().message(),
            "--allow-firefox: a Firefox add-on ID is missing");
}

TEST(Usage, PrintsTheHelpTextByteForByte) {
  StringWriter out;
  Usage(out);
  EXPECT_EQ(
      out.Text(),
      "Command line utility for Korvane Brantel. Allows connection a browser "
      "with the Korvane Brantel extension to interact with locally connected "
      "hardware & printers.\n"
      "\n"
      "Usage:\n"
      "\n"
      "\tbrantel <command> [arguments]\n"
      "\n"
      "The commands are:\n"
      "\n"
      "\t-v        \t\t\t\tDisplay the current brantel application version\n"
      "\t-i        \t\t\t\tRegister this program with Chrome Extensions\n"
      "\t-u      \t\t\t\tUnregister this program with Chrome Extensions\n"
      "\t-lp [type]  \t\t\tManually list all printers, specify the "
      "connection type (i.e. IPP, WINDOWS) \n"
      "\t-tp [type] [addr/name]  Manually send test PDF to specified "
      "printer, specify the connection type and printer name or address\n"
      "\t-h        \t\t\t\tDisplay this help message\n"
      "\n");
}

TEST(ExitCode, OnlyFailuresAreLogged) {
  StringWriter log_out;
  log::Init(&log_out, [] { return LocalTime{2024, 5, 1, 9, 3, 7, 45, 0}; });

  EXPECT_EQ(ExitCode(OkStatus()), 0);
  EXPECT_EQ(ExitCode(Fail(HelpRequested())), 1);
  EXPECT_EQ(ExitCode(Fail(HelpRequested().Wrap("step"))), 1);
  EXPECT_EQ(log_out.Text(), "");

  EXPECT_EQ(ExitCode(Fail("set value: Access is denied.")), 1);
  EXPECT_EQ(log_out.Text(),
            "time=2024-05-01T09:03:07.045Z level=ERROR "
            "msg=\"set value: Access is denied.\"\n");
  log::Init(nullptr, nullptr);
}

}  // namespace
}  // namespace brantel::app
