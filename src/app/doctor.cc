/*
 * Finds out, browser by browser, whether the registered manifest leads to this program, and says
 * why not where it does not. Examine settles which origins and add-on IDs to expect, then walks a
 * browser's lookup places in order; CheckPlace gets from a place to a manifest file, CheckManifest
 * judges its members and CheckProgram the program it names. A PlaceReport collects the state and
 * detail for the reader, while a ManifestCheck carries what Examine needs to pick the place that
 * counts. DoctorText and DoctorJson only render the finished DoctorReport. Access to files,
 * registry and devices goes through the callbacks in DoctorDeps, which SystemDoctor fills with the
 * platform's functions.
 */
#include "app/doctor.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "host/registration.h"
#include "platform/file.h"
#include "platform/inspect.h"
#include "platform/path.h"
#include "platform/serial.h"

namespace brantel::app {
namespace {

using platform::Browser;
using platform::HostLookup;

// Neither browser limits a manifest's size; this only keeps a stray file
// from filling the memory.
constexpr size_t kManifestLimit = 16 * 1024 * 1024;

// A member of a manifest: whether it was there and its text.
struct Member {
  // True for a value of any kind, so that Shown can tell a missing member from one that holds,
  // say, a number.
  bool present = false;
  bool is_text = false;
  std::string text;
};

// Keeps the list's absence, its wrong kind and its emptiness apart, because CheckManifest words
// them differently and only Firefox refuses an empty one.
struct ManifestFields {
  Member name, description, path, type;
  bool list_present = false;
  bool list_is_array = false;
  // allowed_origins / allowed_extensions; nullopt for an entry that is no
  // text.
  std::vector<std::optional<std::string>> list;
};

// Starts from a fresh Member, so if a key comes twice the later value replaces the earlier one
// whole: a text followed by a number leaves is_text false and no old text behind.
void ReadMember(json::Value& v, Member* m) {
  *m = Member();
  m->present = true;
  m->is_text = v.kind() == json::Value::Kind::kString && v.GetString(&m->text);
}

// Goes through the JSON writer so that quotes and control characters from a manifest come out
// escaped and cannot break up a message.
std::string Quoted(std::string_view text) {
  json::Writer w;
  w.String(text);
  return w.Take();
}

// What a member holds, for a sentence: its quoted text or "missing".
std::string Shown(const Member& m) {
  if (!m.present) return "missing";
  return m.is_text ? Quoted(m.text) : std::string("not a text");
}

// `text` with the comments Chromium's JSON reader skips ("// ..." to the
// end of the line, "/* ... */") turned into spaces; strings are left
// alone. An unclosed comment stays, to fail the parse.
std::string WithoutComments(std::string text) {
  // Comments are overwritten rather than cut out, so the text keeps its length and its line
  // breaks, and a position in it still fits the file.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character as well; otherwise the quote in \" would seem to end the
      // string, and a "//" later in that string would be blanked.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '/' || i + 1 == text.size()) continue;
    if (text[i + 1] == '/') {
      // For "{//a" and a line break, i is 1 and end is 4: bytes 1 to 3 become spaces, the break
      // stays, and the loop goes on behind it.
      size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      std::fill(text.begin() + i, text.begin() + end, ' ');
      i = end;
    } else if (text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return text;
      std::fill(text.begin() + i, text.begin() + end + 2, ' ');
      i = end + 1;
    }
  }
  return text;
}

// Reads a manifest's text as the browser's JSON reader does; the keys
// count as written.
Result<ManifestFields> ParseManifest(std::string text, bool firefox) {
  // Both skip a byte-order mark; only Chromium skips comments.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Must come before the test for "{" below, which would take the mark's first byte for the start
  // of the document.
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
  if (!firefox) text = WithoutComments(std::move(text));
  // Runs on the text with comments already blanked, so a comment ahead of the "{" passes for
  // Chromium, while for Firefox its "/" is the first character and fails here.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') {
    return Fail(std::string("not a JSON object"));
  }
  ManifestFields m;
  std::string_view list_key =
      firefox ? "allowed_extensions" : "allowed_origins";
  json::FieldSet fields;
  fields.Rest([&m, list_key](std::string_view key, json::Value& v) {
    if (key == "name") return ReadMember(v, &m.name);
    if (key == "description") return ReadMember(v, &m.description);
    if (key == "path") return ReadMember(v, &m.path);
    if (key == "type") return ReadMember(v, &m.type);
    // The other family's list key is ignored like an unknown one: a Chromium manifest that has
    // only "allowed_extensions" ends with list_present false.
    if (key != list_key) return;
    m.list_present = true;
    // Without this a repeated list key would add its entries to those of the earlier one.
    m.list.clear();
    m.list_is_array = v.kind() == json::Value::Kind::kArray;
    if (!m.list_is_array) return;
    v.ForEachElement(
        [&m](json::Value& e) {
          std::string entry;
          if (e.kind() == json::Value::Kind::kString && e.GetString(&entry)) {
            m.list.emplace_back(std::move(entry));
          } else {
            // The bad entry keeps its slot instead of being dropped: CheckManifest refuses the
            // whole manifest for it, whereas ListBeside passes over it.
            m.list.emplace_back(std::nullopt);
          }
        },
        "");
  });
  if (Status decoded = json::DecodeFields(text, fields, "manifest"); !decoded) {
    return Fail(decoded.error());
  }
  return m;
}

