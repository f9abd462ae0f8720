/*
 * Tests PluginHost's crash markers and blacklist together. A marker file is kept on disk for each
 * live plug-in uid. It goes away when the plug-in leaves the chain or at an orderly end. Markers
 * left behind by a run are read at the next start by collectCrashedPlugins, and their uids become
 * the blacklist, which refuses adds and scans and flags restored slots. Tests play a restart by
 * resetting host and reopening settings from the scratch home.
 */
#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
using BlacklistFixture = PluginHostTestBase;

// One case for markerFileStem: the uid given and the part of the stem expected to come through
// readable.
struct StemCase
{
    const char* name;
    const char* uid;
    // Per the cases, "/", space and "," become "_", an empty uid becomes "plugin", and each of two
    // non-ASCII characters becomes one "_".
    const char* readablePart;
};

// Lets gtest name the case in failure output instead of dumping the struct's bytes.
void PrintTo(const StemCase& c, std::ostream* os)
{
    *os << c.name;
}

class MarkerStem : public testing::TestWithParam<StemCase>
{
};
} // namespace

TEST_P(MarkerStem, KeepsTheReadablePartAndAddsAHashOfTheUid)
{
    const auto uid = juce::String::fromUTF8(GetParam().uid);
    const auto stem = PluginHost::markerFileStem(uid);
    EXPECT_TRUE(stem.startsWith(GetParam().readablePart)) << stem;
    // The 17 is a "-" plus 16 hex digits, as the next check reads them; for the empty uid the stem
    // is "plugin" plus 17, so 23 characters.
    EXPECT_EQ(stem.length(), juce::String(GetParam().readablePart).length() + 17) << stem;
    EXPECT_TRUE(stem.fromLastOccurrenceOf("-", false, false).containsOnly("0123456789abcdef"));
    // The same uid must give the same stem on every call, or a marker could not be found again at
    // the next start.
    EXPECT_EQ(PluginHost::markerFileStem(uid), stem); // stable
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerStem,
    testing::Values(StemCase{"Path", "/usr/lib/vst3/Gain.vst3", "_usr_lib_vst3_Gain.vst3"},
                    StemCase{"Empty", "", "plugin"}, StemCase{"SpaceAndComma", "A b,c", "A_b_c"},
                    StemCase{"Chinese", "\xe6\xb7\xb7\xe9\x9f\xb3", "__"},
                    StemCase{"KeptAsTheyAre", "a_b-c.D9", "a_b-c.D9"}),
    [](const testing::TestParamInfo<StemCase>& info) { return std::string(info.param.name); });

// Each of these uids has a twin with the same readable part, so only the hash can keep the seven
// file names apart.
TEST(MarkerStemUniqueness, NamesThatReadAlikeGetTheirOwnFiles)
{
    // Same length in Chinese, same replaced characters, and two long names sharing 300 characters.
    const juce::String longPrefix = juce::String::repeatedString("x", 300);
    const juce::StringArray uids{juce::String::fromUTF8("/p/\xe6\xb7\xb7\xe9\x9f\xb3.vst3"),
                                 juce::String::fromUTF8("/p/\xe5\x8e\x8b\xe7\xbc\xa9.vst3"),
                                 "/p/a b.vst3",
                                 "/p/a,b.vst3",
                                 "/p/a_b.vst3",
                                 longPrefix + "1.vst3",
                                 longPrefix + "2.vst3"};
    std::set<juce::String> files;
    for (const auto& uid : uids)
    {
        const auto name = PluginHost::getCrashMarkerFile(uid).getFileName();
        // 255 bytes is a common file-name limit; the 300-character uids check that the name stays
        // within it.
        EXPECT_LE(static_cast<int>(name.getNumBytesAsUTF8()), 255) << name;
        EXPECT_TRUE(name.endsWith(".marker"));
        files.insert(name);
    }
    // The set drops duplicates, so an equal size means every uid got its own file.
    EXPECT_EQ(files.size(), static_cast<size_t>(uids.size()));
}

