// Breadcrumbs: the newest events before a dump, whole, in order, forged rings
// refused.

#include "../ClientTestSupport.h"
#include "../../handoff/BreadcrumbRing.h"

namespace {

// One breadcrumb as the tests compare them: category, message, thread.
struct CRUMB {
    std::string Category;
    std::string Message;
    int Thread;
    bool operator==(const CRUMB& other) const
    {
        return Category == other.Category && Message == other.Message && Thread == other.Thread;
    }
};

std::vector<CRUMB> JsonBreadcrumbs(const nlohmann::json& crumbs)
{
    std::vector<CRUMB> listed;
    for (const auto& crumb : crumbs) {
        listed.push_back({crumb.at("category").get<std::string>(), crumb.at("message").get<std::string>(),
                          crumb.at("threadId").get<int>()});
    }
    return listed;
}

// The breadcrumbs of a line of find-dumps: " crumbs:" CATEGORY/MESSAGE/THREAD; ...
std::vector<CRUMB> LineBreadcrumbs(const std::string& line)
{
    std::vector<CRUMB> listed;
    const size_t from = line.find(" crumbs:");
    const size_t to = line.find(' ', from + 1);
    std::stringstream crumbs(line.substr(from + 8, to - from - 8));
    for (std::string crumb; std::getline(crumbs, crumb, ';');) {
        const size_t first = crumb.find('/');
        const size_t second = crumb.find('/', first + 1);
        listed.push_back({FromHex(crumb.substr(0, first)), FromHex(crumb.substr(first + 1, second - first - 1)),
                          atoi(crumb.c_str() + second + 1)});
    }
    return listed;
}

// Where a dump's breadcrumb ring lies in the file: its two signature words, then
// a version, its own address, an entry size of 316 and a count of 100.
size_t FindBreadcrumbRing(const std::string& dump)
{
    const std::string signature("MRVNCRMB", 8);
    for (size_t at = dump.find(signature); at != std::string::npos; at = dump.find(signature, at + 1)) {
        if (at + 24 <= dump.size() && WordAt(dump, at + 16) == 316 && WordAt(dump, at + 20) == 100) {
            return at;
        }
    }
    return std::string::npos;
}

// The breadcrumbs of the folder's one dump, as the tool lists them in JSON:
// "category: message" each, oldest first (none where there is not one dump).
std::vector<std::string> ListOnlyDumpBreadcrumbs(const std::string& output)
{
    std::vector<std::string> messages;
    EXPECT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    EXPECT_TRUE(listed.is_array() && listed.size() == 1) << ReadWholeFile(output);
    if (listed.is_array() && listed.size() == 1) {
        for (const CRUMB& crumb : JsonBreadcrumbs(listed[0].at("breadcrumbs"))) {
            messages.push_back(crumb.Category + ": " + crumb.Message);
        }
    }
    DeleteFileA(output.c_str());
    return messages;
}

}  // namespace

