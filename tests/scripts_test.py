#!/usr/bin/env python3
"""The scripts' own behaviour, run on a copy of them with stand-ins on the PATH for what they start.

usage: tests/scripts_test.py test_command|run_setup

test_command: scripts/test.sh with cmake, ctest, Xvfb and the Windows build standing in: a build or
  test run that fails stops none after it (the later tests, the modules' build, the layers' call
  check and the tests under Wine still run), the run ends naming what failed and fails, and the
  modules' build links the program and the updater.
run_setup: scripts/run.sh on a machine with nothing installed installs the program's packages
  only and runs no npm (a player's run needs no registry but Debian's); scripts/setup.sh --tests
  installs the tests' packages and Node packages too, and configures the tests.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def put(path, text, exe=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if exe:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def tree(tmp, scripts):
    """A source tree holding the named scripts/ files, a bin/ of stand-ins and a log they append to."""
    src = os.path.join(tmp, "src")
    for name in scripts:
        dst = os.path.join(src, "scripts", name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, "scripts", name), dst)
    return src, os.path.join(tmp, "bin"), os.path.join(tmp, "calls.log")


def run(cmd, bindir, log, env=None):
    e = dict(os.environ, PATH=bindir + os.pathsep + "/usr/bin:/bin", CALLS=log, CMAKE_BUILD_PARALLEL_LEVEL="1")
    e.pop("DISPLAY", None)
    e.update(env or {})
    return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=120)


# cmake: a configure makes the tree with a test list; a build of a tree named in FAIL fails.
CMAKE = r"""#!/bin/sh
echo "cmake $*" >> "$CALLS"
if [ "$1" = --build ]; then
  for f in $FAIL; do [ "$(basename "$2")" = "$f" ] && exit 1; done
  exit 0
