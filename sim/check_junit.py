#!/usr/bin/env python3
"""Runs controller-sim --junit over a folder of scenarios and a bad file, and
reads the report back with a real JUnit consumer (junitparser, Debian's
python3-junitparser), as GitLab, Jenkins or GitHub would read it, after
xmllint (Debian's libxml2-utils) has checked it against the strict schema
tests/schemas/junit.xsd.

  check_junit.py [--emulator WORDS] PROGRAM WORK_FOLDER SCHEMA

WORDS, joined by "|", start PROGRAM where it is built for another processor
(the cross build's CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-aarch64-static);
empty or left out, PROGRAM runs by itself.

Prints "junit check skipped: ..." and exits 0 when junitparser or xmllint is
missing (ctest reports that as skipped); exits 1 naming what is wrong
otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys


def arguments():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--emulator", default="", metavar="WORDS",
                        help='the words, joined by "|", that start PROGRAM')
    parser.add_argument("program", metavar="PROGRAM", help="controller-sim")
    parser.add_argument("work", metavar="WORK_FOLDER",
                        help="made afresh for the scenarios and the report")
    parser.add_argument("schema", metavar="SCHEMA", help="the XML schema the report must meet")
    return parser.parse_args()


ARGUMENTS = arguments()

try:
    import junitparser
except ImportError:
    print("junit check skipped: the Python module junitparser is missing for "
          + sys.executable + " (Debian package python3-junitparser; scripts/test installs it)")
    sys.exit(0)

XMLLINT = shutil.which("xmllint")
if XMLLINT is None:
    print("junit check skipped: xmllint is missing (Debian package libxml2-utils; scripts/test "
          "installs it)")
    sys.exit(0)

# The testcase's file attribute, which junitparser does not name itself.
junitparser.TestCase.file = junitparser.Attr("file")

PASSING = b"""# Passes.
request backup on
transition arm
transition sleep
expect completion Backup completed
expect remote present
"""

# Fails twice; the second failure quotes what XML must not carry raw: markup,
# a CDATA end, a byte that is no UTF-8, the noncharacter U+FFFE, a zero-width
# space.
ODD = (b"""# Fails.
setting odd <&>"']]>\xff\xef\xbf\xbe\xe2\x80\x8b end
expect completion Backup completed
expect setting odd other
expect remote absent
""")

# Two bad lines: the report names both.
BAD = b"""serial 12a
settle
reqest backup on
"""

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def valid(report):
    """Whether the report meets the strict schema; says why not."""
    run = subprocess.run([XMLLINT, "--noout", "--schema", os.path.abspath(ARGUMENTS.schema), report],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(run.returncode == 0, report + " does not meet the strict JUnit schema:\n"
          + run.stdout.decode("utf-8", "replace"))
    return run.returncode == 0


def main():
    emulator = [word for word in ARGUMENTS.emulator.split("|") if word]
    program, work = os.path.abspath(ARGUMENTS.program), os.path.abspath(ARGUMENTS.work)
    shutil.rmtree(work, ignore_errors=True)
    folder = os.path.join(work, "suite")
    os.makedirs(folder)
    for name, text in (("a_passing.scn", PASSING), ("b_odd.scn", ODD)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text)
    bad = os.path.join(work, "bad.scn")
    with open(bad, "wb") as f:
        f.write(BAD)
    report = os.path.join(work, "report.xml")

    # Run from the work folder, given absolute paths: the testcases are named
    # relative to it.
    run = subprocess.run(emulator + [program, "--quiet", "--junit", report, folder, bad],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
    out = run.stdout.decode("utf-8", "replace")
    err = run.stderr.decode("utf-8", "replace")
    check(run.returncode == 2,
          "exit status %d, expected 2 (the worst: a refused scenario)" % run.returncode)
    check("SUMMARY 3 scenarios: 1 passed, 1 failed (" in out and ", 1 refused (" in out,
          "no summary line naming 1 passed, 1 failed and 1 refused:\n" + out)
    check(err.startswith(bad + ":1: bad number '12a'\n"), "the refusal is not printed first:\n" + err)

    if not valid(report):
        return
    xml = junitparser.JUnitXml.fromfile(report)
    suites = list(xml)
    check(len(suites) == 1, "%d test suites, expected 1" % len(suites))
    suite = suites[0]
    check((suite.name, suite.tests, suite.failures, suite.errors, suite.skipped)
          == ("controller-sim", 3, 1, 1, 0),
          "suite %s: %s tests, %s failures, %s errors, %s skipped; expected controller-sim: 3, 1, 1, 0"
          % (suite.name, suite.tests, suite.failures, suite.errors, suite.skipped))
    names = [case.name for case in suite]
    check(names == ["suite/a_passing.scn", "suite/b_odd.scn", "bad.scn"],
          "testcases %s, expected the three scenarios in order, relative to the folder the run "
          "started in" % names)
    cases = {os.path.basename(case.name): case for case in suite}
    if failures:
        return

    passing, odd, refused = cases["a_passing.scn"], cases["b_odd.scn"], cases["bad.scn"]
    for case in (passing, odd, refused):
        check(case.classname == "controller-sim", case.name + ": classname " + str(case.classname))
        check(case.file == case.name, case.name + ": file attribute " + str(case.file))

    check(passing.is_passed and not passing.result, "a_passing.scn did not pass")
    check(passing.time > 0, "a_passing.scn took no time")
    check(" PASS " in passing.system_out and "transition sleep" in passing.system_out,
          "a_passing.scn's system-out is not its transcript:\n" + str(passing.system_out))

    # Both failed expectations in the one failure the testcase may have.
    results = odd.result
    check([type(r).__name__ for r in results] == ["Failure"],
          "b_odd.scn: results %s, expected one failure" % results)
    if len(results) == 1:
        failure = results[0]
        where = os.path.join(folder, "b_odd.scn")
        first = where + ':3: expected completion "Backup completed", saw no completion posted yet'
        # What the setting holds, quoted by the sim's escaper, read back whole.
        seen = 'saw "<&>\\"\']]>\\xff\\u{fffe}\\u{200b} end"'
        second = where + ':4: expected setting odd "other", ' + seen
        check(failure.type == "expectation", "the failure's type " + str(failure.type))
        check(failure.message == first + "; " + second,
              "the failure's message is not both failures: " + str(failure.message))
        check(failure.text == where + ":3: expect completion Backup completed\n" + first + "\n\n"
              + where + ":4: expect setting odd other\n" + second,
              "the failure's text is not each command and its failure: " + str(failure.text))
    check(odd.system_out.count("FAILED ") == 2 and "expect remote absent" in odd.system_out,
          "b_odd.scn's system-out is not its whole transcript:\n" + str(odd.system_out))

    results = refused.result
    check([type(r).__name__ for r in results] == ["Error"],
          "bad.scn: results %s, expected one error" % results)
    if results:
        error = results[0]
        check(error.type == "refused", "bad.scn: error type " + str(error.type))
        check(error.message == bad + ":1: bad number '12a'", "bad.scn: message " + str(error.message))
        check(error.text == bad + ":1: bad number '12a'\n" + bad
              + ":3: unknown command 'reqest'; did you mean 'request backup|restore|delete on|off'?",
              "bad.scn: the error does not list both bad lines: " + str(error.text))
    check(refused.system_out is None, "bad.scn ran: " + str(refused.system_out))

    # --check runs nothing: the scenarios that read are skipped, not passed.
    checked = os.path.join(work, "check.xml")
    run = subprocess.run(emulator + [program, "--quiet", "--check", "--junit", checked, folder, bad],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check(run.returncode == 2, "--check: exit status %d, expected 2" % run.returncode)
    if not valid(checked):
        return
    suite = list(junitparser.JUnitXml.fromfile(checked))[0]
    check((suite.tests, suite.failures, suite.errors, suite.skipped) == (3, 0, 1, 2),
          "--check: %s tests, %s failures, %s errors, %s skipped; expected 3, 0, 1, 2"
          % (suite.tests, suite.failures, suite.errors, suite.skipped))
    for case in suite:
        kinds = [type(r).__name__ for r in case.result]
        expected = ["Error"] if case.name.endswith("bad.scn") else ["Skipped"]
        check(kinds == expected, "--check: %s has %s, expected %s" % (case.name, kinds, expected))
        if kinds == ["Skipped"]:
            check(case.result[0].message == "not run: --check only reads the scenario",
                  "--check: %s skipped with message %s" % (case.name, case.result[0].message))


if __name__ == "__main__":
    main()
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)
