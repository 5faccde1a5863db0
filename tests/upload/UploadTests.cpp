// Uploads to a crash server on loopback (tests/upload-check.sh starts it): only
// what the watcher wrote, within every bound, the record beside other processes.

#include "UploadTestSupport.h"

// A crash, then the next start with a server named: one request, as the protocol
// has it (multipart, gzip-compressed, the file part upload_file_minidump, every
// annotation a field, the version resource's product and version under the names
// the common servers read), carrying exactly the reduced dump of that crash; the
// find call shows the report's id; the start after that sends nothing.
// Uncompressed on request.
TEST_F(ClientTest, UploadsReachTheCrashServer)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string idsPath = OwnFile("dumps.ids");
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate --breadcrumb ui \"opened report.txt\" "
                                       "--breadcrumb net \"sent a request\""),
                                120000));
    EXPECT_EQ(0, CountUploadRequests()) << "sent before a server was named";
    // The breadcrumbs as the tool lists them.
    const std::string output = OwnFile("dumpinfo.txt");
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    const nlohmann::json crumbs = listed[0].at("breadcrumbs");
    EXPECT_EQ(2u, crumbs.size()) << crumbs.dump();
    DeleteFileA(output.c_str());
    // An application that has named no server never loads the system's HTTP stack
    // (nor the libraries it brings, which every full dump would carry).
    DUMP_VIEW crashed;
    ASSERT_TRUE(OpenDump(DumpName(1), &crashed));
    const std::vector<std::string> loaded = GetModuleNames(crashed);
    CloseDump(&crashed);
    EXPECT_TRUE(std::find(loaded.begin(), loaded.end(), "winhttp.dll") == loaded.end())
        << "WinHTTP was loaded by an application that named no server";
    EXPECT_EQ(std::vector<std::string>{"-"}, FindUploadIds(Driver(""), idsPath));

    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    ASSERT_EQ(1, CountUploadRequests());
    const nlohmann::json request = ReadUploadRequest(1);
    EXPECT_TRUE(request.at("faults").empty()) << request.dump();
    EXPECT_EQ("/submit", request.at("path").get<std::string>());
    EXPECT_TRUE(request.at("gzip").get<bool>());
    std::map<std::string, std::string> sentFields = request.at("fields").get<std::map<std::string, std::string>>();
    // The breadcrumbs field holds the JSON array the tool lists.
    ASSERT_EQ(1u, sentFields.count("breadcrumbs"));
    EXPECT_EQ(crumbs, ParseJson(sentFields["breadcrumbs"]));
    sentFields.erase("breadcrumbs");
    EXPECT_EQ(DriverUploadFields(), sentFields);
    EXPECT_TRUE(request.at("files").contains("upload_file_minidump"));
    const std::string reduced = OwnFile("reduced.dmp");
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000));
    const std::string sent = ReadWholeFile(GetUploadState() + "\\requests\\1\\upload_file_minidump.dmp");
    EXPECT_FALSE(sent.empty());
    EXPECT_TRUE(sent == ReadWholeFile(reduced)) << "the server did not get the crash's reduced dump";
    // The reduced dump carries the ring: the tool lists the same breadcrumbs from it.
    const std::string apart = GetProgramFolder() + "\\sent-apart";
    RemoveFolder(apart);
    CreateDirectoryA(apart.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(apart, 1), sent));
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json \"" + apart + "\"",
                                       output, 60000));
    const nlohmann::json fromSent = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(fromSent.is_array() && fromSent.size() == 1) << ReadWholeFile(output);
    EXPECT_EQ(crumbs, fromSent[0].at("breadcrumbs"));
    RemoveFolder(apart);
    DeleteFileA(output.c_str());
    DeleteFileA(reduced.c_str());
    EXPECT_EQ(std::vector<std::string>{"bp-1"}, FindUploadIds(Driver(""), idsPath));

    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    EXPECT_EQ(1, CountUploadRequests()) << "an accepted dump was sent again";

    // Without compression, for servers that do not take it. A field's name that
    // ends in a backslash is escaped as a quoted string escapes it, so that a
    // parser that follows the standard reads it as it was set (a bare one would
    // swallow the closing quote); one named like the file part must not stand in
    // for the dump, nor come before it, not even with a quote that would end
    // the name early; a line break must not end the part's header.
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate --annotation dir\\ C:\\ --hostile-keys "
                                       "--annotation upload_file_minidump forged --annotation after kept "
                                       "--annotation version 9.9"),
                                120000));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload-uncompressed " + url), 120000));
    ASSERT_EQ(2, CountUploadRequests());
    const nlohmann::json plain = ReadUploadRequest(2);
    EXPECT_TRUE(plain.at("faults").empty()) << plain.dump();
    EXPECT_FALSE(plain.at("gzip").get<bool>());
    std::map<std::string, std::string> fields = DriverUploadFields();
    fields["dir\\"] = "C:\\";
    fields["after"] = "kept";
    // A field the application set itself under a server's name for the version
    // stays its own; the other names still carry the version resource's.
    fields["version"] = "9.9";
    fields["upload_file_minidump%22; x=%22"] = "quoted";
    fields["line%0D%0AContent-Type: text/evil"] = "broken";
    EXPECT_EQ(fields, (plain.at("fields").get<std::map<std::string, std::string>>()));
    // Python's email package, which follows the standard's quoted strings to the
    // letter, reads the same names.
    EXPECT_EQ(fields, (plain.at("email_fields").get<std::map<std::string, std::string>>()));
    EXPECT_EQ("upload_file_minidump", plain.at("first_part").get<std::string>());
    EXPECT_EQ(ReadWholeFile(GetUploadState() + "\\requests\\2\\upload_file_minidump.dmp").substr(0, 4), "MDMP");
    EXPECT_EQ((std::vector<std::string>{"bp-2", "bp-1"}), FindUploadIds(Driver(""), idsPath));
}

