#pragma once

#include "tovanel/MixSettings.h"

#include <juce_data_structures/juce_data_structures.h>

namespace tovanel
{
/** The settings file and the application's private folder.

    The settings file sits beside "library.json" in the folder "Tovanel" of the user's application-data
    directory (~/.config/Tovanel on Linux; JUCE by itself would put it into a folder directly in HOME).
    It will hold a login token, so the folder is kept at mode 0700 and the file at 0600. */
namespace AppSettings
{
/** The folder "Tovanel" in the user's application-data directory. */
juce::File appDataFolder();

/** The properties-file options: application and folder "Tovanel", suffix "settings", XML, saved
    3000 ms after a change, the current user, case-sensitive keys; the folder is appDataFolder(). */
juce::PropertiesFile::Options options();

/** Makes files the program creates from now on private to the user (umask 077), creates the folder
    with mode 0700 and tightens an existing folder and settings file to 0700 and 0600. Fails, naming
    the path that could not be made and why, when the folder cannot be made or made private. Call
    before the settings file is opened. */
juce::Result makeFolderPrivate();

/** Points the application properties at the settings file (options()) and opens it. JUCE reads
    that file, and on every save each value in it that looks like XML, with a reader that recurses
    once per level of element nesting. A file too deep for it is first set aside as
    "Tovanel.settings.unreadable" (the program then starts with default settings and says so on
    standard error; should the file not move, this run's settings live in a private temporary folder
    instead); values too deep for it are then dropped (dropUnreadableValues). */
void openSettings(juce::ApplicationProperties& properties);

/** Removes every value that JUCE's XML reader may not be given (see xmlReadableByJuce): the settings
    file would parse it as XML again at its next save. */
void dropUnreadableValues(juce::PropertiesFile& settings);

/** The five "mix/" keys with their defaults: "mix/transitionType" ("structure"), "mix/autoDJ" (0),
    "mix/pitchLock" (1), "mix/preBeats" (6), "mix/postBeats" (6). A flag is true when its text has a
    non-zero integer value; the transition name is taken as stored. */
MixSettings readMixSettings(const juce::PropertiesFile& settings);
/** Writes the five "mix/" keys (flags as 1 or 0, beats as integers). Does not save the file. */
void writeMixSettings(juce::PropertiesFile& settings, const MixSettings& mix);
} // namespace AppSettings
} // namespace tovanel
