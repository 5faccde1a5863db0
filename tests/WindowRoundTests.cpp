// The window watch's count of unanswered time, driven round by round with the
// tick count's readings as a test chooses them: the seam for the clock that a
// real window test cannot move.

#include "../client/HandoffInternal.h"

#include <gtest/gtest.h>

using marovent::CountWindowRound;
using marovent::WINDOW_SILENCE;

namespace {

const DWORD Round = 250;
const DWORD Threshold = 2000;
const DWORD OneHourMs = 60 * 60 * 1000;

struct ROUND {
    bool Answered;
    DWORD RoundMs;
};

// The rounds after which a dump came due, counted from 1.
std::vector<int> DueRounds(const std::vector<ROUND>& rounds)
{
    WINDOW_SILENCE silence = {0, false};
    std::vector<int> due;
    for (size_t i = 0; i < rounds.size(); ++i) {
        if (CountWindowRound(&silence, rounds[i].Answered, rounds[i].RoundMs, Threshold)) {
            due.push_back(static_cast<int>(i + 1));
        }
    }
    return due;
}

std::vector<ROUND> Repeat(bool answered, DWORD roundMs, int times)
{
    return std::vector<ROUND>(static_cast<size_t>(times), ROUND{answered, roundMs});
}

std::vector<ROUND> Join(std::vector<ROUND> a, const std::vector<ROUND>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(WindowRound, OnlyTimeSpentAskingCountsTowardsAHang)
{
    const ROUND resumeFromSleep = {false, OneHourMs};
    struct {
        const char* what;
        std::vector<ROUND> rounds;
        std::vector<int> due;
    } cases[] = {
        {"a window that always answers", Repeat(true, Round, 40), {}},
        {"silent for the threshold: due once, at the eighth round", Repeat(false, Round, 40), {8}},
        {"one missed round after the machine slept an hour",
         Join(Join(Repeat(true, Round, 4), {resumeFromSleep}), Repeat(true, Round, 4)), {}},
        {"the clock jumps on every missed round, answered in between",
         Join(Join(Join(Repeat(true, Round, 2), {resumeFromSleep}), Repeat(true, Round, 2)), {resumeFromSleep}), {}},
        {"a slow round counts for two at most", Repeat(false, 3 * Round, 4), {4}},
        {"two hangs with an answer between: a dump each",
         Join(Join(Repeat(false, Round, 10), Repeat(true, Round, 1)), Repeat(false, Round, 10)), {8, 19}},
        {"an answer just before the threshold starts the count again",
         Join(Join(Repeat(false, Round, 7), Repeat(true, Round, 1)), Repeat(false, Round, 7)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.due, DueRounds(c.rounds));
    }
}

// The longest threshold a caller can give: a silence as long as the counter can
// hold is due once, and the count never wraps to look like a fresh start.
TEST(WindowRound, ALongSilenceNeverWrapsTheCount)
{
    const DWORD longestThreshold = 0xFFFFFFFF - 100;
    WINDOW_SILENCE silence = {0, false};
    int due = 0;
    const int rounds = 9000000;  // 4.5e9 ms counted: past what a DWORD holds
    for (int i = 0; i < rounds; ++i) {
        due += CountWindowRound(&silence, false, 2 * Round, longestThreshold) ? 1 : 0;
    }
    EXPECT_EQ(1, due);
    EXPECT_EQ(longestThreshold, silence.UnansweredMs);
}