// Plain range tests, independent of the locale; bytes above 0x7F fail them whether char is signed
// or not.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) {
  return IsLower(c) || IsDigit(c) || (c >= 'A' && c <= 'Z') || c == '_';
}

// Chromium's rule for a host name: a-z, 0-9, "._", no dot at either end or
// next to another.
bool ChromiumName(std::string_view name) {
  // Refusing a dot at the front here is also what keeps name[i - 1] in range in the loop: a dot
  // met there has an index of at least 1.
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!IsLower(c) && !IsDigit(c) && c != '.' && c != '_') return false;
    if (c == '.' && name[i - 1] == '.') return false;
  }
  return true;
}

// Firefox's rule for a host name: words of [A-Za-z0-9_] joined by dots.
bool FirefoxName(std::string_view name) {
  // Tells whether the part since the last dot has a character yet. "a..b" fails at the second dot;
  // "a." and the empty name reach the end with it false.
  bool word = false;
  for (char c : name) {
    if (c == '.') {
      if (!word) return false;
      word = false;
    } else if (IsWord(c)) {
      word = true;
    } else {
      return false;
    }
  }
  return word;
}

}  // namespace

Result<std::optional<std::string>> ChromiumOriginPattern(
    std::string_view entry) {
  if (entry == "<all_urls>") return Fail(std::string("matches every site"));
  size_t sep = entry.find("://");
  if (sep == std::string_view::npos) {
    return Fail(std::string(entry.find(':') == std::string_view::npos
                                ? "no scheme"
                                : "no \"://\" after the scheme"));
  }
  std::string_view scheme = entry.substr(0, sep);
  if (scheme != "chrome-extension" && scheme != "*") {
    return Fail("scheme \"" + std::string(scheme) + "\" is not taken");
  }
  std::string_view rest = entry.substr(sep + 3);
  size_t slash = rest.find('/');
  if (rest.empty() || slash == 0) return Fail(std::string("no extension ID"));
  if (slash == std::string_view::npos) {
    return Fail(std::string("no \"/\" after the extension ID"));
  }
  std::string_view host = rest.substr(0, slash);
  // "abc:*" has its colon at 3 and "*" behind it, so host becomes "abc"; "abc:80" is refused.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // Extensions have no ports: only the wildcard port parses.
    if (host.substr(colon + 1) != "*") return Fail(std::string("a port"));
    host = host.substr(0, colon);
  }
  // Needed a second time because a host of just ":*" passes the earlier test and is empty only
  // once the port is off.
  if (host.empty()) return Fail(std::string("no extension ID"));
  // Catches the leading wildcard only, to give it a clearer message; a "*" further in, as in
  // "a*b", fails as a bad character in the loop below.
  if (host == "*" || host.starts_with("*.")) {
    return Fail(std::string("a wildcard: one extension only"));
  }
  // Built in lower case and without trailing dots, so that spellings of the same ID compare equal:
  // "Abc." becomes "abc".
  std::string lower;
  for (char c : host) {
    c = AsciiLower(c);
    if (!IsLower(c) && !IsDigit(c) && c != '.' && c != '-' && c != '_') {
      return Fail("the character '" + std::string(1, c) +
                  "' in the extension ID");
    }
    lower += c;
  }
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  // "*://" stands for http and https only: it lets no extension in.
  if (scheme == "*") return std::optional<std::string>();
  return std::optional<std::string>(std::move(lower));
}

// Takes two forms: a GUID in braces, or a name with one "@". Text in braces of any other length
// falls through to the second form and fails there, as a brace is not among its characters.
bool FirefoxExtensionId(std::string_view id) {
  auto hex = [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // 38 is two braces, 32 hex digits and 4 dashes. Groups of 8, 4, 4, 4 and 12 digits starting at
  // index 1 put the dashes at 9, 14, 19 and 24.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    for (size_t i = 1; i < 37; ++i) {
      bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? id[i] != '-' : !hex(id[i])) return false;
    }
    return true;
  }
  size_t at = id.find('@');
  // Something must follow the "@", but nothing need precede it: "@b" passes and "a@" does not.
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Only the first "@" is passed over; a second one meets the character test and fails, so
    // "a@b@c" is no ID.
    if (i == at) continue;
    bool ok = IsLower(c) || IsDigit(c) || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Looks for the prefix, a version of 1 to 40 plain characters and a closing NUL in data that comes
