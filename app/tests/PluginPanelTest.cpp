// The effects page over a real plug-in host and the TestGain plug-in our build makes.
#include "tovanel/PluginPanel.h"
#include "tovanel/AppSettings.h"
#include "tovanel/MainLayout.h"
#include "tovanel/Palette.h"
#include "tovanel/Utf8Text.h"

#include "support/AppTestSupport.h"
#include "support/PageTestSupport.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
using apptest::drainMessages;
using apptest::pressKey;

juce::File testGainBundle()
{
    return juce::File(TOVANEL_TESTGAIN_VST3);
}

class EffectsPage : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(testGainBundle().exists()) << testGainBundle().getFullPathName();
        settingsFile = std::make_unique<juce::PropertiesFile>(AppSettings::options());
    }
    void TearDown() override
    {
        panel.reset();
        host.reset();
    }

    // A host restored from the settings file as at start-up, and the page over it.
    void open()
    {
        host = std::make_unique<PluginHost>(settingsFile.get());
        host->restoreFromSettings();
        panel = std::make_unique<PluginPanel>(*host);
        panel->onChainChanged = [this] { ++chainChanges; };
        panel->setSize(483, 382);
    }

    // Scans the bundle's folder through the page, as the folder dialog's answer does.
    void scanTestGain()
    {
        panel->scanChosenFolder(testGainBundle().getParentDirectory());
        ASSERT_EQ(panel->available.size(), 1);
    }

    void mountTestGain()
    {
        panel->pluginList.selectRow(0);
        panel->onMountSelected();
    }

    // Presses a row's control by keyboard and lets the posted action run.
    void press(juce::Button& button)
    {
        pressKey(button, juce::KeyPress(juce::KeyPress::returnKey));
        drainMessages();
    }

    PluginPanel::SlotRow& row(int i) { return *panel->getRows()[static_cast<std::size_t>(i)]; }

    apptest::ScopedHome home{"effects"};
    std::unique_ptr<juce::PropertiesFile> settingsFile;
    std::unique_ptr<PluginHost> host;
    std::unique_ptr<PluginPanel> panel;
    int chainChanges = 0;
};

TEST_F(EffectsPage, EmptyChainWithoutBlacklist)
{
    open();
    EXPECT_TRUE(panel->getRows().empty());
    EXPECT_FALSE(panel->clearBlacklistButton.isVisible());
    EXPECT_TRUE(panel->blacklistLabel.getText().isEmpty());
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("链是空的：先扫描，再挂载一个效果。"));
    panel->onMountSelected();
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("先在上面选一个插件再挂载。"));
}

TEST_F(EffectsPage, ScanMountBypassMoveAndRemoveTestGain)
{
    open();
    panel->scanChosenFolder(juce::File()); // a cancelled dialog
    EXPECT_EQ(chainChanges, 0);
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("链是空的：先扫描，再挂载一个效果。"));

    scanTestGain();
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("扫描完成：新增 1 个插件。"));
    EXPECT_EQ(chainChanges, 1);

    mountTestGain();
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("已挂载：TestGain"));
    mountTestGain();
    ASSERT_EQ(panel->getRows().size(), 2u);
    EXPECT_EQ(row(0).nameLabel.getText(), "TestGain");
    EXPECT_FALSE(row(0).upButton.isEnabled());
    EXPECT_TRUE(row(0).downButton.isEnabled());
    EXPECT_FALSE(row(1).downButton.isEnabled());
    EXPECT_TRUE(row(0).bypassToggle.isEnabled());
    EXPECT_TRUE(row(0).editorButton.isEnabled());

    // Bypass the first slot: the row that was pressed is rebuilt only after its click returned.
    press(row(0).bypassToggle);
    EXPECT_TRUE(host->slots[0].bypassed);
    EXPECT_TRUE(row(0).bypassToggle.getToggleState()); // the rebuilt row reads the slot again
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("链上有 2 个插件，其中 1 个正在生效。"));

    // The second slot up: the bypassed one is second now.
    press(row(1).upButton);
    EXPECT_FALSE(host->slots[0].bypassed);
    EXPECT_TRUE(host->slots[1].bypassed);
    EXPECT_FALSE(row(0).bypassToggle.getToggleState());

    const int changes = chainChanges;
    press(row(0).removeButton);
    ASSERT_EQ(host->slots.size(), 1u);
    EXPECT_TRUE(host->slots[0].bypassed);
    EXPECT_EQ(chainChanges, changes + 1);
    EXPECT_FALSE(row(0).upButton.isEnabled());
    EXPECT_FALSE(row(0).downButton.isEnabled());
}