// Breadcrumbs travel with every dump: the find record and the tool's JSON agree
// on each (its category, "" where none was given, its message, its thread), a
// text longer than its bound is cut where a two-byte letter would straddle it,
// the newest 100 are kept of more, in the order they were added; the text output
// shows them under their dump. A ring forged in a dump (its count, a length, a
// sequence not its entry's, sequences no writer leaves) gives no breadcrumbs.
TEST_F(ClientTest, BreadcrumbsTravelWithEveryDump)
{
    const std::string idsPath = OwnFile("crumbs.ids");
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs"), 120000));
    const std::string output = OwnFile("dumpinfo.txt");
    const std::string tool = "\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\"";
    ASSERT_EQ(0u, RunProgramWithOutput(tool + " --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 2) << ReadWholeFile(output);
    // Newest first: dump 2, then dump 1.
    const int thread = listed[1].at("threadId").get<int>();
    const std::vector<CRUMB> first = JsonBreadcrumbs(listed[1].at("breadcrumbs"));
    const std::vector<CRUMB> expected = {
        {"", "no category", thread},
        {std::string(32, 'c'), std::string(255, 'a'), thread},
        {"cat", "caf\xc3\xa9 \"quote\" \\ line\nbreak", thread},
        {"\x1b[2J", "a terminal's escape", thread},
    };
    EXPECT_TRUE(first == expected) << listed[1].at("breadcrumbs").dump();
    const std::vector<CRUMB> second = JsonBreadcrumbs(listed[0].at("breadcrumbs"));
    ASSERT_EQ(100u, second.size());
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ("m" + std::to_string(50 + i), second[i].Message);
    }
    for (const auto& crumb : listed[1].at("breadcrumbs")) {
        const std::string time = crumb.at("time").get<std::string>();
        EXPECT_TRUE(time.size() == 24 && time[10] == 'T' && time[19] == '.' && time[23] == 'Z') << time;
    }
    // Two seconds passed between m99 and m100: each keeps the time it was added.
    auto milliseconds = [](const nlohmann::json& crumb) {
        const std::string time = crumb.at("time").get<std::string>();
        return ((atoi(time.substr(11, 2).c_str()) * 60 + atoi(time.substr(14, 2).c_str())) * 60 +
                atoi(time.substr(17, 2).c_str())) * 1000 + atoi(time.substr(20, 3).c_str());
    };
    const int apart = milliseconds(listed[0].at("breadcrumbs")[50]) - milliseconds(listed[0].at("breadcrumbs")[49]);
    EXPECT_TRUE(apart >= 1500 || apart < 0) << "two breadcrumbs two seconds apart " << apart << " ms apart";

    DeleteFileA(idsPath.c_str());
    ASSERT_EQ(0u, RunProgram(Driver("find-dumps --ids \"" + idsPath + "\""), 60000));
    const std::vector<std::string> lines = ReadLines(idsPath);
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(LineBreadcrumbs(lines[1]) == first) << lines[1];
    EXPECT_TRUE(LineBreadcrumbs(lines[0]) == second);
    DeleteFileA(idsPath.c_str());

    ASSERT_EQ(0u, RunProgramWithOutput(tool, output, 60000));
    const std::string text = ReadWholeFile(output);
    EXPECT_NE(std::string::npos, text.find("  [cat] caf\xc3\xa9 \"quote\" \\ line\\x0abreak")) << text;
    EXPECT_NE(std::string::npos, text.find("  thread " + std::to_string(thread) + "  no category")) << text;
    // A category is text for a terminal like the rest: its escapes never reach it.
    EXPECT_NE(std::string::npos, text.find("  [\\x1b[2J] a terminal's escape")) << text;
    EXPECT_EQ(std::string::npos, text.find('\x1b')) << "a raw escape in the tool's text";

    // Forged rings, each in a copy of dump 1 of a folder of its own.
    const std::string real = ReadWholeFile(DumpName(1));
    const size_t ring = FindBreadcrumbRing(real);
    ASSERT_NE(std::string::npos, ring);
    const size_t entries = ring + (WordAt(real, ring + 8) == 2 ? 32 : 24);
    // The first whole entry (the ring's entries are filled from 1 on).
    size_t whole = entries;
    while (whole < entries + 100 * 316 && (WordAt(real, whole) == 0 || WordAt(real, whole) % 2 != 0)) {
        whole += 316;
    }
    const ULONG32 sequence = WordAt(real, whole);
    // The ticket after the last one a writer takes, in its own entry.
    const ULONG32 index = static_cast<ULONG32>((whole - entries) / 316);
    const ULONG32 pastLast = 2 * (marovent::LastBreadcrumbTicket + index);
    ASSERT_TRUE(index >= 1 && index < 48) << "no ticket past the last fits the entry";
    const struct {
        const char* what;
        std::vector<std::pair<size_t, ULONG32>> patches;  // offset, word
    } forgeries[] = {
        {"a count that is not the ring's", {{ring + 20, 99}}},
        {"a message longer than its bound", {{whole + 20, 257}}},
        {"a category longer than its bound", {{whole + 16, 33}}},
        {"a category of a mebibyte", {{whole + 16, 0x100000}}},
        {"a sequence not its entry's", {{whole, sequence + 100}, {whole + 312, sequence + 100}}},
        {"sequences no writer leaves", {{whole, sequence + 2000000}, {whole + 312, sequence + 2000000}}},
        {"a ticket past the last a writer takes", {{whole, pastLast}, {whole + 312, pastLast}}},
    };
    const std::string forged = GetProgramFolder() + "\\forged-breadcrumbs";
    // The ring's memory in ranges of a page each, side by side: still the same ring.
    RemoveFolder(forged);
    CreateDirectoryA(forged.c_str(), NULL);
    ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), SplitMemoryAcross(real, ring, entries + 100 * 316)));
    EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
    const nlohmann::json split = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(split.is_array() && split.size() == 1) << ReadWholeFile(output);
    EXPECT_TRUE(JsonBreadcrumbs(split[0].at("breadcrumbs")) == first) << "the ring split across ranges";
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.what);
        std::string copy = real;
        for (const auto& patch : f.patches) {
            Put<ULONG32>(&copy, patch.first, patch.second);
        }
        RemoveFolder(forged);
        CreateDirectoryA(forged.c_str(), NULL);
        ASSERT_TRUE(WriteBytes(DumpFileName(forged, 1), copy));
        EXPECT_EQ(0u, RunProgramWithOutput(tool + " --json \"" + forged + "\"", output, 60000));
        const nlohmann::json read = ParseJson(ReadWholeFile(output));
        ASSERT_TRUE(read.is_array() && read.size() == 1) << ReadWholeFile(output);
        EXPECT_TRUE(read[0].at("breadcrumbs").empty()) << read[0].at("breadcrumbs").dump();
        EXPECT_EQ(JsonAnnotations(listed[1]), JsonAnnotations(read[0])) << "the annotations suffered";
    }
    RemoveFolder(forged);
    DeleteFileA(output.c_str());
}

