#pragma once

namespace sarvel
{
// Version of the mixing engine library, for status lines and reports.
const char* engineVersion();
} // namespace sarvel