TEST_F(EffectsPage, OneEditorWindowPerSlotClosedBeforeTheChainChanges)
{
    if (!apptest::haveDisplay())
        GTEST_SKIP() << "no display";
    open();
    scanTestGain();
    mountTestGain();
    mountTestGain();

    press(row(0).editorButton);
    ASSERT_EQ(panel->getNumEditorWindows(), 1);
    press(row(0).editorButton); // raised, not a second window on the same instance
    EXPECT_EQ(panel->getNumEditorWindows(), 1);
    press(row(1).editorButton);
    EXPECT_EQ(panel->getNumEditorWindows(), 2);

    // Closing one window removes it on a later turn of the message loop, not inside the click.
    PluginEditorWindow* first = panel->getEditorWindow(0);
    ASSERT_NE(first, nullptr);
    first->closeButtonPressed();
    EXPECT_EQ(panel->getNumEditorWindows(), 2);
    drainMessages();
    EXPECT_EQ(panel->getNumEditorWindows(), 1);

    // A move rebuilds every instance: the open editor goes first.
    press(row(1).upButton);
    EXPECT_EQ(panel->getNumEditorWindows(), 0);
    press(row(0).editorButton);
    EXPECT_EQ(panel->getNumEditorWindows(), 1);
    press(row(1).removeButton);
    EXPECT_EQ(panel->getNumEditorWindows(), 0);
    ASSERT_EQ(host->slots.size(), 1u);

    // A window left open goes with the page, before the host.
    press(row(0).editorButton);
    EXPECT_EQ(panel->getNumEditorWindows(), 1);
}

TEST_F(EffectsPage, SettingsNamingMissingAndBlacklistedSlots)
{
    // A first run mounts TestGain; the settings then name it, a plug-in that is gone and a
    // blacklisted entry.
    open();
    scanTestGain();
    mountTestGain();
    const juce::String uid = host->slots[0].desc.fileOrIdentifier;
    panel.reset();
    host->saveToSettings();
    host.reset();

    juce::Array<juce::var> chain;
    for (const auto& [slotUid, name] : std::vector<std::pair<juce::String, juce::String>>{
             {uid, "TestGain"}, {"/gone/Vanished.vst3", ""}, {"/gone/Crashy.vst3", "Crashy"}})
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty("uid", slotUid);
        entry->setProperty("name", name);
        entry->setProperty("bypassed", false);
        entry->setProperty("state", "");
        chain.add(juce::var(entry));
    }
    settingsFile->setValue("plugins/chain", juce::JSON::toString(juce::var(chain), true));
    settingsFile->setValue("plugins/blacklist", "/gone/Crashy.vst3");
    open();

    ASSERT_EQ(panel->getRows().size(), 3u);
    EXPECT_EQ(row(0).nameLabel.getText(), "TestGain");
    EXPECT_EQ(row(1).nameLabel.getText(), utf8("/gone/Vanished.vst3（缺失）"));
    EXPECT_FALSE(row(1).bypassToggle.isEnabled());
    EXPECT_FALSE(row(1).editorButton.isEnabled());
    EXPECT_EQ(row(2).nameLabel.getText(), utf8("Crashy（黑名单，已跳过）"));
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("链上有 3 个插件，其中 1 个正在生效。"));
    EXPECT_EQ(panel->blacklistLabel.getText(), utf8("上次崩溃跳过的插件（黑名单）：Crashy.vst3"));
    EXPECT_EQ(panel->blacklistLabel.getTooltip(), utf8("上次崩溃跳过的插件（黑名单）：\n/gone/Crashy.vst3"));
    EXPECT_TRUE(panel->clearBlacklistButton.isVisible());

    // At the start size the clear button sits inside the page, clear of the line, and has room.
    const auto clear = panel->clearBlacklistButton.getBounds();
    EXPECT_LE(clear.getRight(), panel->getWidth() - 6);
    EXPECT_GE(clear.getWidth(), 100);
    EXPECT_FALSE(panel->blacklistLabel.getBounds().intersects(clear));

    press(panel->clearBlacklistButton);
    EXPECT_FALSE(panel->clearBlacklistButton.isVisible());
    EXPECT_TRUE(panel->blacklistLabel.getText().isEmpty());
    EXPECT_EQ(panel->chainStatusLabel.getText(), utf8("黑名单已清除；被跳过的插件要重新挂载才会进链。"));
    EXPECT_EQ(row(2).nameLabel.getText(), utf8("Crashy（黑名单，已跳过）")); // until the next rebuild
}

