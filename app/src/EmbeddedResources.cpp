/*
 * Serves the one resource embedded at build time, the seed features JSON, by matching a hash of
 * the requested name, and maps that resource name to its file name.
 */
#include "tovanel/EmbeddedResources.h"

#include <cstdint>
#include <cstring>

namespace tovanel
{
namespace embedded
{
// Generated at build time from app/resources/seed_features.json.
extern const unsigned char seedFeaturesJson[];
extern const int seedFeaturesJsonSize;
} // namespace embedded

unsigned int embeddedResourceNameHash(const char* name)
{
    std::uint32_t h = 0;
    for (const char* p = name; p != nullptr && *p != 0; ++p)
        h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    return h;
}

const char* findEmbeddedResource(const char* name, int& size)
{
    // Zeroed first so that every failed lookup leaves size at 0.
    size = 0;
    if (name == nullptr || *name == 0)
        return nullptr;
    if (embeddedResourceNameHash(name) != 0xE562E65Cu)
        return nullptr;
    size = embedded::seedFeaturesJsonSize;
    return reinterpret_cast<const char*>(embedded::seedFeaturesJson);
}

const char* embeddedResourceFileName(const char* name)
{
    if (name != nullptr && std::strcmp(name, "seed_features_json") == 0)
        return "seed_features.json";
    return nullptr;
}
} // namespace tovanel