// in pieces. `pieces` must hand them over in file order and stop once the callback returns false.
// The window joins them, so a stamp split between two pieces is still found; one that the data
// ends in before its NUL is not reported.
std::optional<std::string> FindVersionStamp(
    const std::function<void(const std::function<bool(std::string_view)>&)>&
        pieces) {
  constexpr size_t kMaxVersion = 40;
  std::string_view prefix = host::kVersionStampPrefix;
  std::string window;  // the unsearched tail of what was read so far
  std::optional<std::string> found;
  pieces([&](std::string_view piece) {
    window += piece;
    size_t at = 0;
    while ((at = window.find(prefix, at)) != std::string::npos) {
      size_t start = at + prefix.size();
      size_t end = window.find('\0', start);
      if (end == std::string::npos) {
        // With up to 40 characters and no NUL yet, the stamp may go on in the next piece, so `at`
        // stays on its prefix. From 41 on it cannot fit: end is set to give a version of 41
        // characters, which the size test below rejects.
        if (window.size() - start <= kMaxVersion) break;  // read on
        end = start + kMaxVersion + 1;                    // far too long
      }
      std::string_view version(window.data() + start, end - start);
      bool plain =
          !version.empty() && version.size() <= kMaxVersion &&
          std::all_of(version.begin(), version.end(), [](char c) {
            return IsWord(c) || c == '.' || c == '-' || c == '+' || c == '~';
          });
      if (plain) {
        // Copied out, because `version` points into the window, which later changes would
        // invalidate.
        found = std::string(version);
        return false;
      }
      // Goes on right behind the prefix and not behind the rejected text, which may itself contain
      // a real stamp.
      at = start;
    }
    // Keep what may still hold the start of a stamp.
    size_t keep = prefix.size() + kMaxVersion + 1;
    // `at` is a position only after the break above: the unfinished stamp moves to the front and
    // waits for more. Otherwise the window holds no open stamp, and a tail long enough for a
    // prefix cut in two is kept, which also bounds the memory used.
    if (at != std::string::npos) {
      window.erase(0, at);
    } else if (window.size() > keep) {
      window.erase(0, window.size() - keep);
    }
    return true;
  });
  return found;
}

