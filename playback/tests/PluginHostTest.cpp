/*
 * Runs PluginHost end to end through the shared fixture, which supplies `host`, `home`,
 * `settings`, `mount` and `restart`. Each test mounts TestGain bundles, or links to them so that
 * one plug-in can sit in the chain as several files, with a gain and an offset. It then runs a
 * test signal through `runChain` and compares the result with gain * input + offset using
 * `maxDifference`. The processing tests cover bypass, chain order, changing block lengths and the
 * muted start before a pending prepare. Other tests check edits with bad indices and failed loads,
 * pin the exact scan error texts, and check what survives `restart()` and the settings file,
 * including unreadable or deeply nested values.
 */
#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace juce
{
// JUCE's own step of its message loop on Linux (what the run loop calls).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using HostFixture = PluginHostTestBase;
} // namespace

//==================================================================================================
// Processing

TEST_F(HostFixture, NewHostPassesAudioThroughAndSavesAnEmptyChain)
{
    const auto input = testSignal(2048);
    // An empty chain must copy the signal bit for bit, so this test demands a difference of
    // exactly zero rather than a tolerance.
    EXPECT_EQ(maxDifference(runChain(*host, input, {512}, 512), input, 1.0f, 0.0f), 0.0f);
    EXPECT_EQ(host->chainToJson(), "[]");
    host->saveToSettings();
    // The saved chain lives under the key "plugins/chain", read back here through a separate
    // settings object opened on the same home.
    EXPECT_EQ(home.openSettings()->getValue("plugins/chain"), "[]");
}

TEST_F(HostFixture, GainChangesTheOutputByExactlyTheGain)
{
    mount(testGainBundle(), 0.37f);
    const float gain = pluginParameter(*host->getSlotProcessor(0), "Gain");
    EXPECT_NEAR(gain, 0.37f, 1e-6f);
    const auto input = testSignal(4096);
    EXPECT_LE(maxDifference(runChain(*host, input, {512}, 512), input, gain, 0.0f), 1e-6f);
    EXPECT_EQ(host->getNumActive(), 1);
    // The counter `getNumActive()` and the atomic `numActive` read by the audio side must agree
    // after a mount.
    EXPECT_EQ(host->numActive.load(), 1);
}

TEST_F(HostFixture, BypassedSlotsPassTheBlockUnchanged)
{
    mount(testGainBundle(), 2.5f);
    mount(home.linkToTestGain("Second"), 0.5f, 0.25f);
    host->setSlotBypassed(0, true);
    host->setSlotBypassed(1, true);
    // Both slots are bypassed, so the count drops to zero and the output must equal the input
    // exactly.
    EXPECT_EQ(host->getNumActive(), 0);
    const auto input = testSignal(2048);
    EXPECT_EQ(maxDifference(runChain(*host, input, {512}, 512), input, 1.0f, 0.0f), 0.0f);

    // One of them back on: only it acts.
    host->setSlotBypassed(1, false);
    // Only slot 1 acts now, so the expected output is 0.5x + 0.25; slot 0's gain of 2.5 must not
    // show up.
    EXPECT_LE(maxDifference(runChain(*host, input, {512}, 512), input, 0.5f, 0.25f), 1e-6f);
}

TEST_F(HostFixture, SlotsProcessInChainOrder)
{
    // gain 2 then offset 0.25: 2x + 0.25; the other way round: 2(x + 0.25) = 2x + 0.5.
    mount(testGainBundle(), 2.0f);
    mount(home.linkToTestGain("Offset"), 1.0f, 0.25f);
    const auto input = testSignal(2048);
    // Worked example: x = 0.1 gives 2 * 0.1 + 0.25 = 0.45 in this order; after the move below it
    // gives 2 * (0.1 + 0.25) = 0.7.
    EXPECT_LE(maxDifference(runChain(*host, input, {256}, 256), input, 2.0f, 0.25f), 1e-6f);

    ASSERT_TRUE(host->moveSlot(1, 0));
    // Both slots are TestGain, so the link's folder in the path is what shows the Offset slot is
    // now first.
    EXPECT_TRUE(host->slots[0].desc.fileOrIdentifier.contains("/Offset/"));
    EXPECT_LE(maxDifference(runChain(*host, input, {256}, 256), input, 2.0f, 0.5f), 1e-6f);
}

