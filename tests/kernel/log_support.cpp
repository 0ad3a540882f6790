// The kernel-log stand-in of this test program.
#include <tests/shared/printk_capture.cpp>
