/*
 * Tests the command line without touching browsers, printers or the registration. The fixture
 * gives Run a set of fake actions that write each call as a short text into calls_, so a test
 * compares which action ran and with what arguments. The tests are mostly tables: each case resets
 * the recorded state it depends on, runs one command line and compares the result, the output and
 * the host description that the fakes share. The last two tests call Usage and ExitCode directly,
 * without the fixture.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stream_fakes.h"
#include "host/registration.h"

namespace brantel::app {
namespace {

// Built from the app_name and version that the fixture sets, so the three must change together.
constexpr char kVersionLine[] = "com.korvane.brantel version 1.2.0\n";

// Run with every action replaced by one that notes its call.
class RunTest : public ::testing::Test {
 protected:
  // Fills in every member of RunDeps. The fakes that receive the host also check that it is the
  // very object init_host returned, so a copy made on the way, which would lose the origins set by
  // Run, would fail the test.
  RunTest() {
    host_.app_name = "com.korvane.brantel";
    host_.version = "1.2.0";
    deps_.out = &out_;
    deps_.err = &err_;
    // Returns a reference to the fixture's host without refilling it. Changes made by one run
    // therefore remain for the next, and tests that look at them reset the host themselves.
    deps_.init_host = [this]() -> host::Host& {
      ++inits_;
      return host_;
    };
    // Turns the flag into words, so that a table can state the expected scope as plain text.
    deps_.install = [this](host::Host& h, bool force_all) -> Status {
      EXPECT_EQ(&h, &host_);
      calls_.push_back(force_all ? "install machine" : "install user");
      return install_result_;
    };
    deps_.uninstall = [this](host::Host& h, bool force_all) -> Status {
      EXPECT_EQ(&h, &host_);
      calls_.push_back(force_all ? "uninstall machine" : "uninstall user");
      return uninstall_result_;
    };
    // Shares install_result_ with the normal install; the recorded text tells the two apart.
    deps_.install_profile = [this](host::Host& h,
                                   std::string_view dir) -> Status {
      EXPECT_EQ(&h, &host_);
      calls_.push_back("install profile " + std::string(dir));
      return install_result_;
    };
    deps_.uninstall_profile = [this](host::Host& h,
                                     std::string_view dir) -> Status {
      EXPECT_EQ(&h, &host_);
      calls_.push_back("uninstall profile " + std::string(dir));
      return uninstall_result_;
    };
    // Looks up exactly the path it is asked for. A wrong path computed by Run finds nothing, and
    // the built-in origins then show up in the result.
    deps_.installed_origins = [this](const host::Host& h, std::string_view path)
        -> std::optional<std::vector<std::string>> {
      EXPECT_EQ(&h, &host_);
      auto it = installed_.find(std::string(path));
      if (it == installed_.end()) return std::nullopt;
      return it->second;
    };
    // Stands in for the working folder "/work" and does no tidying: "k/p" becomes "/work/k/p" and
    // "./p" becomes "/work/./p". The results do not depend on where the test is run.
    deps_.absolute_path = [](std::string_view path) -> Result<std::string> {
      if (path.starts_with("/")) return std::string(path);
      return "/work/" + std::string(path);
    };
    // Packs all the options into one text in a fixed order: json, origins, add-on IDs marked
    // "ff:", then the profile. "-d --profile /k/p --json" is recorded as "doctor json
    // profile:/k/p", whatever the order typed.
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
    // The brackets make an empty word visible: a missing type is recorded as "list []".
    deps_.list_printers = [this](std::string_view sub_cmd) -> Status {
      calls_.push_back("list [" + std::string(sub_cmd) + "]");
      return OkStatus();
    };
    // Puts the type first and then the remaining words, each in its own brackets, so a word that
    // was lost, joined or split shows up.
    deps_.test_printer = [this](std::span<const std::string> rest,
                                std::string_view sub_cmd) -> Status {
      std::string call = "print [" + std::string(sub_cmd) + "]";
      for (const std::string& arg : rest) call += " [" + arg + "]";
      calls_.push_back(call);
      return OkStatus();
    };
  }

  // Takes the words by value, so the strings that Run's span points to live until the call
  // returns.
  Status RunWith(std::vector<std::string> args) {
    return app::Run(args, deps_);
  }

  host::Host host_;
  RunDeps deps_;
  StringWriter out_;
  StringWriter err_;
  // Counts the calls of init_host.
  int inits_ = 0;
  // The recorded calls in order; comparing the whole vector also catches an action that ran twice
  // or should not have run.
  std::vector<std::string> calls_;
  // Manifests as installed_origins finds them, by path.
  std::map<std::string, std::vector<std::string>> installed_;
  // What the fake registration actions return. A test sets them to see how a failure is passed on.
  Status install_result_ = OkStatus();
  Status uninstall_result_ = OkStatus();
  bool doctor_ok_ = true;
};

// Covers the choice by the first word, and which of the later words reach the action. Many cases
// are near misses, such as "-H", "--help" or " -i": the comparison is exact, so they start the
// command exchange.
TEST_F(RunTest, OptionWordsPickTheirAction) {
  const std::string origin =
      "chrome-extension://kfbpgmfbpdlbaikchaaokbndkhnmkmfj/";
  struct Case {
    std::vector<std::string> args;
    std::string want_call;  // empty: none
    std::string want_out;
    // True when the run must end with the help sentinel rather than with success.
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
      // "all" only as the exact second argument (anything else is
      // refused: RunTest.UnknownOrMisplacedWordsAreRefused).
      {{"-i"}, "install user", "", false},
      {{"install"}, "install user", "", false},
      {{"-i", "all"}, "install machine", "", false},
      {{"-u"}, "uninstall user", "", false},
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
    // Names the case in the failure message. The brackets keep empty and padded words readable: an
    // empty word shows as "[]".
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    // The fixture is built once for the whole table, so what the previous case recorded has to be
    // removed first.
    calls_.clear();
    out_.Clear();
    inits_ = 0;

    Status result = RunWith(c.args);

    EXPECT_EQ(inits_, 1);  // the host is filled in on every start
    std::vector<std::string> want_calls;
    // An empty want_call leaves the list empty, which demands that no action ran.
    if (!c.want_call.empty()) want_calls.push_back(c.want_call);
    EXPECT_EQ(calls_, want_calls);
    EXPECT_EQ(out_.Text(), c.want_out);
    if (c.want_help) {
      // Must be an ASSERT, because error() below may be read only from a failed result. A success
      // here ends the whole test.
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(Error::Kind::kHelpRequested));
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

// Both spellings must print the same text, and an extra word after them is ignored.
TEST_F(RunTest, HelpPrintsTheUsageTextAndEndsWithTheSentinel) {
  for (const char* word : {"-h", "help"}) {
    SCOPED_TRACE(word);
    out_.Clear();
    Status result = RunWith({word, "extra"});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(Error::Kind::kHelpRequested));
    // Compares with what Usage writes, not with a copy of the text; the wording itself is pinned
    // by PrintsTheHelpTextByteForByte.
    StringWriter usage;
    Usage(usage);
    EXPECT_EQ(out_.Text(), usage.Text());
  }
  EXPECT_TRUE(calls_.empty());
}

// A failure of the install action must come back from Run unchanged: same message, not turned into
// the sentinel, and nothing on standard output.
TEST_F(RunTest, InstallFailureIsTheResult) {
  install_result_ = Fail(
      "open /opt/brantel/com.korvane.brantel.json: "
      "Permission denied");
  Status result = RunWith({"-i"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "open /opt/brantel/com.korvane.brantel.json: Permission denied");
  // If this were the sentinel, ExitCode would drop the message without a record.
  EXPECT_FALSE(result.error().Is(Error::Kind::kHelpRequested));
  EXPECT_EQ(out_.Text(), "");
}

// installed_ stays empty here, so a plain "-i" finds no earlier manifest and leaves the built-in
// origin in place. The refused cases each break one part of the form: the scheme, the count of 32
// letters, the range a-p, the letter case or the closing slash.
TEST_F(RunTest, InstallAllowsTheOriginsGivenOrRefusesBeforeInstalling) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const std::string b = "chrome-extension://pppppppppppppppppppppppppppppppp/";
  // This origin has too few letters to pass the check for --allow, so it can only be the value put
  // there by the test.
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
      // Each origin once.
      {{"install", "--allow", b, "--allow", a, "--allow", b},
       std::vector{b, a},
       "install user"},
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
    // Put back for each case, because an accepted --allow replaces it.
    host_.allowed_exts = builtin;

    Status result = RunWith(c.args);

    if (c.want_allowed) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(host_.allowed_exts, c.want_allowed);
      EXPECT_EQ(calls_, std::vector<std::string>{c.want_call});
    } else {
      ASSERT_FALSE(result);
      // The colon matters: it tells the message of --allow from those of --allow-list and
      // --allow-firefox.
      EXPECT_TRUE(result.error().message().starts_with("--allow: "))
          << result.error().message();
      EXPECT_TRUE(result.error().Is(Error::Kind::kUsage));
      EXPECT_TRUE(calls_.empty());  // nothing written
      // The words are parsed in full before the host is changed, so a bad second origin must not
      // leave the first one behind.
      EXPECT_EQ(host_.allowed_exts, builtin);
    }
  }
}

// Follows --profile through -i, -u and -d, together with the options of the self-check. It also
// shows that the folder reaches the action in absolute form.
TEST_F(RunTest, ProfileAndDoctorOptions) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    std::vector<std::string> args;
    // Serves two actions: false makes the self-check report a problem, and makes the uninstall
    // action return the sentinel.
    bool doctor_ok;
    std::string want_call;   // empty: none
    std::string want_error;  // empty: success; "help": the sentinel
  };
  const Case cases[] = {
      {{"-i", "--profile", "/k/p"}, true, "install profile /k/p", ""},
      // A relative folder is taken from the working folder.
      {{"-i", "--profile", "k/p"}, true, "install profile /work/k/p", ""},
      {{"-u", "--profile", "./p"}, true, "uninstall profile /work/./p", ""},
      // Only a shell expands "~".
      {{"-i", "--profile", "~/p"},
       true,
       "",
       "--profile: \"~/p\" starts with \"~\", which only a shell expands: "
       "give the folder's full path"},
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
      // Failures that -u has printed already.
      {{"-u", "--profile", "/k/p"}, false, "uninstall profile /k/p", "help"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    // Reset because the case with --allow replaces the origins; the table itself does not compare
    // them.
    host_.allowed_exts =
        std::vector<std::string>{"chrome-extension://builtin/"};
    doctor_ok_ = c.doctor_ok;
    // The failing branch is wrapped in Status so that both branches of the conditional have the
    // same type.
    uninstall_result_ =
        c.doctor_ok ? OkStatus() : Status(Fail(HelpRequested()));

    Status result = RunWith(c.args);

    // Folds the three kinds of result into one text to compare with want_error: empty for success,
    // "help" for the sentinel, otherwise the message.
    std::string error = result ? ""
                        : result.error().Is(Error::Kind::kHelpRequested)
                            ? "help"
                            : result.error().message();
    EXPECT_EQ(error, c.want_error);
    // An empty want_call demands an empty list and not a list holding one empty text.
    EXPECT_EQ(calls_, c.want_call.empty()
                          ? std::vector<std::string>{}
                          : std::vector<std::string>{c.want_call});
  }
}

// The accepted cases show how wide the form of an ID is, from "@-" to a name of 200 letters. The
// refused ones differ by a small step, such as a second "@", a space at the end or a GUID one
// digit short.
TEST_F(RunTest, InstallAllowsTheFirefoxAddOnsGivenOrRefusesBeforeInstalling) {
  // Mixes upper and lower case on purpose: both must pass, and the text must be kept as typed.
  const std::string guid = "{12345678-9ABC-def0-1234-56789abcdef0}";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> want_ids;  // nullopt: refused
    // Most cases install for the user, so the default saves repeating it; the case with "all"
    // overrides it.
    std::string want_call = "install user";
  };
  const std::vector<Case> cases = {
      {{"-i"}, std::vector<std::string>{}},
      {{"-i", "--allow-firefox", "scales@example.com"},
       std::vector<std::string>{"scales@example.com"}},
      {{"-i", "all", "--allow-firefox", guid, "--allow-firefox",
        "a.b_c-D@x-Y.example_1", "--allow-firefox", guid},
       std::vector<std::string>{guid, "a.b_c-D@x-Y.example_1"},
       "install machine"},
      // Firefox takes an empty name, and IDs of any length.
      {{"-i", "--allow-firefox", "@example.com"},
       std::vector<std::string>{"@example.com"}},
      {{"-i", "--allow-firefox", "@-"}, std::vector<std::string>{"@-"}},
      // Beside Chrome's origins, in any order.
      {{"install", "--allow-firefox", "x@y", "--allow",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
       std::vector<std::string>{"x@y"}},
      {{"-i", "--allow-firefox", std::string(200, 'a') + "@b"},
       std::vector<std::string>{std::string(200, 'a') + "@b"}},
      // Refused: nothing is installed.
      {{"-i", "--allow-firefox"}, std::nullopt},
      {{"-i", "--allow-firefox", ""}, std::nullopt},
      {{"-i", "--allow-firefox", "x@y", "--allow-firefox", "bad"},
       std::nullopt},
      // Firefox drops a manifest that holds a "+".
      {{"-i", "--allow-firefox", "a+b@example.com"}, std::nullopt},
      {{"-i", "--allow-firefox", "@"}, std::nullopt},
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
    // An ID from an earlier state that no case names. It must be gone after each accepted run,
    // also after a plain "-i", which expects an empty list.
    host_.firefox_exts = {"stale@example.com"};

    Status result = RunWith(c.args);

    if (c.want_ids) {
      EXPECT_TRUE(result) << result.error().message();
      // The order is part of the check: guid, the other ID, then guid again must give two entries
      // with guid first.
      EXPECT_EQ(host_.firefox_exts, *c.want_ids);
      EXPECT_EQ(calls_, std::vector<std::string>{c.want_call});
    } else {
      // The refusal must come from the add-on option itself, which the prefix checked below shows.
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with("--allow-firefox: "))
          << result.error().message();
      EXPECT_TRUE(result.error().Is(Error::Kind::kUsage));
      EXPECT_TRUE(calls_.empty());  // nothing written
    }
  }
  // The text names what was refused.
  Status refused = RunWith({"-i", "--allow-firefox", "scales"});
  // The full text is checked once here, since the table looks only at its beginning.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--allow-firefox: not a Firefox add-on ID (name@domain or "
            "{GUID}): \"scales\"");
  EXPECT_EQ(RunWith({"-i", "--allow-firefox"}).error().message(),
            "--allow-firefox: a Firefox add-on ID is missing");
}

// Checks the list forms: splitting at spaces, joining with the single form, and the different
// treatment of an empty list for origins and for add-ons. The messages must name the list option,
// not the single one.
TEST_F(RunTest, InstallTakesListsOfOriginsAndAddOnsInOneArgument) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const std::string b = "chrome-extension://pppppppppppppppppppppppppppppppp/";
  const std::string guid = "{12345678-9ABC-def0-1234-56789abcdef0}";
  using Words = std::vector<std::string>;
  struct Case {
    Words args;
    Words want_origins;
    Words want_ids;
    // Compared in full, so it also fixes which word of a list is blamed.
    std::string want_error;  // empty: installed
  };
  // The third case mixes both forms: b comes from --allow, the list then adds a, and its repeated
  // b is dropped, which gives b, a. In the case with a tab the whole text counts as one word,
  // because only a space separates.
  const Case cases[] = {
      {{"-i", "all", "--allow-list", a + " " + b, "--allow-firefox-list",
        "x@y  " + guid},
       {a, b},
       {"x@y", guid},
       ""},
      // Spaces around and between, repeats, an empty add-on list.
      {{"-i", "--allow-list", " " + a + "  " + a + " ", "--allow-firefox-list",
        ""},
       {a},
       {},
       ""},
      {{"-i", "--allow", b, "--allow-list", a + " " + b}, {b, a}, {}, ""},
      // Every word is checked; nothing is installed on a refusal.
      {{"-i", "all", "--allow-list", a + " x"},
       {},
       {},
       "--allow-list: not an extension origin (chrome-extension://<32 "
       "letters a-p>/): \"x\""},
      // A word that would be an option is a word like any other.
      {{"-i", "all", "--allow-list", a + " --reset"},
       {},
       {},
       "--allow-list: not an extension origin (chrome-extension://<32 "
       "letters a-p>/): \"--reset\""},
      {{"-i", "--allow-list", a + "\t" + b},
       {},
       {},
       "--allow-list: not an extension origin (chrome-extension://<32 "
       "letters a-p>/): \"" +
           a + "\t" + b + "\""},
      {{"-i", "--allow-list", "  "},
       {},
       {},
       "--allow-list: an extension origin is missing"},
      {{"-i", "--allow-list"},
       {},
       {},
       "--allow-list: an extension origin is missing"},
      {{"-i", "--allow-firefox-list", "x@y a+b@c"},
       {},
       {},
       "--allow-firefox-list: not a Firefox add-on ID (name@domain or "
       "{GUID}): \"a+b@c\""},
      {{"-i", "--allow-firefox-list"},
       {},
       {},
       "--allow-firefox-list: a Firefox add-on ID is missing"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    // Both start values must be replaced by an accepted run. The add-on list ends up empty when
    // none is named, as in the second case.
    host_.allowed_exts = Words{"chrome-extension://builtin/"};
    host_.firefox_exts = {"stale@example.com"};

    Status result = RunWith(c.args);

    if (c.want_error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_EQ(host_.allowed_exts, c.want_origins);
      EXPECT_EQ(host_.firefox_exts, c.want_ids);
      // Counts the calls without naming them, because the first case installs for the machine and
      // the other accepted ones for the user.
      EXPECT_EQ(calls_.size(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want_error);
      EXPECT_TRUE(result.error().Is(Error::Kind::kUsage));
      // One bad word in a list stops the install even when the words before it were good.
      EXPECT_TRUE(calls_.empty());
    }
  }
}

// Seeds the manifests found on disk and checks which origins the host holds after the run. The
// order of weight is: named origins, then --reset, then the manifest of the same target, then the
// built-in ones.
TEST_F(RunTest, InstallKeepsTheOriginsOfTheManifestThereUnlessToldOtherwise) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const std::string b = "chrome-extension://pppppppppppppppppppppppppppppppp/";
  const std::vector<std::string> builtin = {"chrome-extension://builtin/"};
  // Run derives the path of the manifest from the host description, so the program's path must be
  // set for the lookup to hit the key below.
  host_.exec_name = "/opt/brantel/brantel";
  const std::string beside = "/opt/brantel/com.korvane.brantel.json";
  // The manifest of the profile "/k/p". It is a separate key, so the table can give the profile
  // and the program's folder different origins.
  const std::string profile =
      "/k/p/NativeMessagingHosts/com.korvane.brantel.json";
  struct Case {
    std::vector<std::string> args;
    // The manifests present, by path; an empty map stands for a first installation.
    std::map<std::string, std::vector<std::string>> installed;
    std::vector<std::string> want_allowed;
  };
  // The two --profile cases belong together: with both manifests present the profile's b is kept,
  // and with only the program's manifest present the built-in origin is used, so a is not carried
  // into the profile.
  const Case cases[] = {
      {{"-i"}, {}, builtin},
      // -i --allow-firefox alone, -i all: what Chrome's manifest lets in
      // stays.
      {{"-i", "--allow-firefox", "x@y"}, {{beside, {a, b}}}, {a, b}},
      {{"-i", "all"}, {{beside, {a}}}, {a}},
      // The profile's own manifest counts for --profile.
      {{"-i", "--profile", "/k/p"}, {{beside, {a}}, {profile, {b}}}, {b}},
      {{"-i", "--profile", "/k/p"}, {{beside, {a}}}, builtin},
      // Named origins take the place of those there.
      {{"-i", "--allow", b}, {{beside, {a}}}, {b}},
      // --reset: the built-in ones again.
      {{"-i", "--reset"}, {{beside, {a}}}, builtin},
      {{"-i", "all", "--reset", "--allow", b}, {{beside, {a}}}, {b}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    // Each case starts from the built-in origin, as after a fresh start of the program; otherwise
    // the origins kept by the case before would hide a failed lookup.
    host_.allowed_exts = builtin;
    installed_ = c.installed;

    Status result = RunWith(c.args);

    EXPECT_TRUE(result) << result.error().message();
    // Looks only at the origins; which action ran is covered by the other tests.
    EXPECT_EQ(host_.allowed_exts, c.want_allowed);
  }
}

// Checks the whole text on standard error for each refusal: one line with the reason, then the
// usage line of the option that was used. The prefix follows the word typed, "-i" or "install".
TEST_F(RunTest, UnknownOrMisplacedWordsAreRefused) {
  const std::string a = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  // Written out here instead of taken from the program, so an unplanned change of a usage line
  // makes the test fail.
  const std::string i_usage =
      "usage: brantel -i [all | --profile DIR] [--allow ORIGIN]... "
      "[--allow-firefox ID]... [--allow-list LIST] [--allow-firefox-list "
      "LIST] [--reset]\n";
  const std::string u_usage = "usage: brantel -u [all | --profile DIR]\n";
  const std::string d_usage =
      "usage: brantel -d [--json] [--profile DIR] [--allow ORIGIN]... "
      "[--allow-firefox ID]...\n";
  struct Case {
    std::vector<std::string> args;
    // The reason and the usage line, each with its line feed.
    std::string want_err;
  };
  // Words valid for one option are refused for another: --allow and --reset belong to -i and are
  // unknown after -u. "ALL" and "All" show that the case of the letters counts.
  const Case cases[] = {
      {{"-i", "--alow", a}, "-i: unknown argument \"--alow\"\n" + i_usage},
      {{"-i", "--allow", a, "all"},
       "-i: \"all\" must come right after -i\n" + i_usage},
      {{"-i", "ALL"}, "-i: unknown argument \"ALL\"\n" + i_usage},
      {{"install", "all2"}, "install: unknown argument \"all2\"\n" + i_usage},
      {{"-i", "all", "all"},
       "-i: \"all\" must come right after -i\n" + i_usage},
      {{"-i", "all", "--profile", "/k/p"},
       "-i: \"all\" and --profile cannot go together\n" + i_usage},
      {{"-i", "--profile", "/k/p", "--profile", "/k/q"},
       "--profile: given more than once\n" + i_usage},
      {{"-i", "--profile", "/k/p", "--allow-firefox", "x@y"},
       "--allow-firefox: not with --profile (Firefox reads no manifest in a "
       "profile folder)\n" +
           i_usage},
      {{"-i", "--allow", "x"},
       "--allow: not an extension origin (chrome-extension://<32 letters "
       "a-p>/): \"x\"\n" +
           i_usage},
      {{"-u", "All"}, "-u: unknown argument \"All\"\n" + u_usage},
      {{"uninstall", "all", "more"},
       "uninstall: unknown argument \"more\"\n" + u_usage},
      {{"-u", "--allow", a}, "-u: unknown argument \"--allow\"\n" + u_usage},
      {{"-u", "--reset"}, "-u: unknown argument \"--reset\"\n" + u_usage},
      {{"-u", "--profile"}, "--profile: a folder is missing\n" + u_usage},
      {{"-d", "--jsn"}, "-d: unknown argument \"--jsn\"\n" + d_usage},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += "[" + arg + "] ";
    SCOPED_TRACE(label);
    calls_.clear();
    // Each case writes to the same writer, so without this the texts would pile up and the exact
    // comparison would fail.
    err_.Clear();

    Status result = RunWith(c.args);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(Error::Kind::kUsage));
    EXPECT_EQ(err_.Text(), c.want_err);
    // The reason is the failure's text; the usage line is not.
    EXPECT_EQ(result.error().message() + "\n",
              c.want_err.substr(0, c.want_err.find('\n') + 1));
    // A refusal must come before any action, also when the bad word stands last.
    EXPECT_TRUE(calls_.empty());  // nothing done
    EXPECT_EQ(out_.Text(), "");
  }
}

// Holds a second copy of the text, so that a change of wording, tabs or line breaks has to be made
// on purpose in both places. The two line feeds at the end are the text's own and the one that
// Usage adds.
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
      "\n"
      "More commands and options:\n"
      "\n"
      "\t-i all                  Register for every user of this machine "
      "(needs administrator rights)\n"
      "\t-u all                  Unregister for every user of this machine\n"
      "\t-d                      Check that every installed browser finds "
      "this program\n"
      "\t--json                  With -d: print the check as one JSON "
      "document\n"
      "\t--allow ORIGIN          With -i: let the Chrome extension ORIGIN "
      "(chrome-extension://<ID>/) start this program, instead of the origins "
      "allowed so far; may be repeated. With -d: expect ORIGIN\n"
      "\t--allow-firefox ID      With -i: register with Firefox too, for the "
      "add-on ID (name@domain or {GUID}), instead of the add-ons allowed so "
      "far; may be repeated. With -d: expect ID\n"
      "\t--allow-list LIST       With -i: as --allow, for each origin in "
      "LIST, one argument of origins separated by spaces\n"
      "\t--allow-firefox-list LIST\n"
      "\t                        With -i: as --allow-firefox, for each add-on "
      "ID in LIST (which may be empty)\n"
      "\t--reset                 With -i: allow only the built-in origin "
      "again (without it, -i keeps the origins allowed so far)\n"
      "\t--profile DIR           With -i, -u or -d: only the browser profile "
      "folder DIR (a browser started with --user-data-dir=DIR)\n"
      "\n"
      "Each command also has a long name: help, version, install, uninstall, "
      "doctor, listprinters, testprint.\n"
      "\n");
}

// Follows results of each kind through ExitCode and checks three things: the code, the log record
// and the line on standard error. Success and the sentinel leave both writers empty, a usage
// failure is logged only, and another failure goes to both.
TEST(ExitCode, FailuresAreLoggedAndPrintedAsOneLine) {
  StringWriter log_out;
  StringWriter err;
  // A fixed clock makes the log line predictable down to the millisecond: the 45 appears as
  // ".045".
  log::Init(&log_out, [] { return LocalTime{2024, 5, 1, 9, 3, 7, 45, 0}; });

  EXPECT_EQ(ExitCode(OkStatus(), err), 0);
  EXPECT_EQ(ExitCode(Fail(HelpRequested()), err), 1);
  // A sentinel that was given more context on its way up must still be recognised.
  EXPECT_EQ(ExitCode(Fail(HelpRequested().Wrap("step")), err), 1);
  // Checked after all three calls, so a record from any one of them would show.
  EXPECT_EQ(log_out.Text(), "");
  EXPECT_EQ(err.Text(), "");

  EXPECT_EQ(ExitCode(Fail("set value: Access is denied."), err), 1);
  // The log record has its own form with time and level, while standard error gets just the
  // message and a line feed.
  EXPECT_EQ(log_out.Text(),
            "time=2024-05-01T09:03:07.045Z level=ERROR "
            "msg=\"set value: Access is denied.\"\n");
  EXPECT_EQ(err.Text(), "set value: Access is denied.\n");

  // A usage failure is on standard error already (Run printed it with the
  // usage line): it is only logged.
  log_out.Clear();
  // Cleared together with the log, so that the empty text expected below belongs to the usage
  // failure alone.
  err.Clear();
  EXPECT_EQ(
      ExitCode(Fail(Error("-i: unknown argument \"x\"", Error::Kind::kUsage)),
               err),
      2);
  // The quotes inside the message are escaped in the record, which keeps it readable as one quoted
  // value.
  EXPECT_EQ(log_out.Text(),
            "time=2024-05-01T09:03:07.045Z level=ERROR "
            "msg=\"-i: unknown argument \\\"x\\\"\"\n");
  EXPECT_EQ(err.Text(), "");
  // The logger still points to log_out, which is local to this test; it must be detached before
  // the writer goes away.
  log::Init(nullptr, nullptr);
}

}  // namespace
}  // namespace brantel::app
