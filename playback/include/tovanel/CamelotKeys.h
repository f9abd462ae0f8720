#pragma once

#include <string>

namespace tovanel
{
/** Reads a Camelot key code such as "6A" or "12B": all but the last character are a decimal number
    read as std::stoi reads one (leading white space and a sign allowed, reading stops at the first
    non-digit), the last character is an upper-case 'A' (minor) or 'B' (major), the number is 1 to 12.
    Gives false, leaving number and minor alone, for anything else. */
bool parseCamelotCode(const std::string& code, int& number, bool& minor);

/** How well two Camelot keys mix, for choosing the next track: 0 unless both codes parse; 40 for
    identical texts; 30 for the same number (relative major/minor, or the same key written
    differently); 20 for the same letter a step apart on the wheel (numbers differing by 1 or 11);
    0 otherwise. */
int camelotScore(const std::string& a, const std::string& b);
} // namespace tovanel
