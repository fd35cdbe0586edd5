#!/usr/bin/env python3
"""Checks of the documentation.

  check_docs.py settings   every key the settings store knows (runtime/base/cfg.cpp: the described
                           settings, the defaults and the other keys) has a row in docs/settings.md,
                           and every row names a key it knows; the README's table names only keys
                           it knows; the default and the values of each key a row of either table
                           names agree with the code; a row's default says "(the preset decides)"
                           exactly where the recommended preset chooses the key (cfg_set_chosen)
  check_docs.py links      every relative link of README.md and docs/*.md resolves, and every command
                           in their code blocks names a script or program that exists
  check_docs.py --self-test
"""
import glob
import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---- settings ----

def table_body(src, opener):
    """The text of the C++ table that starts at `opener`, up to its closing brace."""
    at = src.find(opener)
    if at < 0:
        raise SystemExit(f"check_docs: runtime/base/cfg.cpp has no table '{opener}'")
    start = src.index("{", at)
    end = src.index("\n};", start)
    return src[start + 1:end]


def code_keys(root):
    src = read(os.path.join(root, "runtime/base/cfg.cpp"))
    keys = set()
    for opener in ("CfgMeta metas[", "const CfgDefault defaults[]"):
        body = re.sub(r"//[^\n]*", "", table_body(src, opener))
        keys.update(re.findall(r'\{\s*"([A-Z0-9_]+)"', body))
    body = re.sub(r"//[^\n]*", "", table_body(src, "const char* const other_keys[]"))
    keys.update(re.findall(r'"([A-Z0-9_]+)"', body))
    return keys


ROW = re.compile(r"^\|([^|\n]*`KEZ_[^|\n]*)\|", re.M)
NAME = re.compile(r"`KEZ_([A-Z0-9_<>a-z]+)`")


def doc_keys(root):
    """The names of the table's first column; `KEZ_BIND_<control>` stands for every key it fits."""
    names = []
    for cell in ROW.findall(read(os.path.join(root, "docs/settings.md"))):
        names += NAME.findall(cell)
    return names


def pattern(name):
    return re.compile("^" + re.sub(r"<[a-z]+>", "[A-Z0-9_]+", name) + "$")


def c_rows(src, opener):
    """The rows of a C++ table of brace rows: each row's fields, strings unquoted, others as written."""
    body = re.sub(r"//[^\n]*", "", table_body(src, opener))
    rows = []
    for row in re.findall(r"\{([^{}]*)\}", body):
        fields = re.findall(r'"(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*|[^,\s][^,]*', row)
        rows.append([json_str(f) if f.startswith('"') else f.strip() for f in fields])
    return rows


def json_str(f):
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', f)).replace("\\'", "'")


def code_settings(root):
    """KEY -> (default, accepted list or None): the default as cfg_value gives it, the list as the
    checked reader takes it (its row of the word table, else the description's values)."""
    src = read(os.path.join(root, "runtime/base/cfg.cpp"))
    metas = {r[0]: r for r in c_rows(src, "CfgMeta metas[")}
    defaults = {r[0]: r[1] for r in c_rows(src, "const CfgDefault defaults[]")}
    words = {r[0]: r for r in c_rows(src, "const CfgWords words[]")} if "const CfgWords words[]" in src else {}
    out = {}
    for key in set(metas) | set(defaults) | set(words):
        # None: no default of the store's own (its reader applies one where it reads it).
        default = defaults.get(key)
        if default is None and key in metas:
            default = metas[key][1] if metas[key][1] != "nullptr" else ""
        accepted = None
        w = words.get(key)
        if w and w[1] != "nullptr":
            accepted = w[1]
        elif w and w[2] != "nullptr":
            accepted = "fits"
        elif key in metas and metas[key][2] != "nullptr":
            accepted = metas[key][2]
        out[key] = (default, accepted)
    return out


PRESET_MARK = "(the preset decides)"


