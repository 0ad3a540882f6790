// The test functions of twins.cpp.
#pragma once

// A function name of 200 characters.
#define KS_LONG_NAME ks_long_YVOK56Yk5sSjRY2uwkAxPq1Bc8JJuUKQpsnlDHylCb3S1vNEuXueIjqBHG6Js5LDRUOnBmkLb4y2DTZJGqFaBqqf3ZOBFIEd8uZbivRiB4ApdULIzEtCu3r32w1GqtI54aptvFmham2G98PObXudruaycF9qRiN7rPRY5tUz7nYy4SwcuFNjKNBOLeqPEPjk
#define KS_LONG_NAME_TEXT "ks_long_YVOK56Yk5sSjRY2uwkAxPq1Bc8JJuUKQpsnlDHylCb3S1vNEuXueIjqBHG6Js5LDRUOnBmkLb4y2DTZJGqFaBqqf3ZOBFIEd8uZbivRiB4ApdULIzEtCu3r32w1GqtI54aptvFmham2G98PObXudruaycF9qRiN7rPRY5tUz7nYy4SwcuFNjKNBOLeqPEPjk"

namespace ks_test {

// The address of the ks_twin of twins.cpp.
int (*twin_b())(int);
// The address of the function named KS_LONG_NAME.
int (*long_named())(int);

} // namespace ks_test