TEST_F(BlacklistFixture, MarkersFollowTheLivePlugins)
{
    EXPECT_TRUE(markerFiles().isEmpty());
    mount(testGainBundle());
    // Markers are kept per uid, not per slot.
    mount(testGainBundle()); // the same plug-in twice: one marker
    const auto uid = testGainBundle().getFullPathName();
    ASSERT_EQ(markerFiles(), juce::StringArray{PluginHost::getCrashMarkerFile(uid).getFileName()});

    // The marker is JSON with uid, name and time; a 'T' in the time matches an ISO 8601 date-time.
    const auto marker = juce::JSON::parse(PluginHost::getCrashMarkerFile(uid));
    EXPECT_EQ(marker.getProperty("uid", {}).toString(), uid);
    EXPECT_EQ(marker.getProperty("name", {}).toString(), "TestGain");
    EXPECT_TRUE(marker.getProperty("time", {}).toString().containsChar('T'));
    EXPECT_TRUE(PluginHost::getCrashMarkerFile(uid).loadFileAsString().contains("\r\n"));

    // Removing one slot deletes the file; the rebuild writes it again for the other.
    ASSERT_TRUE(host->removeSlot(0));
    // One slot is left, so its marker is written again.
    EXPECT_EQ(markerFiles().size(), 1);
    ASSERT_TRUE(host->removeSlot(0));
    EXPECT_TRUE(markerFiles().isEmpty());

    mount(testGainBundle());
    mount(home.linkToTestGain("B"));
    EXPECT_EQ(markerFiles().size(), 2);
    // This is the order of an orderly end, as in the child's mount-and-quit role: settings first,
    // then the markers.
    host->saveToSettings();
    host->removeAllCrashMarkers();
    EXPECT_TRUE(markerFiles().isEmpty());
    // The instances are unloaded before their markers go, so no loaded plug-in is left without a
    // marker.
    EXPECT_EQ(host->getNumLoaded(), 0); // the instances went first
    EXPECT_TRUE(host->liveMarkers.isEmpty());
}

TEST_F(BlacklistFixture, LeftoverMarkersBlacklistTheirPluginsAtTheNextStart)
{
    mount(testGainBundle());
    mount(home.linkToTestGain("B"));
    host->saveToSettings();
    // The expected crashed list, copied before liveMarkers is emptied.
    const auto uids = host->liveMarkers;
    // The run ends without removeAllCrashMarkers: the markers stay.
    host->liveMarkers.clear();
    host.reset();
    // One marker that is not JSON and one with no uid: collection must ignore both, and
    // clearBlacklist must leave both (checked below).
    PluginHost::getCrashMarkerDirectory().getChildFile("junk.marker").replaceWithText("not json");
    PluginHost::getCrashMarkerDirectory().getChildFile("nouid.marker").replaceWithText("{\"name\": \"x\"}");

    // Collecting before restoring, as the crash tests' start() does, lets the restored slots come
    // back already blacklisted.
    settings = home.openSettings();
    host = std::make_unique<PluginHost>(settings.get());
    auto crashed = host->collectCrashedPlugins();
    // Both sides are sorted so the comparison does not depend on the order markers are read.
    crashed.sort(false);
    auto expected = uids;
    expected.sort(false);
    EXPECT_EQ(crashed, expected);
    host->restoreFromSettings();
    ASSERT_EQ(host->slots.size(), 2u);
    for (const auto& slot : host->slots)
    {
        EXPECT_TRUE(slot.blacklisted);
        EXPECT_TRUE(slot.missing);
        // A blacklisted slot stays in the list but is missing and has nodeId 0.
        EXPECT_EQ(slot.nodeId, 0u);
    }
    juce::PluginDescription desc;
    ASSERT_TRUE(host->findKnownDescription(testGainBundle().getFullPathName(), desc));
    juce::String error;
    // The refusal adds no slot; the count stays at two.
    EXPECT_FALSE(host->addPlugin(desc, error));
    EXPECT_EQ(error, "refused: TestGain is blacklisted (crashed last run)");
    EXPECT_EQ(host->slots.size(), 2u);

    // The junk markers stay and are ignored; clearing deletes the blacklisted ones only.
    host->clearBlacklist();
    EXPECT_TRUE(host->blacklist.isEmpty());
    EXPECT_EQ(markerFiles(), (juce::StringArray{"junk.marker", "nouid.marker"}));
    // Clearing changes no slot flags; only the rebuild loads both plug-ins again (two loaded).
    EXPECT_TRUE(host->slots[0].blacklisted); // until the next rebuild
    host->rebuildChain();
    EXPECT_EQ(host->getNumLoaded(), 2);
}