// Through the resampler the block length changes on every call: the chain regroups the blocks to
// its prepared length and lags by exactly that length, the same for any pattern of lengths.
TEST_F(HostFixture, BlocksOfChangingLengthComeOutLateByOnePreparedBlock)
{
    mount(testGainBundle(), 0.5f, 0.125f);
    const auto input = testSignal(20000);
    // The patterns are 470 and 471 (always below 512), a mix of 64, 1000, 3 and 2048 (around 512),
    // and 511 (one short of it). Each must come out delayed by exactly 512 samples, which is the
    // fifth argument of `maxDifference`.
    for (const auto& lengths : std::vector<std::vector<int>>{{470, 471}, {64, 1000, 3, 2048}, {511}})
    {
        const auto output = runChain(*host, input, lengths, 512);
        // The first length is streamed so a failure shows which pattern broke.
        EXPECT_LE(maxDifference(output, input, 0.5f, 0.125f, 512), 1e-6f) << lengths.front();
    }
}

TEST_F(HostFixture, UnpreparedChainPassesAudioThrough)
{
    mount(testGainBundle(), 3.0f);
    auto block = testSignal(512);
    const auto input = block;
    // Before any prepare, the chain leaves the block untouched despite a gain of 3; after prepare
    // and release it must do the same again.
    host->processChain(block);
    EXPECT_EQ(maxDifference(block, input, 1.0f, 0.0f), 0.0f);
    host->prepareChain(44100.0, 512);
    host->releaseChain();
    host->processChain(block);
    EXPECT_EQ(maxDifference(block, input, 1.0f, 0.0f), 0.0f);
}

// A device that starts on a thread of its own prepares the chain there, and the graph is prepared on
// the message thread a little later. The blocks in between cannot go through any chain: they come
// out silent rather than dry, and the chain's output fades in after them over 8 ms.
TEST_F(HostFixture, BlocksBeforeAPendingPrepareAreMutedAndTheChainFadesIn)
{
    mount(testGainBundle(), 0.5f);
    const auto input = testSignal(4 * 512);
    auto output = input;
    const auto process = [&](int block)
    {
        // The view aliases the 512-sample slice of `output` for this block, so processing in place
        // writes straight into `output`.
        float* channels[2] = {output.getWritePointer(0, block * 512), output.getWritePointer(1, block * 512)};
        juce::AudioBuffer<float> view(channels, 2, 512);
        host->processChain(view);
    };
    std::thread device(
        [&]
        {
            // Runs prepare off the message thread, as a device thread would; after the join,
            // `prepared` must still be false, because the graph is prepared later on the message
            // thread.
            host->prepareChain(44100.0, 512);
            process(0);
        });
    device.join();
    EXPECT_FALSE(host->prepared.load());
    const auto end = juce::Time::getMillisecondCounter() + 5000;
    // Pumps JUCE's message queue for up to 5 seconds until the message thread has finished
    // preparing.
    while (!host->prepared.load() && juce::Time::getMillisecondCounter() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    ASSERT_TRUE(host->prepared.load());
    for (int block = 1; block < 4; ++block)
        process(block);

    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < output.getNumSamples(); ++i)
        {
            const int sinceMute = i - 512;
            // Block 0 is silent. The gain then ramps linearly from 0 to 0.5 over 353 samples,
            // about 8 ms at 44100 Hz. For example, i = 612 gives 0.5 * 100 / 353 ≈ 0.142. Every
            // sample after the ramp is scaled by 0.5.
            const float gain = i < 512           ? 0.0f
                               : sinceMute < 353 ? 0.5f * static_cast<float>(sinceMute) / 353.0f
                                                 : 0.5f;
            worst = std::max(worst, std::abs(output.getSample(ch, i) - input.getSample(ch, i) * gain));
        }
    EXPECT_LE(worst, 1e-6f);
}

//==================================================================================================
// Chain edits

