/*
 * Reports the engine's version as a fixed string.
 */
#include "sarvel/version.h"

namespace sarvel
{
const char* engineVersion()
{
    return "0.1.0";
}
} // namespace sarvel