namespace {

// The state strings are also compared in code: "other_copy" in CheckManifest, "nothing" in Examine
// and "ok" in DoctorText. They go into the JSON as they are, so renaming one means changing those
// places and affects readers of the output.
void Set(PlaceReport& place, std::string state, std::string detail) {
  place.state = std::move(state);
  place.detail = std::move(detail);
}

// How one browser reads one manifest file.
struct ManifestCheck {
  // Firefox takes this manifest for the add-ons in `serves` (Chromium:
  // the place is used whatever it holds).
  bool usable = false;
  // Entries spelled as in the expectation, not as in the manifest, since Examine searches it for
  // the expected ID.
  std::vector<std::string> serves;
  // The program it names can be started: this one or another copy.
  bool starts = false;
  // Set even when the program is missing or cannot be run, so it means something only together
  // with `starts`.
  std::string program;
  std::string version;  // of another copy, when it can be read
};

// Checks the program that `path` (from the manifest `file`) names. Sets
// the place's state unless it is ok; returns whether it is this program
// or a copy of it.
bool CheckProgram(const host::Host& host, DoctorDeps& deps,
                  const std::string& file, const std::string& path,
                  PlaceReport& place, ManifestCheck& check) {
  // front() below needs a path that is not empty; CheckManifest has turned empty ones away before
  // it calls this.
  std::string program = path;
  // Where relative paths are allowed, a leading backslash or a drive with a slash also counts as
  // absolute: "C:\x.exe" does, "C:x.exe" does not and is resolved beside the manifest.
  bool absolute =
      program.front() == '/' ||
      (deps.relative_paths && (program.front() == '\\' ||
                               (program.size() > 2 && program[1] == ':' &&
                                (program[2] == '\\' || program[2] == '/'))));
  if (!absolute) program = platform::PathBeside(file, program);
  check.program = program;
  if (!deps.exists(program)) {
    Set(place, "path_missing",
        "manifest " + file + ": \"path\" " + program + " does not exist");
    return false;
  }
  if (!deps.is_executable(program)) {
    Set(place, "path_not_executable",
        "manifest " + file + ": \"path\" " + program +
            " is not an executable file");
    return false;
  }
  // Leaves place.state empty, which CheckManifest reads as "nothing to report"; the caller must
  // therefore pass in a fresh PlaceReport.
  if (deps.same_file(program, host.exec_name)) return true;
  // A readable version stamp is what marks another file as a copy of this program. Without the
  // callback, any other program counts as foreign.
  std::optional<std::string> version =
      deps.program_version ? deps.program_version(program) : std::nullopt;
  if (!version) {
    Set(place, "other_program",
        "manifest " + file + ": \"path\" " + program +
            " is not this program (" + host.exec_name + ")");
    return false;
  }
  // Returns true although a state is set: the browser does start a working host, just not this
  // one.
  check.version = *version;
  Set(place, "other_copy",
      "manifest " + file + ": the browser starts another copy, " + program +
          ", version " + *version);
  return true;
}

// The entries of `wanted` that `allows` lacks.
std::vector<std::string> Lacking(const std::vector<std::string>& wanted,
                                 const std::vector<std::string>& allows) {
  std::vector<std::string> lacking;
  for (const std::string& one : wanted) {
    if (std::find(allows.begin(), allows.end(), one) == allows.end()) {
      lacking.push_back(one);
    }
  }
  return lacking;
}

// The extension an origin names ("chrome-extension://<id>/"), or "".
std::string OriginHost(std::string_view origin) {
  // An origin that does not parse and one that lets no extension in both come out as "".
  auto host = ChromiumOriginPattern(origin);
  return host && *host ? **host : std::string();
}

// Fills in the state of the manifest file `place.manifest` as `firefox`
// (else Chromium) reads it, expecting `wanted` (origins or add-on IDs;
// for Firefox possibly none).
ManifestCheck CheckManifest(const host::Host& host,
                            const std::vector<std::string>& wanted,
                            bool firefox, DoctorDeps& deps,
                            PlaceReport& place) {
  // The early returns below hand this back with usable and starts false. For Firefox that makes
  // Examine try the next place; for Chromium the place still counts, as one that starts nothing.
  ManifestCheck check;
  const std::string& file = place.manifest;
  auto data = deps.read_file(file, kManifestLimit);
  if (!data) {
    Set(place, "unreadable", data.error().message());
    return check;
  }
  auto parsed = ParseManifest(std::move(*data), firefox);
  if (!parsed) {
    Set(place, "bad_json",
        "manifest " + file + " does not parse: " + parsed.error().message());
    return check;
  }
  const ManifestFields& m = *parsed;
  std::string in = "manifest " + file + ": ";
  // The browsers' own order of checks.
  bool name_ok = m.name.is_text && (firefox ? FirefoxName(m.name.text)
                                            : ChromiumName(m.name.text));
  // Firefox compares the name with the host's at once. For Chromium a well-formed but different
  // name is reported only after the list has been checked, so a bad list entry wins over it.
  if (!name_ok || (firefox && m.name.text != host.app_name)) {
    Set(place, "wrong_name",
        in + "\"name\" is " + Shown(m.name) + ", not " + Quoted(host.app_name));
    return check;
  }
  // An empty description is refused for Chromium only; Firefox just needs it to be a text.
  if (!m.description.is_text || (!firefox && m.description.text.empty())) {
    Set(place, "no_description",
        in + "\"description\" is " +
            (m.description.is_text ? std::string("empty")
                                   : Shown(m.description)));
    return check;
  }
  if (!m.type.is_text || m.type.text != "stdio") {
    Set(place, "wrong_type",
        in + "\"type\" is " + Shown(m.type) + ", not \"stdio\"");
    return check;
  }
  // The same empty path is a relative one to Firefox and a missing one to Chromium, hence the two
  // states.
  if (!m.path.is_text || m.path.text.empty()) {
    if (firefox && m.path.is_text) {
      Set(place, "relative_path", in + "\"path\" is empty");
    } else {
      Set(place, "no_path", in + "\"path\" is " + Shown(m.path));
    }
    return check;
  }
  std::string list_key = firefox ? "allowed_extensions" : "allowed_origins";
  std::string list_in = in + "\"" + list_key + "\" ";
  // For Chromium an empty list gets past this and shows up further down as lacking the expected
  // origins.
  if (!m.list_present || !m.list_is_array || (firefox && m.list.empty())) {
    Set(place, "bad_origins",
        list_in + (!m.list_present    ? "is missing"
                   : !m.list_is_array ? "is not a list"
                                      : "is empty"));
    return check;
  }
  // Holds Chromium entries in one normal form, scheme, lower-case ID and "/", so that they can be
  // compared as plain strings.
  std::vector<std::string> allows;
  for (const std::optional<std::string>& entry : m.list) {
    if (!entry) {
      Set(place, "bad_origins", list_in + "holds an entry that is not a text");
      return check;
    }
    if (firefox) {
      if (!FirefoxExtensionId(*entry)) {
        Set(place, "bad_origins",
            list_in + "holds " + Quoted(*entry) + ", not an add-on ID");
        return check;
      }
      allows.push_back(*entry);
      continue;
    }
    auto pattern = ChromiumOriginPattern(*entry);
    if (!pattern) {
      Set(place, "bad_origins",
          list_in + "holds " + Quoted(*entry) + ": " +
              pattern.error().message() + "; Chromium drops the manifest");
      return check;
    }
    // A "*://" entry adds nothing here, yet does not spoil the manifest either.
    if (*pattern) allows.push_back("chrome-extension://" + **pattern + "/");
  }
  if (!firefox && m.name.text != host.app_name) {
    Set(place, "wrong_name",
        in + "\"name\" is " + Shown(m.name) + ", not " + Quoted(host.app_name));
    return check;
  }
  // Runs parallel to `wanted`, index by index: the comparison uses the normal form, while messages
  // and check.serves get the caller's own spelling.
  std::vector<std::string> wanted_hosts;
  for (const std::string& one : wanted) {
    wanted_hosts.push_back(
        firefox ? one : "chrome-extension://" + OriginHost(one) + "/");
  }
  std::vector<std::string> lacking_hosts = Lacking(wanted_hosts, allows);
  std::vector<std::string> lacking;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (std::find(lacking_hosts.begin(), lacking_hosts.end(),
                  wanted_hosts[i]) != lacking_hosts.end()) {
      lacking.push_back(wanted[i]);
    } else {
      check.serves.push_back(wanted[i]);
    }
  }
  bool absolute =
      m.path.text.front() == '/' ||
      (deps.relative_paths && m.path.text.size() > 2 && m.path.text[1] == ':');
  // Where relative paths are allowed nothing is refused here, and CheckProgram resolves the path
  // beside the manifest.
  bool relative_refused = !deps.relative_paths && !absolute;
  // Chromium refuses the caller first, Firefox the path first.
  if (firefox && relative_refused) {
    Set(place, "relative_path",
        in + "\"path\" " + m.path.text + " is not an absolute path");
    return check;
  }
  if (!lacking.empty()) {
    std::string detail = list_in + "lacks";
    for (const std::string& one : lacking) detail += " " + one;
    Set(place, "origins_missing", detail);
  }
  // Firefox goes on, since the manifest may still serve some of the expected add-ons; for Chromium
  // one lacking origin is enough to stop with starts false.
  if (!firefox && !lacking.empty()) return check;
  if (relative_refused) {
    Set(place, "relative_path",
        in + "\"path\" " + m.path.text + " is not an absolute path");
    return check;
  }
  // With no add-on expected, a Firefox manifest that got this far will do; otherwise it must serve
  // at least one. Whether the program starts plays no part, so a manifest with a dead path still
  // hides later ones.
  check.usable = !firefox || wanted.empty() || !check.serves.empty();
  // A separate report, so that a finding about the program cannot overwrite the "origins_missing"
  // that may already be set.
  PlaceReport program_place;
  check.starts =
      CheckProgram(host, deps, file, m.path.text, program_place, check);
  if (lacking.empty()) {
    if (program_place.state.empty()) {
      Set(place, "ok", "");
    } else {
      Set(place, program_place.state, program_place.detail);
    }
  } else if (!program_place.state.empty() &&
             program_place.state != "other_copy") {
    // Both: the list for the add-ons it lacks, the program for the rest.
    place.detail += "; " + program_place.detail;
  }
  return check;
}