TEST_F(HostFixture, EditorChangesSurviveAddingMovingAndRemovingAnotherPlugin)
{
    mount(testGainBundle(), 1.0f);
    // The value is set on the processor itself, outside anything the host stored. Each later
    // rebuild (mount, move, remove) must carry it over.
    setPluginParameter(*host->getSlotProcessor(0), "Gain", 3.0f); // as an editor would
    mount(home.linkToTestGain("Other"), 1.0f);
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(0), "Gain"), 3.0f, 1e-6f);
    ASSERT_TRUE(host->moveSlot(0, 1));
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(1), "Gain"), 3.0f, 1e-6f);
    // After the move, the Gain-3 instance sits at index 1; removing index 0 (the other plug-in)
    // brings it back to index 0.
    ASSERT_TRUE(host->removeSlot(0));
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(0), "Gain"), 3.0f, 1e-6f);
}

TEST_F(HostFixture, OutOfRangeEditsChangeNothing)
{
    mount(testGainBundle());
    mount(home.linkToTestGain("Two"));
    const auto before = host->chainToJson();
    // `{0,0}` and `{1,1}` are rejected as no-ops, `{0,2}` and `{2,0}` use an index equal to the
    // size, and the rest are negative.
    for (const auto& [from, to] :
         std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {0, 2}, {-1, 0}, {2, 0}, {0, -1}})
        EXPECT_FALSE(host->moveSlot(from, to)) << from << "->" << to;
    EXPECT_FALSE(host->removeSlot(2));
    EXPECT_FALSE(host->removeSlot(-1));
    // An out-of-range bypass returns nothing to check, so the unchanged JSON below is the proof
    // that it did nothing.
    host->setSlotBypassed(5, true);
    EXPECT_EQ(host->chainToJson(), before);
    EXPECT_EQ(host->getSlotProcessor(2), nullptr);
    EXPECT_TRUE(host->getSlotStateBase64(-1).isEmpty());
}

TEST_F(HostFixture, MonoPluginIsNotMounted)
{
    const auto desc = knownTestGain(*host, testGainBundle());
    ::setenv("TESTGAIN_FAULT", "mono", 1);
    juce::String error;
    const bool added = host->addPlugin(desc, error);
    ::unsetenv("TESTGAIN_FAULT");
    EXPECT_FALSE(added);
    EXPECT_EQ(error, "could not instantiate TestGain");
    EXPECT_TRUE(host->slots.empty());
    EXPECT_EQ(host->numActive.load(), 0);
    // A failed add leaves no crash-marker file behind.
    EXPECT_TRUE(markerFiles().isEmpty());
}

TEST_F(HostFixture, PluginThatCannotBeCreatedIsNotMounted)
{
    juce::PluginDescription desc;
    desc.name = "Ghost";
    // This bundle is never created in the home folder, so instantiation fails and the error names
    // the description's name.
    desc.fileOrIdentifier = home.folder().getChildFile("Ghost.vst3").getFullPathName();
    juce::String error;
    EXPECT_FALSE(host->addPlugin(desc, error));
    EXPECT_EQ(error, "could not instantiate Ghost");
    EXPECT_TRUE(host->slots.empty());
}

//==================================================================================================
// Scanning

TEST_F(HostFixture, ScanErrors)
{
    juce::String error;
    const auto absent = home.folder().getChildFile("absent.vst3");
    EXPECT_FALSE(host->scanPluginFile(absent, error));
    // Each kind of failure has its own text. A missing file or folder is named by its full path,
    // and the other cases by file name only.
    EXPECT_EQ(error, "file not found: " + absent.getFullPathName());

    const auto text = home.folder().getChildFile("notes.txt");
    text.replaceWithText("not a plug-in");
    EXPECT_FALSE(host->scanPluginFile(text, error));
    EXPECT_EQ(error, "no known plugin format handles notes.txt");

    const auto empty = home.folder().getChildFile("Empty.vst3");
    empty.createDirectory();
    EXPECT_FALSE(host->scanPluginFile(empty, error));
    EXPECT_EQ(error, "no plugin found in Empty.vst3");

    // TestSynth is an instrument: the scan returns false, yet its description still enters
    // `knownList`, and `getAvailableEffects` filters it out.
    EXPECT_FALSE(host->scanPluginFile(testSynthBundle(), error));
    EXPECT_EQ(error, "only instruments found in TestSynth.vst3 (this host is effects-only)");
    EXPECT_EQ(host->knownList.getNumTypes(), 1); // known all the same
    EXPECT_TRUE(host->getAvailableEffects().isEmpty());

    // `scanDirectory` returns the number of plug-ins found, 0 for a plain file or an empty folder,
    // each with its own error text.
    EXPECT_EQ(host->scanDirectory(text, error), 0);
    EXPECT_EQ(error, "not a directory: " + text.getFullPathName());
    const auto nothing = home.folder().getChildFile("nothing");
    nothing.createDirectory();
    EXPECT_EQ(host->scanDirectory(nothing, error), 0);
    EXPECT_EQ(error, "no plugins found under " + nothing.getFullPathName());
    EXPECT_TRUE(markerFiles().isEmpty()); // a completed scan leaves no marker
}

