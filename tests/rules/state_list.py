#!/usr/bin/env python3
"""Every piece of shared state of the relayer is named in plugin/state.h.

Scans the relayer's folders for variables that outlive a call and are not
constant: namespace-scope variables (mutexes, condition variables, atomics,
Relaxed, plain variables), static members, and function-local statics and
thread_locals. Each one's name must appear in the state list of
plugin/state.h (between the "State list" markers), or be declared there.
Fails with the file and line of each one that is missing."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
FOLDERS = ("plugin", "stream", "http", "xns", "channels", "ui")

# A declaration of one variable, after comments and strings are blanked:
# optional storage words, a type, a name, then "{", "=", "[", "(" of an
# initialiser, or ";".
STORAGE = r"(?:(?:static|extern|inline|thread_local|alignas\([^)]*\)|mutable)\s+)*"
TYPE = r"(?:[A-Za-z_][\w:]*(?:\s*<[^;{}()]*>)?[\s*&]+)+?"
DECLARATION = re.compile(
    r"^(?P<indent>\s*)(?P<storage>" + STORAGE + r")(?P<type>" + TYPE + r")(?P<name>[A-Za-z_]\w*)"
    r"\s*(?:\[[^\]]*\]\s*)*(?P<tail>[{=;(])"
)
NOT_A_VARIABLE = re.compile(
    r"^\s*(?:return|using|typedef|namespace|template|friend|case|goto|delete|throw|"
    r"co_return|struct|class|enum|union|public|private|protected|#)\b"
)
CONSTANT = re.compile(r"\b(?:const|constexpr|constinit\s+const)\b")


def Blank(text):
    """Comments, strings and characters become blanks; lines stay where they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def Scopes(lines):
    """For each line, the kind of scope it opens in: 'namespace', 'class' or 'code'."""
    stack = []
    kinds = []
    pending = None
    for line in lines:
        kinds.append(stack[-1] if stack else "namespace")
        stripped = line.strip()
        if re.match(r"^(?:inline\s+)?namespace\b|^extern\s+\"C\"", stripped) or stripped.startswith('extern "'):
            pending = "namespace"
        elif re.match(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\b[^;]*$", stripped):
            pending = "class"
        for ch in line:
            if ch == "{":
                if pending is not None:
                    stack.append(pending)
                    pending = None
                elif stack and stack[-1] in ("namespace", "class") and re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{]*)?(?:override\s*)?\{|^\s*\{", line):
                    stack.append("code")
                else:
                    stack.append("init" if stack and stack[-1] != "code" else "code")
            elif ch == "}":
                if stack:
                    stack.pop()
        if ";" in line or "}" in line:
            pending = None if "{" not in line else pending
    return kinds


def SharedState(path, text):
    """(line number, name) of each variable of `path` that outlives a call."""
    found = []
    lines = Blank(text).splitlines()
    kinds = Scopes(lines)
    for number, (line, kind) in enumerate(zip(lines, kinds), 1):
        if NOT_A_VARIABLE.match(line):
            continue
        match = DECLARATION.match(line)
        if not match:
            continue
        storage, vartype, name = match.group("storage"), match.group("type"), match.group("name")
        words = storage + " " + vartype
        if CONSTANT.search(words) and "*" not in vartype.split("const")[-1]:
            continue
        if vartype.strip() in ("else", "do", "new"):
            continue
        if kind == "namespace":
            after = line[match.end("tail") - 1 :]
            if match.group("tail") == "(" and not re.match(r"\(\s*(?:[*&]|[\w:]+\s*\{|\d|[\"'])", after):
                continue  # a function
            found.append((number, name))
        elif kind in ("class", "code") and re.search(r"\b(?:static|thread_local)\b", storage):
            if match.group("tail") == "(" and kind == "class":
                continue
            found.append((number, name))
    return found


def Listed(root):
    text = (root / "plugin" / "state.h").read_text()
    start = text.find("State list")
    end = text.find("End of the state list")
    if start < 0 or end < 0:
        return None
    return set(re.findall(r"[A-Za-z_]\w*", text[start:end])), text


def Missing(root):
    listed = Listed(root)
    if listed is None:
        return ["plugin/state.h: no state list (\"State list\" ... \"End of the state list\")"]
    names, stateText = listed
    declaredInState = set(n for _, n in SharedState(root / "plugin/state.h", stateText))
    missing = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or path.name.endswith("_test.cpp"):
                continue
            for number, name in SharedState(path, path.read_text(errors="replace")):
                if path.relative_to(root).as_posix() == "plugin/state.h":
                    continue
                if name not in names and name not in declaredInState:
                    missing.append(f"{path.relative_to(root)}:{number}: {name} is not in the state list of plugin/state.h")
    return missing


# The self-check: a file with one variable of each kind, none listed, and
# things that are not shared state. Each "Unlisted" name must be reported,
# and nothing else.
PROBE = """namespace nimbus {
namespace {
std::mutex UnlistedLock;
std::condition_variable UnlistedWake;
std::atomic<int> UnlistedAtomic{0};
Relaxed<uint32_t> UnlistedRelaxed{0};
int UnlistedPlain = 0;
char UnlistedBuffer[16];
const char* UnlistedPointer = nullptr;
platform::Thread UnlistedThread{"nrl-x"};
struct Holder {
  static int UnlistedMember;
  int member = 0;
  void Method() const;
};
constexpr int kConstant = 3;
const int kAlsoConstant = 4;
}  // namespace
int Function(int a, const char* b);
int UnlistedFunctionStatics() {
  static std::mutex UnlistedLocalLock;
  thread_local int UnlistedPerThread = 0;
  int local = 0;
  // std::mutex NotInAComment;
  const char* text = "std::mutex NotInAString;";
  return local + UnlistedPerThread + (text != nullptr);
}
uint32_t ConsumerLock;  // listed: not reported
}  // namespace nimbus
"""


def SelfTest(root):
    import tempfile

    with tempfile.TemporaryDirectory() as scratch:
        tree = pathlib.Path(scratch)
        (tree / "plugin").mkdir()
        (tree / "stream").mkdir()
        (tree / "plugin" / "state.h").write_text((root / "plugin" / "state.h").read_text())
        (tree / "stream" / "probe.cpp").write_text(PROBE)
        reported = set(re.findall(r": (\w+) is not in the state list", "\n".join(Missing(tree))))
    expected = set(re.findall(r"\b(Unlisted\w*) *[{=;\[]", PROBE))
    if len(expected) != 11 or reported != expected:
        print(f"self-check: expected {sorted(expected)}, got {sorted(reported)}")
        return 1
    return 0


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT
    if "--self-test" in sys.argv:
        return SelfTest(root)
    if "--print" in sys.argv:
        for folder in FOLDERS:
            for path in sorted((root / folder).rglob("*")):
                if path.suffix in (".h", ".cpp", ".c"):
                    for number, name in SharedState(path, path.read_text(errors="replace")):
                        print(f"{path.relative_to(root)}:{number}: {name}")
        return 0
    if not (root / "plugin" / "state.h").is_file():
        print(f"no plugin/state.h below {root}")
        return 1
    missing = Missing(root)
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
