// Where dumps go and what each new one is called.
#pragma once

#include <string>

// Paths are narrow text in the system's ANSI code page; an empty string means
// "no path" and is how these operations report failure.

// "MaroventDumpFiles" inside the machine-wide application-data folder
// (CSIDL_COMMON_APPDATA, e.g. C:\ProgramData\MaroventDumpFiles). Neither tests
// nor creates the folder.
std::string GetDumpFolderPath();

// The first "MaroventTempFile<n>.dmp" in dumpFolder, n counting from 1, for which
// no entry (file, folder, link or junction) is seen at the moment it is tested.
// Creates nothing; the create that follows must still refuse a taken name.
std::string FindFreeDumpFileName(const std::string& dumpFolder);

// The same scan, starting at *number (at least 1) instead of 1; *number becomes
// the number of the name returned. Used to go on past a name that turned out to
// be taken when the file was created.
std::string FindFreeDumpFileNameFrom(const std::string& dumpFolder, int* number);

// Joins folder and name with the shell's PathAppendA in a MAX_PATH buffer; empty
// when the folder is too long for the buffer or the result would not fit.
std::string JoinDumpPath(const std::string& folder, const char* name);
