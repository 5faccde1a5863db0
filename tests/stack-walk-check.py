#!/usr/bin/env python3
"""Every frame named: the tool's walk of a crashed stack, frame by frame as
Breakpad's stack walker shows it.

  stack-walk-check.py SOURCE_DIR BUILD_DIR DUMP_SYMS STACKWALK [x64]

InlinedCrash.exe (optimized, built with marovent_add_crash_symbols) crashes in an
always-inlined helper, in a lambda given to std::sort and in a callback that a
DLL without DWARF calls (NoDwarf.dll, whose symbol file MaroventDumpSyms writes
from the image alone: on x64 its unwind tables find the DLL's caller, where a
scan would take the code addresses its frame holds for callers), and ThreeDeep.exe three
calls deep, each in a prefix of its own under Wine. Breakpad's minidump_stackwalk
walks each reduced dump with the symbol files the build wrote: it must show the
inlined frames with their own lines and the call site of each. The tool's
--symbols walk of the same reduced dump must show the same frames (module,
function, file, line, inlined, how found, and each frame's address), and so must
its walk of each full dump in the folder. A forged
symbol file (inline records outside their function, nested past any bound, call
frame rules that name themselves) and a forged stack (a return address repeated
down a long stack) must cost the tool a bounded walk.
"""
import itertools
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

from wine_checks import check, failures, run_wine, windows_path

source, build, dump_syms, stackwalk = sys.argv[1:5]
x64 = len(sys.argv) > 5 and sys.argv[5] == "x64"
build = os.path.abspath(build)
run = os.path.join(build, "wine-run.sh")
work = os.path.join(build, "stack-walk")
tool = os.path.join(build, "bin", "MaroventDumpInfo.exe")
# The tool's bounds: frames in a walk, calls inlined at one frame.
MOST_FRAMES = 1024
DEEPEST_INLINING = 256
FOUND_BY = {"given as instruction pointer in context": "context", "call frame info": "cfi",
            "previous frame's frame pointer": "frame-pointer", "stack scanning": "scan", "inline record": "inline",
            "simulating a return from leaf function": "return"}


def wine(*arguments):
    return run_wine(run, work, *arguments)


def marked_lines(name, word):
    lines = {}
    with open(os.path.join(source, "tests", "symbols", name)) as f:
        for number, text in enumerate(f, 1):
            mark = re.search(r"// %s (\d)" % word, text)
            if mark:
                lines[int(mark.group(1))] = number
    return lines


def walk_with_breakpad(dump, symbols):
    """The crashed thread's frames as minidump_stackwalk prints them."""
    walked = subprocess.run([stackwalk, dump, symbols], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            timeout=300).stdout.decode("utf-8", "replace")
    crashed = walked.split("(crashed)", 1)[-1].split("\nThread ", 1)[0]
    blocks = []
    for line in crashed.splitlines():
        head = re.match(r"^ ?\d+  (.*)$", line)
        if head:
            blocks.append([head.group(1), ""])
        elif blocks:
            blocks[-1][1] += line + "\n"
    frames = []
    for shown, rest in blocks:
        frame = {"module": None, "function": None, "file": None, "line": None}
        with_line = re.match(r"^([^!]+)!(.*) \[(.*) : (\d+) \+ 0x[0-9a-f]+\]$", shown)
        with_name = re.match(r"^([^!]+)!(.*) \+ 0x[0-9a-f]+$", shown)
        in_module = re.match(r"^(.+) \+ 0x[0-9a-f]+$", shown)
        if with_line:
            frame.update(module=with_line.group(1), function=with_line.group(2), file=with_line.group(3),
                         line=int(with_line.group(4)))
        elif with_name:
            frame.update(module=with_name.group(1), function=with_name.group(2))
        elif in_module:
            frame.update(module=in_module.group(1))
        found = re.search(r"Found by: (.*)", rest)
        frame["foundBy"] = FOUND_BY.get(found.group(1), found.group(1)) if found else None
        frame["inlined"] = frame["foundBy"] == "inline"
        ip = re.search(r"\b[er]ip = 0x([0-9a-f]+)", rest)
        frame["address"] = int(ip.group(1), 16) if ip else None
        frames.append(frame)
    return frames


def list_with_tool(dump, symbols):
    """The tool's JSON of the one dump in a folder of its own, and how long it took."""
    apart = os.path.join(work, "apart")
    shutil.rmtree(apart, ignore_errors=True)
    os.makedirs(apart)
    shutil.copy(dump, os.path.join(apart, "MaroventTempFile1.dmp"))
    started = time.monotonic()
    code, out = wine(tool, "--json", "--symbols", windows_path(symbols), windows_path(apart))
    took = time.monotonic() - started
    listed = json.loads(out) if code == 0 and out.strip().startswith("[") else []
    return listed[0] if listed else {}, took


