"""The command lines of the README, ARCHITECTURE.md and docs/*.md, so that
they cannot drift from the program.

Every command of a ```sh block is one case (of a ```bat block too,
only checked). Lines that run brantel itself
(-v, -h, -d, -i, -u with their options) run against the built program,
copied into a private folder with a private home; the machine-wide ones
(-i all, -u all) in a mount namespace of their own whose /etc and /usr/lib
are throwaway overlays. tools/brantel-frame runs the commands that need
no device and checks the request JSON of the others; the simulators are
asked whether they know every option the line gives them. Any other line
(scripts/, cmake, apt, ...) is checked for the files, scripts, options and
presets it names. A block right after a line `<!-- not run: REASON -->`
is only checked, never run.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
NOT_RUN = re.compile(r"<!--\s*not run:")
# Placeholders the docs write for a value of the reader's own.
ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
PLACEHOLDERS = {"ORIGIN": ORIGIN, "ID": "scales@example.com"}
# Top-level folders of the repository: a word beginning with one names a
# file that must exist.
REPO_FOLDERS = ("scripts/", "tools/", "examples/", "clients/", "cmake/",
                "tests/", "fuzz/", "bench/", "packaging/", "docs/", "src/")
# The commands that reach no device.
DEVICELESS = {"ping", "Version", "GetPrinterTypes", "GetCapabilities",
              "PING"}


def doc_files():
    return [ROOT / "README.md", ROOT / "ARCHITECTURE.md",
            *sorted((ROOT / "docs").glob("*.md"))]


def shell_lines(path):
    """(line number, command text, run) for each command of the file's sh
    blocks; a command continued over lines (a trailing backslash, an open
    quote) is one, comments are dropped."""
    lines = path.read_text().split("\n")
    found, block, run, start, pending = [], None, True, 0, ""
    for number, line in enumerate(lines, 1):
        fence = line.strip()
        if fence.startswith("```"):
            if block is None:
                block = fence[3:].strip()
                earlier = [x for x in lines[:number - 1] if x.strip()]
                run = not (earlier and NOT_RUN.search(earlier[-1]))
            else:
                assert not pending, f"{path}:{start}: unfinished command"
                block = None
            continue
        if block not in ("sh", "bash", "bat"):
            continue
        if not pending:
            start = number
        line = line.strip()
        if block == "bat":  # Windows: checked only, ^ continues a line
            more = line.endswith("^")
            line = line.rstrip("^").rstrip().replace("\\", "/")
            line += " \\" if more else ""
        pending += line + "\n"
        try:
            words = shlex.split(pending.replace("\\\n", " "), comments=True)
        except ValueError:
            continue  # an open quote: the command goes on
        if pending.rstrip().endswith("\\"):
            continue
        if words:
            found.append((start, pending.strip(), run and block != "bat"))
        pending = ""
    return found


def cases():
    out = []
    for path in doc_files():
        for number, text, run in shell_lines(path):
            out.append(pytest.param(text, run, id=f"{path.name}:{number}"))
    return out


def commands(text):
    """The simple commands of a line, split at && ; | and a trailing &."""
    words = shlex.split(text.replace("\\\n", " "), comments=True,
                        posix=True)
    parts, cur = [], []
    for w in words:
        if w in ("&&", ";", "|", "&", "||"):
            if cur:
                parts.append(cur)
            cur = []
        elif w.endswith("&") and w != "&" and not w.startswith("'"):
            cur.append(w[:-1])
            parts.append(cur)
            cur = []
        else:
            cur.append(w)
    if cur:
        parts.append(cur)
    return parts


def is_brantel(word):
    return word == "brantel" or word.endswith("/brantel")


def check_names_exist(argv):
    """Every word naming a file of the repository names one that exists."""
    for w in argv:
        w = w.split("=", 1)[-1]
        if w.startswith(REPO_FOLDERS) and not re.search(r"[<>*$]", w):
            assert (ROOT / w).exists(), f"{w} does not exist"


def check_options_named(argv, source):
    """Every --option of the line appears in SOURCE (the text that would
    take it)."""
    for w in argv[1:]:
        if w.startswith("--"):
            option = w.split("=", 1)[0]
            assert option in source, f"{argv[0]} knows no {option}"


def check_cmake(argv):
    presets = json.loads((ROOT / "CMakePresets.json").read_text())
    names = {p["name"] for key in ("configurePresets", "buildPresets",
                                   "testPresets")
             for p in presets.get(key, [])}
    lists = (ROOT / "CMakeLists.txt").read_text()
    for i, w in enumerate(argv):
        if w == "--preset":
            assert argv[i + 1] in names, f"no preset {argv[i + 1]}"
        if w.startswith("-D"):
            var = w[2:].split("=", 1)[0].split(":", 1)[0]
            if not var.startswith(("CMAKE_", "VCPKG_")):
                assert var in lists, f"CMakeLists.txt has no {var}"


def check_script(argv):
    script = ROOT / argv[0]
    assert script.is_file() and os.access(script, os.X_OK), \
        f"{argv[0]} is no program of the repository"
    text = script.read_text(errors="replace")
    if script.name == "test" and len(argv) > 1 and argv[1] == "quick":
        return  # the word is the script's own business
    check_options_named(argv, text)


def check_simulator(argv):
    """The simulator's --help (and its subcommand's) names every option."""
    helps = [[PYTHON, str(ROOT / argv[0]), "--help"]]
    if len(argv) > 1 and not argv[1].startswith("-"):
        helps.append([PYTHON, str(ROOT / argv[0]), argv[1], "--help"])
    text = ""
    for h in helps:
        r = subprocess.run(h, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        text += r.stdout
    check_options_named(argv, text)


@pytest.fixture
def place(tmp_path, request):
    """A private copy of the built program, a home and a working folder."""
    path = request.config.getoption("--brantel")
    if not path:
        pytest.skip("no --brantel given")
    top = tmp_path.resolve()
    for name in ("bin", "home", "work", "state"):
        (top / name).mkdir()
    shutil.copy2(path, top / "bin" / "brantel")
    # The test's environment (the sanitizers' settings with it), with
    # every variable that leads to a user's folders pointed at the
    # private ones.
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "CHROME_CONFIG_HOME")}
    env.update({"PATH": f"{top / 'bin'}:/usr/bin:/bin",
                "HOME": str(top / "home"),
                "XDG_STATE_HOME": str(top / "state")})
    return top, env


# Runs a command in a mount namespace of its own whose /etc and /usr/lib
# are overlays with throwaway folders on top, so that machine-wide
# registration never reaches the machine. sh -c SCRIPT sh TOP ARGV...
PRIVATE_MACHINE = r"""
set -e
for d in etc usr/lib; do
  n=$(echo "$d" | tr / -)
  mkdir -p "$1/$n-upper" "$1/$n-work"
  mount -t overlay overlay \
    -o "lowerdir=/$d,upperdir=$1/$n-upper,workdir=$1/$n-work" "/$d"
