// The per-call request flags of preadv2 and pwritev2 and the flags of splice, tee and vmsplice.
#pragma once

#include <uapi/vorel/types.h>

// preadv2 and pwritev2: the sixth argument word.
#define RW_FLAG_POLLED 0x00000001    // polled completion
#define RW_FLAG_DSYNC 0x00000002     // data-integrity write
#define RW_FLAG_SYNC 0x00000004      // file-integrity write (also data integrity)
#define RW_FLAG_NOWAIT 0x00000008    // do not block
#define RW_FLAG_APPEND 0x00000010    // append this write
#define RW_FLAG_NOAPPEND 0x00000020  // ignore O_APPEND for this write
#define RW_FLAG_ATOMIC 0x00000040    // untorn write
#define RW_FLAG_DONTCACHE 0x00000080 // uncached buffered I/O
#define RW_FLAG_NOSIGNAL 0x00000100  // no SIGPIPE
#define RW_FLAG_SUPPORTED 0x000001ff

// splice, tee and vmsplice.
#define SPLICE_F_MOVE 0x01     // ask to move pages instead of copying
#define SPLICE_F_NONBLOCK 0x02 // do not block on the pipe
#define SPLICE_F_MORE 0x04     // more data follows
#define SPLICE_F_GIFT 0x08     // vmsplice donates the user pages
#define SPLICE_F_ALL 0x0f

