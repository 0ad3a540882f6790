/* Settings for every use of lz4 (its library and the code that includes lz4.h). */
#define LZ4_FREESTANDING 1
#define LZ4_memcpy(d, s, n) __builtin_memcpy((d), (s), (n))
#define LZ4_memmove(d, s, n) __builtin_memmove((d), (s), (n))
#define LZ4_memset(p, v, n) __builtin_memset((p), (v), (n))