TEST_F(HostFixture, FolderScanFindsEffectsAndInstrumentsAndSurvivesALinkCycle)
{
    const auto folder = home.folder().getChildFile("plugins");
    folder.getChildFile("sub").createDirectory();
    testGainBundle().createSymbolicLink(folder.getChildFile("sub/TestGain.vst3"), true);
    testSynthBundle().createSymbolicLink(folder.getChildFile("TestSynth.vst3"), true);
    // The link from sub back to the folder itself forms a cycle. The scan must end, and the count
    // of 2 shows each bundle counted once.
    folder.createSymbolicLink(folder.getChildFile("sub/loop"), true); // back up: a cycle

    juce::String error;
    // The error text is printed if the count is wrong.
    EXPECT_EQ(host->scanDirectory(folder, error), 2) << error;
    const auto effects = host->getAvailableEffects();
    ASSERT_EQ(effects.size(), 1);
    EXPECT_EQ(effects[0].name, "TestGain");
}

TEST_F(HostFixture, DefaultLocationsAreTheUsersVst3Folder)
{
    juce::String error;
    // The fixture's home folder stands as the user's home. With no .vst3 folder in it yet, nothing
    // is found and the error says so.
    EXPECT_EQ(host->scanDefaultLocations(error), 0);
    EXPECT_EQ(error, "no plugins found in the default locations");

    const auto userFolder = home.folder().getChildFile(".vst3");
    userFolder.createDirectory();
    testGainBundle().createSymbolicLink(userFolder.getChildFile("TestGain.vst3"), true);
    // The previous call left an error text, so it is cleared first to show that a successful scan
    // leaves it empty.
    error.clear();
    EXPECT_EQ(host->scanDefaultLocations(error), 1);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(host->getAvailableEffects().size(), 1);
}

//==================================================================================================
// Persistence

TEST_F(HostFixture, ChainOrderBypassAndStateSurviveARestart)
{
    mount(testGainBundle(), 0.75f);
    mount(home.linkToTestGain("Second"), 2.0f, -0.5f);
    host->setSlotBypassed(0, true);
    setPluginParameter(*host->getSlotProcessor(1), "Gain", 1.5f); // changed after mounting
    // Order, bypass and a parameter changed after mounting must all come back from the settings
    // after the restart.
    restart();

    ASSERT_EQ(host->slots.size(), 2u);
    EXPECT_EQ(host->slots[0].desc.fileOrIdentifier, testGainBundle().getFullPathName());
    EXPECT_TRUE(host->slots[0].bypassed);
    EXPECT_TRUE(host->slots[1].desc.fileOrIdentifier.contains("/Second/"));
    EXPECT_FALSE(host->slots[1].bypassed);
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(0), "Gain"), 0.75f, 1e-6f);
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(1), "Gain"), 1.5f, 1e-6f);
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(1), "Offset"), -0.5f, 1e-6f);
    const auto input = testSignal(2048);
    // Slot 0 is bypassed, so only slot 1 acts: 1.5x - 0.5. For example, x = 0.2 gives -0.2.
    EXPECT_LE(maxDifference(runChain(*host, input, {512}, 512), input, 1.5f, -0.5f), 1e-6f);
}