def preset_keys(root):
    """The keys the program chooses for the user (the recommended preset): every key its sources hand
    to cfg_set_chosen, by name or through a table of names indexed in the call."""
    keys = set()
    for path in sorted(glob.glob(os.path.join(root, "runtime", "**", "*.cpp"), recursive=True)):
        if os.path.relpath(path, root).replace(os.sep, "/") == "runtime/base/cfg.cpp":
            continue
        src = re.sub(r"//[^\n]*", "", read(path))
        for arg in re.findall(r"\bcfg_set_chosen\(\s*([^,]+),", src):
            arg = arg.strip()
            named = re.fullmatch(r'"KEZ_([A-Z0-9_]+)"', arg)
            table = re.fullmatch(r"(\w+)\[[^\]]*\]", arg)
            body = table and re.search(r"\b" + table.group(1) + r"\s*\[[^\]]*\]\s*=\s*\{([^}]*)\}", src)
            if named:
                keys.add(named.group(1))
            elif body:
                keys.update(re.findall(r'"KEZ_([A-Z0-9_]+)"', body.group(1)))
            else:
                raise SystemExit(f"check_docs: {os.path.relpath(path, root)}: cfg_set_chosen({arg}, ...) names no "
                                 "key this check can read")
    return keys


TOKEN = re.compile(r"[^\s,()`]+")


def takes(items, text):
    for it in items:
        if ".." in it:
            lo, hi = it.split("..")
            try:
                if float(lo) <= float(text) <= float(hi):
                    return True
            except ValueError:
                pass
        elif it == text:
            return True
    return False


def check_row(where, key, default_cell, values_cell, code, chosen=frozenset()):
    """Lines for a table row whose default or values disagree with the code."""
    out = []
    cell = default_cell.strip()
    marked = cell.endswith(PRESET_MARK)
    if key in chosen and not marked:
        out.append(f"{where}: KEZ_{key} is chosen by the recommended preset; its default does not say "
                   f"'{PRESET_MARK}'")
    elif marked and key not in chosen:
        out.append(f"{where}: KEZ_{key} says '{PRESET_MARK}', which the recommended preset does not choose")
    if marked:
        cell = cell[:-len(PRESET_MARK)].strip()
    if key not in code:
        return out
    default, accepted = code[key]
    single = re.fullmatch(r"`([^`]*)`", cell)
    if default is None:
        pass
    elif single and single.group(1) != default:
        out.append(f"{where}: KEZ_{key} says the default is {cell}, the code's is '{default}'")
    elif cell == "(none)" and default:
        out.append(f"{where}: KEZ_{key} says it has no default, the code's is '{default}'")
    if accepted is None or accepted == "fits" or values_cell is None:
        return out
    items = accepted.split("|")
    tokens = set(TOKEN.findall(values_cell))
    for it in items:
        if it not in tokens and not ("" == it and "empty" in tokens):
            out.append(f"{where}: KEZ_{key} does not list '{it}', which the code takes")
    main = values_cell.split("(")[0]
    for said in [x.strip().strip("`") for x in main.split(",") if x.strip()]:
        if said == "free" or (".." in said and said in items) or takes(items, said):
            continue
        out.append(f"{where}: KEZ_{key} lists '{said}', which the code does not take")
    return out


TABLE_ROW = re.compile(r"^\|([^|\n]*`KEZ_[^|\n]*)\|([^|\n]*)\|([^|\n]*)\|", re.M)


def check_values(root):
    """Each key a row of either table names (`KEZ_P1_INPUT` .. `KEZ_P4_INPUT` names two) is held to
    the code's default and values; the README's table names only keys the code knows (the settings
    table's own names are checked by check_settings)."""
    out = []
    code = code_settings(root)
    known = code_keys(root)
    chosen = preset_keys(root)
    for rel in ("docs/settings.md", "README.md"):
        path = os.path.join(root, rel)
        if not os.path.exists(path):
            continue
        for keys_cell, default_cell, values_cell in TABLE_ROW.findall(read(path)):
            for key in NAME.findall(keys_cell):
                if "<" in key:
                    continue
                if rel == "README.md" and key not in known:
                    out.append(f"{rel}: KEZ_{key} is not a setting runtime/base/cfg.cpp knows")
                out += check_row(rel, key, default_cell, values_cell, code, chosen)
    return out


