// Program start and end, the auxiliary vector and memory from the break.
#pragma once

#include <uapi/vorel/auxvec.h>

// The program: called by the start-up code with the arguments and environment exec passed;
// its result becomes the exit status.  Every program defines it with these parameters.
int main(int argc, char **argv, char **envp);

extern "C" {

extern char **environ;

// The value of an auxiliary-vector entry of the given type (AT_PAGESZ, AT_ENTRY, ...), or 0
// when the vector has none.
unsigned long getauxval(unsigned long type);

// Flushes the output buffers and ends the program (all its threads) with the status.
[[noreturn]] void rt_exit(int status);

// Flushes the output buffers and powers the console off with reboot(2); returns only when the
// kernel refuses, with its error.
long rt_power_off();

// A bump allocator over the break: blocks are 16-byte aligned, free() returns nothing to the
// system.  NULL when the break cannot grow.
void *malloc(unsigned long size);
void *calloc(unsigned long count, unsigned long size);
void free(void *p);

} // extern "C"
