// The scatter-list pools online for tests: made once per program by their start-up function,
// as the product's subsys-level initcall makes them, for every test that chains tables.
#pragma once

#include <gtest/gtest.h>

#include <vorel/scatterlist.h>

namespace sg_pool_test {

inline bool pools_online = false;

inline void online()
{
    if (!pools_online) {
        ASSERT_EQ(vorel::sg_pool_init(), 0);
        pools_online = true;
    }
}

} // namespace sg_pool_test