// Looks at one place; returns whether a Chromium-family browser stops
// there (Firefox decides by the manifest check).
bool CheckPlace(const host::Host& host, const std::vector<std::string>& wanted,
                bool firefox, const HostLookup& lookup, DoctorDeps& deps,
                PlaceReport& place, ManifestCheck& check) {
  // True means that a registration was found here, even a broken one: a registry value naming a
  // relative or missing manifest returns true with `check` untouched, so starts stays false. An
  // unreadable or absent value, or a dangling link, returns false and lets the next place decide.
  place.machine = lookup.machine;
  place.where = lookup.where;
  if (lookup.kind == HostLookup::Kind::kRegistry) {
    // Yields an error, an empty optional when there is no value, or the text of the value.
    auto value = deps.read_registry(lookup.root, lookup.view, lookup.key);
    if (!value) {
      Set(place, "unreadable",
          "cannot read " + lookup.where + ": " + value.error().message());
      return false;
    }
    if (!*value) {
      Set(place, "nothing", "");
      return false;
    }
    place.manifest = **value;
    // Firefox takes "/" for "\" in the value.
    if (firefox)
      std::replace(place.manifest.begin(), place.manifest.end(), '/', '\\');
    const std::string& v = place.manifest;
    // Takes a drive followed by a slash, or a double slash as in a network path; "C:a.json"
    // depends on a current folder and counts as relative.
    bool absolute =
        (v.size() > 2 && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) ||
        v.starts_with("\\\\") || v.starts_with("//");
    if (!absolute) {
      Set(place, "relative_manifest",
          "names " + v + ", which is not an absolute path");
      return true;
    }
    if (!deps.exists(place.manifest)) {
      Set(place, "manifest_missing",
          "names " + place.manifest + ", which does not exist");
      return true;
    }
  } else {
    // Asked before the existence test, because a link to a vanished target does not count as
    // existing and would otherwise look like an empty place.
    std::optional<std::string> link = deps.link_target(lookup.where);
    if (!deps.exists(lookup.where)) {
      if (link) {
        Set(place, "dangling_link", "dangling link to " + *link);
      } else {
        Set(place, "nothing", "");
      }
      return false;
    }
    // A relative target is taken from the link's own folder; for an absolute one the base is left
    // empty. The report then names the real file beside the place.
    place.manifest =
        link ? platform::PathBeside(
                   link->front() == '/' ? std::string() : lookup.where, *link)
             : lookup.where;
  }
  check = CheckManifest(host, wanted, firefox, deps, place);
  return true;
}

