#!/usr/bin/env python3
"""A crash, symbolized as a crash server shows it.

  crash-symbols-check.py SOURCE_DIR BUILD_DIR DUMP_SYMS STACKWALK [x64]

ThreeDeep.exe (built with the package's marovent_add_crash_symbols, optimized)
crashes three calls deep under Wine, in a prefix of its own. Its reduced dump
must name the image's PDB and debug id, as its symbol file (written by
MaroventDumpSyms after the build) does, with the shipped image's code id;
Breakpad's minidump_stackwalk must walk that reduced dump with the symbol folder
to all three functions with their files and lines, the two callers found by call
frame information; and the tool must name the function, the line and the write
with its address. MaroventDumpSyms itself refuses what it cannot describe.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys

from wine_checks import check, failures, run_wine, windows_path

source, build, dump_syms, stackwalk = sys.argv[1:5]
x64 = len(sys.argv) > 5 and sys.argv[5] == "x64"
build = os.path.abspath(build)
run = os.path.join(build, "wine-run.sh")
work = os.path.join(build, "crash-symbols")
image = os.path.join(build, "bin", "ThreeDeep.exe")


def wine(*arguments, output=False):
    code, text = run_wine(run, work, *arguments)
    return (code, text) if output else code


# The source lines the frames must show, by their marks.
lines = {}
with open(os.path.join(source, "tests", "symbols", "ThreeDeep.cpp")) as f:
    for number, text in enumerate(f, 1):
        mark = re.search(r"// frame (\d)", text)
        if mark:
            lines[int(mark.group(1))] = number
functions = {0: "StoreReading(int)", 1: "ParseRecord(int)", 2: "LoadDocument(int)"}


def read_pe(path):
    """TimeDateStamp, SizeOfImage and the CodeView record's GUID, age and name."""
    data = open(path, "rb").read()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    stamp = struct.unpack_from("<I", data, header + 8)[0]
    sections = struct.unpack_from("<H", data, header + 6)[0]
    optional_size = struct.unpack_from("<H", data, header + 20)[0]
    optional = header + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    size_of_image = struct.unpack_from("<I", data, optional + 56)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
    table = optional + optional_size

    def file_offset(rva):
        for s in range(sections):
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * s + 8)
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError("rva %x in no section" % rva)

    at = file_offset(debug_rva)
    for e in range(debug_size // 28):
        kind, size, address, raw = struct.unpack_from("<IIII", data, at + 28 * e + 12)
        if kind == 2:
            record = data[raw:raw + size]
            assert record[:4] == b"RSDS"
            return stamp, size_of_image, record[4:20], struct.unpack_from("<I", record, 20)[0], \
                record[24:].split(b"\0")[0].decode()
    raise ValueError("no CodeView record")


def breakpad_id(guid, age):
    d1, d2, d3 = struct.unpack_from("<IHH", guid, 0)
    return "%08X%04X%04X%s%X" % (d1, d2, d3, guid[8:].hex().upper(), age)


def read_module_records(path):
    """Each module's name, time stamp, size and CodeView record in a minidump."""
    data = open(path, "rb").read()
    count, directory = struct.unpack_from("<II", data, 8)
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        streams[kind] = (size, rva)
    modules = streams[4][1]
    result = {}
    for m in range(struct.unpack_from("<I", data, modules)[0]):
        entry = modules + 4 + 108 * m
        base, size, checksum, stamp, name_rva = struct.unpack_from("<QIIII", data, entry)
        cv_size, cv_rva = struct.unpack_from("<II", data, entry + 76)
        length = struct.unpack_from("<I", data, name_rva)[0]
        name = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
        result[name.split("\\")[-1].lower()] = (stamp, size, data[cv_rva:cv_rva + cv_size] if cv_size else b"")
    return result


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
os.environ["MAROVENT_TEST_PREFIX"] = wine("--prefix", output=True)[1].strip() + "-crash-symbols"
if subprocess.run([run, "--clone"]).returncode != 0:
    sys.exit("FAIL: no prefix")
try:
    folder = os.path.join(os.environ["MAROVENT_TEST_PREFIX"], "drive_c", "ProgramData", "MaroventDumpFiles")
    shutil.rmtree(folder, ignore_errors=True)
    code = wine(image)
    emulated = code == 0x1D  # under qemu the fault reaches Wine as an illegal instruction
    check(code in (0x05, 0x1D), "ThreeDeep.exe ended with its crash's code (exit code %d)" % code)
    dumps = sorted(n for n in os.listdir(folder) if re.match(r"MaroventTempFile\d+\.dmp$", n)) \
        if os.path.isdir(folder) else []
    if not check(len(dumps) == 1, "the watcher wrote its dump"):
        sys.exit(1)
    number = re.search(r"\d+", dumps[0]).group(0)
    reduced = os.path.join(work, "reduced.dmp")
    check(wine(os.path.join(build, "bin", "MaroventDumpInfo.exe"), "--reduce", number, windows_path(reduced)) == 0,
          "the tool reduced the dump")

    # The symbol file that the build wrote beside the image, in a server's layout.
    symbols_text = open(os.path.join(build, "bin", "ThreeDeep.sym")).read()
    module = symbols_text.splitlines()[0].split()
    info = symbols_text.splitlines()[1].split()
    stamp, size_of_image, guid, age, pdb = read_pe(image)
    check(module == ["MODULE", "windows", "x86_64" if x64 else "x86", breakpad_id(guid, age), "ThreeDeep.pdb"],
          "the symbol file's MODULE line names the image's debug id and PDB: " + " ".join(module))
    check(pdb == "ThreeDeep.pdb", "the image's CodeView record names ThreeDeep.pdb, file name only (%s)" % pdb)
    check(info == ["INFO", "CODE_ID", "%08X%X" % (stamp, size_of_image), "ThreeDeep.exe"],
          "the code id is the shipped image's: " + " ".join(info))
    layout = os.path.join(work, "symbols", "ThreeDeep.pdb", module[3])
    os.makedirs(layout)
    shutil.copy(os.path.join(build, "bin", "ThreeDeep.sym"), layout)
    # The shipped image alone (no DWARF): public names only, in a layout of its own.
    alone = subprocess.run([dump_syms, image], stdout=subprocess.PIPE, timeout=120).stdout.decode()
    publics = os.path.join(work, "publics")
    os.makedirs(os.path.join(publics, "ThreeDeep.pdb", module[3]))
    with open(os.path.join(publics, "ThreeDeep.pdb", module[3], "ThreeDeep.sym"), "w") as f:
        f.write(alone)
    # C names as the source spells them: x86's COFF names carry a leading underscore.
    check(re.search(r"^PUBLIC [0-9a-f]+ 0 main$", alone, re.M) is not None and
          re.search(r"^PUBLIC [0-9a-f]+ 0 _main$", alone, re.M) is None,
          "the public name of main is main, as the source spells it")

    # What the reduced dump says of the module: a server matches the symbols by it.
    records = read_module_records(reduced)
    dumped_stamp, dumped_size, cv = records.get("threedeep.exe", (0, 0, b""))
    check(cv[:4] == b"RSDS" and breakpad_id(cv[4:20], struct.unpack_from("<I", cv, 20)[0]) == module[3] and
          cv[24:].split(b"\0")[0] == b"ThreeDeep.pdb",
          "the reduced dump's record of ThreeDeep.exe names its id and PDB")
    check((dumped_stamp, dumped_size) == (stamp, size_of_image), "the dump's module has the image's code id")
    for frame, name in functions.items():
        func = re.search(r"^FUNC ([0-9a-f]+) ([0-9a-f]+) 0 %s$" % re.escape(name), symbols_text, re.M)
        has_line = False
        if func:
            start, size = int(func.group(1), 16), int(func.group(2), 16)
            for record in re.finditer(r"^([0-9a-f]+) ([0-9a-f]+) (\d+) (\d+)$", symbols_text, re.M):
                has_line = has_line or (start <= int(record.group(1), 16) < start + size and
                                        int(record.group(3)) == lines[frame])
        check(func is not None and has_line, "the symbol file has %s with line %d" % (name, lines[frame]))

    # Breakpad's own stack walker, as a crash server runs it.
    walked = subprocess.run([stackwalk, reduced, os.path.join(work, "symbols")], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=300).stdout.decode("utf-8", "replace")
    crashed = walked.split("(crashed)", 1)[-1].split("\nThread ", 1)[0]
    frames = re.findall(r"^ ?(\d+)  (.*?)\n(?:.*\n)*?    Found by: (.*)$", crashed, re.M)
    print(crashed)
    for frame, name in functions.items():
        shown = frames[frame] if len(frames) > frame else ("", "", "")
        found = "given as instruction pointer in context" if frame == 0 else "call frame info"
        check(shown[1].startswith("ThreeDeep.exe!" + name.split("(")[0]) and
              "[ThreeDeep.cpp : %d " % lines[frame] in shown[1] and shown[2] == found,
              "minidump_stackwalk shows frame %d as %s at ThreeDeep.cpp:%d, found by %s" %
              (frame, name, lines[frame], found))

    # The tool, on the full dump (its record read from the image in memory) and on
    # the reduced one (its own record), in JSON and in text.
    apart = os.path.join(work, "apart")
    os.makedirs(apart)
    shutil.copy(reduced, os.path.join(apart, "MaroventTempFile1.dmp"))
    tool = os.path.join(build, "bin", "MaroventDumpInfo.exe")
    for what, listed_folder in (("full", []), ("reduced", [windows_path(apart)])):
        code, out = wine(tool, "--json", "--symbols", windows_path(os.path.join(work, "symbols")), *listed_folder,
                         output=True)
        listed = json.loads(out)[0] if code == 0 and out.strip().startswith("[") else {}
        check(listed.get("function") == functions[0] and listed.get("line") == lines[0] and
              str(listed.get("file", "")).endswith("ThreeDeep.cpp"),
              "the tool names %s at ThreeDeep.cpp:%d in the %s dump (%s, %s)" %
              (functions[0], lines[0], what, listed.get("function"), listed.get("line")))
        if not emulated:
            check(listed.get("access") == "write" and listed.get("accessAddress") == "0x24",
                  "the tool shows the write to 0x24 (%s %s)" % (listed.get("access"), listed.get("accessAddress")))
        code, out = wine(tool, "--symbols", windows_path(os.path.join(work, "symbols")), *listed_folder, output=True)
        expected = ("write to 0x24  " if not emulated else "") + "%s at ThreeDeep.cpp:%d" % (functions[0], lines[0])
        check(expected in out, "its line shows \"%s\": %s" % (expected, out.strip()))
    # A symbol file of public names only: the nearest one below the address.
    code, out = wine(tool, "--json", "--symbols", windows_path(publics), output=True)
    listed = json.loads(out)[0] if code == 0 and out.strip().startswith("[") else {}
    check(str(listed.get("function", "")).startswith("StoreReading"),
          "with public names only the tool names the nearest below the address (%s)" % listed.get("function"))
    # The PDB named by its whole path, as MSVC's linker writes it: the symbol
    # file is still found by the name's last part, as a crash server finds it.
    with open(reduced, "rb") as f:
        data = bytearray(f.read())
    count, directory = struct.unpack_from("<II", data, 8)
    modules = [rva for kind, size, rva in (struct.unpack_from("<III", data, directory + 12 * i) for i in range(count))
               if kind == 4][0]
    for m in range(struct.unpack_from("<I", data, modules)[0]):
        entry = modules + 4 + 108 * m
        cv_size, cv_rva = struct.unpack_from("<II", data, entry + 76)
        record = bytes(data[cv_rva:cv_rva + cv_size])
        if record[24:].split(b"\0")[0] == b"ThreeDeep.pdb":
            whole = record[:24] + b"C:\\work\\build\\Release\\ThreeDeep.pdb\0"
            struct.pack_into("<II", data, entry + 76, len(whole), len(data))
            data += whole
    pathed = os.path.join(work, "pathed")
    os.makedirs(pathed)
    with open(os.path.join(pathed, "MaroventTempFile1.dmp"), "wb") as f:
        f.write(data)
    code, out = wine(tool, "--json", "--symbols", windows_path(os.path.join(work, "symbols")), windows_path(pathed),
                     output=True)
    listed = json.loads(out)[0] if code == 0 and out.strip().startswith("[") else {}
    check(listed.get("function") == functions[0] and listed.get("line") == lines[0],
          "a record naming the PDB by its whole path finds its symbol file (%s)" % listed.get("function"))
    # Without symbols it names no function.
    code, out = wine(tool, "--json", output=True)
    check(code == 0 and json.loads(out)[0].get("function") is None, "without --symbols no function is named")
finally:
    subprocess.run([run, "--shutdown"])

# MaroventDumpSyms refuses what it cannot describe truthfully: exit code 1, a
# message, and nothing on standard output.
cut = os.path.join(work, "cut.exe")
with open(image, "rb") as f:
    open(cut, "wb").write(f.read(os.path.getsize(image) // 2))
other = os.path.join(build, "bin", "HandoffDriver.exe.debug")
for what, arguments, message in (
        ("not a PE image", [os.path.join(build, "bin", "ThreeDeep.sym")], ""),
        ("a file cut short", [cut], ""),
        ("a .debug of another build", [image, other], "debug id"),
        ("a .debug that is cut short", [image, cut], "")):
    result = subprocess.run([dump_syms] + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    error = result.stderr.decode("utf-8", "replace")
    check(result.returncode == 1 and result.stdout == b"" and error.startswith("MaroventDumpSyms: ") and
          message in error, "MaroventDumpSyms refuses %s: %s" % (what, error.strip()))
# The shipped image alone (no DWARF): its MODULE, INFO and PUBLIC lines all the same.
check(alone.splitlines()[:2] == symbols_text.splitlines()[:2] and
      "FUNC " not in alone and re.search(r"^PUBLIC [0-9a-f]+ 0 StoreReading", alone, re.M) is not None,
      "an image without DWARF gets its MODULE, INFO and PUBLIC lines")
print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