// What a server's failures cost, one row each, from a fresh start: each row makes
// `dumps` dumps (one real crash's dump, under the numbers 1 to `dumps`), then runs
// the driver once per step, each expected to end with `code` within the step's
// bound, having made the server see `requests` requests in all by then, and the
// oldest dump to show `id` ("-": none yet) in this user's record (after the last
// step, in the find record).
TEST_F(ClientTest, UploadFailuresCostABoundedTime)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string down = "http://127.0.0.1:1/submit";  // nothing listens on port 1
    // The server's port that answers a TLS client a byte a second, never more.
    const std::string drip =
        "https://127.0.0.1:" + std::to_string(atoi(ReadWholeFile(GetUploadState() + "\\dripport").c_str())) + "/submit";
    const std::string idsPath = OwnFile("dumps.ids");
    struct STEP {
        std::string arguments;  // {url}: the server's; {down}: a port where none listens; {drip}: TLS a byte a second
        DWORD code;
        int requests;
        std::string id;
        DWORD boundMs;
    };
    struct ROW {
        const char* what;
        std::vector<std::string> plan;
        int dumps;
        std::vector<STEP> steps;
    };
    const DWORD start = 120000;
    const std::vector<ROW> rows = {
        {"the server down, then up at the next start", {}, 1,
         {{"upload-at-install --upload {down}", 0, 0, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "bp-1", start}}},
        {"a 500, then a 200 at the next start, then nothing", {"500"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a 400: never asked again, not even on request", {"400"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 1, "-", start}}},
        {"a server that never answers costs its bound", {"hang"}, 1,
         {{"upload-at-install --upload-timeouts 3000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a connection dropped in the middle of the body", {"drop"}, 1,
         {{"upload-at-install --upload-timeouts 5000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"two failures set an hour's pause; a start waits, a call on request does not", {"500", "503"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "bp-3", start}}},
        {"at most ten a day (the newest ten), on request too", {}, 12,
         {{"upload-at-install --retention 0 0 --upload {url}", 0, 10, "-", start},
          {"upload-at-install --retention 0 0 --upload {url}", 0, 10, "-", start},
          {"upload-now --upload {url}", 0, 10, "-", start}}},
        // The same server, named as another host: a followed redirect would show
        // as a second request.
        {"a redirect to another host is not followed with the dump",
         {"redirect http://localhost:" + url.substr(url.rfind(':') + 1)}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start}}},
        // Uninstall comes while the first request waits for its answer, which
        // comes before the application ends: a pass that went on would send the
        // next dump meanwhile.
        {"uninstall and exit while the server has not answered", {"slow 5"}, 3,
         {{"uninstall-during-upload --upload {url}", 0, 1, "-", 60000}}},
        {"a 407 from a proxy, a 401, a 403 and a 404 are tried again", {"407", "401", "403", "404"}, 1,
         {{"upload-now --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "-", start},
          {"upload-now --upload {url}", 0, 4, "-", start},
          {"upload-now --upload {url}", 0, 5, "bp-5", start}}},
        {"a 429, then a 408, are tried again", {"429", "408"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "bp-3", start}}},
        {"a 413 refuses the dump for good", {"413"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 1, "-", start}}},
        {"a 422 refuses the dump for good", {"422"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "-", start}}},
        {"an HTML page, an empty answer and a sentence are no acceptance",
         {"200 <html><head><title>Hotel", "200-empty", "200 Thank you for your report"}, 1,
         {{"upload-now --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 2, "-", start},
          {"upload-now --upload {url}", 0, 3, "-", start},
          {"upload-now --upload {url}", 0, 4, "bp-4", start}}},
        {"a CrashID= answer", {"200 CrashID=bp-7f3e0c2a"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "bp-7f3e0c2a", start}}},
        {"a JSON answer", {"200 {\"status\": \"ok\", \"id\": \"a1b2c3d4\"}"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "a1b2c3d4", start}}},
        {"a Retry-After of two hours: the next start waits, a call on request does not", {"503 retry-after=7200"}, 1,
         {{"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-at-install --upload {url}", 0, 1, "-", start},
          {"upload-now --upload {url}", 0, 2, "bp-2", start}}},
        // A byte a second keeps every step's timeout from firing: only the whole
        // request's bound (three steps, 9 s) ends it, at any step: the body, the
        // headers, the TLS handshake (where Wine's WinHTTP cannot be cancelled:
        // the call returns all the same, and the next start sends).
        {"a server that drips its answer costs the whole request's bound", {"drip"}, 1,
         {{"upload-at-install --upload-timeouts 3000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a server that drips its headers costs the whole request's bound", {"drip-headers"}, 1,
         {{"upload-now --upload-timeouts 3000 --upload {url}", 0, 1, "-", 60000},
          {"upload-at-install --upload {url}", 0, 2, "bp-2", start}}},
        {"a TLS handshake answered a byte at a time costs the whole request's bound", {}, 1,
         {{"upload-now --upload-timeouts 3000 --upload {drip}", 0, 0, "-", 60000},
          {"upload-at-install --upload {url}", 0, 1, "bp-1", start}}},
    };
    // One real crash's dump, put back for each row (a crash per row would cost
    // minutes under emulation).
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(StartUploadRow(dumpFolder_, crash, row.plan, row.dumps, true, Driver("")));
        for (size_t s = 0; s < row.steps.size(); ++s) {
            const STEP& step = row.steps[s];
            SCOPED_TRACE(testing::Message() << "step " << s + 1 << ": " << step.arguments);
            const std::string arguments = NameServer(step.arguments, url, down, drip);
            const DWORD started = GetTickCount();
            EXPECT_EQ(step.code, RunProgram(Driver(arguments), step.boundMs + 30000));
            EXPECT_LT(GetTickCount() - started, step.boundMs);
            EXPECT_EQ(step.requests, CountUploadRequests());
            for (int number = 1; number <= row.dumps; ++number) {
                ASSERT_TRUE(FileExists(DumpName(number))) << "dump " << number << " is gone";
            }
            // Between steps from this user's record (a process start less per
            // step, which counts under emulation); after the last, as the find
            // call shows it.
            if (s + 1 < row.steps.size()) {
                EXPECT_EQ(step.id, ReadRecordedUploadId(1)) << "the first dump's report id";
            } else {
                const std::vector<std::string> ids = FindUploadIds(Driver(""), idsPath);
                ASSERT_EQ(static_cast<size_t>(row.dumps), ids.size());
                EXPECT_EQ(step.id, ids.back()) << "the first dump's report id";
            }
        }
    }

    // A number used again after its dump was accepted is another dump: it goes.
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("delete-dump --number 1"), 60000));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    EXPECT_EQ(2, CountUploadRequests());
    EXPECT_EQ(std::vector<std::string>{"bp-2"}, FindUploadIds(Driver(""), idsPath));
}

