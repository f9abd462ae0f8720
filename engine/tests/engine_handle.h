#pragma once

#include "sarvel/sarvel.h"

#include <memory>

namespace playertest
{
struct EngineDeleter
{
    void operator()(sarvel_engine* engine) const { sarvel_destroy(engine); }
};
// An engine handle that is destroyed with its owner, whatever the test's path out.
using Engine = std::unique_ptr<sarvel_engine, EngineDeleter>;
} // namespace playertest
