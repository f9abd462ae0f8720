/*
 * Keeps the settings file in the folder that holds the library file, makes that folder private,
 * and opens the settings through JUCE's ApplicationProperties. A settings file JUCE could not read
 * is moved aside, and single values it could not read are dropped. options() is shared by
 * makeFolderPrivate and openSettings, so both resolve to the same file. readMixSettings and
 * writeMixSettings map MixSettings onto five keys under "mix/", with defaults for absent keys.
 */
#include "tovanel/AppSettings.h"

#include "tovanel/EngineAdapter.h"
#include "tovanel/JsonSafety.h"
#include "tovanel/Utf8Text.h"

#include <iostream>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tovanel::AppSettings
{
namespace
{
// Makes the folder and every missing folder above it, naming the first one that cannot be made
// and why (JUCE's createDirectory reports only the last step, without the path).
juce::Result makeFolder(const juce::File& folder)
{
    // An existing folder needs nothing made; this also ends the climb at any folder that already
    // exists.
    if (folder.isDirectory())
        return juce::Result::ok();
    const juce::File parent = folder.getParentDirectory();
    // At the root, getParentDirectory returns the folder itself, so this check stops the recursion
    // there instead of looping.
    if (parent != folder)
        if (const juce::Result made = makeFolder(parent); made.failed())
            return made;
    const juce::String path = folder.getFullPathName();
    // Mode 0700 keeps a new folder private; the umask can only take bits away from it.
    if (::mkdir(path.toRawUTF8(), 0700) == 0)
        return juce::Result::ok();
    const int error = errno;
    // EEXIST together with a folder means another process made it between the check above and
    // mkdir, which is not a failure.
    if (error == EEXIST && folder.isDirectory())
        return juce::Result::ok(); // made by someone else meanwhile
    if (error == EEXIST)
        return juce::Result::fail(path + " exists and is not a folder");
    return juce::Result::fail(path + ": " + juce::String(std::strerror(error)));
}
} // namespace

juce::File appDataFolder()
{
    return EngineAdapter::libraryFile().getParentDirectory();
}

juce::PropertiesFile::Options options()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Tovanel";
    o.filenameSuffix = "settings";
    o.osxLibrarySubFolder = "Application Support";
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.millisecondsBeforeSaving = 3000;
    o.commonToAllUsers = false;
    // Key names must match exactly, so "mix/autoDJ" and "mix/autodj" are different keys.
    o.ignoreCaseOfKeyNames = false;
    // JUCE on Linux puts the folder below HOME: name it relative to HOME so that it ends up beside
    // "library.json" (getChildFile follows "../" if the data directory lies outside HOME).
    o.folderName = appDataFolder().getRelativePathFrom(juce::File("~"));
    return o;
}

// The umask is process-wide, so every file and folder created afterwards, the settings file
// included, gets no group or other access.
juce::Result makeFolderPrivate()
{
    ::umask(077);
    const juce::File folder = appDataFolder();
    const juce::String path = folder.getFullPathName();
    if (const juce::Result made = makeFolder(folder); made.failed())
        return juce::Result::fail("cannot make the folder " + path + ": " + made.getErrorMessage());
    // chmod also narrows a folder that already existed with wider permissions, which mkdir leaves
    // alone.
    if (::chmod(path.toRawUTF8(), 0700) != 0)
        return juce::Result::fail("cannot make the folder " + path + " private: " + juce::String(std::strerror(errno)));
    // The folder's mode already keeps others out; the file's is tightened as well where possible.
    const juce::File settingsFile = options().getDefaultFile();
    // A settings file that does not exist yet is not an error; it is created later under the
    // umask.
    if (settingsFile.existsAsFile())
        ::chmod(settingsFile.getFullPathName().toRawUTF8(), 0600);
    return juce::Result::ok();
}

void openSettings(juce::ApplicationProperties& properties)
{
    juce::PropertiesFile::Options o = options();
    const juce::File file = o.getDefaultFile();
    // A file that fails the check is moved to "<name>.unreadable" before JUCE is given the
    // options, so the user keeps its contents and the default path no longer holds it.
    if (file.existsAsFile() && !xmlReadableByJuce(file.loadFileAsString()))
    {
        const juce::File aside = file.getSiblingFile(file.getFileName() + ".unreadable");
        if (file.moveFileTo(aside))
        {
            std::cerr << "Tovanel: " << file.getFullPathName() << " is nested too deeply to be read; kept as "
                      << aside.getFullPathName() << ", starting with default settings" << std::endl;
        }
        else
        {
            // If the move fails, this run's settings go to a folder under the temp directory named
            // by process id, and the unreadable file stays where it is.
            const juce::File scratch = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                           .getChildFile("Tovanel-settings-" + juce::String(::getpid()));
            scratch.createDirectory();
            // Named relative to HOME, as in options(), so JUCE resolves it to the scratch folder.
            o.folderName = scratch.getRelativePathFrom(juce::File("~"));
            std::cerr
                << "Tovanel: " << file.getFullPathName()
                << " is nested too deeply to be read and cannot be set aside; settings of this run go to "
                << scratch.getFullPathName() << std::endl;
        }
    }
    properties.setStorageParameters(o);

    // Each value is checked on its own as well, and any value that fails is removed.
    if (auto* settings = properties.getUserSettings())
        dropUnreadableValues(*settings);
}

void dropUnreadableValues(juce::PropertiesFile& settings)
{
    // The keys are copied first, so removeValue never changes the set the loop walks.
    const juce::StringArray keys = settings.getAllProperties().getAllKeys();
    for (const auto& key : keys)
        if (!xmlReadableByJuce(settings.getValue(key)))
            settings.removeValue(key);
}

MixSettings readMixSettings(const juce::PropertiesFile& settings)
{
    MixSettings mix;
    // Absent keys give a "structure" transition, AutoDJ off, pitch lock on and 6 beats on each
    // side. getIntValue reads a non-numeric value as 0, so such a value turns its toggle off.
    mix.transitionType = settings.getValue("mix/transitionType", "structure").toStdString();
    mix.autoDJ = settings.getValue("mix/autoDJ", "0").getIntValue() != 0;
    mix.pitchLock = settings.getValue("mix/pitchLock", "1").getIntValue() != 0;
    mix.preBeats = settings.getValue("mix/preBeats", "6").getIntValue();
    mix.postBeats = settings.getValue("mix/postBeats", "6").getIntValue();
    return mix;
}

void writeMixSettings(juce::PropertiesFile& settings, const MixSettings& mix)
{
    // Booleans are stored as 1 and 0, which readMixSettings reads back with getIntValue() != 0.
    settings.setValue("mix/transitionType", textFromUtf8(mix.transitionType));
    settings.setValue("mix/autoDJ", mix.autoDJ ? 1 : 0);
    settings.setValue("mix/pitchLock", mix.pitchLock ? 1 : 0);
    settings.setValue("mix/preBeats", mix.preBeats);
    settings.setValue("mix/postBeats", mix.postBeats);
}
} // namespace tovanel::AppSettings
