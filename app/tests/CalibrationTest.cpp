/*
 * Tests the calibration value check, the lookup of a track by its identity, and the refusal of
 * tracks that cannot be calibrated. A table of CheckCase rows feeds checkCalibration, which must
 * return an empty string exactly for the values it accepts. The identity tests build TrackRecords
 * holding only a path and a file name, then follow one track through reordering, re-import from
 * another folder and removal.
 */
#include "tovanel/Calibration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovanel
{
namespace
{
struct CheckCase
{
    CalibrationValues values;
    bool ok;
};

// Googletest calls this to name a failing row by its values instead of dumping raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << "offset " << c.values.firstBeatOffsetSec << " s, bpm x" << c.values.bpmScale << ", nudge "
        << c.values.nudgeMs << " ms, downbeat " << c.values.downbeatBeat << (c.ok ? " accepted" : " refused");
}

class CalibrationCheck : public testing::TestWithParam<CheckCase>
{
};

TEST_P(CalibrationCheck, AcceptsOnlyFiniteValuesInsideTheSliderRanges)
{
    // An empty message means the values are accepted.
    EXPECT_EQ(checkCalibration(GetParam().values).isEmpty(), GetParam().ok);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Accepted rows sit on the edges: offset ±1 s, scale 0.9 to 1.1, nudge ±100 ms, downbeat 0 to 7.
// Each refused row steps just outside one field, or makes a field NaN or infinite.
INSTANTIATE_TEST_SUITE_P(
    Calibration, CalibrationCheck,
    testing::Values(CheckCase{{0.0, 1.0, 0.0, 0}, true}, CheckCase{{-1.0, 0.9, -100.0, 0}, true},
                    CheckCase{{1.0, 1.1, 100.0, 7}, true}, CheckCase{{1.0005, 1.0, 0.0, 0}, false},
                    CheckCase{{0.0, 1.25, 0.0, 0}, false}, CheckCase{{0.0, 0.89, 0.0, 0}, false},
                    CheckCase{{0.0, 1.0, -101.0, 0}, false}, CheckCase{{0.0, 1.0, 0.0, 8}, false},
                    CheckCase{{0.0, 1.0, 0.0, -1}, false}, CheckCase{{nan, 1.0, 0.0, 0}, false},
                    CheckCase{{0.0, inf, 0.0, 0}, false}, CheckCase{{0.0, 1.0, -inf, 0}, false}),
    [](const testing::TestParamInfo<CheckCase>& info)
    { return "case" + std::to_string(info.index) + (info.param.ok ? "_accepted" : "_refused"); });

TrackRecord track(const std::string& path, const std::string& fileName)
{
    TrackRecord r;
    r.analysis.path = path;
    r.fileName = fileName;
    return r;
}

TEST(TrackIdentity, FollowsTheTrackThroughReorderAndReimport)
{
    std::vector<TrackRecord> list{track("/m/a.mp3", "a.mp3"), track("/m/b.mp3", "b.mp3"),
                                  track("/m/c.mp3", "c.mp3")};
    const TrackIdentity b = trackIdentity(list[1]);
    EXPECT_EQ(findTrackByIdentity(list, b), 1);
    // Rotating by one puts b first, so the identity must follow the record rather than the index.
    std::rotate(list.begin(), list.begin() + 1, list.end()); // b, c, a
    EXPECT_EQ(findTrackByIdentity(list, b), 0);
    // Only the file name still matches after the path changes, and the record is still found.
    list[0].analysis.path = "/elsewhere/b.mp3"; // the same file imported again from another folder
    EXPECT_EQ(findTrackByIdentity(list, b), 0);
    list.erase(list.begin());
    EXPECT_EQ(findTrackByIdentity(list, b), -1);
    // A default identity matches nothing, even in a list that is not empty.
    EXPECT_EQ(findTrackByIdentity(list, TrackIdentity{}), -1);
}

TEST(TrackIdentity, LibraryPathWinsOverAnEarlierRecordWithTheSameFileName)
{
    const std::vector<TrackRecord> list{track("/x/song.mp3", "song.mp3"), track("/y/song.mp3", "song.mp3")};
    // Both records share a file name; the second one's exact path wins over the earlier match by
    // name.
    EXPECT_EQ(findTrackByIdentity(list, trackIdentity(list[1])), 1);
}

TEST(CalibrationRefusal, MissingTracksAndTracksWithoutTempo)
{
    TrackRecord r;
    r.bpm = 120.0;
    // A default record with a finite, nonzero tempo gets no refusal; zero, NaN or a missing file
    // each give one.
    EXPECT_TRUE(calibrationRefusal(r).isEmpty());
    r.bpm = 0.0;
    EXPECT_FALSE(calibrationRefusal(r).isEmpty());
    r.bpm = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(calibrationRefusal(r).isEmpty());
    r.bpm = 120.0;
    r.missing = true;
    EXPECT_FALSE(calibrationRefusal(r).isEmpty());
}
} // namespace
} // namespace tovanel