// What the upload call says of each pass, one row each from a fresh start: how
// many the server accepted and GetLastError: nothing due, accepted, refused for
// good, an answer without a report id (a 500, a 403, a sentence), no server
// listening, the day's bound spent; and the development switch, which lifts the
// bound and the pauses (12 dumps in one call; a failure tried again at once).
// The application's logger gets a line saying the same (a logger may upload from
// inside), and the find record and
// the tool keep the last try's HTTP status or network error. The day's bound
// holds for the application in another folder too.
TEST_F(ClientTest, UploadFailuresSayWhy)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string down = "http://127.0.0.1:1/submit";  // nothing listens on port 1
    const DWORD cannotConnect = 12029;                     // ERROR_WINHTTP_CANNOT_CONNECT
    const std::string drip =
        "https://127.0.0.1:" + std::to_string(atoi(ReadWholeFile(GetUploadState() + "\\dripport").c_str())) + "/submit";
    struct ROW {
        const char* what;
        std::vector<std::string> plan;
        int dumps;
        bool vouched;
        std::vector<std::pair<std::string, std::string>> steps;  // the driver's arguments, "accepted error"
        const char* state;  // MAROVENT_UPLOAD_* of the oldest dump afterwards, as the find call shows it
        const char* cause;  // and its last HTTP status and network error, "STATUS/ERROR"
        const char* logged;  // in the lines the application's logger got ("": none at all)
    };
    const std::vector<ROW> rows = {
        {"nothing due", {}, 0, true, {{"upload-now --upload {url}", "0 0"}}, "?", "?", ""},
        {"never vouched for: nothing due", {}, 1, false, {{"upload-now --upload {url}", "0 0"}}, "5", "0/0", ""},
        {"vouched for, not tried yet", {}, 1, true, {}, "0", "0/0", ""},
        {"accepted, then nothing due", {}, 1, true,
         {{"upload-now --upload {url}", "1 0"}, {"upload-now --upload {url}", "0 0"}}, "1", "0/0",
         "upload: dump 1 accepted, report bp-1"},
        {"refused for good", {"400"}, 1, true, {{"upload-now --upload {url}", "0 13"}}, "2", "400/0",
         "upload: dump 1 refused for good: HTTP 400"},
        {"a 500", {"500"}, 1, true, {{"upload-now --upload {url}", "0 58"}}, "3", "500/0",
         "upload: dump 1 failed: HTTP 500 without a report id (1 tries; next in 0 s)"},
        {"a 403", {"403"}, 1, true, {{"upload-now --upload {url}", "0 58"}}, "3", "403/0",
         "failed: HTTP 403 without"},
        {"a sentence for an id", {"200 Thank you for your report."}, 1, true,
         {{"upload-now --upload {url}", "0 58"}}, "3", "200/0", "failed: HTTP 200 without a report id"},
        {"no server listening", {}, 1, true, {{"upload-now --upload {down}", "0 " + std::to_string(cannotConnect)}},
         "3", "0/12029", "upload: dump 1 failed: network error 12029 (1 tries"},
        {"the day's bound spent: ten accepted, two left", {}, 12, true, {{"upload-now --upload {url}", "10 1816"}},
         "4", "0/0", "upload: the day's 10 uploads are spent: dump 2 and those before it wait"},
        {"the development switch: no daily bound", {}, 12, true, {{"upload-now --upload-development {url}", "12 0"}},
         "1", "0/0", "upload: dump 1 accepted, report bp-12"},
        {"the development switch: no pause after two failures, and the cause gone once accepted", {"500", "503"}, 1,
         true,
         {{"upload-at-install --upload-development {url}", ""},
          {"upload-at-install --upload-development {url}", ""},
          {"upload-at-install --upload-development {url}", ""}},
         "1", "0/0", "upload: dump 1 failed: HTTP 503 without a report id (2 tries; next at the next pass)"},
        // The call waits for install's pass, which the server answers after three
        // seconds, and reports the dump that pass accepted.
        {"a call during install's pass", {"slow 3"}, 1, true, {{"upload-during-install --upload {url}", "1 0"}}, "1",
         "0/0", "upload: dump 1 accepted, report bp-1"},
        // The TLS handshake answered a byte a second: the newest dump's request is
        // given up at the whole bound (three steps, 9 s), and while Wine's WinHTTP
        // still holds it nothing more is tried, nor counted.
        {"a request given up at its bound still holds the server", {}, 2, true,
         {{"upload-now --upload-timeouts 3000 --upload {drip}", "0 170"}}, "0", "0/0",
         "upload: a request given up at its bound still holds the server"},
        // The user's consent, kept across starts: unknown under the flag, the dump
        // waits, and goes once it is given; revoked, every dump met is withheld
        // for good, consent given again or not; and a revoke from another thread
        // while the newest dump's request is under way stops the pass before the
        // oldest.
        {"consent required and unknown: the dump waits", {}, 1, true,
         {{"upload-now --upload-consented {url}", "0 1223"}}, "6", "0/0",
         "upload: dump 1 waits for the user's consent (MaroventSetUploadConsent)"},
        {"consent required, then given at the next start", {}, 1, true,
         {{"upload-now --upload-consented {url}", "0 1223"}, {"upload-now --consent 1 --upload-consented {url}", "1 0"}},
         "1", "0/0", "upload: dump 1 accepted, report bp-1"},
        {"consent given, without the flag", {}, 1, true, {{"upload-now --consent 1 --upload {url}", "1 0"}}, "1", "0/0",
         "upload: dump 1 accepted"},
        {"consent revoked: withheld, and still once given again", {}, 1, true,
         {{"upload-now --consent 2 --upload {url}", "0 1223"}, {"upload-now --consent 1 --upload {url}", "0 0"}}, "7",
         "0/0", "upload: dump 1 withheld for good: the user revoked consent"},
        {"a revoke during the pass stops it before the next dump", {"slow 3"}, 2, true,
         {{"revoke-during-pass --consent 1 --upload {url}", ""}}, "7", "0/0",
         "upload: dump 1 withheld for good: the user revoked consent"},
        // Its line comes once the pass has left its gate and this user's lock:
        // the upload the logger makes from inside it runs, and tries the dump again.
        {"a logger that uploads from inside", {}, 1, true, {{"upload-from-logger --upload {down} --log-uploading", ""}},
         "3", "0/12029", "upload from the logger: 0 12029"},
    };
    const std::string idsPath = OwnFile("dumps.ids");
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    const std::string output = OwnFile("upload-now.txt");
    const std::string log = OwnFile("upload.log");
    // The same application installed in another folder.
    const std::string moved = OwnFile("moved");
    RemoveFolder(moved);
    ASSERT_TRUE(CreateDirectoryA(moved.c_str(), NULL));
    ASSERT_TRUE(CopyFileA((GetProgramFolder() + "\\HandoffDriver.exe").c_str(), (moved + "\\HandoffDriver.exe").c_str(),
                          FALSE));
    const std::string movedDriver = "\"" + moved + "\\HandoffDriver.exe\" ";
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        DeleteFileA(log.c_str());
        ASSERT_NO_FATAL_FAILURE(StartUploadRow(dumpFolder_, crash, row.plan, row.dumps, row.vouched, Driver("")));
        for (const auto& step : row.steps) {
            const std::string arguments = NameServer(step.first, url, down, drip);
            const bool uploading = arguments.find("--log-uploading") != std::string::npos;
            // upload-now ends with 1 where the pass was held off (ERROR_BUSY).
            const DWORD held = step.second.size() > 4 && step.second.substr(step.second.size() - 4) == " 170" ? 1 : 0;
            EXPECT_EQ(held, RunProgramWithOutput(Driver(arguments + (uploading ? " \"" : " --log \"") + log + "\""),
                                                 output, 120000))
                << arguments;
            if (!step.second.empty()) {
                const std::vector<std::string> lines = ReadLines(output);
                EXPECT_EQ(step.second, lines.empty() ? "" : lines[0]) << arguments;
            }
        }
        if (row.plan.size() == 2) {
            // Tried at each start, without the hour's pause: the third one accepted.
            EXPECT_EQ(3, CountUploadRequests());
            EXPECT_EQ("bp-3", ReadRecordedUploadId(1));
        }
        std::string cause;
        EXPECT_EQ(row.state, FindOldestUploadState(Driver(""), idsPath, &cause));
        EXPECT_EQ(row.cause, cause);
        if (std::string(row.state) == "4") {
            // The day's bound is the application's wherever it is installed: its
            // copy in another folder sees it spent, and sends nothing either.
            EXPECT_EQ("4", FindOldestUploadState(movedDriver, idsPath));
            EXPECT_EQ(0u, RunProgramWithOutput(movedDriver + "upload-now --upload " + url, output, 120000));
            std::vector<std::string> lines = ReadLines(output);
            EXPECT_EQ("0 1816", lines.empty() ? "" : lines[0]);
            // Started by its name in capitals, as a shortcut may: the same application.
            const std::string shouted = "\"" + moved + "\\HANDOFFDRIVER.EXE\" ";
            EXPECT_EQ(0u, RunProgramWithOutput(shouted + "upload-now --upload " + url, output, 120000));
            lines = ReadLines(output);
            EXPECT_EQ("0 1816", lines.empty() ? "" : lines[0]) << "the day's bound counted apart by the name's case";
        }
        // The application's logger got a line for each dump tried, and none where
        // nothing was tried.
        const std::string logged = ReadWholeFile(log);
        if (row.logged[0] == '\0') {
            EXPECT_EQ("", logged);
        } else {
            EXPECT_NE(std::string::npos, logged.find(row.logged)) << logged;
        }
        // The tool shows the same, by name.
        const char* const names[] = {"not-tried",   "accepted",         "refused", "failing",
                                     "throttled",   "not-vouched",      "awaiting-consent", "withheld"};
        ASSERT_EQ(0u,
                  RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
        const nlohmann::json listed = ParseJson(ReadWholeFile(output));
        if (row.dumps > 0 && listed.is_array() && !listed.empty()) {
            EXPECT_EQ(names[atoi(row.state)], listed.back().at("uploadState").get<std::string>());
            EXPECT_EQ(std::string(row.state) == "1", listed.back().at("uploadId").is_string());
            const int status = atoi(row.cause);
            const int error = atoi(strchr(row.cause, '/') + 1);
            EXPECT_EQ(status != 0 ? nlohmann::json(status) : nlohmann::json(), listed.back().at("uploadStatus"));
            EXPECT_EQ(error != 0 ? nlohmann::json(error) : nlohmann::json(), listed.back().at("uploadError"));
        }
    }
    DeleteFileA(output.c_str());
    RemoveFolder(moved);
}