def check_settings(root):
    out = check_values(root)
    known = code_keys(root)
    rows = doc_keys(root)
    named, covered = set(), set()
    for k in rows:
        if k in named:
            out.append(f"docs/settings.md: KEZ_{k} has more than one row")
        named.add(k)
        if "<" in k:
            fits = {c for c in known if pattern(k).match(c)}
            if not fits:
                out.append(f"docs/settings.md: KEZ_{k} fits no setting runtime/base/cfg.cpp knows")
            covered |= fits
        elif k not in known:
            out.append(f"docs/settings.md: KEZ_{k} is not a setting runtime/base/cfg.cpp knows")
    for k in sorted(known - named - covered):
        out.append(f"docs/settings.md: KEZ_{k}, a setting runtime/base/cfg.cpp knows, has no row")
    return out


# ---- links and commands ----

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.M | re.S)
# Script and program paths a command line may name.
SCRIPT = re.compile(r"(?:^|[\s;&|(])((?:\./)?(?:scripts|tests|bench|sample|updater)/[A-Za-z0-9_./-]+\.(?:sh|py|mjs))")
PROGRAM = re.compile(r"(?:^|[\s;&|(=])(?:\./)?(?:build[A-Za-z0-9_-]*)/bin/([A-Za-z0-9_.*-]+)")


def doc_files(root):
    files = [os.path.join(root, "README.md")]
    files += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    return [f for f in files if os.path.exists(f)]


def code_blocks(text):
    """Fenced blocks and four-space indented blocks after a blank line."""
    blocks = FENCE.findall(text)
    rest = FENCE.sub("", text)
    lines = rest.split("\n")
    cur = []
    prev_blank = True
    for line in lines:
        if line.startswith("    ") and (cur or prev_blank) and line.strip():
            cur.append(line[4:])
        elif cur and not line.strip():
            cur.append("")
        else:
            if cur:
                blocks.append("\n".join(cur))
                cur = []
        prev_blank = not line.strip()
    if cur:
        blocks.append("\n".join(cur))
    return blocks


def known_targets(root):
    """Target names of the CMake files, and programs named after test and bench sources."""
    names = set()
    cmake_files = []
    # Build trees stay out, and no link is followed (a Wine prefix's drive links to the root).
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(("build", ".git")) and d != "node_modules"]
        cmake_files += [os.path.join(top, f) for f in files if f == "CMakeLists.txt"]
    for cm in sorted(cmake_files):
        text = read(cm)
        names.update(re.findall(r"add_(?:executable|library)\(\s*([A-Za-z0-9_.${}-]+)", text))
        names.update(re.findall(r"OUTPUT_NAME\s+([A-Za-z0-9_.-]+)", text))
    for src in glob.glob(os.path.join(root, "bench", "*.cpp")) + glob.glob(os.path.join(root, "tests", "*.cpp")):
        base = os.path.splitext(os.path.basename(src))[0]
        names.add(base)
        # the tests of an area share the program <area>_tests
        names.add(base.split("_")[0] + "_tests")
    for src in glob.glob(os.path.join(root, "tests", "fuzz", "*.cpp")):
        names.add(os.path.splitext(os.path.basename(src))[0])
    return names


def program_exists(name, targets):
    if "*" in name:
        pat = re.compile("^" + re.escape(name).replace(r"\*", ".*") + "$")
        return any(pat.match(t) for t in targets)
    return name in targets


