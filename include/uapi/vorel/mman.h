// Protection and mapping flags of mmap, mmap2 and mprotect.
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

