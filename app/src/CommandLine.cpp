/*
 * Reads the smoke-mode options from the command line. The line is split on whitespace with quoted
 * parts kept whole, the folder and seconds come from the tokens after the last complete "--smoke",
 * and the folder is then resolved against the working directory.
 */
#include "tovanel/CommandLine.h"

#include <climits>

namespace tovanel
{
juce::StringArray tokeniseCommandLine(const juce::String& commandLine)
{
    juce::StringArray tokens;
    // addTokens keeps the quote characters in the token, which is why parseCommandLine strips
    // them.
    tokens.addTokens(commandLine, " \n\r\t", "\"");
    return tokens;
}

// Reads an optional sign and leading digits and ignores the rest, so "90s" gives 90 and "abc"
// gives 0. Out-of-range values clamp to INT_MAX or INT_MIN.
int leadingInteger(const juce::String& token)
{
    auto p = token.getCharPointer();
    while (juce::CharacterFunctions::isWhitespace(*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    while (juce::CharacterFunctions::isDigit(*p))
    {
        value = value * 10 + (*p - '0');
        // Capping at INT_MAX + 1 lets a negative value reach exactly INT_MIN and keeps value * 10
        // from ever overflowing.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1; // keep reading digits, stop growing
        ++p;
    }
    if (negative)
        return static_cast<int>(-value);
    return static_cast<int>(juce::jmin(value, static_cast<long long>(INT_MAX)));
}

CommandLineOptions parseCommandLine(const juce::String& commandLine)
{
    const juce::StringArray tokens = tokeniseCommandLine(commandLine);
    CommandLineOptions options;
    // A "--smoke" with fewer than two tokens after it is ignored, and a later complete one
    // overrides an earlier one.
    for (int i = 0; i + 2 < tokens.size(); ++i)
    {
        if (tokens[i] != "--smoke")
            continue;
        juce::String folder = tokens[i + 1];
        if (folder.length() >= 2 && folder.startsWithChar('"') && folder.endsWithChar('"'))
            folder = folder.substring(1, folder.length() - 1);
        options.smokeFolder = folder;
        options.smokeSeconds = leadingInteger(tokens[i + 2]);
    }
    return options;
}

juce::File resolveSmokeFolder(const juce::String& folderToken, const juce::File& workingDirectory)
{
    // An empty token gives a default File, meaning no folder.
    if (folderToken.isEmpty())
        return {};
    if (juce::File::isAbsolutePath(folderToken))
        return juce::File(folderToken);
    return workingDirectory.getChildFile(folderToken);
}
} // namespace tovanel