// Only what the watcher wrote is ever sent: a copy of a real crash's dump goes
// once vouched for as the watcher vouches for its own; one that nobody vouched
// for, or that was changed after it was vouched for (a marker in the crashed
// thread's stack, an annotation changed in place, the header's time moved, the
// first module renamed for another application, a length that claims 4 GiB),
// never goes. A forged length never ends the application, nor the reduce call,
// nor the tool, and a dump that cannot be reduced costs nothing at the next start.
TEST_F(ClientTest, UploadsSendOnlyWhatTheWatcherWrote)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string folder = GetProgramFolder();
    // Another application of the same user: the driver under another name of the
    // same length.
    const std::string other = folder + "\\HandoffDrivez.exe";
    ASSERT_TRUE(CopyFileA((folder + "\\HandoffDriver.exe").c_str(), other.c_str(), FALSE));
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    const size_t block = FindAnnotationBlock(crash);
    const size_t release = crash.find("1.2.3", block == std::string::npos ? crash.size() : block);
    const size_t stack = FindCrashedStack(crash);
    const size_t exception = WordAt(crash, FindStreamEntry(crash, ExceptionStream) + 8);
    const size_t threads = WordAt(crash, FindStreamEntry(crash, ThreadListStream) + 8);
    const size_t modules = WordAt(crash, FindStreamEntry(crash, ModuleListStream) + 8);
    const size_t firstName = WordAt(crash, modules + 4 + 20);
    ASSERT_NE(std::string::npos, release);
    ASSERT_NE(std::string::npos, stack);

    struct ROW {
        const char* what;
        bool vouched;                        // vouched for before the change
        std::function<void(std::string*)> forge;
        bool byOther;                        // uploaded by the other application
        int requests;
        bool forgedLength;                   // the reduce call and the tool refuse it too
    };
    const std::vector<ROW> rows = {
        {"as the watcher wrote it", true, [](std::string*) {}, false, 1, false},
        {"nobody vouched for it", false, [](std::string*) {}, false, 0, false},
        {"vouched for, but uploaded by another application of the user", true, [](std::string*) {}, true, 0,
         false},
        {"a marker in the crashed thread's stack", true,
         [&](std::string* d) { d->replace(stack, 8, "PLANTED!"); }, false, 0, false},
        {"an annotation changed in place", true, [&](std::string* d) { (*d)[release] = '9'; }, false, 0, false},
        {"the header's time moved by a second", true,
         [](std::string* d) { Put<ULONG32>(d, 20, WordAt(*d, 20) + 1); }, false, 0, false},
        // The last letter of the executable's name before ".exe", as UTF-16.
        {"the first module renamed to another application", true,
         [&](std::string* d) {
             const ULONG32 bytes = WordAt(*d, firstName);
             (*d)[firstName + 4 + bytes - 10] = 'z';
         },
         true, 0, false},
        {"the exception's context claims 4 GiB", true,
         [&](std::string* d) { Put<ULONG32>(d, exception + 160, 0xFFFFFFFF); }, false, 0, true},
        {"a thread's context claims 4 GiB", true,
         [&](std::string* d) { Put<ULONG32>(d, threads + 4 + 40, 0xFFFFFFFF); }, false, 0, true},
        // Listed, but no reduced dump can carry it.
        {"the last module's name past the end of the file", true,
         [&](std::string* d) {
             Put<ULONG32>(d, modules + 4 + 108 * (WordAt(*d, modules) - 1) + 20, 0x7FFFFFF0);
         },
         false, 0, true},
        // Another user's annotation, planted where a reader that takes the last
        // range holding an address would find it, while the reduce, which copies
        // no address twice, stays byte for byte the one vouched for: a list that
        // names an address twice is no dump at all.
        {"a range planted over the annotation block", true,
         [&](std::string* d) {
             const std::string forged = OverlapAnnotationBlock(*d);
             ASSERT_FALSE(forged.empty()) << "no range to move";
             *d = forged;
         },
         false, 0, false},
        // Wine's dump writer leaves no debug records: one that claims 4 GiB is
        // left out, and what remains is what the watcher wrote.
        {"a module's debug record claims 4 GiB", true,
         [&](std::string* d) { Put<ULONG32>(d, modules + 4 + 76, 0xFFFFFFFF); }, false, 1, true},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        ForgetUploads(dumpFolder_);
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        std::string forged = crash;
        row.forge(&forged);
        ASSERT_TRUE(WriteBytes(DumpName(1), crash));
        if (row.vouched) {
            ASSERT_EQ(0u, RunProgram(Driver("vouch-dumps --number 1"), 60000));
        }
        DeleteFileA(DumpName(1).c_str());
        ASSERT_TRUE(WriteBytes(DumpName(1), forged));
        const std::string uploader = row.byOther ? "\"" + other + "\" " : Driver("");
        EXPECT_EQ(0u, RunProgram(uploader + "upload-at-install --upload " + url, 120000))
            << "the application ended";
        EXPECT_EQ(row.requests, CountUploadRequests());
        EXPECT_FALSE(FileExists(DumpName(2))) << "the upload made a crash dump";
        if (row.forgedLength) {
            const std::string reduced = OwnFile("forged-reduced.dmp");
            DeleteFileA(reduced.c_str());
            // Made without the record that claims too much, or not at all, and
            // then with a cause; never a crash.
            EXPECT_LE(RunProgram(Driver("reduce-dump --number 1 --to \"" + reduced + "\""), 60000), 1u);
            DeleteFileA(reduced.c_str());
            EXPECT_LE(RunProgram("\"" + folder + "\\MaroventDumpInfo.exe\" --reduce 1 \"" + reduced + "\"", 60000),
                      1u);
            DeleteFileA(reduced.c_str());
            // Recorded: the next start reduces it no more.
            const std::vector<std::string> line = ReadRecordLine(1);
            ASSERT_EQ(6u, line.size());
            EXPECT_EQ(row.requests == 0 ? "refused" : "accepted", line[2]);
        }
    }
    DeleteFileA(other.c_str());
}

