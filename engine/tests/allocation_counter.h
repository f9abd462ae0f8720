#pragma once

// Counts the calls of the global operator new made by the calling thread, so tests can show
// that a path allocates nothing. Not available under AddressSanitizer, which brings its own
// operator new.

namespace allocationcounter
{
// False when the count is not kept (sanitizer builds); tests then skip.
bool available();

// Allocations made by this thread so far.
long count();
} // namespace allocationcounter
