# How kernel code is compiled.  The same sources build for the console (wii) and for the host
# (host, bench); only arch/ differs.  Kernel code sees no host header: only the compiler's own
# stddef.h, stdint.h, stdarg.h and limits.h.

set(VOREL_KERNEL_DIRS lib lib/fonts lib/math lib/crypto lib/crypto/mpi drivers/char kernel kernel/module kernel/printk kernel/locking kernel/futex kernel/sched kernel/rcu kernel/irq kernel/dma drivers/of drivers/rtc drivers/nvmem drivers/gpio drivers/mmc/core drivers/mmc/host drivers/i2c drivers/i2c/algos drivers/i2c/busses drivers/leds drivers/input drivers/input/serio drivers/input/joystick drivers/video drivers/video/fbdev drivers/video/fbdev/core drivers/input/keyboard drivers/base/regmap
    kernel/time kernel/cgroup kernel/power kernel/bpf virt/lib drivers/base drivers/base/firmware_loader drivers/tty drivers/tty/serial drivers/tty/vt drivers/spi mm init fs fs/kernfs fs/sysfs fs/notify fs/notify/inotify fs/notify/dnotify fs/exportfs fs/proc fs/devpts fs/ramfs fs/charsets fs/fat fs/iomap fs/ext4 fs/jbd2 drivers drivers/block drivers/usb/core drivers/scsi drivers/usb/host drivers/usb/storage drivers/hid drivers/hid/usbhid drivers/power/supply drivers/pps drivers/ptp block block/partitions io_uring ipc security security/keys crypto crypto/asymmetric_keys certs net net/core net/ethernet drivers/net net/sched net/unix net/netlink net/handshake net/ethtool net/ipv4 net/ipv6 net/packet)

set(VOREL_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-strict-aliasing -funsigned-char -ffunction-sections -fdata-sections
  -fno-common -fmacro-prefix-map=${VOREL_ROOT}/= -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Werror=return-type -Werror=implicit-fallthrough)

if(VOREL_BUILD STREQUAL "wii")
  set(VOREL_ARCH powerpc)
  list(APPEND VOREL_KERNEL_CXX_FLAGS -nostdlibinc -msoft-float -mno-altivec
       -fno-c++-static-destructors -Os -g)
  # Warning sites in assembly name their file as the C++ ones do: relative to the tree.
  set(VOREL_KERNEL_ASM_FLAGS -mcpu=750 -fmacro-prefix-map=${VOREL_ROOT}/=)
else()
  set(VOREL_ARCH hosted)
  # g++'s own directory holds stddef.h, stdint.h (freestanding form), stdarg.h and limits.h.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-file-name=include
                  OUTPUT_VARIABLE VOREL_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  # g++ would turn the kernel's own copy and fill loops into calls to the host C library's
  # memcpy and memset (-ftree-loop-distribute-patterns, even when freestanding).
  # g++ would also emit a file's variables out of order; registration tables (initcalls, boot
  # options) keep their definition order, as the console's compiler does.
  list(APPEND VOREL_KERNEL_CXX_FLAGS -nostdinc -isystem ${VOREL_CC_INCLUDE} -fno-pie
       -fno-omit-frame-pointer -fno-tree-loop-distribute-patterns -fno-toplevel-reorder -g)
  if(VOREL_BUILD STREQUAL "host")
    # Debug sections are compressed: every test program carries the whole kernel's.
    list(APPEND VOREL_KERNEL_CXX_FLAGS -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -gz)
  else()
    list(APPEND VOREL_KERNEL_CXX_FLAGS -O2)
  endif()
  set(VOREL_KERNEL_ASM_FLAGS -m32)
endif()

set(VOREL_KERNEL_INCLUDES ${VOREL_ROOT}/include ${VOREL_ROOT}/arch/${VOREL_ARCH}/include)
# The hosted layer overrides the console's processor headers it must and shares the rest
# (register block, thread information, task processor record): its directory comes first.
if(VOREL_ARCH STREQUAL "hosted")
  list(APPEND VOREL_KERNEL_INCLUDES ${VOREL_ROOT}/arch/powerpc/include)
endif()

# Host-side programs (tests, benchmarks) are ordinary hosted C++ and may use the host library;
# they include kernel headers too, so they share the layout-affecting flags.
set(VOREL_HOST_CXX_FLAGS -fmacro-prefix-map=${VOREL_ROOT}/= -funsigned-char -fno-pie -fno-omit-frame-pointer -g)
if(NOT VOREL_BUILD STREQUAL "wii")
  list(APPEND VOREL_HOST_CXX_FLAGS -fno-toplevel-reorder)
