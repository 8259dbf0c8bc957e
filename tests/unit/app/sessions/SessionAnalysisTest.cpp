/*
 * Checks the figures worked out for a performance session and the tool answers built from them.
 * frameStats turns frames into figures per frame and per second, analyseSession joins those with
 * the session's samples into JSON and text, and SessionTools looks sessions up in a SessionStore
 * and answers through a ToolTable. The helpers make small inputs whose results can be worked out
 * by hand, while larger random logs are compared with a plain sort.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/sessions/SessionAnalysis.hpp"
#include "app/sessions/SessionTools.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

constexpr std::int64_t kStart = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Three seconds: 100 frames of 10 ms, 20 frames of 50 ms (one hitch), 100 frames of 10 ms.
std::vector<Frame> threeSeconds() {
    // Each frame is {end in ms, frame time in ms} and counts in the second its end falls in. The
    // ends run 5 to 995, 1025 to 1975 and 2005 to 2995, clear of the borders between seconds, so
    // the seconds hold 100, 20 and 100 frames.
    std::vector<Frame> frames;
    for (int k = 0; k < 100; ++k) frames.push_back({5.0 + 10 * k, 10});
    for (int k = 0; k < 20; ++k) frames.push_back({1025.0 + 50 * k, 50});
    for (int k = 0; k < 100; ++k) frames.push_back({2005.0 + 10 * k, 10});
    return frames;
}

std::vector<SessionSample> threeSamples() {
    std::vector<SessionSample> samples(3);
    // Second 1 is the bad one, in line with the 50 ms frames of threeSeconds(). Its heat and its
    // drop from 3000 to 2000 MHz count as throttling although no sample here sets the throttled
    // flag.
    const double cpu[] = {50, 90, 60}, hottest[] = {70, 95, 80}, clock[] = {3000, 2000, 3000};
    for (int i = 0; i < 3; ++i) {
        samples[i].t = kStart + i;
        samples[i].cpuPercent = cpu[i];
        samples[i].gpuPercent = 40;
        samples[i].hottestTemperatureCelsius = hottest[i];
        samples[i].cpuClockMHz = clock[i];
    }
    return samples;
}

SessionInfo finished(std::int64_t seconds) {
    return {7, "Race", std::string("game"), std::nullopt, kStart, kStart + seconds, 0, 0};
}

TEST(SessionAnalysis, FrameFiguresWorkedOutByHand) {
    auto stats = frameStats(threeSeconds());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->frameCount, 220u);
    EXPECT_EQ(stats->seconds, 3u);
    EXPECT_EQ(stats->busySeconds, (std::vector<SecondCount>{{0, 100}, {1, 20}, {2, 100}}));
    EXPECT_NEAR(stats->averageFps, 220.0 / 3.0, 1e-9);  // 220 frames over 3000 ms
    EXPECT_DOUBLE_EQ(stats->onePercentLowFps, 20.0);    // slowest 3 frames: 50 ms each
    EXPECT_EQ(stats->stutterCount, 1u);                 // one run of 50 ms frames against a 10 ms median
    EXPECT_EQ(stats->secondsBelow30Fps, 1u);
    EXPECT_DOUBLE_EQ(stats->frameTimeMs.p50, 10);
    EXPECT_DOUBLE_EQ(stats->frameTimeMs.max, 50);
    EXPECT_DOUBLE_EQ(stats->perSecondFps->min, 20);

    // Two separate hitches are two stutters; a frame only a little slower is none.
    std::vector<Frame> frames;
    // The median is 10 ms. The 30 is one stutter, 40 and 45 side by side are one run and so the
    // second stutter, and 17 is not slow enough to count.
    const double times[] = {10, 10, 30, 10, 10, 17, 10, 40, 45, 10};
    double end = 0;
    for (double t : times) frames.push_back({end += t, t});
    EXPECT_EQ(frameStats(frames)->stutterCount, 2u);
    EXPECT_FALSE(frameStats(std::vector<Frame>{}));
}

// A log of `perSecond[k]` evenly spread frames in each second k.
std::vector<Frame> framesPerSecond(const std::vector<int>& perSecond) {
    // The half step keeps each end off the borders between seconds: for 20 frames the ends are 25,
    // 75 and so on up to 975 ms. A second with 0 frames skips the inner loop, so nothing is
    // divided by zero.
    std::vector<Frame> frames;
    for (std::size_t k = 0; k < perSecond.size(); ++k)
        for (int j = 0; j < perSecond[k]; ++j)
            frames.push_back(
                {1000.0 * static_cast<double>(k) + 1000.0 * (j + 0.5) / perSecond[k], 1000.0 / perSecond[k]});
    return frames;
}

TEST(SessionAnalysis, FrameTimeFiguresMatchSortingEveryFrame) {
    // Figures are worked out in passes over the stored log, never from a sorted copy; they
    // must be the ones a sort gives. Frame times spread over the whole accepted range, with
    // repeats, and logs too short for a percentile to differ from the extremes.
    std::uint64_t seed = 12345;
    // The fixed seed makes each run test the same frames. The top 24 bits of the seed, divided by
    // 2^24, give a value from 0 up to but not including 1.
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 40) / static_cast<double>(1ull << 24);
    };
    // 99 and 101 lie either side of the point where the slowest 1 % grows from one frame to two.
    for (std::size_t count : {1u, 2u, 99u, 101u, 5000u}) {
        std::vector<Frame> frames;
        std::vector<double> times;
        double end = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Mostly 5 to 25 ms, some long hitches, some exact repeats.
            const double r = next();
            double t = r < 0.9 ? 5 + 20 * next() : (r < 0.95 ? 16.5 : 100 + 59000 * next());
            t = static_cast<float>(t);  // what a stored log keeps
            frames.push_back({end += t, t});
            times.push_back(t);
        }
        auto stats = frameStats(frames);
        ASSERT_TRUE(stats);
        auto sorted = summarise(times);
        // Percentiles must match exactly, as each is one of the frame times itself. The average
        // gets a margin, because adding the same numbers in another order can round differently.
        EXPECT_EQ(stats->frameTimeMs.min, sorted->min) << count;
        EXPECT_EQ(stats->frameTimeMs.max, sorted->max) << count;
        EXPECT_EQ(stats->frameTimeMs.p1, sorted->p1) << count;
        EXPECT_EQ(stats->frameTimeMs.p50, sorted->p50) << count;
        EXPECT_EQ(stats->frameTimeMs.p95, sorted->p95) << count;
        EXPECT_EQ(stats->frameTimeMs.p99, sorted->p99) << count;
        EXPECT_NEAR(stats->frameTimeMs.avg, sorted->avg, 1e-9 * sorted->avg) << count;
        std::sort(times.begin(), times.end(), std::greater<>());
        // One percent of the frames, rounded up and at least one: 99 gives 1, 101 gives 2, 5000
        // gives 50.
        const std::size_t slow = std::max<std::size_t>(1, (count + 99) / 100);
        double slowSum = 0;
        for (std::size_t i = 0; i < slow; ++i) slowSum += times[i];
        // The low is the FPS of the mean slow frame time, not the mean of the slow frames' FPS
        // values.
        EXPECT_NEAR(stats->onePercentLowFps, 1000.0 / (slowSum / static_cast<double>(slow)), 1e-9) << count;
    }
}

TEST(SessionAnalysis, PerSecondFiguresCountSecondsWithoutFrames) {
    // 60 FPS, then four seconds without a frame (a loading screen), then 20 FPS.
    auto frames = framesPerSecond({60, 60, 0, 0, 0, 0, 20, 20});
    auto stats = frameStats(frames);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->seconds, 8u);
    EXPECT_EQ(stats->busySeconds.size(), 4u);
    EXPECT_EQ(stats->secondsBelow30Fps, 6u);
    // One entry per second, empty ones included. Nearest rank puts p50 at the 4th of the 8 sorted
    // values, which is 0, and p95 at the 8th, which is 60.
    std::vector<double> dense = {60, 60, 0, 0, 0, 0, 20, 20};
    auto expected = summarise(dense);
    EXPECT_EQ(stats->perSecondFps->min, 0);
    EXPECT_EQ(stats->perSecondFps->p50, expected->p50);
    EXPECT_EQ(stats->perSecondFps->p95, expected->p95);
    EXPECT_EQ(stats->perSecondFps->max, 60);
    // The range leaves out its end: seconds 1 to 6 hold 60 + 20 = 80 frames in 6 seconds. An end
    // past the log is cut to it, so 6 to 100 covers only seconds 6 and 7.
    EXPECT_EQ(stats->framesIn(1, 7), (std::pair<std::uint64_t, std::uint64_t>{80, 6}));
    EXPECT_EQ(stats->framesIn(6, 100), (std::pair<std::uint64_t, std::uint64_t>{40, 2}));
    // Slowest first, with ties going to the earlier second, which is why second 6 is taken and not
    // 7.
    EXPECT_EQ(stats->slowestSeconds(5), (std::vector<SecondCount>{{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 20}}));
}

TEST(SessionAnalysis, AFarFlungFrameCostsOneEntryNotOnePerSecond) {
    // Logs stored before they were checked against their session: two frames 1e18 ms apart
    // once asked for a counter per second of the span. The work is bounded by the frames.
    const std::vector<Frame> frames = {{16, 16}, {16 + 1e18, 16}, {1e300, 16}};
    auto stats = frameStats(frames);
    ASSERT_TRUE(stats);
    // The covered span stops at the cap. Only the first frame ends inside it, so it alone makes a
    // busy second, while frameCount below still reports all three.
    EXPECT_EQ(stats->seconds, kMaxCoveredSeconds);
    EXPECT_EQ(stats->busySeconds, (std::vector<SecondCount>{{0, 1}}));
    EXPECT_EQ(stats->secondsBelow30Fps, kMaxCoveredSeconds);
    EXPECT_EQ(stats->slowestSeconds(3), (std::vector<SecondCount>{{1, 0}, {2, 0}, {3, 0}}));
    auto answer = analyseSession(finished(3), {}, stats, kStart + 10);
    EXPECT_EQ(answer.json["frameCount"], 3);
    EXPECT_EQ(answer.json["worstMoments"].size(), 5u);
}

TEST(SessionAnalysis, WorstMomentsSkipNeighboursOfOnesChosen) {
    // The two slowest after second 2 are its neighbours: the same moment.
    auto frames = framesPerSecond({60, 5, 4, 6, 60, 60, 7, 60, 60, 8, 60, 60, 9, 60, 60, 10, 60});
    auto answer = analyseSession(finished(17), {}, frameStats(frames), kStart + 100);
    std::vector<int> offsets;
    for (const auto& moment : answer.json["worstMoments"]) offsets.push_back(moment["offsetSeconds"]);
    // Second 2 is the slowest with 4 frames, so 1 and 3 are passed over despite having only 5 and
    // 6. Seconds 6, 9, 12 and 15 follow with 7, 8, 9 and 10 frames.
    EXPECT_EQ(offsets, (std::vector<int>{2, 6, 9, 12, 15}));
}

TEST(SessionAnalysis, PercentilesAreNearestRank) {
    std::vector<double> values;
    // Filled from 200 down to 1, so the input is not in order already. The rank is the share of
    // the count rounded up: 1 % of 200 is the 2nd smallest, 95 % the 190th.
    for (int i = 200; i >= 1; --i) values.push_back(i);
    auto s = summarise(values);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->min, 1);
    EXPECT_EQ(s->max, 200);
    EXPECT_DOUBLE_EQ(s->avg, 100.5);
    EXPECT_EQ(s->p1, 2);
    EXPECT_EQ(s->p50, 100);
    EXPECT_EQ(s->p95, 190);
    EXPECT_EQ(s->p99, 198);
    EXPECT_EQ(summarise({42})->p1, 42);
}

TEST(SessionAnalysis, WithFramesTheSlowestSecondIsTheWorstMoment) {
    auto answer = analyseSession(finished(3), threeSamples(), frameStats(threeSeconds()), kStart + 100);
    const json& j = answer.json;
    EXPECT_EQ(j["session"]["durationSeconds"], 3);
    EXPECT_EQ(j["session"]["start"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(j["fps"]["onePercentLow"], 20.0);
    EXPECT_EQ(j["fps"]["avg"], 73.3);
    EXPECT_EQ(j["stutterCount"], 1);
    EXPECT_EQ(j["secondsBelow30Fps"], 1);
    EXPECT_EQ(
        j["metrics"]["cpuPercent"],
        (json{{"min", 50.0}, {"avg", 66.7}, {"max", 90.0}, {"p50", 60.0}, {"p95", 90.0}, {"p99", 90.0}}));
    // No sample holds a GPU clock, and the member is then present as null rather than left out.
    EXPECT_TRUE(j["metrics"]["gpuClockMHz"].is_null());
    EXPECT_EQ(j["throttlingSeconds"], 1);     // 95 °C at 2000 of 3000 MHz
    ASSERT_EQ(j["worstMoments"].size(), 1u);  // its neighbours are the same moment
    EXPECT_EQ(j["worstMoments"][0]["offsetSeconds"], 1);
    EXPECT_EQ(j["worstMoments"][0]["fps"], 20);
    EXPECT_EQ(j["worstMoments"][0]["cpuPercent"], 90.0);
    EXPECT_EQ(j["worstMoments"][0]["throttling"], true);
    ASSERT_EQ(j["timeline"].size(), 3u);
    EXPECT_EQ(j["timeline"][1]["fps"], 20.0);
    EXPECT_EQ(j["timeline"][1]["hottestTemperatureCelsius"], 95.0);
    EXPECT_NE(answer.text.find("1% low 20.0 FPS"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("Worst moment at 00:00:01 (20 FPS): CPU 90 %"), std::string::npos)
        << answer.text;
}

TEST(SessionAnalysis, WithoutFramesThereAreNoFpsMembersAndTheTimelineIsShort) {
    std::vector<SessionSample> samples;
    for (int i = 0; i < 600; ++i) {
        SessionSample s;
        s.t = kStart + i;
        s.cpuPercent = i % 100;
        // One hot second, at 300, and one throttled second, at 400, far enough apart to be
        // separate moments. No clock is set, and the heat alone does not count as throttling.
        s.hottestTemperatureCelsius = 60 + (i == 300 ? 35 : 0);
        s.throttled = i == 400;
        samples.push_back(s);
    }
    auto answer = analyseSession(finished(600), samples, std::nullopt, kStart + 600);
    const json& j = answer.json;
    for (const char* member : {"fps", "frameTimeMs", "stutterCount", "secondsBelow30Fps", "frameCount"})
        EXPECT_FALSE(j.contains(member)) << member;
    EXPECT_EQ(j["timeline"].size(), 60u);
    // 600 seconds in 60 points is ten seconds per point, and the first is placed at 5 rather than
    // at 0.
    EXPECT_EQ(j["timeline"][0]["offsetSeconds"], 5);
    EXPECT_EQ(j["throttlingSeconds"], 1);
    ASSERT_EQ(j["worstMoments"].size(), 5u);
    EXPECT_EQ(j["worstMoments"][0]["offsetSeconds"], 400);  // throttling first
    EXPECT_EQ(j["worstMoments"][1]["offsetSeconds"], 300);  // then the hottest
    EXPECT_NE(answer.text.find("No frame log is attached"), std::string::npos);
}

// The tools work on the store and ask for the time through a lambda that reads `now` on each call,
// so a test moves the clock by assigning to it. Members are destroyed in reverse order, so `dir`,
// `store` and `tools` must stay declared in this order: the tools go before the store they refer
// to, and the store before its folder.
class SessionToolsTest : public ::testing::Test {
protected:
    SessionToolsTest() {
        auto opened = SessionStore::open(dir.path() / "history.sqlite3");
        store = std::move(opened).value();
        tools = std::make_unique<SessionTools>(*store, [this] { return now; });
        tools->addTo(table);
    }
    // The tool `name` through the table the session tools added to; nothing when they added none.
    std::optional<Result<ToolAnswer>> call(std::string_view name, const json& arguments) {
        // An empty optional means that there is no such tool, which is kept apart from a tool that
        // ran and returned an error.
        const ToolHandler* handler = table.find(name);
        if (handler == nullptr) return std::nullopt;
        return (*handler)(arguments);
    }
    ToolTable table;
    testing::TempDir dir;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<SessionTools> tools;
    std::int64_t now = kStart;
};

TEST_F(SessionToolsTest, NothingRecordedYetSaysHowToRecord) {
    // A null value is accepted as a call without arguments. An empty list is a success, while
    // asking for the latest session is an error when there is none.
    auto listed = call(kToolListPerformanceSessions, json());
    ASSERT_TRUE(listed && listed->ok());
    EXPECT_EQ(listed->value().json, (json{{"sessions", json::array()}}));
    auto latest = tools->getSession(json::object());
    ASSERT_FALSE(latest.ok());
    EXPECT_NE(latest.error().message.find("tessary session start"), std::string::npos);
}

TEST_F(SessionToolsTest, ListAndGetByIdOrLatest) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            store->start("S" + std::to_string(i + 1), std::nullopt, std::nullopt, kStart + 100 * i).ok());
        ASSERT_TRUE(store->addSample(threeSamples()[0]).ok());
        if (i < 2) {
            ASSERT_TRUE(store->stop(kStart + 100 * i + 30).ok());
        }
    }
    // S3 started at kStart + 200 and was not stopped, which makes it 45 s long so far.
    now = kStart + 245;
    auto listed = tools->listSessions({{"limit", 2}});
    ASSERT_TRUE(listed.ok());
    const json& sessions = listed->json["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["name"], "S3");
    EXPECT_TRUE(sessions[0]["end"].is_null());
    EXPECT_EQ(sessions[0]["durationSeconds"], 45);  // still recording: up to now
    // Comparing the whole object also pins app and notes as null rather than missing. S2 started
    // 100 s after 22:13:20.
    EXPECT_EQ(sessions[1], (json{{"id", 2},
                                 {"name", "S2"},
                                 {"app", nullptr},
                                 {"start", "2023-11-14T22:15:00Z"},
                                 {"end", "2023-11-14T22:15:30Z"},
                                 {"durationSeconds", 30},
                                 {"notes", nullptr},
                                 {"recording", false}}));

    auto latest = tools->getSession(json::object());
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ(latest->json["session"]["id"], 3);
    auto first = tools->getSession({{"session_id", 1}});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->json["session"]["name"], "S1");

    auto unknown = tools->getSession({{"session_id", 42}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "There is no session 42; session ids go from 1 to 3.");
}

TEST_F(SessionToolsTest, ArgumentErrorsNameTheArgumentAndItsRange) {
    struct Case {
        std::string_view tool;
        json args;
        const char* message;
    };
    // 0 and 101 are just outside the range, while "5" and 2.5 check that text and fractions are
    // refused rather than converted to a whole number.
    const Case cases[] = {
        {kToolListPerformanceSessions,
         {{"limit", 0}},
         "\"limit\" must be a whole number from 1 to 100 (default 20)."},
        {kToolListPerformanceSessions,
         {{"limit", 101}},
         "\"limit\" must be a whole number from 1 to 100 (default 20)."},
        {kToolListPerformanceSessions,
         {{"limit", "5"}},
         "\"limit\" must be a whole number from 1 to 100 (default 20)."},
        {kToolListPerformanceSessions,
         {{"limit", 2.5}},
         "\"limit\" must be a whole number from 1 to 100 (default 20)."},
        {kToolGetPerformanceSession, {{"session_id", "latest"}}, "\"session_id\" must be a whole number"},
        {kToolGetPerformanceSession, json::array(), "The arguments must be a JSON object."},
    };
    for (const auto& c : cases) {
        auto outcome = call(c.tool, c.args);
        ASSERT_TRUE(outcome && !outcome->ok()) << c.args;
        EXPECT_EQ(outcome->error().kind, ErrorKind::InvalidArgument);
        EXPECT_EQ(outcome->error().message.rfind(c.message, 0), 0u) << outcome->error().message;
    }
}

}  // namespace
}  // namespace tessary::app