def walk_with_tool(dump, symbols):
    """The tool's frames of the one dump, and how long it took."""
    listed, took = list_with_tool(dump, symbols)
    frames = listed.get("frames")
    return frames if isinstance(frames, list) else [], took


def comparable(frame, with_address):
    f = frame.get("file")
    return (frame.get("module"), frame.get("function"), os.path.basename(f.replace("\\", "/")) if f else None,
            frame.get("line") if f else None, frame.get("inlined"), frame.get("foundBy"),
            int(str(frame.get("address")), 0) if with_address and frame.get("address") is not None and
            not frame.get("inlined") else None)


def crash(image, *arguments):
    """Runs `image` to its crash; the reduced dump of the dump its watcher wrote."""
    folder = os.path.join(os.environ["MAROVENT_TEST_PREFIX"], "drive_c", "ProgramData", "MaroventDumpFiles")
    before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    code, _ = wine(image, *arguments)
    check(code in (0x05, 0x1D), "%s %s ended with its crash's code (exit code %d)" %
          (os.path.basename(image), " ".join(arguments), code))
    new = sorted(n for n in set(os.listdir(folder)) - before if re.match(r"MaroventTempFile\d+\.dmp$", n))
    if not check(len(new) == 1, "the watcher wrote its dump"):
        return None
    reduced = os.path.join(work, "%s-%s.dmp" % (os.path.basename(image), "-".join(arguments) or "crash"))
    number = int(re.search(r"\d+", new[0]).group(0))
    code, _ = wine(tool, "--reduce", str(number), windows_path(reduced))
    if not check(code == 0, "the tool reduced the dump"):
        return None
    reduced_numbers[reduced] = number
    return reduced


# Each reduced dump's number in the dump folder: its full dump's.
reduced_numbers = {}


def lay_out(symbols, image_name):
    path = os.path.join(build, "bin", image_name.replace(".exe", ".sym"))
    text = open(path).read()
    module = text.splitlines()[0].split()
    folder = os.path.join(symbols, module[4], module[3])
    os.makedirs(folder, exist_ok=True)
    shutil.copy(path, folder)
    return text, os.path.join(folder, os.path.basename(path))


def compare_walks(what, dump, symbols):
    """Breakpad's frames and the tool's, frame by frame."""
    expected = walk_with_breakpad(dump, symbols)
    frames, took = walk_with_tool(dump, symbols)
    print("  %s: %d frames by Breakpad, %d by the tool (%.1f s)" % (what, len(expected), len(frames), took))
    for e, t in zip(expected, frames + [{}] * len(expected)):
        print("    %-60.60s | %-60.60s" % (comparable(e, True), comparable(t, True)))
    check(len(expected) >= 3 and [comparable(f, True) for f in expected] == [comparable(f, True) for f in frames],
          "%s: the tool's frames are Breakpad's, frame by frame" % what)
    return expected, frames