endif()
if(VOREL_BUILD STREQUAL "host")
  list(APPEND VOREL_HOST_CXX_FLAGS -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -gz)
  set(VOREL_HOST_LINK_FLAGS -no-pie -fsanitize=address,undefined -gz -Wl,--defsym=_stext=__executable_start)
elseif(VOREL_BUILD STREQUAL "bench")
  list(APPEND VOREL_HOST_CXX_FLAGS -O2)
  set(VOREL_HOST_LINK_FLAGS -no-pie -Wl,--defsym=_stext=__executable_start)
endif()
# The section bounds the host program lacks come from the hosted layer's sections.cpp, which
# every host program links (see there).
if(NOT VOREL_BUILD STREQUAL "wii")
  list(APPEND VOREL_HOST_LINK_FLAGS -Wl,--undefined=hosted_section_bounds)
  # The export table, sorted by name as the image's link script sorts it.
  list(APPEND VOREL_HOST_LINK_FLAGS -Wl,-T,${VOREL_ROOT}/arch/hosted/kernel/ksymtab.ld)
endif()

# Compile options for a kernel object library.
function(vorel_kernel_target tgt)
  target_compile_options(${tgt} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VOREL_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${VOREL_KERNEL_ASM_FLAGS}>)
  target_include_directories(${tgt} PRIVATE ${VOREL_KERNEL_INCLUDES})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/ikconfig.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/initramfs.cmake)