// Marker files are read back from disk: one nested far deeper than any marker is (JUCE's JSON
// reader would recurse once per level until the stack runs out) is skipped like any other
// unreadable one, and the readable markers beside it still count.
TEST_F(BlacklistFixture, DeeplyNestedMarkersAreSkipped)
{
    // Created here because no marker has been written yet in this fixture.
    const auto folder = PluginHost::getCrashMarkerDirectory();
    ASSERT_TRUE(folder.createDirectory());
    // 200000 levels, far deeper than a reader that recurses per level can survive.
    constexpr int depth = 200000;
    const auto open = [](const char* text) { return juce::String::repeatedString(text, depth); };
    folder.getChildFile("arrays.marker").replaceWithText(open("[") + open("]"));
    // Three shapes: bare arrays, objects nested under "uid", and a readable uid whose name member
    // is deep. The last would yield a uid if it were read member by member, so the whole file must
    // be refused.
    folder.getChildFile("objects.marker").replaceWithText(open("{\"uid\": ") + "\"/deep.vst3\"" + open("}"));
    folder.getChildFile("member.marker")
        .replaceWithText("{\"uid\": \"/member.vst3\", \"name\": " + open("[") + open("]") + "}");
    PluginHost::Slot crashed;
    crashed.desc.name = "Crashed";
    host->writeCrashMarker("/crashed.vst3", crashed);
    host->liveMarkers.clear(); // as if the run had ended without an orderly shutdown

    // Only the marker from writeCrashMarker yields a uid; the deep ones are skipped without being
    // deleted.
    EXPECT_EQ(host->collectCrashedPlugins(), juce::StringArray{"/crashed.vst3"});
    EXPECT_EQ(host->blacklist, juce::StringArray{"/crashed.vst3"});
    EXPECT_EQ(markerFiles().size(), 4); // all left on disk
}

TEST_F(BlacklistFixture, BlacklistRoundTripsThroughTheSettings)
{
    // The third uid already holds "%2C", to check that the escaping reverses exactly.
    host->blacklist = {"/plugins/with,comma.vst3", "/plain.vst3", "/odd%2Cname.vst3"};
    host->saveBlacklist();
    // "," is written as %2C and "%" as %25, so "/odd%2Cname" is stored as "/odd%252Cname" and
    // loads back unchanged.
    EXPECT_EQ(settings->getValue("plugins/blacklist"),
              "/plugins/with%2Ccomma.vst3,/plain.vst3,/odd%252Cname.vst3");
    PluginHost other(settings.get());
    other.loadBlacklist();
    EXPECT_EQ(other.blacklist, host->blacklist);

    // Empty and blank entries, including leading and trailing commas, are dropped on load.
    settings->setValue("plugins/blacklist", ",/a.vst3, ,,/b.vst3,");
    other.loadBlacklist();
    EXPECT_EQ(other.blacklist, (juce::StringArray{"/a.vst3", "/b.vst3"}));

    // unblacklist saves at once: the stored value is rewritten to the one uid left.
    other.unblacklist("/a.vst3");
    EXPECT_EQ(settings->getValue("plugins/blacklist"), "/b.vst3");
    EXPECT_FALSE(other.isBlacklisted("/a.vst3"));
    EXPECT_TRUE(other.isBlacklisted("/b.vst3"));
}

TEST_F(BlacklistFixture, ScansSkipBlacklistedFiles)
{
    const auto folder = home.folder().getChildFile("vst");
    folder.createDirectory();
    // The uid is the link's full path under the scratch folder, and that path is what the
    // blacklist matches.
    testGainBundle().createSymbolicLink(folder.getChildFile("TestGain.vst3"), true);
    const auto uid = folder.getChildFile("TestGain.vst3").getFullPathName();
    host->blacklist.add(uid);

    juce::String error;
    EXPECT_FALSE(host->scanPluginFile(juce::File(uid), error));
    // A scan refusal names the file, where addPlugin's refusal names the plug-in.
    EXPECT_EQ(error, "refused: TestGain.vst3 is blacklisted (crashed last run)");
    // The directory scan skips the blacklisted file, so it finds no types and knownList stays
    // empty.
    EXPECT_EQ(host->scanDirectory(folder, error), 0);
    EXPECT_EQ(host->knownList.getNumTypes(), 0);
}
