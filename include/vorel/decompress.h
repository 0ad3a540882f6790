// Stream decompressors for boot-time archives, chosen by the input's first two bytes.  A
// decompressor reads its whole input from memory and hands each run of output to the flush
// callback; failures go to the error callback, and the result is nonzero.
#pragma once

#include <vorel/types.h>

namespace vorel {

using decompress_fn = int (*)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                              long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                              void (*error)(const char *x));

// The decompressor for the compression method whose magic starts the input, or null when that
// method is not built in.  *name is the method's name, or null for unknown magic and for input
// shorter than two bytes.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

// LZ4 in the legacy frame format (magic 0x184c2102, blocks of at most 8 MiB of output), and
// Zstandard frames.  Without an output buffer each needs a flush callback; *posp (when given)
// receives the number of input bytes that made up the stream.
int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
          unsigned char *outbuf, long *posp, void (*error)(const char *x));
int unzstd(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
           unsigned char *outbuf, long *posp, void (*error)(const char *x));

} // namespace vorel
