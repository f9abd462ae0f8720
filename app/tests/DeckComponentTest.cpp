/*
 * Tests what a DeckComponent shows for a track record, and how it lays out its labels and
 * waveform. Each parameterised case hands setTrack a record or null. It then compares the title
 * and info texts, checks whether the waveform was given a file, and checks that its progress went
 * back to zero. The layout test sets two sizes and reads back the bounds of each part.
 */
#include "tovanel/DeckComponent.h"
#include "support/AppTestSupport.h"
#include "support/PageTestSupport.h"
#include "tovanel/Utf8Text.h"

#include "tovanel/AudioDecoding.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
// Fixed tempo, key and duration, so the expected info text of every measured case is the same;
// 182.857 s shows as 182.9s.
TrackRecord record(const char* title, const char* artist, bool measured, bool missing)
{
    TrackRecord r;
    r.title = title;
    r.artist = artist;
    r.measured = measured;
    r.missing = missing;
    r.bpm = 126.0;
    r.camelot = "6A";
    r.durationSec = 182.857;
    r.path = "/nowhere/track.wav";
    return r;
}

struct DeckCase
{
    const char* name;
    bool hasRecord;
    TrackRecord record;
    const char* title;
    const char* info;
    bool loadsWaveform;
};

void PrintTo(const DeckCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeckTexts : public testing::TestWithParam<DeckCase>
{
};

TEST_P(DeckTexts, ShowTitleInfoAndWaveformAsTheRecordSays)
{
    const DeckCase& c = GetParam();
    juce::AudioFormatManager formats;
    registerAudioFormats(formats);
    juce::AudioThumbnailCache cache(10);
    DeckComponent deck(utf8("正在播放"), formats, cache);
    // Progress is set beforehand so that the test can see setTrack reset it to 0.
    deck.waveform.setProgress(0.4);
    deck.setTrack(c.hasRecord ? &c.record : nullptr);
    EXPECT_EQ(deck.trackTitleLabel.getText(), utf8(c.title));
    EXPECT_EQ(deck.trackInfoLabel.getText(), utf8(c.info));
    // A waveform file is set for present records only; missing ones leave the default File.
    EXPECT_EQ(deck.waveform.getFile() != juce::File(), c.loadsWaveform);
    EXPECT_EQ(deck.waveform.getProgress(), 0.0);
    EXPECT_EQ(deck.captionLabel.getText(), utf8("正在播放"));
}

// A missing record shows a hint to re-import instead of the tempo line and loads no waveform. An
// unmeasured one shows its own line but still loads. Bytes that are not valid UTF-8 each come out
// as U+FFFD.
INSTANTIATE_TEST_SUITE_P(Deck, DeckTexts,
                         testing::Values(DeckCase{"none", false, {}, "—", "", false},
                                         DeckCase{"measured", true, record("Song", "Band", true, false),
                                                  "Song — Band", "126.00 BPM  ·  6A  ·  182.9s", true},
                                         DeckCase{"noArtist", true, record("Song", "", true, false), "Song",
                                                  "126.00 BPM  ·  6A  ·  182.9s", true},
                                         DeckCase{"missingMeasured", true, record("Gone", "X", true, true),
                                                  "Gone — X", "不在本机 — 重新导入同名文件后恢复", false},
                                         DeckCase{"unmeasured", true, record("Raw", "", false, false), "Raw",
                                                  "未测量 — 走纯淡化", true},
                                         // Not UTF-8: U+FFFD where the bytes are not.
                                         DeckCase{"textsThatAreNotUtf8", true,
                                                  record("Song \xff", "\xed\xa0\x80", true, true),
                                                  "Song \xef\xbf\xbd — \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
                                                  "不在本机 — 重新导入同名文件后恢复", false}),
                         [](const testing::TestParamInfo<DeckCase>& info)
                         { return std::string(info.param.name); });

TEST(Deck, LayoutSqueezesLowerPartsOfAShortDeck)
{
    juce::AudioFormatManager formats;
    juce::AudioThumbnailCache cache(10);
    DeckComponent deck(utf8("下一首"), formats, cache);
    // At 1088 × 182 with 8 px margins: caption 16, title 24, info 18, then a 4 px gap. The
    // waveform gets the remaining 104 px, from 70 down to 8 px above the bottom.
    deck.setSize(1088, 182);
    EXPECT_EQ(deck.captionLabel.getBounds(), juce::Rectangle<int>(8, 8, 1072, 16));
    EXPECT_EQ(deck.trackTitleLabel.getBounds(), juce::Rectangle<int>(8, 24, 1072, 24));
    EXPECT_EQ(deck.trackInfoLabel.getBounds(), juce::Rectangle<int>(8, 48, 1072, 18));
    EXPECT_EQ(deck.waveform.getBounds(), juce::Rectangle<int>(8, 70, 1072, 104));
    // At 60 px high only 44 px lie inside the margins; caption and title take 40, the info label
    // keeps 4 and the waveform gets none.
    deck.setSize(300, 60);
    EXPECT_EQ(deck.waveform.getHeight(), 0);
    EXPECT_EQ(deck.trackInfoLabel.getHeight(), 4);
}
} // namespace
} // namespace tovanel
