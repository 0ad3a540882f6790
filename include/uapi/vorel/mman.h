// Protection and mapping flags of mmap, mmap2 and mprotect, and the flags of mremap, mlock2
// and mlockall.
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
