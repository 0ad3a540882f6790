// Path names as the path walk takes them: the counted name record copied in from user or kernel
// space (fs/namei.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct kmem_cache;

// A name of up to 179 bytes lives inline; a longer one in a separate buffer.
constexpr unsigned int FILENAME_INLINE_LEN = 180;

struct filename {
    const char *name; // the inline buffer or the separate one
    int refcnt;
    char iname[FILENAME_INLINE_LEN];
};
static_assert(sizeof(filename) == 188);

// The records' cache, "names_cache", made at start-up by filename_init; only the inline buffer
// is ever copied to user space.
extern kmem_cache *names_cachep;
void filename_init();

} // namespace vorel