// The entries of the list in the manifest `file` that a browser takes, in
// the form an expectation names them; nullopt when the file cannot be read
// as a manifest of this host.
std::optional<std::vector<std::string>> ListBeside(const host::Host& host,
                                                   const std::string& file,
                                                   bool firefox,
                                                   DoctorDeps& deps) {
  // More lenient than CheckManifest: it only gathers what to expect, so bad entries are skipped,
  // and faults in the type, path or description do not matter.
  auto data = deps.read_file(file, kManifestLimit);
  if (!data) return std::nullopt;
  auto m = ParseManifest(std::move(*data), firefox);
  if (!m || !m->name.is_text || m->name.text != host.app_name ||
      !m->list_is_array) {
    return std::nullopt;
  }
  std::vector<std::string> list;
  for (const std::optional<std::string>& entry : m->list) {
    if (!entry) continue;
    if (firefox) {
      if (FirefoxExtensionId(*entry)) list.push_back(*entry);
      continue;
    }
    // A pattern counts as the extension it lets in.
    auto pattern = ChromiumOriginPattern(*entry);
    if (pattern && *pattern) {
      std::string origin = "chrome-extension://" + **pattern + "/";
      if (std::find(list.begin(), list.end(), origin) == list.end()) {
        list.push_back(origin);
      }
    }
  }
  return list;
}

// Writes two keys, the list and its "_error", of which exactly one is null; a reader can so tell
// an empty list from one that could not be made.
void WriteList(json::Writer& w, const Result<std::vector<std::string>>& list,
               std::string_view key) {
  w.Key(key);
  if (list) {
    w.StringList(*list);
  } else {
    w.Null();
  }
  w.Key(std::string(key) + "_error");
  if (list) {
    w.Null();
  } else {
    w.String(list.error().message());
  }
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

std::string ListLine(std::string_view what,
                     const Result<std::vector<std::string>>& list) {
  std::string line(what);
  if (!list) return line + ": cannot list: " + list.error().message() + "\n";
  if (list->empty()) return line + ": none\n";
  return line + ": " + Joined(*list) + "\n";
}

}  // namespace

// deps.programs must point to an object, and the callbacks used here are called without a test,
// program_version excepted; an empty std::function would throw.
DoctorReport Examine(const host::Host& host, const DoctorExpect& expect,
                     DoctorDeps& deps) {
  DoctorReport report;
  report.host_name = host.app_name;
  report.program = host.exec_name;
  report.expect = expect;
  // What to expect when nobody says: what the manifests beside the program
  // allow, as registration wrote them (or someone changed them since).
  ExpectSource& source = report.expect_source;
  // The sources are never merged: the first that names anything wins whole. A manifest beside the
  // program with an empty usable list counts as no answer and falls through to the built-in list,
  // which may be empty too.
  if (!expect.origins.empty()) {
    source.origins = "--allow";
  } else if (auto beside =
                 ListBeside(host, host::TargetName(host), false, deps);
             beside && !beside->empty()) {
    report.expect.origins = std::move(*beside);
    source.origins = host::TargetName(host);
  } else {
    report.expect.origins =
        host.allowed_exts.value_or(std::vector<std::string>());
    source.origins = "built in";
  }
  // There is no built-in list to fall back on here: with neither source, firefox_ids and its
  // source stay empty, and the Firefox check below accepts any add-on.
  if (!expect.firefox_ids.empty()) {
    source.firefox_ids = "--allow-firefox";
  } else if (auto beside =
                 ListBeside(host, host::FirefoxTargetName(host), true, deps);
             beside && !beside->empty()) {
    report.expect.firefox_ids = std::move(*beside);
    source.firefox_ids = host::FirefoxTargetName(host);
  }

  // Only a browser that is installed, expected to know the host and unable to find it turns this
  // false; with no browser installed it stays true.
  report.ok = true;
  for (Browser browser : platform::kAllBrowsers) {
    bool firefox = browser == Browser::kFirefox;
    const std::vector<std::string>& wanted =
        firefox ? report.expect.firefox_ids : report.expect.origins;
    BrowserReport b;
    b.name = std::string(platform::BrowserName(browser));
    b.program = deps.programs->Find(browser);
    auto lookups = deps.lookups(browser, host.app_name, expect.profile);
    if (!lookups) {
      b.error = lookups.error().message();
    } else {
      // Filled in step with b.places, so that one index serves both in the Firefox search below.
      std::vector<ManifestCheck> checks;
      bool stopped = false;
      bool anything = false;
      for (const HostLookup& lookup : *lookups) {
        PlaceReport place;
        ManifestCheck check;
        bool holds =
            CheckPlace(host, wanted, firefox, lookup, deps, place, check);
        // A broken registration counts too: it makes Firefox a browser to judge even when no
        // add-on ID is expected.
        anything = anything || place.state != "nothing";
        // The first place that holds a registration decides, working or not. If it names a missing
        // program and the second place is in order, finds_host is still false.
        if (!firefox && holds && !stopped) {
          // Still shown after it: a second registration may hide behind.
          stopped = true;
          place.used = true;
          b.finds_host = check.starts;
          if (check.starts) {
            b.starts = check.program;
            b.starts_version = check.version;
          }
        }
        b.places.push_back(std::move(place));
        checks.push_back(std::move(check));
      }
      if (firefox) {
        // Each add-on on its own: the first manifest that takes it.
        std::vector<std::string> each = wanted;
        // The empty ID stands for "any" and matches the first usable manifest in the search below.
        if (each.empty()) each.push_back("");  // any add-on it lists
        b.finds_host = true;
        for (const std::string& id : each) {
          size_t i = 0;
          // Say A and B are expected, place 0 serves A and place 1 serves both: A stops at 0 and B
          // at 1, both places are marked used, and b.starts comes from place 0.
          while (i < checks.size() &&
                 !(checks[i].usable &&
                   (id.empty() ||
                    std::find(checks[i].serves.begin(), checks[i].serves.end(),
                              id) != checks[i].serves.end()))) {
            ++i;
          }
          if (i == checks.size()) {
            // One add-on without a manifest fails the browser as a whole, but the loop goes on so
            // that the places used by the others still get marked.
            b.finds_host = false;
            continue;
          }
          b.places[i].used = true;
          if (!checks[i].starts) {
            b.finds_host = false;
          } else if (b.starts.empty()) {
            b.starts = checks[i].program;
            b.starts_version = checks[i].version;
          }
        }
        // An earlier add-on may have set these before a later one failed.
        if (!b.finds_host) {
          b.starts.clear();
          b.starts_version.clear();
        }
        b.expected = !wanted.empty() || anything;
      }
    }
    if (b.program && b.expected && !b.finds_host) report.ok = false;
    report.browsers.push_back(std::move(b));
  }
  // With the callback from SystemDoctor this opens the log for appending, so it is more than a
  // query.
  report.log_file = deps.log_file();
  report.printers = deps.printers();
  report.serial_ports = deps.serial_ports();
  return report;
}