done
shift
exec "$@"
"""


def run_brantel(argv, place):
    top, env = place
    args = []
    for w in argv[1:]:
        if w == "...":
            continue
        if w == "DIR":
            w = str(top / "profile")
        args.append(PLACEHOLDERS.get(w, w))
    cmd = [str(top / "bin" / "brantel"), *args]
    machine_wide = len(args) > 1 and args[0] in ("-i", "-u") and \
        args[1] == "all"
    if machine_wide:
        if os.geteuid() != 0:
            pytest.skip("machine-wide registration needs root")
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               PRIVATE_MACHINE, "sh", str(top), *cmd]
    r = subprocess.run(cmd, cwd=top / "work", env=env, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    what = f"{' '.join(argv)}: exit code {r.returncode}\n" \
        f"{r.stdout.decode(errors='replace')}" \
        f"{r.stderr.decode(errors='replace')}"
    first = args[0] if args else ""
    if first in ("-v", "-h"):
        assert r.returncode == 1 and r.stdout, what
    elif first in ("-i", "-u"):
        assert r.returncode == 0, what
    elif first == "-d":
        assert r.returncode in (0, 1), what
        if "--json" in args:
            json.loads(r.stdout)
    else:
        pytest.fail(f"no rule for {what}")
    if first == "-i" and "--profile" in args:
        assert (top / "profile" / "NativeMessagingHosts").is_dir(), what


def run_frame_tool(argv, place):
    top, env = place
    rest = argv[1:]
    if rest[:1] == ["--binary"]:
        binary = rest[1]
        rest = rest[2:]
        if binary.endswith(".exe"):
            assert rest[0] in DEVICELESS
            return  # the Windows build, under Wine: not here
    command, data = rest[0], rest[1:]
    if data:
        json.loads(data[0])
    protocol = (ROOT / "docs" / "protocol.md").read_text()
    assert command in DEVICELESS or re.search(
        rf"^#+ {command}$", protocol, re.M), \
        f"docs/protocol.md does not describe {command}"
    if command not in DEVICELESS:
        return  # a device of the reader's own
    r = subprocess.run([PYTHON, str(ROOT / argv[0]), "--binary",
                        str(top / "bin" / "brantel"), command, *data],
                       cwd=top / "work", env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f'"command": "{command}"' in r.stdout, r.stdout


@pytest.mark.parametrize("text,run", cases())
def test_doc_command(text, run, request):
    for argv in commands(text):
        while argv and re.match(r"^[A-Z_]+=", argv[0]):
            argv = argv[1:]  # variable settings before a command
        if argv and argv[0] == "sudo":
            argv = argv[1:]
        if not argv:
            continue
        check_names_exist(argv)
        head = argv[0]
        if is_brantel(head):
            if run:
                run_brantel(argv, request.getfixturevalue("place"))
        elif head == "tools/brantel-frame":
            if run:
                run_frame_tool(argv, request.getfixturevalue("place"))
        elif head in ("tools/scale-sim", "tools/camera-sim"):
            check_simulator(argv)
        elif head.startswith(("scripts/", "tools/")):
            check_script(argv)
        elif head == "cmake":
            check_cmake(argv)


def test_every_doc_link_leads_somewhere():
    """Links between the docs name files (and headings) that exist."""
    for path in doc_files():
        text = path.read_text()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            dest = (path.parent / file).resolve() if file else path
            assert dest.exists(), f"{path.name}: {target}"
            if anchor and dest.suffix == ".md":
                assert anchor in anchors(dest), f"{path.name}: {target}"


def anchors(path):
    """The anchors a Markdown viewer makes of a file's headings."""
    out = set()
    for line in path.read_text().split("\n"):
        m = re.match(r"^#+ (.*)", line)
        if m:
            title = m.group(1).strip().lower()
            title = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
            out.add(title)
    return out


