/*
 * Turns the command-line words into one action. Run fills in the host description, matches the
 * first word exactly and hands the remaining words to a parser or straight to an action in
 * RunDeps. For registration and the self-check, parsing ends before the action is called, so a
 * refused word changes nothing; Refuse prints the reason and passes the failure on. The host that
 * init_host returns is shared state: Install replaces its origins and add-on IDs before the
 * install action sees it. ExitCode comes last and relies on usage failures having been printed
 * already.
 */
#include "app/app.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/doctor.h"
#include "base/io.h"
#include "base/log.h"
#include "host/registration.h"

namespace brantel::app {
namespace {

// The test PrintsTheHelpTextByteForByte holds its own copy of this text, so a change here needs
// the same change there. The last line feed of the output is added by Usage.
constexpr std::string_view kHelpText =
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
    "\t-lp [type]  \t\t\tManually list all printers, specify the connection "
    "type (i.e. IPP, WINDOWS) \n"
    "\t-tp [type] [addr/name]  Manually send test PDF to specified printer, "
    "specify the connection type and printer name or address\n"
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
    "doctor, listprinters, testprint.\n";

// Refuse prints these usage lines below the reason and adds the line feed; the tests spell them
// out as well.
constexpr std::string_view kInstallUsage =
    "usage: brantel -i [all | --profile DIR] [--allow ORIGIN]... "
    "[--allow-firefox ID]... [--allow-list LIST] [--allow-firefox-list LIST] "
    "[--reset]";
constexpr std::string_view kUninstallUsage =
    "usage: brantel -u [all | --profile DIR]";
constexpr std::string_view kDoctorUsage =
    "usage: brantel -d [--json] [--profile DIR] [--allow ORIGIN]... "
    "[--allow-firefox ID]...";

// The kind kUsage is what makes ExitCode return 2 and keep from printing the message a second
// time.
Error UsageError(std::string reason) {
  return Error(std::move(reason), Error::Kind::kUsage);
}

// An option naming what a manifest lets in: one value per "--allow"
// ("--allow-firefox"), or any number in the one word after "--allow-list"
// ("--allow-firefox-list"), separated by spaces: the form an installer
// passes on from a single setting.
struct AllowOption {
  std::string_view name;       // "--allow"
  std::string_view list_name;  // "--allow-list"
  // Carries its own article, because it is placed as it stands into "... is missing" and "not
  // ...".
  std::string_view what;       // "an extension origin"
  std::string_view form;       // "(chrome-extension://<32 letters a-p>/)"
  // Judges one value at a time; AllowedValues calls it on each word before storing it.
  bool (*valid)(std::string_view);
  bool empty_list_ok;  // whether a list may name nothing
};

// With empty_list_ok false, a list of nothing but spaces is refused as missing, so a parsed set of
// origins holds at least one.
constexpr AllowOption kAllowOrigin = {"--allow",
                                      "--allow-list",
                                      "an extension origin",
                                      "(chrome-extension://<32 letters a-p>/)",
                                      host::IsExtensionOrigin,
                                      false};
// An empty list is accepted here, so an installer can pass its setting on even when no add-on is
// named.
constexpr AllowOption kAllowFirefox = {
    "--allow-firefox",         "--allow-firefox-list", "a Firefox add-on ID",
    "(name@domain or {GUID})", host::IsFirefoxAddonId, true};

// Lets the parsers recognise the options that AllowedValues has already checked, so that they skip
// the value too.
bool IsAllowWord(std::string_view word) {
  return word == kAllowOrigin.name || word == kAllowOrigin.list_name ||
         word == kAllowFirefox.name || word == kAllowFirefox.list_name;
}

// The values that `option` names among `args`, in order and each once, or
// nothing when it is not given; other arguments are ignored.
Result<std::optional<std::vector<std::string>>> AllowedValues(
    std::span<const std::string> args, const AllowOption& option) {
  // Stays unset until an option is met, which lets a caller tell "not given" from "given but
  // empty".
  std::optional<std::vector<std::string>> values;
  for (size_t i = 0; i < args.size(); ++i) {
    bool list = args[i] == option.list_name;
    if (args[i] != option.name && !list) continue;
    // The messages name the option in the form that was typed, single or list.
    std::string name(list ? option.list_name : option.name);
    // This applies to the list forms too: an empty add-on list must be passed as an empty
    // argument, not left out.
    if (i + 1 == args.size()) {
      return Fail(
          UsageError(name + ": " + std::string(option.what) + " is missing"));
    }
    std::vector<std::string> words;
    if (list) {
      // Moving i onto the value keeps the loop from reading that value as an option of its own.
      std::string_view rest = args[++i];
      while (!rest.empty()) {
        // Cuts at single spaces and drops empty pieces. For "a  b", end is 1 and gives "a",
        // leaving " b"; then end is 0 and gives no word; then find returns npos, which min turns
        // into 1, and gives "b".
        size_t end = std::min(rest.find(' '), rest.size());
        if (end > 0) words.emplace_back(rest.substr(0, end));
        // The last word has no space after it, so end + 1 would pass the end of the view;
        // remove_prefix must not be given more than its size.
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      if (words.empty() && !option.empty_list_ok) {
        return Fail(
            UsageError(name + ": " + std::string(option.what) + " is missing"));
      }
    } else {
      words.push_back(args[++i]);
    }
    // Done even when the list held no words, so that an empty list still counts as given.
    if (!values) values.emplace();
    for (std::string& word : words) {
      // The first bad word ends the whole parse, and the values gathered so far are dropped with
      // it.
      if (!option.valid(word)) {
        return Fail(UsageError(name + ": not " + std::string(option.what) +
                               " " + std::string(option.form) + ": \"" + word +
                               "\""));
      }
      // A linear search keeps the order of first mention: b, a, b gives b, a.
      if (std::ranges::find(*values, word) == values->end()) {
        values->push_back(std::move(word));
      }
    }
  }
  return values;
}

// The origins that "--allow" and "--allow-list" name among `args`, or
// nothing when neither is given.
Result<std::optional<std::vector<std::string>>> AllowedOrigins(
    std::span<const std::string> args) {
  return AllowedValues(args, kAllowOrigin);
}

// The add-on IDs that "--allow-firefox" and "--allow-firefox-list" name
// among `args`.
Result<std::vector<std::string>> AllowedFirefoxIds(
    std::span<const std::string> args) {
  auto ids = AllowedValues(args, kAllowFirefox);
  if (!ids) return Fail(ids.error());
  // "Not given" and "empty list" become the same empty vector here. For origins the difference is
  // kept, since Install decides by it whether to keep the installed ones.
  return ids->value_or(std::vector<std::string>{});
}

// The words after -i or -u.
struct RegisterArgs {
  bool all = false;
  std::optional<std::string> profile;  // absolute
  // Unset when no origin option was given.
  std::optional<std::vector<std::string>> origins;
  std::vector<std::string> firefox_ids;
  // Has an effect only while origins is unset; named origins win over it.
  bool reset = false;
};

// Reads the folder after the "--profile" at words[i] and moves i onto it:
// given once (`seen` says whether it was before), not empty, not starting
// with "~" (only a shell expands that), made absolute against the working
// folder. Every failure is a usage failure.
Result<std::string> ProfileDir(std::span<const std::string> words, size_t& i,
                               bool seen, const RunDeps& deps) {
  // Tested before i moves, so a second --profile is refused whatever follows it.
  if (seen) return Fail(UsageError("--profile: given more than once"));
  if (i + 1 == words.size() || words[i + 1].empty()) {
    return Fail(UsageError("--profile: a folder is missing"));
  }
  // Leaves i on the folder, and the caller's own ++i then steps past it. The string is not empty,
  // so front() below is valid.
  const std::string& dir = words[++i];
  if (dir.front() == '~') {
    return Fail(
        UsageError("--profile: \"" + dir +
                   "\" starts with \"~\", which only a shell expands: give the "
                   "folder's full path"));
  }
  // A failure to resolve the folder is wrapped again as a usage failure, so it ends with the usage
  // line and exit code 2 like the other refusals.
  auto absolute = deps.absolute_path(dir);
  if (!absolute) {
    return Fail(UsageError("--profile: " + absolute.error().message()));
  }
  return std::move(*absolute);
}

// Checks the words after -i (`install`) or -u, typed as `cmd`: "all" only
// right after the option word; "--profile DIR" at most once and not with
// "all"; with -i also "--allow", "--allow-firefox" (not with --profile:
// Firefox reads no manifest of a profile) and "--reset". Every failure is
// a usage failure.
Result<RegisterArgs> ParseRegisterArgs(std::string_view cmd,
                                       std::span<const std::string> words,
                                       bool install, const RunDeps& deps) {
  RegisterArgs parsed;
  // The allow options are read in passes of their own before the walk below, so a bad value is
  // reported ahead of an unknown word that stands before it. For -u the passes are skipped, and
  // "--allow" falls through to the unknown arguments.
  if (install) {
    auto origins = AllowedOrigins(words);
    if (!origins) return Fail(origins.error());
    parsed.origins = std::move(*origins);
    auto ids = AllowedFirefoxIds(words);
    if (!ids) return Fail(ids.error());
    parsed.firefox_ids = std::move(*ids);
  }
  // Uses the option word as typed, so messages begin with "-i: " or "install: " to match the
  // command.
  std::string prefix = std::string(cmd) + ": ";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "all" && i == 0) {
      parsed.all = true;
    } else if (word == "all") {
      return Fail(UsageError(prefix + "\"all\" must come right after " +
                             std::string(cmd)));
    } else if (install && IsAllowWord(word)) {
      ++i;  // checked above
    } else if (install && word == "--reset") {
      parsed.reset = true;
    } else if (word == "--profile") {
      auto profile = ProfileDir(words, i, parsed.profile.has_value(), deps);
      if (!profile) return Fail(profile.error());
      parsed.profile = std::move(*profile);
    } else {
      return Fail(UsageError(prefix + "unknown argument \"" + word + "\""));
    }
  }
  // Conflicts are judged after the walk, when all the words have been seen, so the order in which
  // they were given does not matter.
  if (parsed.all && parsed.profile) {
    return Fail(
        UsageError(prefix + "\"all\" and --profile cannot go together"));
  }
  // Looks at the IDs, not at the option word: an empty --allow-firefox-list together with
  // --profile passes.
  if (parsed.profile && !parsed.firefox_ids.empty()) {
    return Fail(UsageError(
        "--allow-firefox: not with --profile (Firefox reads no manifest "
        "in a profile folder)"));
  }
  return parsed;
}

// Reads the words after -d: first the origins and IDs in separate passes, then a walk for the
// remaining options. "all" has no meaning here and is refused as unknown.
Result<DoctorArgs> ParseDoctorArgs(std::span<const std::string> args,
                                   const RunDeps& deps) {
  DoctorArgs parsed;
  auto origins = AllowedOrigins(args);
  if (!origins) return Fail(origins.error());
  // The first star opens the Result, the second the optional inside it. When no origin was given,
  // parsed.origins stays empty.
  if (*origins) parsed.origins = std::move(**origins);
  auto firefox_ids = AllowedFirefoxIds(args);
  if (!firefox_ids) return Fail(firefox_ids.error());
  parsed.firefox_ids = std::move(*firefox_ids);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      parsed.json = true;
    } else if (IsAllowWord(args[i])) {
      ++i;
    } else if (args[i] == "--profile") {
      // DoctorArgs holds a plain string, so an empty profile stands for "not given yet".
      auto profile = ProfileDir(args, i, !parsed.profile.empty(), deps);
      if (!profile) return Fail(profile.error());
      parsed.profile = std::move(*profile);
    } else {
      return Fail(UsageError("-d: unknown argument \"" + args[i] + "\""));
    }
  }
  return parsed;
}