std::string DoctorText(const DoctorReport& report) {
  std::string out =
      "Host " + report.host_name + ", program " + report.program + "\n";
  if (!report.expect.profile.empty()) {
    out += "Profile folder: " + report.expect.profile + "\n";
  }
  out += "Origins expected: " + Joined(report.expect.origins) + " (" +
         report.expect_source.origins + ")\n";
  if (!report.expect.firefox_ids.empty()) {
    out += "Firefox add-ons expected: " + Joined(report.expect.firefox_ids) +
           " (" + report.expect_source.firefox_ids + ")\n";
  }
  // Gets a name under the same three conditions that clear report.ok in Examine, so it is not
  // empty when the closing line lists it.
  std::vector<std::string> failing;
  for (const BrowserReport& b : report.browsers) {
    out += "\n" + b.name + ": ";
    out += b.program ? "installed (" + *b.program + ")\n"
                     : std::string("not installed\n");
    if (!b.error.empty()) out += "  cannot tell its places: " + b.error + "\n";
    for (const PlaceReport& p : b.places) {
      out += std::string(p.machine ? "  machine " : "  user    ") + p.where +
             "\n          " + p.state;
      if (!p.detail.empty()) out += ": " + p.detail;
      // They differ when the place is a registry key or a link; for a plain file the path would
      // just appear twice.
      if (p.state == "ok" && p.manifest != p.where) {
        out += " (manifest " + p.manifest + ")";
      }
      if (p.used) out += " [used]";
      out += "\n";
    }
    // starts_version is empty when the browser starts this very program, so the order of these
    // branches matters: the next one covers that case.
    if (b.finds_host && !b.starts.empty() && !b.starts_version.empty()) {
      out += "  => starts another copy: " + b.starts + ", version " +
             b.starts_version + "\n";
    } else if (b.finds_host) {
      out += "  => finds the host\n";
    } else if (!b.expected) {
      out += "  => not registered, and no add-on expected\n";
    } else {
      out += b.program ? "  => will NOT find the host\n"
                       : "  => would not find the host\n";
      if (b.program) failing.push_back(b.name);
    }
  }
  out += "\nLog file: ";
  out += report.log_file
             ? *report.log_file + " (can write)\n"
             : "cannot write: " + report.log_file.error().message() + "\n";
  out += ListLine("Printers", report.printers);
  out += ListLine("Serial ports", report.serial_ports);
  bool any = std::any_of(report.browsers.begin(), report.browsers.end(),
                         [](const BrowserReport& b) { return b.program; });
  // Tested before report.ok, which is also true when no browser is installed.
  if (!any) {
    out += "\nNo browser of the family seems installed.\n";
  } else if (report.ok) {
    out += "\nEvery installed browser will find the host.\n";
  } else {
    out += "\nNot found by: " + Joined(failing) + ".\n";
  }
  return out;
}