# The generic kernel: every .cpp file of the kernel directories (each file is one unit; adding a
# file needs no build edit).  arch/ adds its own files to the same library.
function(vorel_add_kernel_library)
  set(srcs)
  foreach(d ${VOREL_KERNEL_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${VOREL_ROOT}/${d}/*.cpp)
    # The crypto manager's notifier registers after the algorithms and templates of its
    # directory (initcalls of one level run in link order).
    if(d STREQUAL "crypto")
      list(REMOVE_ITEM s ${VOREL_ROOT}/crypto/algboss.cpp)
      list(APPEND s ${VOREL_ROOT}/crypto/algboss.cpp)
    endif()
    # The schedulers register in the order "scheduler" lists them: mq-deadline, then kyber.
    if(d STREQUAL "block")
      list(REMOVE_ITEM s ${VOREL_ROOT}/block/kyber-iosched.cpp)
      list(APPEND s ${VOREL_ROOT}/block/kyber-iosched.cpp)
      # and bfq after them.
      list(REMOVE_ITEM s ${VOREL_ROOT}/block/bfq-iosched.cpp)
      list(APPEND s ${VOREL_ROOT}/block/bfq-iosched.cpp)
    endif()
    list(APPEND srcs ${s})
  endforeach()
  # The system-call table's entries, made from the one list of call numbers.
  set(systbl ${CMAKE_BINARY_DIR}/generated/syscall_table.inc)
  add_custom_command(OUTPUT ${systbl}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${VOREL_ROOT}/scripts/syscalltbl ${VOREL_ROOT}/arch/powerpc/kernel/syscalls.list ${systbl}
    DEPENDS ${VOREL_ROOT}/arch/powerpc/kernel/syscalls.list ${VOREL_ROOT}/scripts/syscalltbl
            ${VOREL_ROOT}/scripts/syscalls.awk
    VERBATIM)
  # Symbol tables with no symbols, for programs linked without their own (test programs,
  # benchmarks): the console image makes its tables from its own link (scripts/link-image).
  set(ks_empty ${CMAKE_BINARY_DIR}/generated/kallsyms_empty.S)
  add_custom_command(OUTPUT ${ks_empty}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${VOREL_ROOT}/scripts/kallsyms --empty ${ks_empty}
    DEPENDS ${VOREL_ROOT}/scripts/kallsyms VERBATIM)
  add_library(vorel_kallsyms_empty OBJECT ${ks_empty})
  # The glyphs of the built-in console fonts, made from Debian's console-data fonts.
  set(fontsrc ${CMAKE_BINARY_DIR}/generated/font_vga_glyphs.cpp)
  set(fontdir /usr/share/consolefonts)
  add_custom_command(OUTPUT ${fontsrc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${VOREL_ROOT}/scripts/gen-fonts ${fontdir} ${fontsrc}
    DEPENDS ${VOREL_ROOT}/scripts/gen-fonts ${fontdir}/default8x16.psf.gz ${fontdir}/cp865-8x8.psf.gz
            ${fontdir}/cp857-8x8.psf.gz
    VERBATIM)
  # The console's Unicode property tables, made from Debian's unicode-data files.
  set(ucssrc ${CMAKE_BINARY_DIR}/generated/ucs_tables.cpp)
  set(ucsdir /usr/share/unicode)
  add_custom_command(OUTPUT ${ucssrc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${VOREL_ROOT}/scripts/gen-ucs-tables ${ucsdir} ${ucssrc}
    DEPENDS ${VOREL_ROOT}/scripts/gen-ucs-tables ${ucsdir}/UnicodeData.txt ${ucsdir}/EastAsianWidth.txt
            ${ucsdir}/CompositionExclusions.txt ${ucsdir}/PropList.txt
    VERBATIM)
  set_source_files_properties(${ucssrc} PROPERTIES INCLUDE_DIRECTORIES ${VOREL_ROOT}/drivers/tty/vt)
  add_library(vorel_kernel STATIC ${srcs} ${systbl} ${fontsrc} ${ucssrc})
  vorel_kernel_target(vorel_kernel)
  target_include_directories(vorel_kernel PRIVATE ${CMAKE_BINARY_DIR}/generated)
  vorel_ikconfig(vorel_kernel)
  vorel_builtin_initramfs(vorel_kernel)
  # The decompressors are the one kernel file that includes the outside libraries' headers;
  # zstd.h includes limits.h, which on the host must not go on to the C library's (the macro
  # keeps g++'s own limits.h to itself).
  set_source_files_properties(${VOREL_ROOT}/lib/decompress.cpp PROPERTIES COMPILE_OPTIONS
    "-isystem;${LZ4_DIR};-isystem;${ZSTD_DIR};-include;${VOREL_ROOT}/cmake/lz4_config.h;-D_LIBC_LIMITS_H_")
  # The scheduler's switch path is optimised for speed on the console (the rest for size).
  if(VOREL_BUILD STREQUAL "wii")
    file(GLOB sched_srcs ${VOREL_ROOT}/kernel/sched/*.cpp)
    set_source_files_properties(${sched_srcs} PROPERTIES COMPILE_OPTIONS "-O2;-mllvm;-disable-constant-hoisting")
    # So are the file calls programs make most: read and write of cached tmpfs files, stat and
    # the path walk, with the descriptor look-up, time stamps, mount references, user strings
    # and page-cache look-up under them.
    set(file_call_srcs fs/read_write.cpp fs/file.cpp fs/inode_time.cpp fs/namei.cpp fs/dcache.cpp fs/stat.cpp
        fs/namespace.cpp mm/shmem_data.cpp mm/filemap.cpp lib/iov_iter.cpp lib/xarray.cpp lib/user_string.cpp)
    list(TRANSFORM file_call_srcs PREPEND ${VOREL_ROOT}/)
    set_source_files_properties(${file_call_srcs} PROPERTIES COMPILE_OPTIONS -O2)
    # So are a signal's sending, delivery to a handler and return.
    set_source_files_properties(${VOREL_ROOT}/kernel/signal.cpp PROPERTIES COMPILE_OPTIONS -O2)
    set_source_files_properties(${VOREL_ROOT}/arch/powerpc/kernel/signal_32.cpp PROPERTIES COMPILE_OPTIONS -O2)
    # So are the POSIX lock calls: the lock records, their lists and fcntl's dispatch.
    set_source_files_properties(${VOREL_ROOT}/fs/locks.cpp PROPERTIES COMPILE_OPTIONS -O2)
    set_source_files_properties(${VOREL_ROOT}/fs/fcntl.cpp PROPERTIES COMPILE_OPTIONS -O2)
    # So are the read-write semaphores' uncontended paths: an inode's lock around every write,
    # the address space's lock around every fault.
    set_source_files_properties(${VOREL_ROOT}/kernel/locking/rwsem.cpp PROPERTIES COMPILE_OPTIONS -O2)
    # So are a pipe's reads and writes.
    set_source_files_properties(${VOREL_ROOT}/fs/pipe.cpp PROPERTIES COMPILE_OPTIONS -O2)
    # io_uring: so are a ring's submission, completion and wait, and its socket requests.
    set(uring_fast_srcs io_uring/io_uring.cpp io_uring/sqe.cpp io_uring/cqe.cpp io_uring/net.cpp)
    list(TRANSFORM uring_fast_srcs PREPEND ${VOREL_ROOT}/)
    set_source_files_properties(${uring_fast_srcs} PROPERTIES COMPILE_OPTIONS -O2)
    # So is the periodic tick: the decrementer's interrupt and the idle loop around it, the
    # wall-time fold and its publication, the clock-event programming, the high-resolution
    # timer queue, the per-tick process accounting and RCU's tick check.
    set(tick_srcs kernel/time/timekeeping.cpp kernel/time/vsyscall.cpp kernel/time/clockevents.cpp
        kernel/time/tick-common.cpp kernel/time/hrtimer.cpp kernel/time/timer.cpp kernel/time/ntp.cpp
        kernel/time/jiffies.cpp kernel/time/clocksource.cpp kernel/time/posix-cpu-timers.cpp
        arch/powerpc/kernel/time.cpp arch/powerpc/kernel/time_target.cpp arch/powerpc/kernel/interrupt.cpp
        arch/powerpc/kernel/idle_6xx.cpp arch/powerpc/kernel/idle_target.cpp
        kernel/rcu/tree.cpp kernel/softirq.cpp kernel/irq_work.cpp kernel/context_tracking.cpp)
    list(TRANSFORM tick_srcs PREPEND ${VOREL_ROOT}/)
    set_source_files_properties(${tick_srcs} PROPERTIES COMPILE_OPTIONS -O2)
    # So is the boot's console output: the USB Gecko's bytes through the SPI core and the EXI
    # controller, and the framebuffer console's drawing of the boot log.
    set(console_out_srcs drivers/spi/spi.cpp drivers/spi/spi-gamecube-exi.cpp drivers/tty/usbgecko.cpp
        drivers/video/fbdev/core/fbcon.cpp drivers/video/fbdev/core/bitblit.cpp
        drivers/video/fbdev/core/cfbimgblt.cpp drivers/video/fbdev/core/cfbfillrect.cpp
        drivers/video/fbdev/gcn-vifb.cpp)
    list(TRANSFORM console_out_srcs PREPEND ${VOREL_ROOT}/)
    set_source_files_properties(${console_out_srcs} PROPERTIES COMPILE_OPTIONS -O2)
    # So are the boot's start-up structures: the sysfs tree (kernfs nodes, their ids and names),
    # the device core and its events, the random pool's hashing, the string and formatting
    # helpers, the slab allocator, the device tree, the virtual terminal, the log's formatting and
    # ring, the built-in module parameters and the sysctl tables.
    set(startup_srcs fs/kernfs/dir.cpp fs/kernfs/file.cpp fs/kernfs/inode.cpp fs/kernfs/symlink.cpp
        fs/sysfs/dir.cpp fs/sysfs/file.cpp fs/sysfs/group.cpp fs/sysfs/symlink.cpp
        lib/radix-tree.cpp lib/idr.cpp lib/kobject.cpp lib/kobject_uevent.cpp lib/vsprintf.cpp
        lib/string.cpp lib/find_bit.cpp lib/crypto/blake2s.cpp lib/crypto/chacha.cpp drivers/char/random.cpp
        drivers/base/core.cpp drivers/base/bus.cpp drivers/base/dd.cpp mm/slub.cpp mm/page_alloc.cpp
        drivers/of/base.cpp drivers/of/fdt.cpp drivers/of/fdt_flat.cpp drivers/of/property.cpp
        drivers/tty/vt/vt.cpp kernel/printk/printk.cpp kernel/printk/printk_ringbuffer.cpp kernel/params.cpp
        fs/proc/proc_sysctl.cpp)
    list(TRANSFORM startup_srcs PREPEND ${VOREL_ROOT}/)
    set_source_files_properties(${startup_srcs} PROPERTIES COMPILE_OPTIONS -O2)
    # So is the console's per-character path: the line discipline's output scan, the terminal's
    # parser (with the code-point look-ups in line) and the character-width searches.
    set(console_char_srcs drivers/tty/n_tty.cpp drivers/tty/vt/vt_parser.cpp drivers/tty/vt/consolemap.cpp)
    list(TRANSFORM console_char_srcs PREPEND ${VOREL_ROOT}/)
    set_source_files_properties(${console_char_srcs} PROPERTIES COMPILE_OPTIONS -O2)
  endif()
endfunction()

# A host program (test or benchmark) that links the hosted kernel.
function(vorel_host_program tgt)
  target_compile_options(${tgt} PRIVATE ${VOREL_HOST_CXX_FLAGS})
  target_include_directories(${tgt} PRIVATE ${VOREL_KERNEL_INCLUDES} ${VOREL_ROOT})
  target_link_options(${tgt} PRIVATE ${VOREL_HOST_LINK_FLAGS})
endfunction()
