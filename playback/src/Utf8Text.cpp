#include "tovanel/Utf8Text.h"

namespace tovanel
{
namespace
{
// The well-formed sequence at p (left bytes remain): its length, 1 to 4, or 0 when the bytes there
// are ill-formed or a NUL. `taken` is how many bytes that sequence, or the one replacement for an
// ill-formed start, stands for: the lead byte and the continuation bytes that could still have
// completed it. The ranges are those of Unicode's table of well-formed byte sequences; the narrowed
// second byte after E0, ED, F0 and F4 excludes overlong forms, surrogates and code points above
// U+10FFFF.
std::size_t wellFormedAt(const unsigned char* p, std::size_t left, std::size_t& taken) noexcept
{
    const unsigned char lead = p[0];
    taken = 1;
    if (lead < 0x80)
        return lead != 0 ? 1 : 0;

    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // below: an overlong form
        else if (lead == 0xed)
            high = 0x9f; // above: a surrogate
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // below: an overlong form
        else if (lead == 0xf4)
            high = 0x8f; // above: beyond U+10FFFF
    }
    else
        return 0; // a continuation byte, C0 or C1 (overlong) or F5 to FF (beyond U+10FFFF)

    for (std::size_t i = 1; i < length; ++i)
    {
        if (i >= left || p[i] < low || p[i] > high)
            return 0; // cut short, or the sequence breaks off here
        low = 0x80;
        high = 0xbf;
        taken = i + 1;
    }
    return length;
}

constexpr char replacement[] = "\xef\xbf\xbd"; // U+FFFD
} // namespace

bool isWellFormedUtf8(const char* bytes, std::size_t size) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < size; i += taken)
        if (wellFormedAt(p + i, size - i, taken) == 0)
            return false;
    return true;
}

bool isWellFormedUtf8(const std::string& bytes) noexcept
{
    return isWellFormedUtf8(bytes.data(), bytes.size());
}

std::string wellFormedUtf8(const char* bytes, std::size_t size)
{
    if (isWellFormedUtf8(bytes, size))
        return std::string(bytes, size);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::string mended;
    mended.reserve(size + 16);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < size; i += taken)
    {
        if (wellFormedAt(p + i, size - i, taken) > 0)
            mended.append(bytes + i, taken);
        else
            mended.append(replacement, 3);
    }
    return mended;
}

juce::String textFromUtf8(const char* bytes, std::size_t size)
{
    if (bytes == nullptr || size == 0)
        return {};
    // From well-formed bytes JUCE copies exactly the bytes between the two pointers.
    if (isWellFormedUtf8(bytes, size))
        return juce::String(juce::CharPointer_UTF8(bytes), juce::CharPointer_UTF8(bytes + size));
    const std::string mended = wellFormedUtf8(bytes, size);
    return juce::String(juce::CharPointer_UTF8(mended.data()),
                        juce::CharPointer_UTF8(mended.data() + mended.size()));
}

juce::String textFromUtf8(const std::string& bytes)
{
    return textFromUtf8(bytes.data(), bytes.size());
}
} // namespace tovanel
