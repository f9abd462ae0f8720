#include "tovanel/EngineAdapter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using tovanel::EngineAdapter;
using tovanel::TrackRecord;

namespace
{
// A playable record (one frame of samples) with what the choice looks at.
TrackRecord track(const std::string& title, const std::string& camelot, double bpm, double energy,
                  const std::string& artist, int engineIndex)
{
    TrackRecord r;
    r.title = title;
    r.camelot = camelot;
    r.bpm = bpm;
    r.energy = energy;
    r.artist = artist;
    r.engineIndex = engineIndex;
    r.samples = {0.0f, 0.0f};
    return r;
}

TrackRecord unplayable(TrackRecord r, bool missing)
{
    if (missing)
        r.missing = true;
    else
        r.samples.clear();
    return r;
}

struct ChoiceCase
{
    const char* name;
    std::vector<TrackRecord> list;
    int current;  // engine index of the track that ended
    int expected; // list position chosen
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

// The reference is always at list position 0 with engine index 0 unless a case says otherwise;
// candidates differ in one term at a time, against a rival whose score is known.
std::vector<ChoiceCase> cases()
{
    const TrackRecord ref = track("Ref", "6A", 0.0, 5.0, "R", 0);
    const auto with =
        [](TrackRecord r, const std::string& camelot, double bpm, double energy, const std::string& artist)
    {
        r.camelot = camelot;
        r.bpm = bpm;
        r.energy = energy;
        r.artist = artist;
        return r;
    };
    const auto cand = [](const std::string& title, const std::string& camelot, double bpm, double energy,
                         const std::string& artist = "Other")
    { return track(title, camelot, bpm, energy, artist, 1); };
    return {
        {"EmptyList", {}, 0, -1},
        {"OnlyTheReferenceIsPlayable",
         {ref, unplayable(cand("Gone", "6A", 0, 5), true), unplayable(cand("Raw", "6A", 0, 5), false)},
         0,
         -1},
        // key: 7B 0, 6B 30 (same number), 7A 20 (a step on the wheel)
        {"SameNumberBeatsAStepAndAMismatch",
         {ref, cand("X", "7B", 0, 5), cand("Y", "6B", 0, 5), cand("Z", "7A", 0, 5)},
         0,
         2},
        {"IdenticalKeyBeatsItsRelative", {ref, cand("X", "6B", 0, 5), cand("Y", "6A", 0, 5)}, 0, 2},
        {"TheWheelWrapsFrom12To1",
         {with(ref, "12A", 0, 5, "R"), cand("X", "5A", 0, 5), cand("Y", "1A", 0, 5)},
         0,
         2},
        // lower case does not parse: 6a and 6a score 0, so energy decides
        {"LowerCaseKeysScoreNothing",
         {with(ref, "6a", 0, 5, "R"), cand("X", "6a", 0, 6), cand("Y", "1B", 0, 5)},
         0,
         2},
        // tempo: 64 against 128 folds to 1.0 (30); 120 against 128 gives 30 × (1 - 0.625)
        {"HalfTempoFoldsToTheFullTerm",
         {with(ref, "", 128, 5, "R"), cand("X", "", 120, 5), cand("Y", "", 64, 5)},
         0,
         2},
        // 124 against 128: 30 × 11/16 = 20.625, plus 20 for equal energy = 40.625; the rival has 30 for
        // the key and 20 × (1 - d / 10) for energy: 40.6 at d = 4.70, 40.66 at d = 4.67
        {"TempoTermJustAboveTheRival",
         {with(ref, "6A", 128, 5, "R"), cand("X", "", 124, 5), cand("Y", "6B", 0, 9.70)},
         0,
         1},
        {"TempoTermJustBelowTheRival",
         {with(ref, "6A", 128, 5, "R"), cand("X", "", 124, 5), cand("Y", "6B", 0, 9.67)},
         0,
         2},
        // 100 against 128 is beyond the 10 % window: 0, so the earlier of two equal scores wins
        {"TempoBeyondTenPercentEarnsNothing",
         {with(ref, "", 128, 5, "R"), cand("Y", "", 0, 5), cand("X", "", 100, 5)},
         0,
         1},
        {"NoTempoTermWhenTheReferenceHasNoTempo", {ref, cand("X", "", 128, 6), cand("Y", "", 0, 5)}, 0, 2},
        // energy is not clamped: a difference of 25 costs 30 points, below a plain candidate's 20
        {"EnergyTermIsNotClamped", {ref, cand("X", "6A", 0, 30), cand("Y", "", 0, 5)}, 0, 2},
        // the same artist costs 10: 20 - 10 against 20 × (1 - 0.4) = 12
        {"SameArtistCostsTen", {ref, cand("X", "", 0, 5, "R"), cand("Y", "", 0, 9)}, 0, 2},
        {"TwoEmptyArtistsAreTheSame",
         {with(ref, "", 0, 5, ""), cand("X", "", 0, 5, ""), cand("Y", "", 0, 9, "Y")},
         0,
         2},
        {"TheEarlierOfEqualScoresWins", {ref, cand("X", "7A", 120, 5), cand("Y", "7A", 120, 5)}, 0, 1},
        // the reference is the last record with the current engine index: a missing record ahead of it
        // that kept an old index does not make the current track its own successor
        {"ReferenceIsTheLastRecordWithTheIndex",
         {unplayable(track("Old", "6A", 0, 5, "R", 1), true), track("Cur", "6A", 0, 5, "R", 1),
          track("Next", "1B", 0, 0, "Q", 2)},
         1,
         2},
        {"WithoutAMatchTheFirstRecordIsTheReference",
         {track("First", "6A", 0, 5, "R", 0), track("Second", "6A", 0, 5, "Q", 1),
          track("Third", "2B", 0, 5, "Q", 2)},
         7,
         1},
        {"AnInfiniteTempoEarnsNothingAndDoesNotHang",
         {with(ref, "", 128, 5, "R"), cand("X", "", std::numeric_limits<double>::infinity(), 5),
          cand("Y", "", 128, 5)},
         0,
         2},
    };
}

class NextTrackChoice : public testing::TestWithParam<ChoiceCase>
{
};
} // namespace

TEST_P(NextTrackChoice, PicksTheBestScoringPlayableTrack)
{
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(EngineAdapter::pickBestNext(c.list, c.current), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextTrackChoice, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });
