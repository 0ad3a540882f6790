// memfd_create's flags and the seals F_SEAL_ADD and F_SEAL_GET (fcntl) take and report.
#pragma once

#define MFD_CLOSE_ON_EXEC 0x01u
#define MFD_SEALABLE 0x02u
#define MFD_HUGE_PAGES 0x04u
#define MFD_NOEXEC_SEAL 0x08u
#define MFD_EXECUTABLE 0x10u
// With MFD_HUGE_PAGES, bits 26-31 give the huge page size.
#define MFD_HUGE_SHIFT 26
#define MFD_HUGE_MASK 0x3fu

#define SEAL_NO_NEW_SEALS 0x01u
#define SEAL_NO_SHRINK 0x02u
#define SEAL_NO_GROW 0x04u
#define SEAL_NO_WRITE 0x08u
#define SEAL_NO_LATER_WRITE 0x10u
#define SEAL_NO_EXEC_CHANGE 0x20u
