#include "tovanel/EngineAdapter.h"

#include "ScratchFolder.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

namespace tovanel
{
// A track that came from the cloud is known to the library by its file name; importing the file
// takes it over under the file's path. The library file must then hold it once, not twice (the
// cloud's entry would come back as a second, missing track at the next start).
TEST(ImportAfterCloud, TheLibraryHoldsTheTrackOnceAfterTheFileArrives)
{
    testsupport::ScratchFolder scratch("import-after-cloud");
    const juce::File song = scratch.file("night-drive.wav");
    juce::String error;
    ASSERT_TRUE(
        testsupport::writeAudioFile(song, testsupport::makeReference(2, 44100.0, 44100), 2, 44100, error))
        << error;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    EngineAdapter adapter(formats);
    TrackRecord cloud;
    cloud.fileName = "night-drive.wav";
    cloud.title = "Night Drive";
    cloud.bpm = 124.0;
    cloud.measured = true;
    cloud.missing = true;
    cloud.analysis.path = cloud.fileName;
    cloud.analysis.title = cloud.title;
    cloud.analysis.bpm = 124.0;
    cloud.analysis.has_bpm = true;
    adapter.mergeCloudTracks({cloud});
    ASSERT_TRUE(adapter.importFile(song, error)) << error;

    const juce::File library = scratch.file("library.json");
    ASSERT_TRUE(adapter.saveLibrary(library));
    EngineAdapter restarted(formats);
    ASSERT_TRUE(restarted.loadLibrary(library));
    auto lock = restarted.lockTracks();
    ASSERT_EQ(restarted.tracks.size(), 1u);
    EXPECT_EQ(restarted.tracks[0].path, song.getFullPathName().toStdString());
    EXPECT_EQ(restarted.tracks[0].title, "Night Drive");
    EXPECT_DOUBLE_EQ(restarted.tracks[0].bpm, 124.0);
}
} // namespace tovanel
