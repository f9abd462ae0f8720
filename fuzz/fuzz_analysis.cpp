// The analysis record: any JSON value fills a record or is refused; a filled record writes a text
// that reads back to a record, and after that first round (numbers rounded to six decimals, values
// held to their ranges) the record stays the same through every further round.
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
    const auto round = [&error](const sarvel::TrackAnalysis& in, sarvel::TrackAnalysis& out)
    {
        sarvel::JsonValue text;
        FUZZ_CHECK(sarvel::parseJson(sarvel::writeJson(sarvel::analysisToJson(in), 2), text, error));
        FUZZ_CHECK(sarvel::analysisFromJson(text, out));
    };
    sarvel::TrackAnalysis once;
    round(record, once);
    const std::string written = sarvel::writeJson(sarvel::analysisToJson(once), 2);
    sarvel::TrackAnalysis back;
    round(once, back);
    FUZZ_CHECK(sarvel::writeJson(sarvel::analysisToJson(back), 2) == written);
    (void)sarvel::effectiveGrid(record);
    (void)sarvel::hasMeasuredGrid(record);
    return 0;
}
