#pragma once

namespace tovanel
{
/** The resource of that name compiled into the program, found by the name's hash (31 × h + byte,
    the bytes taken as signed 8-bit values, 32-bit wrap-around): "seed_features_json" gives the seed
    library "seed_features.json" and its length in bytes. Any other name, an empty or a null one
    gives null and size 0. The data stay valid for the life of the program; a zero byte follows the
    last one. */
const char* findEmbeddedResource(const char* name, int& size);

/** The source file name of the resource of that name: "seed_features.json" for exactly
    "seed_features_json", else null. */
const char* embeddedResourceFileName(const char* name);

/** The hash findEmbeddedResource uses. */
unsigned int embeddedResourceNameHash(const char* name);
} // namespace tovanel