TEST_F(HostFixture, SlotWhoseFileIsGoneComesBackMissingAndIsSavedBackUnchanged)
{
    // A link is used so deleting it later removes the plug-in's file without touching the real
    // bundle.
    const auto link = home.linkToTestGain("Gone");
    mount(link, 0.5f);
    restart();
    ASSERT_EQ(host->getNumLoaded(), 1);
    const auto saved = host->chainToJson();

    link.deleteFile();
    restart();
    ASSERT_EQ(host->slots.size(), 1u);
    // The slot stays in the chain marked missing, with node id 0 (no graph node), and is not
    // counted as loaded.
    EXPECT_TRUE(host->slots[0].missing);
    EXPECT_EQ(host->slots[0].nodeId, 0u);
    EXPECT_EQ(host->getNumLoaded(), 0);
    // The missing slot's entry must be written back unchanged, and must survive one more save and
    // restart.
    EXPECT_EQ(host->chainToJson(), saved);
    restart();
    EXPECT_EQ(host->chainToJson(), saved);
}

TEST_F(HostFixture, RestoreReadsOnlyArraysAndDropsEntriesWithoutUid)
{
    // Only a top-level JSON array is accepted; an object or unparsable text returns false and
    // mounts nothing.
    EXPECT_FALSE(host->restoreChainFromJson("{\"uid\": \"x\"}"));
    EXPECT_FALSE(host->restoreChainFromJson("not json"));
    EXPECT_TRUE(host->slots.empty());

    // There are five entries. The ones with an empty or absent uid are dropped, leaving 3 slots.
    // Only the boolean true sets bypass: the string "true" and the number 1 do not. The state
    // string is kept as written. The /nowhere paths make every slot missing.
    const auto text =
        "[{\"uid\": \"\", \"name\": \"empty\"}, {\"name\": \"absent\"},"
        " {\"uid\": \"/nowhere/A.vst3\", \"name\": \"A\", \"bypassed\": \"true\"},"
        " {\"uid\": \"/nowhere/B.vst3\", \"name\": \"B\", \"bypassed\": 1, \"state\": \"3.abc\"},"
        " {\"uid\": \"/nowhere/C.vst3\", \"name\": \"C\", \"bypassed\": true}]";
    ASSERT_TRUE(host->restoreChainFromJson(text));
    ASSERT_EQ(host->slots.size(), 3u);
    EXPECT_FALSE(host->slots[0].bypassed);
    EXPECT_FALSE(host->slots[1].bypassed);
    EXPECT_TRUE(host->slots[2].bypassed);
    EXPECT_EQ(host->slots[1].state, "3.abc");
    for (const auto& slot : host->slots)
        EXPECT_TRUE(slot.missing);
}

// Restoring a saved chain over a loaded one takes the loaded instances out of the graph: nothing of
// the old chain feeds the output afterwards.
TEST_F(HostFixture, RestoringOverALoadedChainLeavesNoOldInstanceRunning)
{
    const auto uid = testGainBundle().getFullPathName();
    mount(testGainBundle(), 1.0f, 0.5f);
    host->prepareChain(44100.0, 512);
    juce::AudioBuffer<float> zeros(2, 512);
    zeros.clear();
    juce::MidiBuffer midi;

    ASSERT_TRUE(host->restoreChainFromJson("[]"));
    EXPECT_TRUE(host->slots.empty());
    // Only the graph's input and output nodes remain, so no old instance is left in the graph.
    EXPECT_EQ(host->graph.getNumNodes(), 2); // the input and the output only
    auto block = zeros;
    host->graph.processBlock(block, midi);
    // The old chain added an offset of 0.5, so any old instance still feeding the output would
    // turn these zeros into 0.5.
    EXPECT_EQ(maxDifference(block, zeros, 1.0f, 0.0f), 0.0f);
    EXPECT_TRUE(host->liveMarkers.isEmpty());
    EXPECT_FALSE(PluginHost::getCrashMarkerFile(uid).existsAsFile());

    // Over a loaded chain again, with a chain of one plain TestGain: its output alone comes out.
    mount(testGainBundle(), 1.0f, 0.5f);
    // The entry carries no state, so the mounted offset of 0.5 must not survive. The 3 nodes are
    // input, output and this single instance.
    ASSERT_TRUE(host->restoreChainFromJson("[{\"uid\": \"" + uid + "\", \"name\": \"TestGain\"}]"));
    ASSERT_EQ(host->getNumLoaded(), 1);
    EXPECT_EQ(host->graph.getNumNodes(), 3);
    const auto input = testSignal(2048);
    EXPECT_LE(maxDifference(runChain(*host, input, {512}, 512), input, 1.0f, 0.0f), 1e-6f);
}

