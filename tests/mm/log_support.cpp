// The kernel-log stand-in of the host tests.
#include <tests/shared/printk_capture.cpp>