// A dump goes to an application's server, counts in its retention and in its
// last-run answer by its product name only where this user's watcher saw that
// application write it. Two programs of one file name and two products: the
// driver (moved to another folder) and another product's. Another user rewrites
// every copy of the other product's name in that program's crash dump to the
// driver's: the reduced dump holds none of them, so its mark still matches, but
// the moved driver neither lists, prunes, reports nor sends it, while the
// program that crashed still sends it to its own server; the driver's own crash
// follows the moved driver.
TEST_F(ClientTest, UploadsGoOnlyToTheApplicationTheWatcherSaw)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    const std::string home = GetProgramFolder();
    const std::string watcher = " --watcher \"" + home + "\\" TEST_WATCHER_NAME "\"";
    const std::string moved = OwnFile("moved");
    const std::string other = OwnFile("other");
    ASSERT_TRUE(MakeMovedAndOtherDrivers(moved, other));
    const std::string output = OwnFile("output.txt");
    auto run = [&](const std::string& folder, const std::string& arguments) {
        EXPECT_EQ(0u, RunProgramWithOutput("\"" + folder + "\\HandoffDriver.exe\" " + arguments, output, 120000));
        const std::vector<std::string> lines = ReadLines(output);
        return lines.empty() ? std::string() : lines[0];
    };
    const std::string idsPath = OwnFile("dumps.ids");
    auto find = [&](const std::string& folder) {
        DeleteFileA(idsPath.c_str());
        run(folder, "find-dumps --ids \"" + idsPath + "\"");
        std::string numbers;
        for (const std::string& line : ReadLines(idsPath)) {
            numbers += (numbers.empty() ? "" : " ") + std::to_string(atoi(line.c_str()));
        }
        return numbers;  // newest first
    };

    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    EXPECT_EQ(fault, RunProgram("\"" + other + "\\HandoffDriver.exe\" access-violation" + watcher, 120000));
    ASSERT_TRUE(FileExists(DumpName(2)));
    std::string forged = ReadWholeFile(DumpName(2));
    const std::string otherProduct = [] {
        std::string name = Utf16Bytes(DriverProductName);
        name[DriverProductLastLetter] = 'z';
        return name;
    }();
    for (size_t at = forged.find(otherProduct); at != std::string::npos; at = forged.find(otherProduct, at + 1)) {
        forged[at + DriverProductLastLetter] = DriverProductName[sizeof(DriverProductName) - 2];
    }
    ASSERT_NE(ReadWholeFile(DumpName(2)), forged);
    ASSERT_EQ(std::string::npos, forged.find(otherProduct));
    ASSERT_TRUE(DeleteFileA(DumpName(2).c_str()));
    ASSERT_TRUE(WriteBytes(DumpName(2), forged));

    EXPECT_EQ("1", find(moved)) << "the rewritten dump is listed as the moved driver's";
    EXPECT_EQ("2", find(other));
    EXPECT_EQ("1 1 0", run(moved, "last-run-crashed")) << "the other program's crash answered as the driver's";
    EXPECT_EQ("0", run(moved, "prune-dumps --retention 1 0")) << "the driver's dump pruned as the older of two";
    EXPECT_TRUE(FileExists(DumpName(1)));
    EXPECT_TRUE(FileExists(DumpName(2)));
    run(moved, "upload-at-install --upload " + url + watcher);
    ASSERT_EQ(1, CountUploadRequests()) << "the other program's crash went to the driver's server";
    EXPECT_EQ("MaroventTempFile1.dmp", ReadUploadRequest(1).at("files").at("upload_file_minidump"));
    run(other, "upload-at-install --upload " + url + watcher);
    ASSERT_EQ(2, CountUploadRequests()) << "the program that crashed never sent its own dump";
    EXPECT_EQ("MaroventTempFile2.dmp", ReadUploadRequest(2).at("files").at("upload_file_minidump"));
    DeleteFileA(output.c_str());
    DeleteFileA(idsPath.c_str());
    RemoveFolder(moved);
    RemoveFolder(other);
}

