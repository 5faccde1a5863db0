"""What the suite's Python checks share: a check that prints its line and keeps
count, a host file's path as a Windows program under Wine names it, and a run of
a Windows program whose output comes back through a file."""
import os
import subprocess

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)
    return condition


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_wine(run, work, *arguments):
    """Runs `arguments` with `run` (a build's wine-run.sh): the exit code and the
    output. Through a file in `work`, never a pipe: the wine server that a run
    starts stays, holding what it inherited open."""
    with open(os.path.join(work, "output.txt"), "w+b") as out:
        code = subprocess.run([run] + list(arguments), stdout=out, stderr=subprocess.DEVNULL, timeout=600).returncode
        out.seek(0)
        return code, out.read().decode("utf-8", "replace")