def test_every_named_file_exists():
    """The files of the repository that the docs name in code spans
    (`src/cmd/native_command.cc`, `tools/scale-sim`, a glob such as
    `src/printer/listing_*.cc`) are there."""
    for path in doc_files():
        for span in re.findall(r"`([^`\s]+)`", path.read_text()):
            if not span.startswith(REPO_FOLDERS) or \
                    re.search(r"[<>$]|/[A-Z]+(/|$)", span):  # placeholders
                continue
            span = span.rstrip(".,:;")
            assert list(ROOT.glob(span)), f"{path.name}: {span} is not there"


def test_protocol_describes_every_command_served(place):
    """docs/protocol.md has a section for each command the program names
    in its "GetCapabilities" reply, and for no other."""
    top, env = place
    r = subprocess.run([PYTHON, str(ROOT / "tools/brantel-frame"),
                        "--binary", str(top / "bin" / "brantel"),
                        "GetCapabilities"], cwd=top / "work", env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    served = json.loads(r.stdout[:r.stdout.rindex("}") + 1])
    served = served["responseData"]["commands"]
    protocol = (ROOT / "docs" / "protocol.md").read_text()
    described = re.findall(r"^## (ping|[A-Z][A-Za-z]+)$", protocol, re.M)
    assert sorted(described) == sorted(served)
