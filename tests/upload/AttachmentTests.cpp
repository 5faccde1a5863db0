// Attachments and the user's words with every crash: copied by the watcher into
// this user's records, listed, sent beside the dump, forgotten with it.

#include "UploadTestSupport.h"

// What led to the crash goes with it: a crashing child with a log larger than
// its bound and a file that is not there attached. The watcher copies the log's
// newest bytes into this user's records (never into the shared folder), the tool
// lists both (the one not copied with its cause), the user's words are kept, and
// the upload carries the copy as attachment_<name> and the words as comments. A
// log attached, removed and another attached (a rotated log) leaves only the
// other; a copy rewritten after the crash is not sent while the dump is; deleting
// a dump deletes its copies.
TEST_F(ClientTest, UploadsCarryAttachmentsAndComments)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string folder = GetProgramFolder();
    const std::string marks = GetRecordsFolder() + "\\written";
    ForgetUploads(dumpFolder_);
    std::string log;
    for (int line = 0; log.size() < 3000; ++line) {
        log += "line " + std::to_string(line) + " of the log\n";
    }
    const std::string logPath = OwnFile("app.log");
    const std::string missingPath = OwnFile("never-written.txt");
    ASSERT_TRUE(WriteBytes(logPath, log));
    DeleteFileA(missingPath.c_str());
    const std::string logName = logPath.substr(logPath.find_last_of('\\') + 1);
    const std::string missingName = missingPath.substr(missingPath.find_last_of('\\') + 1);
    // And no file but a pipe of the host's that nobody writes (tests/upload-check.sh
    // makes it in the server's state folder): not copied, and no dump lost to it.
    // (Wine opens it at once; a share that does not answer, which would hold the
    // open for the network's timeouts, only Windows shows.)
    const std::string stuckPath = GetUploadState() + "\\stuck.fifo";

    EXPECT_EQ(fault, RunProgram(Driver("access-violation --attach \"" + logPath + "\" 1000 --attach \"" +
                                       missingPath + "\" 0 --attach \"" + stuckPath + "\" 0"),
                                120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    // The copy: the log's newest 1000 bytes, in this user's records alone.
    const std::vector<std::string> copies = ListFilesStartingWith(marks, "1-");
    const auto copy = std::find_if(copies.begin(), copies.end(),
                                   [](const std::string& name) { return name.substr(name.size() - 5) == ".att0"; });
    ASSERT_NE(copies.end(), copy) << "no copy of the log among the watcher's marks";
    EXPECT_EQ(log.substr(log.size() - 1000), ReadWholeFile(marks + "\\" + *copy));
    EXPECT_EQ(std::vector<std::string>{"MaroventTempFile1.dmp"}, ListFilesStartingWith(dumpFolder_, ""))
        << "something besides the dump in the shared folder";

    // The tool's listing: both attachments, one of them not copied.
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + folder + "\\MaroventDumpInfo.exe\"";
    ASSERT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    const nlohmann::json attachments = listed[0].at("attachments");
    ASSERT_EQ(3u, attachments.size()) << attachments.dump();
    EXPECT_TRUE(attachments[2].at("copy").is_null());
    EXPECT_NE(0, attachments[2].at("error").get<int>()) << "the pipe";
    EXPECT_EQ(logName, attachments[0].at("name").get<std::string>());
    EXPECT_EQ(1000, attachments[0].at("bytes").get<int>());
    EXPECT_TRUE(attachments[0].at("copy").is_string());
    EXPECT_TRUE(attachments[0].at("error").is_null());
    EXPECT_EQ(missingName, attachments[1].at("name").get<std::string>());
    EXPECT_TRUE(attachments[1].at("copy").is_null());
    EXPECT_EQ(static_cast<int>(ERROR_FILE_NOT_FOUND), attachments[1].at("error").get<int>());
    ASSERT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    const std::string text = ReadWholeFile(output);
    EXPECT_NE(std::string::npos, text.find("attachment " + logName + "  1000 bytes")) << text;
    EXPECT_NE(std::string::npos, text.find("attachment " + missingName + "  not copied (error 2)")) << text;

    // The user's words: kept for this application's dump only, within their bound.
    const struct {
        std::string number;
        std::string words;
        std::string answer;  // the call's result and error
    } comments[] = {
        {"1", "I had just pressed Save", "1 0"},
        {"7", "no such dump", "0 2"},
        {"1", std::string(4097, 'x'), "0 111"},
    };
    for (const auto& c : comments) {
        SCOPED_TRACE(c.number + " " + c.words.substr(0, 20));
        ASSERT_EQ(0u, RunProgramWithOutput(Driver("find-dumps --comment " + c.number + " \"" + c.words + "\""),
                                           output, 60000));
        EXPECT_EQ(c.answer, ReadLines(output).empty() ? "" : ReadLines(output)[0]);
    }
    ASSERT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ("I had just pressed Save", listed[0].at("comment").get<std::string>());

    // The upload: the copy as its own file part, the words as "comments".
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    ASSERT_EQ(1, CountUploadRequests());
    const nlohmann::json request = ReadUploadRequest(1);
    EXPECT_TRUE(request.at("faults").empty()) << request.dump();
    const std::string part = "attachment_" + logName;
    EXPECT_TRUE(request.at("files").contains(part)) << request.dump();
    EXPECT_FALSE(request.at("files").contains("attachment_" + missingName)) << request.dump();
    std::string safePart = part;
    std::replace_if(safePart.begin(), safePart.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)) &&
                                                                          c != '_' && c != '.' && c != '-'; }, '_');
    EXPECT_EQ(log.substr(log.size() - 1000),
              ReadWholeFile(GetUploadState() + "\\requests\\1\\" + safePart + ".part"));
    const std::map<std::string, std::string> fields = request.at("fields").get<std::map<std::string, std::string>>();
    EXPECT_EQ(1u, fields.count("comments")) << request.dump();
    EXPECT_EQ("I had just pressed Save", fields.count("comments") ? fields.at("comments") : "");
    // Sent: the words can no longer reach the server.
    ASSERT_EQ(0u, RunProgramWithOutput(Driver("find-dumps --comment 1 \"too late\""), output, 60000));
    EXPECT_EQ("0 183", ReadLines(output).empty() ? "" : ReadLines(output)[0]);

    // A rotated log: the first attached and removed, the second the one copied.
    // Its copy rewritten after the crash: the dump goes, the copy does not.
    const std::string rotatedPath = OwnFile("app.log.1");
    ASSERT_TRUE(WriteBytes(rotatedPath, "the rotated log"));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --attach \"" + rotatedPath + "\" 0 --attach \"" + logPath +
                                       "\" 1000 --detach \"" + rotatedPath + "\""),
                                120000));
    ASSERT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 2) << ReadWholeFile(output);
    const nlohmann::json& second = listed[0].at("number").get<int>() == 2 ? listed[0] : listed[1];
    ASSERT_EQ(1u, second.at("attachments").size()) << second.dump();
    EXPECT_EQ(logName, second.at("attachments")[0].at("name").get<std::string>());
    const std::string secondCopy = second.at("attachments")[0].at("copy").get<std::string>();
    ASSERT_TRUE(WriteBytes(secondCopy, "rewritten by somebody"));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    ASSERT_EQ(2, CountUploadRequests());
    const nlohmann::json rewritten = ReadUploadRequest(2);
    EXPECT_EQ("MaroventTempFile2.dmp", rewritten.at("files").value("upload_file_minidump", ""));
    EXPECT_FALSE(rewritten.at("files").contains(part)) << "a rewritten copy was sent";

    // Deleting the dump deletes its copies and its list.
    EXPECT_FALSE(ListFilesStartingWith(marks, "2-").empty());
    EXPECT_EQ(0u, RunProgram(Driver("delete-dump --number 2"), 60000));
    EXPECT_FALSE(FileExists(DumpName(2)));
    for (const std::string& name : ListFilesStartingWith(marks, "2-")) {
        ADD_FAILURE() << name << " outlived its dump";
    }
    EXPECT_FALSE(FileExists(secondCopy));
    DeleteFileA(output.c_str());
    DeleteFileA(logPath.c_str());
    DeleteFileA(rotatedPath.c_str());
}