// Four threads add breadcrumbs without pause while three dumps are written: every
// breadcrumb a dump shows is whole (one letter throughout, its own thread's
// category), each thread's in the order it added them, 100 at most.
TEST_F(ClientTest, BreadcrumbsAreNeverTornWhileThreadsAdd)
{
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs-during-request"), 120000));
    const std::string output = OwnFile("dumpinfo.txt");
    ASSERT_EQ(0u, RunProgramWithOutput("\"" + GetProgramFolder() + "\\MaroventDumpInfo.exe\" --json", output, 60000));
    const nlohmann::json listed = ParseJson(ReadWholeFile(output));
    ASSERT_TRUE(listed.is_array() && listed.size() == 3) << ReadWholeFile(output);
    for (const auto& dump : listed) {
        SCOPED_TRACE(dump.at("number").get<int>());
        const std::vector<CRUMB> crumbs = JsonBreadcrumbs(dump.at("breadcrumbs"));
        EXPECT_GT(crumbs.size(), 0u);
        EXPECT_LE(crumbs.size(), 100u);
        std::map<std::string, long> lastCount;
        std::map<std::string, int> threadOf;
        for (const CRUMB& crumb : crumbs) {
            ASSERT_EQ(2u, crumb.Category.size()) << crumb.Category;
            const char letter = static_cast<char>('a' + (crumb.Category[1] - '0'));
            ASSERT_GT(crumb.Message.size(), 201u);
            EXPECT_EQ(std::string(200, letter), crumb.Message.substr(0, 200)) << "a torn breadcrumb";
            const long count = atol(crumb.Message.c_str() + 201);
            if (lastCount.count(crumb.Category) != 0) {
                EXPECT_GT(count, lastCount[crumb.Category]) << crumb.Category << " out of order";
                EXPECT_EQ(threadOf[crumb.Category], crumb.Thread);
            }
            lastCount[crumb.Category] = count;
            threadOf[crumb.Category] = crumb.Thread;
        }
    }
    DeleteFileA(output.c_str());
}

// The ring keeps the newest events whatever the scheduler does and however many
// came before: a writer held between its ticket and its claim while 150 others
// are added, through the round of tickets, never overwrites a newer one, and the
// dump lists the newest 100 in the order they were added.
TEST_F(ClientTest, BreadcrumbsKeepTheNewestThroughTheRoundAndAHeldWriter)
{
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs-held-writer"), 120000));
    std::vector<std::string> newest;
    for (int i = 50; i < 150; ++i) {
        newest.push_back("main: event " + std::to_string(i));
    }
    EXPECT_EQ(newest, ListOnlyDumpBreadcrumbs(OwnFile("dumpinfo.txt")));
}

// A dump taken while a writer is half-way through its entry (its category in,
// its message not) shows every whole event and not that one.
TEST_F(ClientTest, BreadcrumbsHalfWrittenAreLeftOut)
{
    ASSERT_EQ(0u, RunProgram(Driver("breadcrumbs-held-mid-fill"), 120000));
    EXPECT_EQ((std::vector<std::string>{"main: event 0", "main: event 1", "main: event 2", "main: event 3",
                                        "main: event 4"}),
              ListOnlyDumpBreadcrumbs(OwnFile("dumpinfo.txt")));
}