namespace {

// The folder of the watcher's marks in this user's record folder.
std::string GetMarkFolder()
{
    const std::string record = GetUploadRecordPath();
    return record.substr(0, record.rfind('\\')) + "\\written";
}

// The numbers of the watcher's marks in this user's record folder, one per mark.
std::vector<int> ListMarkNumbers()
{
    std::vector<int> numbers;
    for (const std::string& name : ListFilesStartingWith(GetMarkFolder(), "")) {
        if (name.size() > 7 && name.substr(name.size() - 7) == ".sha256") {
            numbers.push_back(atoi(name.c_str()));
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

// The watcher's marks never outgrow the dump folder: a number used again keeps
// one mark, the new dump's, and the mark of a dump that is gone goes at the next
// crash.
TEST_F(ClientTest, UploadRecordsKeepOneMarkPerDump)
{
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    ForgetUploads(dumpFolder_);
    for (int crash = 0; crash < 3; ++crash) {
        EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
        ASSERT_TRUE(FileExists(DumpName(1)));
        EXPECT_EQ(std::vector<int>{1}, ListMarkNumbers()) << "after crash " << crash + 1;
        if (crash < 2) {
            ASSERT_EQ(0u, RunProgram(Driver("delete-dump --number 1"), 60000));
        }
    }
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(2)));
    EXPECT_EQ((std::vector<int>{1, 2}), ListMarkNumbers());
    ASSERT_EQ(0u, RunProgram(Driver("delete-dump --number 1"), 60000));
    ASSERT_EQ(0u, RunProgram(Driver("delete-dump --number 2"), 60000));
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    ASSERT_TRUE(FileExists(DumpName(1)));
    EXPECT_EQ(std::vector<int>{1}, ListMarkNumbers()) << "a vanished dump's mark was kept";
}

// A library update never loses the crashes written before it: a dump that the
// first release's watcher vouched for (its mark the digest alone, of a reduced
// dump without the records read from the images) is sent as that reduction, byte
// for byte; this release's mark sends this release's reduction; a rewritten dump
// is refused under either, and a mark of a format this library does not know is
// no mark.
TEST_F(ClientTest, UploadsSendDumpsVouchedByEarlierReleases)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    const size_t stack = FindCrashedStack(crash);
    ASSERT_FALSE(crash.empty());
    ASSERT_NE(std::string::npos, stack);
    const std::string first = OwnFile("first-format.dmp");
    const std::string newest = OwnFile("newest-format.dmp");
    DeleteFileA(first.c_str());
    DeleteFileA(newest.c_str());
    ASSERT_EQ(0u, RunProgram(Driver("reduce-dump-as-first-release --number 1 --to \"" + first + "\""), 60000));
    ASSERT_EQ(0u, RunProgram(Driver("reduce-dump --number 1 --to \"" + newest + "\""), 60000));
    ASSERT_NE(ReadWholeFile(first), ReadWholeFile(newest)) << "the two reductions do not differ";

    struct ROW {
        const char* what;
        const char* vouch;     // the driver's kind that writes the mark
        const char* format;    // what the mark ends in, rewritten after the digest ("": as written)
        const char* digest;    // the digest, rewritten ("": as written)
        bool rewritten;        // the dump changed after it was vouched for
        const std::string* sent;  // what the server gets; NULL: nothing
    };
    const ROW rows[] = {
        {"a mark of the first release", "vouch-dumps-as-first-release", "", "", false, &first},
        {"a mark of this release", "vouch-dumps", "", "", false, &newest},
        {"a mark of the first release, the dump rewritten", "vouch-dumps-as-first-release", "", "", true, NULL},
        {"a mark of a format to come", "vouch-dumps", " 3", "", false, NULL},
        // No digest at all: the dump is one nobody vouched for, never one refused.
        {"a mark of 64 letters that are no digits", "vouch-dumps", "",
         "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", false, NULL},
    };
    const std::string idsPath = OwnFile("dumps.ids");
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        ForgetUploads(dumpFolder_);
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        ASSERT_TRUE(WriteBytes(DumpName(1), crash));
        ASSERT_EQ(0u, RunProgram(Driver(std::string(row.vouch) + " --number 1"), 60000));
        WIN32_FIND_DATAA entry;
        HANDLE search = FindFirstFileA((GetMarkFolder() + "\\*.sha256").c_str(), &entry);
        ASSERT_NE(INVALID_HANDLE_VALUE, search);
        FindClose(search);
        const std::string mark = GetMarkFolder() + "\\" + entry.cFileName;
        const std::string digits = ReadWholeFile(mark);
        EXPECT_EQ(strcmp(row.vouch, "vouch-dumps") == 0 ? 66u : 64u, digits.size()) << digits;
        if (row.format[0] != '\0' || row.digest[0] != '\0') {
            ASSERT_TRUE(WriteBytes(mark, (row.digest[0] != '\0' ? std::string(row.digest) : digits.substr(0, 64)) +
                                             (row.format[0] != '\0' ? std::string(row.format) : digits.substr(64))));
        }
        if (row.rewritten) {
            std::string forged = crash;
            forged.replace(stack, 8, "PLANTED!");
            DeleteFileA(DumpName(1).c_str());
            ASSERT_TRUE(WriteBytes(DumpName(1), forged));
        }
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(row.sent != NULL ? 1 : 0, CountUploadRequests());
        if (row.digest[0] != '\0') {
            EXPECT_EQ("5", FindOldestUploadState(Driver(""), idsPath)) << "not shown as a dump nobody vouched for";
        }
        if (row.sent != NULL && CountUploadRequests() == 1) {
            EXPECT_TRUE(ReadWholeFile(GetUploadState() + "\\requests\\1\\upload_file_minidump.dmp") ==
                        ReadWholeFile(*row.sent))
                << "the server did not get the reduction that was vouched for";
        }
    }
    DeleteFileA(first.c_str());
    DeleteFileA(newest.c_str());
}