// Prints a usage failure's reason and the option's usage line on standard
// error; returns the failure.
Status Refuse(const Error& error, std::string_view usage, const RunDeps& deps) {
  (void)WriteAll(*deps.err, error.message() + "\n" + std::string(usage) + "\n");
  // Passes the error on with its kind unchanged. The usage line goes to standard error alone and
  // is not part of the failure's text, which ExitCode logs.
  return Fail(error);
}

// Settles the origins first, in this order of weight: named ones, then with --reset the built-in
// ones, then those of the installed manifest. The host is changed only once parsing has succeeded.
Status Install(std::string_view cmd, std::span<const std::string> words,
               host::Host& messaging, const RunDeps& deps) {
  auto parsed = ParseRegisterArgs(cmd, words, /*install=*/true, deps);
  if (!parsed) return Refuse(parsed.error(), kInstallUsage, deps);
  // What the manifest lets in stays as it is unless the person names new
  // origins or asks for the built-in ones again.
  if (parsed->origins) {
    messaging.allowed_exts = std::move(*parsed->origins);
  } else if (!parsed->reset) {
    // The origins are looked up in the manifest of the same target: with --profile the profile's
    // own, not the one of the normal installation.
    std::string path =
        parsed->profile ? host::ProfileManifestPath(messaging, *parsed->profile)
                        : host::TargetName(messaging);
    // When nothing is found, allowed_exts keeps what init_host put there.
    if (auto kept = deps.installed_origins(messaging, path)) {
      messaging.allowed_exts = std::move(*kept);
    }
  }
  // Assigned without a condition: unlike the origins, add-on IDs are not carried over, so -i
  // without them hands on an empty list.
  messaging.firefox_exts = std::move(parsed->firefox_ids);
  // The parser refuses "all" together with a profile, so parsed->all is false on this path.
  if (parsed->profile) return deps.install_profile(messaging, *parsed->profile);
  return deps.install(messaging, parsed->all);
}

