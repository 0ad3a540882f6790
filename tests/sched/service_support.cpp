// The allocator, user-copy, task and file stand-ins of this test program.
#include <tests/shared/service_standins.cpp>