def check_links(root):
    out = []
    targets = known_targets(root)
    for path in doc_files(root):
        rel = os.path.relpath(path, root)
        text = read(path)
        for target in LINK.findall(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue
            file_part = target.split("#", 1)[0]
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
            if not os.path.exists(dest):
                out.append(f"{rel}: the link {target} leads nowhere")
        for block in code_blocks(text):
            for script in SCRIPT.findall(block):
                if not os.path.isfile(os.path.join(root, script)):
                    out.append(f"{rel}: the command names {script}, which does not exist")
            for prog in PROGRAM.findall(block):
                if not program_exists(prog, targets):
                    out.append(f"{rel}: the command names the program {prog}, which nothing builds")
    return out


# ---- self-test ----

def self_test():
    failures = []
    with tempfile.TemporaryDirectory() as t:
        def put(rel, text):
            p = os.path.join(t, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)
        put("runtime/base/cfg.cpp",
            'CfgMeta metas[2] = {\n    {"ALPHA", nullptr, "0|1", 1},\n    {"OMEGA", nullptr, "0|1", 1},\n    // {"GONE", ...}\n};\n'
            'const CfgDefault defaults[] = {\n    {"ALPHA", "1"},\n    {"BETA", "x"},\n};\n'
            'const char* const other_keys[] = {\n    "GAMMA", "DELTA", "PAD_UP", "PAD_A",\n};\n'
            'const CfgWords words[] = {\n    {"BETA", "x|y|1..9", nullptr, nullptr, nullptr},\n};\n')
        put("runtime/gpu/pick.cpp",
            'const char* const KEYS[2] = {"KEZ_ALPHA", "KEZ_DELTA"};\n'
            'void f() { for (int i = 0; i < 2; i++) cfg_set_chosen(KEYS[i], "1");\n'
            '  cfg_set_chosen("KEZ_GAMMA", "x"); // cfg_set_chosen(nothing, "x")\n}\n')
        put("docs/settings.md", "| setting |\n|---|\n| `KEZ_ALPHA` | `1` (the preset decides) | 0, 1 |\n"
            "| `KEZ_BETA` | `z` (the preset decides) | x, 3, 12 |\n"
            "| `KEZ_GAMMA` | | |\n| `KEZ_OMEGA` | | 0, 1 |\n| `KEZ_TYPO` | | |\n| `KEZ_PAD_<button>` | | |\n| `KEZ_NONE_<x>` | | |\n")
        put("README.md", "| setting |\n|---|\n| `KEZ_ALPHA` | `0` (the preset decides) | 0, 1 |\n| `KEZ_RETIRED` | `1` | 0, 1 |\n"
            "| `KEZ_ALPHA` .. `KEZ_OMEGA` | `1`, then none | 0, 1, 2 |\n")
        put("scripts/run.sh", "")
        put("CMakeLists.txt", "add_executable(kez-vantor main.cpp)\n")
        put("bench/kern_bench.cpp", "")
        put("docs/a.md", "[ok](../scripts/run.sh) [bad](missing.md) [web](https://x.org/) [here](#top)\n\n"
            "    bash scripts/run.sh\n    bash scripts/nothere.sh\n    build/bin/kern_bench\n    build/bin/nope_bench\n")
        with open(os.path.join(t, "README.md"), "a", encoding="utf-8") as f:
            f.write("[docs](docs/a.md)\n")
        got = check_settings(t)
        want = ["KEZ_TYPO is not a setting", "KEZ_DELTA, a setting", "KEZ_NONE_<x> fits no setting",
                "docs/settings.md: KEZ_BETA says the default is `z`, the code's is 'x'",
                "docs/settings.md: KEZ_BETA does not list 'y'", "docs/settings.md: KEZ_BETA does not list '1..9'",
                "docs/settings.md: KEZ_BETA lists '12', which the code does not take",
                "README.md: KEZ_ALPHA says the default is `0`, the code's is '1'",
                "README.md: KEZ_RETIRED is not a setting", "README.md: KEZ_ALPHA lists '2'",
                "README.md: KEZ_OMEGA lists '2'",
                "docs/settings.md: KEZ_BETA says '(the preset decides)', which the recommended preset does not",
                "docs/settings.md: KEZ_GAMMA is chosen by the recommended preset",
                "README.md: KEZ_ALPHA is chosen by the recommended preset; its default does not say"]
        for w in want:
            if not any(w in g for g in got):
                failures.append(f"settings: expected a line with '{w}', got {got}")
        if len(got) != len(want) or any("GONE" in g or "PAD_" in g for g in got):
            failures.append(f"settings: unexpected lines {got}")
        got = check_links(t)
        for w in ["missing.md leads nowhere", "scripts/nothere.sh", "program nope_bench"]:
            if not any(w in g for g in got):
                failures.append(f"links: expected a line with '{w}', got {got}")
        if len(got) != 3:
            failures.append(f"links: expected 3 lines, got {got}")
    for f in failures:
        print(f)
    return 1 if failures else 0


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("settings", "links", "--self-test"):
        print(__doc__)
        return 2
    if sys.argv[1] == "--self-test":
        return self_test()
    out = check_settings(ROOT) if sys.argv[1] == "settings" else check_links(ROOT)
    for line in out:
        print(line)
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