// Works like Install but leaves the host description as it is, since the parser takes no allow
// options for -u.
Status Uninstall(std::string_view cmd, std::span<const std::string> words,
                 host::Host& messaging, const RunDeps& deps) {
  auto parsed = ParseRegisterArgs(cmd, words, /*install=*/false, deps);
  if (!parsed) return Refuse(parsed.error(), kUninstallUsage, deps);
  if (parsed->profile) {
    return deps.uninstall_profile(messaging, *parsed->profile);
  }
  return deps.uninstall(messaging, parsed->all);
}

}  // namespace

void Usage(ByteWriter& out) {
  std::string text(kHelpText);
  text += '\n';
  (void)WriteAll(out, text);
}

Status Run(std::span<const std::string> args, const RunDeps& deps) {
  // The program can be started without arguments. The empty word then matches no option and leads
  // to the command exchange.
  std::string_view cmd_str = args.size() > 0 ? args[0] : std::string_view();
  std::string_view sub_cmd = args.size() > 1 ? args[1] : std::string_view();
  std::span<const std::string> rest =
      args.size() > 2 ? args.subspan(2) : std::span<const std::string>();

  // Comes before the choice of action, because the version line and most of the actions read the
  // host.
  host::Host& messaging = deps.init_host();

  if (cmd_str == "-h" || cmd_str == "help") {
    Usage(*deps.out);
    // The sentinel makes ExitCode return 1 without logging or printing anything more.
    return Fail(HelpRequested());
  }
  if (cmd_str == "-v" || cmd_str == "version") {
    (void)WriteAll(*deps.out,
                   messaging.app_name + " version " + messaging.version + "\n");
    return Fail(HelpRequested());
  }
  if (cmd_str == "-i" || cmd_str == "install") {
    // A match means that args holds at least the option word, so subspan(1) is valid even when
    // nothing follows.
    return Install(cmd_str, args.subspan(1), messaging, deps);
  }
  if (cmd_str == "-u" || cmd_str == "uninstall") {
    return Uninstall(cmd_str, args.subspan(1), messaging, deps);
  }
  if (cmd_str == "-d" || cmd_str == "doctor") {
    auto doctor_args = ParseDoctorArgs(args.subspan(1), deps);
    if (!doctor_args) return Refuse(doctor_args.error(), kDoctorUsage, deps);
    // The doctor has printed its report itself, so a bad result becomes the sentinel and not a
    // failure with a message.
    if (deps.doctor(messaging, *doctor_args)) return OkStatus();
    return Fail(HelpRequested());
  }
  if (cmd_str == "-lp" || cmd_str == "listprinters") {
    // A missing type arrives as an empty word; judging it is left to the action.
    return deps.list_printers(sub_cmd);
  }
  if (cmd_str == "-tp" || cmd_str == "testprint") {
    return deps.test_printer(rest, sub_cmd);
  }
  // An unknown first word cannot be refused here, because a browser starts the program with words
  // of its own, such as an origin or a manifest path.
  deps.serve_command(messaging);
  return OkStatus();
}

int ExitCode(const Status& result, ByteWriter& err) {
  if (result) return 0;
  // Tested before the logging, so the sentinel leaves no record.
  if (result.error().Is(Error::Kind::kHelpRequested)) return 1;
  log::Error(result.error().message());
  // Logged above but not printed, since Refuse has already written the reason.
  if (result.error().Is(Error::Kind::kUsage)) return 2;
  (void)WriteAll(err, result.error().message() + "\n");
  return 1;
}

}  // namespace brantel::app
