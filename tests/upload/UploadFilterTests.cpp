// The application's filter before each upload.

#include "UploadTestSupport.h"

// The application's filter sees each dump a pass is about to send, newest first,
// with nothing of the library's held: an upload from inside it fails at once
// (ERROR_BUSY) and a find call works. It drops one (withheld for good), sends one
// with an annotation removed and a field added (the dump's own part stays the
// watcher's), and asks for later on the third, which the next start sends.
TEST_F(ClientTest, UploadFiltersDecideEachDump)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    ASSERT_NO_FATAL_FAILURE(StartUploadRow(dumpFolder_, crash, {}, 3, true, Driver("")));
    const std::string output = OwnFile("filter.txt");
    EXPECT_EQ(0u, RunProgramWithOutput(Driver("filter-and-upload --upload " + url), output, 120000));
    const std::vector<std::string> expected = {"filter 3: upload 0 170 find 3", "filter 2: upload 0 170 find 3",
                                               "filter 1: upload 0 170 find 3", "1 0"};
    EXPECT_EQ(expected, ReadLines(output));
    ASSERT_EQ(1, CountUploadRequests());
    const nlohmann::json request = ReadUploadRequest(1);
    EXPECT_EQ("MaroventTempFile2.dmp", request.at("files").value("upload_file_minidump", ""));
    std::map<std::string, std::string> fields = DriverUploadFields();
    fields.erase("note");
    fields["scrubbed"] = "yes";
    EXPECT_EQ(fields, (request.at("fields").get<std::map<std::string, std::string>>()));

    // The next start, with no filter: the one asked for later goes; the dropped
    // one never does.
    EXPECT_EQ(0u, RunProgramWithOutput(Driver("upload-now --upload " + url), output, 120000));
    EXPECT_EQ("1 0", ReadLines(output).empty() ? "" : ReadLines(output)[0]);
    ASSERT_EQ(2, CountUploadRequests());
    EXPECT_EQ("MaroventTempFile1.dmp", ReadUploadRequest(2).at("files").value("upload_file_minidump", ""));
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    std::map<int, std::string> states;
    for (const auto& dump : ParseJson(ReadWholeFile(output))) {
        states[dump.at("number").get<int>()] = dump.at("uploadState").get<std::string>();
    }
    EXPECT_EQ((std::map<int, std::string>{{1, "accepted"}, {2, "accepted"}, {3, "withheld"}}), states);
    DeleteFileA(output.c_str());
}
