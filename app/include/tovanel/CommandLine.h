#pragma once

#include <juce_core/juce_core.h>

namespace tovanel
{
/** What the command line asks for: smoke mode runs when seconds > 0. */
struct CommandLineOptions
{
    juce::String smokeFolder; // the token after "--smoke", without surrounding double quotes
    int smokeSeconds = 0;
};

/** Splits a command line at spaces, newlines, carriage returns and tabs; a stretch in double quotes
    stays one token (quotes included). Two separators in a row give an empty token between them; an
    empty line gives none. */
juce::StringArray tokeniseCommandLine(const juce::String& commandLine);

/** The integer a token starts with: leading white space, an optional sign, then decimal digits up to
    the first other character; 0 without a digit. Clamped to the int range. */
int leadingInteger(const juce::String& token);

/** Reads "--smoke <folder> <seconds>" (case-sensitive; the last complete one wins; the folder token
    is examined too). JUCE quotes an argument that contains a space: a folder token wrapped in double
    quotes loses them. */
CommandLineOptions parseCommandLine(const juce::String& commandLine);

/** The folder a smoke folder token names: a relative path resolves against `workingDirectory`; an
    empty token names no folder (a default File). */
juce::File resolveSmokeFolder(const juce::String& folderToken, const juce::File& workingDirectory);
} // namespace tovanel
