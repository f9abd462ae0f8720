#pragma once

// Takes values from the fuzzer's bytes in order; once they run out every value is 0.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport
{
class ByteReader
{
  public:
    ByteReader(const std::uint8_t* bytes, std::size_t count) : data(bytes), size(count) {}

    bool empty() const { return position >= size; }

    std::uint8_t byte() { return position < size ? data[position++] : 0; }

    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }

    std::uint32_t u32()
    {
        return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16);
    }

    // One of the table's entries.
    template <typename T, std::size_t N> T pick(const T (&table)[N]) { return table[byte() % N]; }

    // Up to maxLength bytes, the length taken first.
    std::string text(std::size_t maxLength)
    {
        const std::size_t length = std::min<std::size_t>(byte(), maxLength);
        std::string out;
        for (std::size_t i = 0; i < length && !empty(); ++i)
            out.push_back(static_cast<char>(byte()));
        return out;
    }

  private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};
} // namespace fuzzsupport