def forge_stack(reduced, forged_path, word, count):
    """The reduced dump with the crashed thread's stack replaced by `count`
    copies of `word` from its stack pointer up."""
    data = bytearray(open(reduced, "rb").read())
    streams = {}
    stream_count, directory = struct.unpack_from("<II", data, 8)
    for i in range(stream_count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        streams[kind] = rva
    exception_thread = struct.unpack_from("<I", data, streams[6])[0]
    stack = (struct.pack("<Q", word) if x64 else struct.pack("<I", word)) * count
    rva = len(data)
    data += stack
    threads = streams[3]
    for t in range(struct.unpack_from("<I", data, threads)[0]):
        entry = threads + 4 + 48 * t
        if struct.unpack_from("<I", data, entry)[0] == exception_thread:
            start = struct.unpack_from("<Q", data, entry + 24)[0]
            struct.pack_into("<II", data, entry + 32, len(stack), rva)
    memory = streams[5]
    for m in range(struct.unpack_from("<I", data, memory)[0]):
        entry = memory + 4 + 16 * m
        if struct.unpack_from("<Q", data, entry)[0] == start:
            struct.pack_into("<II", data, entry + 8, len(stack), rva)
    open(forged_path, "wb").write(data)


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
code, prefix = wine("--prefix")
os.environ["MAROVENT_TEST_PREFIX"] = prefix.strip() + "-stack-walk"
if subprocess.run([run, "--clone"]).returncode != 0:
    sys.exit("FAIL: no prefix")
try:
    symbols = os.path.join(work, "symbols")
    inlined_text, inlined_sym = lay_out(symbols, "InlinedCrash.exe")
    lay_out(symbols, "ThreeDeep.exe")
    inline = marked_lines("InlinedCrash.cpp", "inline")
    inline.update(marked_lines("InlinedStore.h", "inline"))
    check(re.search(r"^INLINE_ORIGIN \d+ StoreScaled\(int\* volatile\*, int\)$", inlined_text, re.M) is not None and
          re.search(r"^INLINE_ORIGIN \d+ SortAndCrash\(int\)::<lambda\(int, int\)>::operator\(\)\(int, int\) const$",
                    inlined_text, re.M) is not None,
          "the symbol file names the inlined helper and the lambda as INLINE_ORIGIN records")

    helper = crash(os.path.join(build, "bin", "InlinedCrash.exe"), "helper")
    if helper:
        expected, frames = compare_walks("the inlined helper", helper, symbols)
        top = [comparable(f, False)[1:5] for f in expected[:2]]
        check(top == [("StoreScaled(int* volatile*, int)", "InlinedStore.h", inline[0], True),
                      ("InlineCaller(int)", "InlinedCrash.cpp", inline[1], False)],
              "Breakpad shows the helper at its own line, inlined, and its caller at the call site: %s" % top)
        listed, _ = list_with_tool(helper, symbols)
        check((listed.get("function"), os.path.basename(str(listed.get("file"))), listed.get("line")) ==
              ("StoreScaled(int* volatile*, int)", "InlinedStore.h", inline[0]),
              "the tool's crash line names the inlined helper at its own line: %s %s:%s" %
              (listed.get("function"), listed.get("file"), listed.get("line")))
    sort = crash(os.path.join(build, "bin", "InlinedCrash.exe"), "sort")
    if sort:
        expected, frames = compare_walks("the lambda in std::sort", sort, symbols)
        named = [comparable(f, False)[1:5] for f in expected]
        check(named and named[0] == ("SortAndCrash(int)::<lambda(int, int)>::operator()(int, int) const",
                                     "InlinedCrash.cpp", inline[2], True),
              "the innermost frame is the lambda at its line in the application's source: %s" %
              (named[0] if named else None,))
        check(("SortAndCrash(int)", "InlinedCrash.cpp", inline[3], False) in named,
              "SortAndCrash shows the line it calls std::sort at")
        # The text: a line a frame, with how it was found.
        apart = os.path.join(work, "apart")
        code, out = wine(tool, "--symbols", windows_path(symbols), windows_path(apart))
        shown = re.findall(r"^    frame (\d+)  (\S+)  .*found by (\S+)\r?$", out, re.M)
        check(len(shown) == len(frames) and [s[2] for s in shown] == [f["foundBy"] for f in frames] and
              shown[0][1].startswith("InlinedCrash.exe+0x"),
              "the text shows one line a frame with its module+offset and how it was found (%d lines)" % len(shown))
        check(all(f["offset"] == "0x%x" % (f_address - base) for f, f_address, base in
                  ((f, int(f["address"], 16), int(f["address"], 16) - int(f["offset"], 16)) for f in frames
                   if f.get("module"))) and len({int(f["address"], 16) - int(f["offset"], 16)
                                                 for f in frames if f.get("module") == "InlinedCrash.exe"}) == 1,
              "each frame's offset is its address less its module's base")
    dll = crash(os.path.join(build, "bin", "InlinedCrash.exe"), "dll")
    if dll:
        # The DLL's symbol file from its stripped image alone, as a team writes one
        # for a third party's DLL.
        dll_text = subprocess.run([dump_syms, os.path.join(build, "bin", "NoDwarf.dll")], stdout=subprocess.PIPE,
                                  timeout=120).stdout.decode()
        dll_module = dll_text.splitlines()[0].split() if dll_text else ["", "", "", "", ""]
        # (An x86 DLL keeps GCC's .eh_frame, which is no debug information, for
        # its exceptions: its rules come from there.)
        check("FUNC " not in dll_text and "STACK CFI INIT " in dll_text,
              "the DLL's symbol file has no functions of DWARF, and its call frame rules")
        dll_folder = os.path.join(symbols, dll_module[4], dll_module[3])
        os.makedirs(dll_folder, exist_ok=True)
        with open(os.path.join(dll_folder, "NoDwarf.sym"), "w") as f:
            f.write(dll_text)
        expected, frames = compare_walks("the callback of a DLL without DWARF", dll, symbols)
        named = [(f["module"], f["function"], f["line"], f["foundBy"]) for f in expected[:3]]
        print("  " + repr(named))
        check(named[:2] == [("InlinedCrash.exe", "CrashInCallback(int)", inline[4], "context"),
                            ("NoDwarf.dll", "CallThrough", None, "cfi")],
              "Breakpad walks from the callback into the DLL: %s" % named[:2])
        check(named[2:3] == [("InlinedCrash.exe", "CallTheDll(int)", inline[5], "cfi")],
              "the DLL's call frame rules find its caller: %s" % named[2:3])
        if x64:
            # Without them, the walk scans, and the DLL's own code addresses on its
            # frame come first.
            with open(os.path.join(dll_folder, "NoDwarf.sym"), "w") as f:
                f.write("".join(l for l in dll_text.splitlines(True) if not l.startswith("STACK ")))
            scanned = walk_with_breakpad(dll, symbols)
            check(len(scanned) > 2 and (scanned[2]["function"], scanned[2]["foundBy"]) != ("CallTheDll(int)", "cfi"),
                  "without the unwind tables the frame above the DLL is a guess (%s)" %
                  ((scanned[2]["function"], scanned[2]["foundBy"]) if len(scanned) > 2 else None,))
            with open(os.path.join(dll_folder, "NoDwarf.sym"), "w") as f:
                f.write(dll_text)
    three = crash(os.path.join(build, "bin", "ThreeDeep.exe"))
    if three:
        compare_walks("ThreeDeep", three, symbols)

    # The full dumps in the folder, as a support engineer lists them at the
    # machine: each walk is its reduced dump's (the same stack, from the memory
    # list of the whole process).
    code, out = wine(tool, "--json", "--symbols", windows_path(symbols))
    listed = {d["number"]: d.get("frames") for d in json.loads(out)} if code == 0 and out.strip()[:1] == "[" else {}
    for reduced, number in sorted(reduced_numbers.items()):
        frames, _ = walk_with_tool(reduced, symbols)
        check(frames and listed.get(number) == frames,
              "the full dump %d walks as its reduced dump does (%d and %d frames)" %
              (number, len(listed.get(number) or []), len(frames)))

    if helper:
        # A forged symbol file: one function over the whole module whose inline
        # records nest far past any bound, lie outside it, skip levels, and name
        # origins that are not there; call frame rules that name themselves, and
        # rows at every step.
        real_frames, real_took = walk_with_tool(helper, symbols)
        forged_symbols = os.path.join(work, "forged")
        layout = os.path.dirname(os.path.relpath(inlined_sym, symbols))
        os.makedirs(os.path.join(forged_symbols, layout))
        lines = inlined_text.splitlines()[:2] + ["FILE 0 forged.h", "INLINE_ORIGIN 0 Forged()",
                                                "FUNC 1000 fffff000 0 Everything()"]
        lines += ["INLINE %d %d 0 %d 1000 fffff000" % (depth, depth, depth % 3) for depth in range(3000)]
        lines += ["INLINE 7 1 0 0 1000 10", "INLINE 0 1 0 99 ffff0000 100"]
        lines += ["INLINE 0 1 0 0" + " 1000 10" * 200 for _ in range(200)]
        lines += ["%x 1 %d 0" % (0x1000 + i, i) for i in range(20000)]
        lines += ["STACK CFI INIT 1000 fffff000 .cfa: .cfa 4 + .ra: .ra ^"]
        lines += ["STACK CFI %x .cfa: $esp %d + .ra: .cfa -4 + ^ $ebp: $ebp" % (0x1000 + 4 * i, i) for i in
                  range(20000)]
        with open(os.path.join(forged_symbols, os.path.relpath(inlined_sym, symbols)), "w") as f:
            f.write("\n".join(lines) + "\n")
        frames, took = walk_with_tool(helper, forged_symbols)
        inlined_run = max((len(list(g)) for k, g in itertools.groupby(f["inlined"] for f in frames)
                           if k), default=0)
        print("  forged symbols: %d frames, %.1f s (the real file's walk: %.1f s)" % (len(frames), took, real_took))
        check(0 < len(frames) <= MOST_FRAMES and inlined_run <= DEEPEST_INLINING,
              "a forged symbol file gives a bounded walk (%d frames, at most %d inlined at one frame)" %
              (len(frames), inlined_run))
        # A forged stack: a long stack of one return address into main.
        caller = [f for f in real_frames if f.get("function") == "main"]
        if check(caller, "the helper's walk reaches main"):
            forged_stack = os.path.join(work, "forged-stack.dmp")
            forge_stack(helper, forged_stack, int(caller[0]["address"], 16), 16384)
            frames, took = walk_with_tool(forged_stack, symbols)
            print("  forged stack: %d frames, %.1f s" % (len(frames), took))
            check(len(frames) == MOST_FRAMES, "a stack of one return address repeated stops at %d frames (%d)" %
                  (MOST_FRAMES, len(frames)))
finally:
    subprocess.run([run, "--shutdown"])
print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
