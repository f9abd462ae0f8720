#pragma once

// The sample-level effects that shape transitions: filters for the low-end handover, the
// feedback echo, variable speed and reversal for the spinback and the brake.
#include "sarvel/biquad.h"
#include "sarvel/echo.h"
#include "sarvel/varispeed.h"