// What a pass does to the record and to the folder beside other instances: it
// holds no dump while it waits on the network (another take works meanwhile); a
// dump it could not open keeps its line; a dump that differs only in its header's
// time is another dump; the pause doubles (two hours after three failures); a dump
// that failed eight times waits for a call on request; every try counts before it
// is sent (a crash loop that ends during each send sends ten a day, not more);
// and two processes uploading at once send a dump once.
TEST_F(ClientTest, UploadRecordsHoldBesideOtherProcesses)
{
    ASSERT_FALSE(GetUploadState().empty()) << "run by tests/upload-check.sh, which starts the server";
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = GetUploadUrl();
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation"), 120000));
    const std::string crash = ReadWholeFile(DumpName(1));
    ASSERT_FALSE(crash.empty());
    auto fresh = [&](int dumps, const std::vector<std::string>& plan) {
        ForgetUploads(dumpFolder_);
        SetUploadPlan(plan);
        CreateDirectoryA(dumpFolder_.c_str(), NULL);
        for (int number = 1; number <= dumps; ++number) {
            EXPECT_TRUE(WriteBytes(DumpName(number), crash));
        }
        EXPECT_EQ(0u, RunProgram(Driver("vouch-dumps --number " + std::to_string(dumps)), 60000));
    };

    {
        SCOPED_TRACE("a take while the pass waits on the network");
        fresh(1, {"hang"});
        const std::string taken = OwnFile("taken.dmp");
        DeleteFileA(taken.c_str());
        EXPECT_EQ(0u, RunProgram(Driver("take-during-upload --number 1 --to \"" + taken + "\" --upload " + url),
                                 120000));
        EXPECT_TRUE(FileExists(taken));
        EXPECT_FALSE(FileExists(DumpName(1)));
        DeleteFileA(taken.c_str());
        // The same from inside the find call's callback.
        fresh(1, {"hang"});
        EXPECT_EQ(0u, RunProgram(Driver("find-and-take-during-upload --to \"" + taken + "\" --upload " + url),
                                 120000));
        EXPECT_TRUE(FileExists(taken + "1"));
        EXPECT_FALSE(FileExists(DumpName(1)));
        DeleteFileA((taken + "1").c_str());
    }
    {
        SCOPED_TRACE("a dump held by another instance keeps its line; its header's time makes another dump");
        fresh(1, {});
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ("bp-1", ReadRecordedUploadId(1));
        ASSERT_TRUE(WriteBytes(DumpName(2), crash));
        EXPECT_EQ(0u, RunProgram(Driver("vouch-dumps --number 2"), 60000));
        HANDLE held = CreateFileA(DumpName(1).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(2, CountUploadRequests());
        EXPECT_EQ("bp-1", ReadRecordedUploadId(1)) << "the record forgot a dump it could not open";
        CloseHandle(held);
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(2, CountUploadRequests()) << "an accepted dump was sent again";
        // Dump 1 again, a second later: vouched for as a new dump of the watcher's.
        std::string later = crash;
        Put<ULONG32>(&later, 20, WordAt(later, 20) + 1);
        DeleteFileA(DumpName(1).c_str());
        ASSERT_TRUE(WriteBytes(DumpName(1), later));
        EXPECT_EQ(0u, RunProgram(Driver("vouch-dumps --number 1"), 60000));
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(3, CountUploadRequests()) << "a dump that differs in its time was taken as sent";
    }
    {
        SCOPED_TRACE("the pause doubles; eight failures wait for a call on request, and stay eight");
        fresh(1, {"500", "500", "500", "500"});
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        }
        EXPECT_EQ(3, CountUploadRequests());
        std::vector<std::string> line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size());
        EXPECT_EQ("3", line[3]);
        const long long pause = _strtoi64(line[4].c_str(), NULL, 10) - static_cast<long long>(time(NULL));
        EXPECT_GT(pause, 7200 - 600) << "after three failures";
        EXPECT_LE(pause, 7200);
        line[3] = "8";
        line[4] = "0";
        ASSERT_TRUE(RewriteRecordLine(1, line));
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(3, CountUploadRequests()) << "a dump that failed eight times was tried at start";
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ(4, CountUploadRequests());
        line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size()) << "a ninth failure lost the dump's line";
        EXPECT_EQ("8", line[3]);
        EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
        EXPECT_EQ(4, CountUploadRequests()) << "a ninth failure was tried at start";
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ(5, CountUploadRequests());
        EXPECT_EQ("bp-5", ReadRecordedUploadId(1));
    }
    {
        SCOPED_TRACE("a pass out of memory inside its gate leaves it");
        fresh(1, {});
        EXPECT_EQ(0u, RunProgram(Driver("--upload " + url + " upload-without-memory"), 120000));
        EXPECT_EQ(1, CountUploadRequests());
    }
    {
        SCOPED_TRACE("a server that asks for more than a day waits a day");
        fresh(1, {"503 retry-after=1000000"});
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        const std::vector<std::string> line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size());
        const long long pause = _strtoi64(line[4].c_str(), NULL, 10) - static_cast<long long>(time(NULL));
        EXPECT_GT(pause, 24 * 3600 - 600);
        EXPECT_LE(pause, 24 * 3600);
    }
    {
        SCOPED_TRACE("the line of a dump that is gone goes at the next write");
        // Newest first by number: dump 2 fails, dump 1 goes.
        fresh(2, {"500"});
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ("accepted", ReadRecordLine(1).at(2));
        EXPECT_EQ("failing", ReadRecordLine(2).at(2));
        ASSERT_TRUE(DeleteFileA(DumpName(1).c_str()));
        EXPECT_EQ(0u, RunProgram(Driver("upload-now --upload " + url), 120000));
        EXPECT_EQ("accepted", ReadRecordLine(2).at(2));
        EXPECT_TRUE(ReadRecordLine(1).empty()) << "the record kept a deleted dump's line";
    }
    {
        SCOPED_TRACE("a crash loop that ends during every send");
        fresh(1, std::vector<std::string>(12, "hang"));
        for (int start = 0; start < 11; ++start) {
            // Ends once its request is at the server (or the day's ten are spent).
            EXPECT_EQ(0u, RunProgram(Driver("exit-during-upload --number " + std::to_string(start + 1) +
                                            " --upload " + url),
                                     120000));
        }
        EXPECT_EQ(10, CountUploadRequests());
    }
    {
        SCOPED_TRACE("two processes uploading at once");
        fresh(1, {"slow 3"});
        PROCESS_INFORMATION first;
        PROCESS_INFORMATION second;
        ASSERT_TRUE(StartProgram(Driver("upload-now --upload " + url), &first));
        ASSERT_TRUE(StartProgram(Driver("upload-now --upload " + url), &second));
        EXPECT_EQ(0u, WaitForExitCode(&first, 120000));
        EXPECT_EQ(0u, WaitForExitCode(&second, 120000));
        EXPECT_EQ(1, CountUploadRequests()) << "one dump sent twice at once";
    }
}