// Writes the same keys whatever was found. Report fields that use an empty string for "not set",
// such as the profile or b.starts, become null, whereas "detail" stays a text even when empty.
std::string DoctorJson(const DoctorReport& report) {
  json::Writer w;
  w.BeginObject();
  w.Key("host");
  w.String(report.host_name);
  w.Key("program");
  w.String(report.program);
  w.Key("profile");
  w.OptString(report.expect.profile.empty()
                  ? std::nullopt
                  : std::optional<std::string>(report.expect.profile));
  w.Key("origins");
  w.StringList(report.expect.origins);
  w.Key("origins_from");
  w.String(report.expect_source.origins);
  w.Key("firefox_extensions");
  w.StringList(report.expect.firefox_ids);
  w.Key("firefox_extensions_from");
  w.OptString(
      report.expect_source.firefox_ids.empty()
          ? std::nullopt
          : std::optional<std::string>(report.expect_source.firefox_ids));
  w.Key("browsers");
  w.BeginArray();
  for (const BrowserReport& b : report.browsers) {
    w.BeginObject();
    w.Key("name");
    w.String(b.name);
    w.Key("installed");
    w.Bool(b.program.has_value());
    w.Key("program");
    w.OptString(b.program);
    w.Key("expected");
    w.Bool(b.expected);
    w.Key("finds_host");
    w.Bool(b.finds_host);
    w.Key("starts");
    w.OptString(b.starts.empty() ? std::nullopt
                                 : std::optional<std::string>(b.starts));
    w.Key("starts_version");
    w.OptString(b.starts_version.empty()
                    ? std::nullopt
                    : std::optional<std::string>(b.starts_version));
    w.Key("error");
    w.OptString(b.error.empty() ? std::nullopt
                                : std::optional<std::string>(b.error));
    w.Key("places");
    w.BeginArray();
    for (const PlaceReport& p : b.places) {
      w.BeginObject();
      w.Key("scope");
      w.String(p.machine ? "machine" : "user");
      w.Key("where");
      w.String(p.where);
      w.Key("manifest");
      w.OptString(p.manifest.empty() ? std::nullopt
                                     : std::optional<std::string>(p.manifest));
      w.Key("state");
      w.String(p.state);
      w.Key("detail");
      w.String(p.detail);
      w.Key("used");
      w.Bool(p.used);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  // As in WriteList, exactly one of this key and "log_file_error" is null.
  w.Key("log_file");
  w.OptString(report.log_file ? std::optional<std::string>(*report.log_file)
                              : std::nullopt);
  w.Key("log_file_error");
  w.OptString(report.log_file ? std::nullopt
                              : std::optional<std::string>(
                                    report.log_file.error().message()));
  WriteList(w, report.printers, "printers");
  WriteList(w, report.serial_ports, "serial_ports");
  w.Key("ok");
  w.Bool(report.ok);
  w.EndObject();
  return w.Take() + "\n";
}

DoctorDeps SystemDoctor(
    std::string log_name,
    std::function<Result<std::vector<std::string>>()> printers) {
  DoctorDeps deps;
  // Only a pointer is kept, so DoctorDeps does not own the object and must not outlive it.
  deps.programs = &platform::SystemBrowserPrograms();
  deps.lookups = [](Browser browser, std::string_view host_name,
                    std::string_view profile_dir) {
    return platform::HostLookups(browser, host_name, profile_dir);
  };
  deps.relative_paths = platform::RelativeHostPathsAllowed();
  deps.link_target = platform::LinkTarget;
  deps.exists = platform::PathExists;
  deps.read_file = platform::ReadSmallFile;
  deps.is_executable = platform::IsExecutableFile;
  deps.same_file = platform::SameFile;
  // The inner callback holds just a view of the path, which is enough because FindVersionStamp
  // finishes with it before returning. A read error is dropped: without a stamp found by then the
  // result is empty, and CheckProgram reports "other_program".
  deps.program_version = [](std::string_view path) {
    return FindVersionStamp(
        [path](const std::function<bool(std::string_view)>& piece) {
          (void)platform::ReadFilePieces(path, piece);
        });
  };
  deps.read_registry = platform::ReadRegistryDefault;
  // The same choice the log setup made at the start (app/log_setup.h);
  // both files exist by now when they could be made, so opening them again
  // changes nothing.
  deps.log_file = [log_name]() -> Result<std::string> {
    if (auto here = platform::OpenAppendFile(log_name)) {
      (void)(*here)->Close();
      // A phrase for the reader, not a path to open; the user-folder case below does return the
      // bare path.
      return log_name + " in the working folder";
    }
    auto user = platform::UserStateFile(log_name);
    if (!user) return Fail(user.error());
    auto file = platform::OpenAppendFile(*user);
    if (!file) return Fail(file.error());
    (void)(*file)->Close();
    return *user;
  };
  deps.printers = std::move(printers);
  deps.serial_ports = platform::ListSerialPorts;
  return deps;
}

}  // namespace brantel::app
