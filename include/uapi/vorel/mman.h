// Protection and mapping flags of mmap, mmap2 and mprotect, the flags of mremap, mlock2,
// mlockall and msync, and the advice of madvise and process_madvise.
#pragma once

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_SEM 0x8

#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_SHARED_STRICT 0x03
#define MAP_DISCARDABLE 0x08
#define MAP_TYPE_MASK 0x0f
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_NOCHARGE 0x40
#define MAP_LOCK_PAGES 0x80
#define MAP_STACKDOWN 0x100
#define MAP_PREFAULT 0x8000
#define MAP_NOPREFAULT 0x10000
#define MAP_HUGEPAGES 0x40000
#define MAP_SYNCFAULT 0x80000
#define MAP_FIXED_EXCL 0x100000


#define PROT_GROWSDOWN_RANGE 0x01000000
#define PROT_GROWSUP_RANGE 0x02000000

#define MREMAP_MAY_MOVE 0x1
#define MREMAP_TO_FIXED 0x2
#define MREMAP_KEEP_OLD 0x4

#define MLOCK_LAZY 0x1
#define MLOCKALL_CURRENT 0x2000
#define MLOCKALL_FUTURE 0x4000
#define MLOCKALL_LAZY 0x8000

#define MS_ASYNC 0x1
#define MS_INVALIDATE 0x2
#define MS_SYNC 0x4

#define ADV_NORMAL 0
#define ADV_RANDOM 1
#define ADV_SEQUENTIAL 2
#define ADV_WILLNEED 3
#define ADV_DONTNEED 4
#define ADV_FREE 8
#define ADV_REMOVE 9
#define ADV_DONTFORK 10
#define ADV_DOFORK 11
#define ADV_DONTDUMP 16
#define ADV_DODUMP 17
#define ADV_WIPEONFORK 18
#define ADV_KEEPONFORK 19
#define ADV_COLD 20
#define ADV_PAGEOUT 21
#define ADV_POPULATE_READ 22
#define ADV_POPULATE_WRITE 23
#define ADV_DONTNEED_LOCKED 24
#define ADV_GUARD_INSTALL 102
#define ADV_GUARD_REMOVE 103