// The saved chain and the known-plugin list are read back from the settings file: a value nested
// far deeper than either ever is (JUCE's readers would recurse once per level until the stack runs
// out) is not read; the chain and the list stay empty as for any other unreadable value.
TEST_F(HostFixture, DeeplyNestedSettingsAreNotRead)
{
    // Each value is 100000 levels deep. The first is bare nested arrays, the second nests arrays
    // as a slot's state, and the third nests objects after a single-quoted string holding a double
    // quote.
    constexpr int depth = 100000;
    const auto repeated = [](const char* text) { return juce::String::repeatedString(text, depth); };
    const auto uid = testGainBundle().getFullPathName();
    const juce::StringArray chains{
        repeated("[") + repeated("]"),
        "[{\"uid\": \"" + uid + "\", \"state\": " + repeated("[") + repeated("]") + "}]",
        // JUCE's reader also takes single-quoted strings, so a double quote inside one opens nothing.
        "[{\"uid\": \"" + uid + "\", \"name\": '\"', \"state\": " + repeated("{\"a\": ") + "1" +
            repeated("}") + "}]"};
    for (const auto& chain : chains)
    {
        settings->setValue("plugins/chain", chain);
        host->restoreFromSettings();
        // Both ways in must reject each value: restoring from the settings leaves no slots, and
        // restoring directly returns false.
        EXPECT_TRUE(host->slots.empty());
        EXPECT_FALSE(host->restoreChainFromJson(chain));
    }

    // The known list: JUCE's settings file would parse the value as XML again whenever it saves, so
    // the unreadable value goes.
    settings->setValue("plugins/knownPluginsXml", repeated("<a>") + repeated("</a>"));
    // The value is 100000 nested XML elements. Loading drops it, so the type list stays empty, the
    // key is removed and the file can be saved again.
    host->loadKnownPlugins();
    EXPECT_EQ(host->knownList.getNumTypes(), 0);
    EXPECT_FALSE(settings->containsKey("plugins/knownPluginsXml"));
    EXPECT_TRUE(settings->saveIfNeeded());
}

TEST_F(HostFixture, RestoreMatchesUidAndName)
{
    // One bundle known with two plug-ins in it: the saved name picks the right one.
    const auto uid = testGainBundle().getFullPathName();
    // The twin shares the bundle's path but differs in name and both ids, so the known list holds
    // both; the saved name then picks between them.
    knownTestGain(*host, testGainBundle());
    juce::PluginDescription twin;
    ASSERT_TRUE(host->findKnownDescription(uid, twin));
    twin.name = "TestGain Twin";
    twin.uniqueId += 1;
    twin.deprecatedUid += 1;
    host->knownList.addType(twin);

    ASSERT_TRUE(host->restoreChainFromJson("[{\"uid\": \"" + uid + "\", \"name\": \"TestGain Twin\"}]"));
    EXPECT_EQ(host->slots[0].desc.name, "TestGain Twin");
    ASSERT_TRUE(host->restoreChainFromJson("[{\"uid\": \"" + uid + "\", \"name\": \"TestGain\"}]"));
    EXPECT_EQ(host->slots[0].desc.name, "TestGain");
    EXPECT_FALSE(host->slots[0].missing);
}

TEST_F(HostFixture, KnownListSurvivesARestart)
{
    juce::String error;
    // The failed instrument scan still records TestSynth, so after the restart 2 types are known
    // and 1 effect is offered.
    host->scanPluginFile(testSynthBundle(), error);
    knownTestGain(*host, testGainBundle());
    restart();
    EXPECT_EQ(host->knownList.getNumTypes(), 2);
    EXPECT_EQ(host->getAvailableEffects().size(), 1);

    settings->setValue("plugins/knownPluginsXml", "<unclosed");
    // A fresh host built on the same settings must read malformed XML as an empty list rather than
    // fail.
    PluginHost fresh(settings.get());
    fresh.loadKnownPlugins();
    EXPECT_EQ(fresh.knownList.getNumTypes(), 0);
}
