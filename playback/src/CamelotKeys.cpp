/*
 * Parses a Camelot code (a number from 1 to 12, then A for minor or B) and scores two codes for
 * mixing: 40 for the same code, 30 for the same number, 20 for a neighbouring number with the same
 * letter, and 0 otherwise or when either code does not parse.
 */
#include "tovanel/CamelotKeys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tovanel
{
bool parseCamelotCode(const std::string& code, int& number, bool& minor)
{
    if (code.size() < 2)
        return false;

    const char letter = code.back();
    if (letter != 'A' && letter != 'B')
        return false;

    // strtol accepts what std::stoi accepts; the range check is stoi's out_of_range.
    const std::string digits = code.substr(0, code.size() - 1);
    const char* begin = digits.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // No digits, or a value beyond long or int, rejects the code before the 1 to 12 check.
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    if (value < 1 || value > 12)
        return false;

    number = static_cast<int>(value);
    minor = letter == 'A';
    return true;
}

int camelotScore(const std::string& a, const std::string& b)
{
    int numberA = 0, numberB = 0;
    bool minorA = false, minorB = false;
    if (!parseCamelotCode(a, numberA, minorA) || !parseCamelotCode(b, numberB, minorB))
        return 0;
    if (a == b)
        return 40;
    if (numberA == numberB)
        return 30;
    const int step = numberA > numberB ? numberA - numberB : numberB - numberA;
    // The numbers wrap round, so 12A and 1A (a step of 11) count as neighbours.
    if (minorA == minorB && (step == 1 || step == 11))
        return 20;
    return 0;
}
} // namespace tovanel