fi
while [ $# -gt 0 ]; do
  [ "$1" = -B ] && mkdir -p "$2" && : > "$2/CTestTestfile.cmake"
  shift
done
exit 0
"""
CTEST = """#!/bin/sh
echo "ctest in $(basename "$PWD")" >> "$CALLS"
exit 0
"""
# Xvfb: says its display on the descriptor it is given, then waits to be ended.
XVFB = """#!/bin/sh
echo 99 >&3
exec sleep 600
"""


def test_command():
    bad = []
    with tempfile.TemporaryDirectory(prefix="scripts-test-") as tmp:
        src, bindir, log = tree(tmp, ["test.sh", "xvfb.sh", "ci-times.sh"])
        put(os.path.join(bindir, "cmake"), CMAKE, exe=True)
        put(os.path.join(bindir, "ctest"), CTEST, exe=True)
        put(os.path.join(bindir, "Xvfb"), XVFB, exe=True)
        # Wine's server and loader do nothing (the Windows tests' phase starts the prefix's services).
        for name in ("wine", "wineserver"):
            put(os.path.join(bindir, name), "#!/bin/sh\nexit 0\n", exe=True)
        # The set-up configures (through cmake); the layers' check only says it ran.
        put(os.path.join(src, "scripts", "setup.sh"),
            '#!/bin/sh\n[ "$1" = --configure-only ] && shift\n[ "$1" = --tests ] && shift\n'
            'b=$1; shift\nexec cmake -S x -B "$b" "$@"\n', exe=True)
        put(os.path.join(src, "scripts", "check_layers.py"),
            'import os\nopen(os.environ["CALLS"], "a").write("layers\\n")\n')
        # The Windows build makes its tree with a test list, or fails when FAIL names it; it says
        # whether it was given the first build's build-time tools.
        put(os.path.join(src, "scripts", "windows.sh"),
            '#!/bin/sh\necho "windows $*${KEZ_HOST_TOOLS:+ with the tools of the first build}" >> "$CALLS"\n'
            'for f in $FAIL; do [ "$f" = build-win ] && exit 1; done\n'
            'mkdir -p "$(dirname "$0")/../build-win" && : > "$(dirname "$0")/../build-win/CTestTestfile.cmake"\n',
            exe=True)
        cases = [
            ("", 0, None),
            ("build-ubsan", 1, "test.sh: failed: the UBSan build (above)"),
            ("build-tsan", 1, "test.sh: failed: the TSan build (above)"),
            ("build-calls", 1, "test.sh: failed: the modules' build (above)"),
            ("build-ubsan build-calls", 1, "test.sh: failed: the UBSan build, the modules' build (above)"),
            ("build-win", 1, "test.sh: failed: the Windows build (above)"),
        ]
        for fail, code, line in cases:
            open(log, "w").close()
            for b in ("build-ubsan", "build-tsan", "build-calls", "build-win", "build-times"):
                shutil.rmtree(os.path.join(src, b), ignore_errors=True)
            r = run(["bash", os.path.join(src, "scripts", "test.sh")], bindir, log, {"FAIL": fail})
            calls = read(log).splitlines()
            what = f"test.sh with {fail or 'nothing'} failing"
            if r.returncode != code:
                bad.append(f"{what}: exit code {r.returncode}, wanted {code}\n{r.stderr[-2000:]}")
            # The Windows libraries from the start; the program with the first build's tools when
            # that build made them.
            tools = "" if "build-ubsan" in fail else " with the tools of the first build"
            wanted = ["ctest in build-ubsan", "ctest in build-tsan", "layers", "windows --prepare",
                      "windows --build-only" + tools]
            if "build-win" not in fail:
                wanted.append("ctest in build-win")
            for want in wanted:
                if want not in calls:
                    bad.append(f"{what}: never ran \"{want}\"")
            links = [c for c in calls if c.startswith("cmake --build") and "build-calls" in c]
            if not links or not links[0].endswith("--target kez-vantor kez-updater"):
                bad.append(f"{what}: the modules' build is {links}, not the program's and the updater's links")
            if line and line not in r.stderr:
                bad.append(f"{what}: no line \"{line}\" in\n{r.stderr[-2000:]}")
    return bad


# dpkg-query finds nothing installed; apt-get and npm only say what they were asked.
DPKG_QUERY = "#!/bin/sh\nexit 1\n"
APT_GET = """#!/bin/sh
[ "$1" = install ] && echo "apt-get $*" >> "$CALLS"
exit 0
"""
NPM = """#!/bin/sh
echo "npm $* in $(basename "$PWD")" >> "$CALLS"
mkdir -p node_modules
exit 0
"""


def packages(path):
    return [ln.strip() for ln in read(path).splitlines() if ln.strip() and not ln.startswith("#")]


def test_run_setup():
    bad = []
    program = packages(os.path.join(ROOT, "scripts", "deps-program.txt"))
    tests = packages(os.path.join(ROOT, "scripts", "deps-tests.txt"))
    if set(program) & set(tests):
        bad.append(f"packages in both lists: {sorted(set(program) & set(tests))}")
    for p in ("libgtest-dev", "libbenchmark-dev", "chromium", "vulkan-validationlayers"):
        if p not in tests:
            bad.append(f"{p} is not among the tests' packages")
    with tempfile.TemporaryDirectory(prefix="scripts-test-") as tmp:
        src, bindir, log = tree(tmp, ["run.sh", "setup.sh", "xvfb.sh", "deps-program.txt", "deps-tests.txt"])
        put(os.path.join(src, "tests", "e2e", "package-lock.json"), "{}\n")
        put(os.path.join(bindir, "cmake"), CMAKE, exe=True)
        put(os.path.join(bindir, "dpkg-query"), DPKG_QUERY, exe=True)
        put(os.path.join(bindir, "apt-get"), APT_GET, exe=True)
        put(os.path.join(bindir, "npm"), NPM, exe=True)
        put(os.path.join(src, "build", "bin", "kez-vantor"), "#!/bin/sh\necho \"kez-vantor $*\" >> \"$CALLS\"\n",
            exe=True)

        r = run(["bash", os.path.join(src, "scripts", "run.sh"), "--selftest"], bindir, log, {"DISPLAY": ":99"})
        calls = read(log).splitlines()
        if r.returncode != 0:
            bad.append(f"run.sh: exit code {r.returncode}\n{r.stderr[-2000:]}")
        installs = [c for c in calls if c.startswith("apt-get install")]
        asked = installs[0].split()[2:] if installs else []
        asked = [a for a in asked if not a.startswith("-")]
        if sorted(asked) != sorted(program):
            bad.append(f"run.sh installed {asked}, wanted the program's packages {program}")
        if any(c.startswith("npm") for c in calls):
            bad.append(f"run.sh ran npm: {[c for c in calls if c.startswith('npm')]}")
        configure = [c for c in calls if c.startswith("cmake -S")]
        if not configure or "-DKEZ_BUILD_TESTS=OFF" not in configure[0].split():
            bad.append(f"run.sh configured {configure}, not without the tests")
        if "kez-vantor --selftest" not in calls:
            bad.append("run.sh did not run the program")

        open(log, "w").close()
        r = run(["bash", os.path.join(src, "scripts", "setup.sh"), "--configure-only", "--tests",
                 os.path.join(tmp, "b")], bindir, log)
        calls = read(log).splitlines()
        if r.returncode != 0:
            bad.append(f"setup.sh --tests: exit code {r.returncode}\n{r.stderr[-2000:]}")
        installs = [c for c in calls if c.startswith("apt-get install")]
        asked = [a for a in installs[0].split()[2:] if not a.startswith("-")] if installs else []
        if sorted(asked) != sorted(program + tests):
            bad.append(f"setup.sh --tests installed {asked}, wanted {program + tests}")
        if "npm ci --no-audit --no-fund --loglevel=error in e2e" not in calls:
            bad.append(f"setup.sh --tests did not install the browser tests' packages: {calls}")
        configure = [c for c in calls if c.startswith("cmake -S")]
        if not configure or "-DKEZ_BUILD_TESTS=ON" not in configure[0].split():
            bad.append(f"setup.sh --tests configured {configure}, not with the tests")
    return bad


def main():
    cases = {"test_command": test_command, "run_setup": test_run_setup}
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    bad = cases[sys.argv[1]]()
    for b in bad:
        print("FAIL " + b)
    print(f"{sys.argv[1]}: " + ("passed" if not bad else f"{len(bad)} failures"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
