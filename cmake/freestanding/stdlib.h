/* Declarations the outside libraries include, for the freestanding console build.
   Only strtoul is ever linked (libfdt); the allocation functions are declared for code that
   the kernel never calls. */
#ifndef VOREL_FREESTANDING_STDLIB_H
#define VOREL_FREESTANDING_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
unsigned long strtoul(const char *, char **, int);
void *malloc(size_t);
void *calloc(size_t, size_t);
void free(void *);
#ifdef __cplusplus
}
#endif
#endif
