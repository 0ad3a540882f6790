/* Assertions are compiled out in the freestanding console build of the outside libraries. */
#ifndef VOREL_FREESTANDING_ASSERT_H
#define VOREL_FREESTANDING_ASSERT_H
#define assert(x) ((void)0)
#endif