// Uploads over https, through the system's TLS and certificate checks, to the
// server that tests/https-upload-check.sh starts with each of its certificates in
// turn (MAROVENT_TEST_HTTPS_CASE): one from an authority the machine trusts gets
// the dump; one from an authority nobody trusts, or one for another name, gets
// nothing, and the dump is a failure to try again later, not a refusal.
TEST_F(ClientTest, UploadsGoOverHttps)
{
    const char* name = getenv("MAROVENT_TEST_HTTPS_CASE");
    const char* port = getenv("MAROVENT_TEST_UPLOAD_PORT");
    ASSERT_TRUE(name != NULL && port != NULL) << "run by tests/https-upload-check.sh, which starts the server";
    const std::string which = name;
    const DWORD fault = IsX86Emulated() ? EXCEPTION_ILLEGAL_INSTRUCTION : EXCEPTION_ACCESS_VIOLATION;
    const std::string url = std::string("https://localhost:") + port + "/submit";
    ForgetUploads(dumpFolder_);
    EXPECT_EQ(fault, RunProgram(Driver("access-violation --annotate"), 120000));
    EXPECT_EQ(0u, RunProgram(Driver("upload-at-install --upload " + url), 120000));
    if (which == "good") {
        ASSERT_EQ(1, CountUploadRequests());
        EXPECT_TRUE(ReadUploadRequest(1).at("faults").empty()) << ReadUploadRequest(1).dump();
        EXPECT_EQ("bp-1", ReadRecordedUploadId(1));
    } else {
        EXPECT_EQ(0, CountUploadRequests()) << which << ": the dump went to a server that is not the one named";
        const std::vector<std::string> line = ReadRecordLine(1);
        ASSERT_EQ(6u, line.size()) << which;
        EXPECT_EQ("failing", line[2]) << which;
    }
}
