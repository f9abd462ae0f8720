// The engine's JSON reader: any bytes are read or refused without a fault, and what it reads writes
// back to a text that reads to the same tree.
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
        const std::string written = sarvel::writeJson(value, indent);
        sarvel::JsonValue again;
        FUZZ_CHECK(sarvel::parseJson(written, again, error));
        FUZZ_CHECK(sarvel::writeJson(again, indent) == written);
    }
    return 0;
}
