// The library file: any bytes as "library.json" load or are refused (leaving the library as it was);
// a loaded library saves and loads back, and after that first round (numbers rounded to six decimals)
// its records stay the same through every further save and load.
#include "FuzzOracle.h"

#include "sarvel/json.h"
#include "sarvel/track_library.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
std::string scratchFolder()
{
    static const std::string folder = []
    {
        const auto path =
            std::filesystem::temp_directory_path() / ("tovanel-fuzz-library-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

std::string textOf(const sarvel::TrackLibrary& library)
{
    std::vector<sarvel::JsonValue> items;
    for (const sarvel::TrackAnalysis& r : library.records)
        items.push_back(sarvel::analysisToJson(r));
    return sarvel::writeJson(sarvel::JsonValue(std::move(items)), -1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file = scratchFolder() + "/library.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    sarvel::TrackLibrary library;
    sarvel::TrackAnalysis earlier;
    earlier.path = "earlier";
    library.records = {earlier};
    library.path = "before";
    if (!library.load(file))
    {
        FUZZ_CHECK(library.records.size() == 1 && library.records[0].path == "earlier" &&
                   library.path == "before");
        return 0;
    }
    for (const sarvel::TrackAnalysis& r : library.records)
        FUZZ_CHECK(!r.path.empty());
    const std::string saved = scratchFolder() + "/saved.json";
    FUZZ_CHECK(library.save(saved));
    sarvel::TrackLibrary once;
    FUZZ_CHECK(once.load(saved));
    FUZZ_CHECK(once.records.size() == library.records.size());
    FUZZ_CHECK(once.save(saved));
    sarvel::TrackLibrary back;
    FUZZ_CHECK(back.load(saved));
    FUZZ_CHECK(textOf(back) == textOf(once));
    return 0;
}
