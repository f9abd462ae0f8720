// The engine's JSON reader: any bytes are read or refused without a fault, and what it reads writes
// a text that reads back; after that first writing (which rounds numbers to six decimals) the text
// stays the same through every further reading and writing.
#include "FuzzOracle.h"

#include "sarvel/json.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sarvel::JsonValue value;
    std::string error;
    if (!sarvel::parseJson(text, value, error))
        return 0;
    for (const int indent : {-1, 2})
    {
        sarvel::JsonValue once;
        FUZZ_CHECK(sarvel::parseJson(sarvel::writeJson(value, indent), once, error));
        const std::string written = sarvel::writeJson(once, indent);
        sarvel::JsonValue again;
        FUZZ_CHECK(sarvel::parseJson(written, again, error));
        FUZZ_CHECK(sarvel::writeJson(again, indent) == written);
    }
    return 0;
}
