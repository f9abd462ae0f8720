// The analysis record: any JSON value fills a record or is refused; a filled record writes a text
// that reads back to the same record.
#include "FuzzOracle.h"

#include "sarvel/json.h"
#include "sarvel/track_analysis.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sarvel::JsonValue value;
    std::string error;
    if (!sarvel::parseJson(text, value, error))
        return 0;
    sarvel::TrackAnalysis record;
    if (!sarvel::analysisFromJson(value, record))
        return 0;
    FUZZ_CHECK(!record.path.empty());
    const std::string written = sarvel::writeJson(sarvel::analysisToJson(record), 2);
    sarvel::JsonValue again;
    FUZZ_CHECK(sarvel::parseJson(written, again, error));
    sarvel::TrackAnalysis back;
    FUZZ_CHECK(sarvel::analysisFromJson(again, back));
    FUZZ_CHECK(sarvel::writeJson(sarvel::analysisToJson(back), 2) == written);
    (void)sarvel::effectiveGrid(record);
    (void)sarvel::hasMeasuredGrid(record);
    return 0;
}