// Blacklisted plug-ins are named by their bundles, whole, at the page's start size and in the smallest
// window; their full paths are in the tooltip. Kept as a PNG of each size for a person to look at.
TEST_F(EffectsPage, BlacklistLineNamesThePlugInsWhole)
{
    const apptest::ScopedAppLookAndFeel lookAndFeel;
    const juce::String first = "/usr/local/lib/vst3/Some Vendor/Effects/Stereo Widener.vst3";
    const juce::String second = home.folder().getFullPathName() + "/.vst3/Crashy.vst3/";
    settingsFile->setValue("plugins/blacklist", first + "," + second);
    open();
    EXPECT_EQ(panel->blacklistLabel.getText(),
              utf8("上次崩溃跳过的插件（黑名单）：Stereo Widener.vst3、Crashy.vst3"));
    EXPECT_EQ(panel->blacklistLabel.getTooltip(),
              utf8("上次崩溃跳过的插件（黑名单）：\n") + first + "\n" + second);

    // The page at the window's start size (1100 x 780) and at its smallest (700 x 600, where the page
    // scrolls beside its scroll bar).
    const int smallestWidth =
        MainLayout::compute({MainLayout::minimumWidth, MainLayout::minimumHeight}).pages.getWidth() -
        juce::Viewport().getScrollBarThickness();
    for (const auto& [width, height, png] :
         {std::tuple{483, 382, "effects-blacklist-default.png"},
          std::tuple{smallestWidth, PluginPanel::minimumHeight, "effects-blacklist-smallest.png"}})
    {
        panel->setSize(width, height);
        EXPECT_TRUE(apptest::showsWholeText(panel->blacklistLabel)) << width;
        const auto clear = panel->clearBlacklistButton.getBounds();
        EXPECT_LE(clear.getRight(), width - 6);
        EXPECT_FALSE(panel->blacklistLabel.getBounds().intersects(clear));
        EXPECT_FALSE(panel->blacklistLabel.getBounds().intersects(panel->scanDefaultButton.getBounds()));
        // Two chain rows still fit below.
        EXPECT_GE(panel->rowsViewport.getHeight(), 2 * 30);
        EXPECT_TRUE(apptest::savePng(apptest::paintToImage(*panel), png).existsAsFile());
    }
}

TEST_F(EffectsPage, ManyRowsScrollAndEveryRowKeepsItsButtonsOnThePage)
{
    open();
    scanTestGain();
    for (int i = 0; i < 6; ++i)
        mountTestGain();
    ASSERT_EQ(panel->getRows().size(), 6u);
    // Six rows of 30 px do not fit the chain's area at 382 px: the view scrolls.
    EXPECT_GT(panel->rowsContainer.getHeight(), panel->rowsViewport.getHeight());
    EXPECT_TRUE(panel->rowsViewport.canScrollVertically());
    for (const auto& r : panel->getRows())
    {
        EXPECT_LE(r->getRight(), panel->rowsViewport.getMaximumVisibleWidth());
        EXPECT_GT(r->removeButton.getWidth(), 0);
        EXPECT_FALSE(r->upButton.getTooltip().isEmpty());
    }
    // The last row can be reached and used.
    panel->rowsViewport.setViewPosition(0, panel->rowsContainer.getHeight());
    press(row(5).removeButton);
    EXPECT_EQ(host->slots.size(), 5u);
}

TEST_F(EffectsPage, SelectedEffectRowIsMarked)
{
    open();
    scanTestGain();
    juce::Image image(juce::Image::ARGB, 300, 22, true);
    {
        juce::Graphics g(image);
        panel->paintListBoxItem(0, g, 300, 22, true);
    }
    EXPECT_EQ(apptest::countColour(image, {0, 0, 3, 22}, Palette::accent), 3 * 22);
    EXPECT_TRUE(apptest::hasColour(image.getPixelAt(200, 1), Palette::raised));
}

TEST(EffectsPageTexts, PlugInNamesOfUids)
{
    EXPECT_EQ(PluginPanel::pluginNameOfUid("/usr/lib/vst3/Gain.vst3"), "Gain.vst3");
    EXPECT_EQ(PluginPanel::pluginNameOfUid("/usr/lib/vst3/Gain.vst3/"), "Gain.vst3");
    EXPECT_EQ(PluginPanel::pluginNameOfUid("Gain"), "Gain");
    EXPECT_EQ(PluginPanel::pluginNameOfUid("/"), "/");
    EXPECT_EQ(PluginPanel::pluginNameOfUid(""), "");
}

TEST(EffectsPageTexts, ScanResults)
{
    EXPECT_EQ(PluginPanel::scanResultText(2, {}), utf8("扫描完成：新增 2 个插件。"));
    EXPECT_EQ(PluginPanel::scanResultText(0, {}), utf8("扫描完成，没找到新插件"));
    EXPECT_EQ(PluginPanel::scanResultText(0, "not a directory: "),
              utf8("扫描完成，没找到新插件（not a directory: ）"));
}
} // namespace
} // namespace tovanel
