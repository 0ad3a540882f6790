#!/usr/bin/env bash
# Checks the factual lines of README's list of what the system does not do that a boot of the
# product image can read, so that the list cannot drift from the image:
#   readme_facts_test.sh ROOT WII_BUILD WIISIM
# user/tests/proc_facts.cpp runs as the first program, on an SD card that mke2fs (and, in a
# second boot, mkfs.fat and mcopy) made one volume holding a swap file made by mkswap; it
# enables the file and prints /proc/devices, /proc/swaps, the names in /proc/net and
# /proc/net/protocols, /proc/filesystems, the nodes of /dev, the platform drivers and their
# devices, the classes, the input handlers, /proc/sys/kernel, /sys/kernel/reboot, /proc/scsi and
# /proc/interrupts.  The block majors, the names in /proc/net and the protocols README quotes
# must be exactly those of the boot, and README's swap line must name swap files on ext4 and FAT
# volumes exactly when both boots enabled theirs and /proc/swaps lists it as a file; so must the
# file-system types, the devtmpfs nodes, the bound platform drivers, the /proc/scsi entries, the
# input handlers, /sys/kernel/reboot's files and the USB host controllers' DMA pools, the panic
# settings must be where README puts them, the classes it calls empty must be, the block layer's
# caches it names must be in /sys/kernel/slab, every device interrupt that fired must be one
# README names as firing, the system calls README calls unbuilt and the alarm clocks must give
# the errors it names, /proc/cgroups must list no controller, and the terminal drivers must be
# README's.
set -uo pipefail
root=$1 wii=$2 wiisim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# README as one line of text, so that a sentence broken over lines is matched whole.
text=$(tr '\n' ' ' <"$root/README.md" | tr -s ' ')
# The words of the sentence starting with $1, up to the next full stop followed by a blank.
sentence() {
  grep -o -- "$1[^.]*\(\.[^ ][^.]*\)*\." <<<"$text" | head -n1
}

# A swap file of 4 MiB: bytes that are not zero (a tool that copies files into a volume may
# leave zero blocks out, and a swap file must have no holes) with mkswap's header.
yes | head -c $((4 << 20)) >"$work/swapfile"
chmod 600 "$work/swapfile"
mkswap "$work/swapfile" >/dev/null || { echo "FAIL: mkswap"; exit 1; }
mkdir "$work/root"
cp "$work/swapfile" "$work/root/"
boot() { # IMAGE TYPE: the "facts:" lines of the boot, without their prefix
  timeout 120 "$wiisim" --kernel "$wii/vorel.elf" --initrd "$wii/user/tests/proc_facts.cpio" --sd "$1" \
    --max-instructions 4000000000 --cmdline "panic=-1 rdinit=/bin/proc_facts -- $2" 2>/dev/null |
    tr -d '\r' | sed -n 's/^facts: //p'
}
mke2fs -q -F -t ext4 -b 4096 -d "$work/root" "$work/ext4.img" 32M >/dev/null 2>&1 || fail "mke2fs"
boot "$work/ext4.img" ext4 >"$work/ext4.facts"
truncate -s 32M "$work/fat.img"
mkfs.fat "$work/fat.img" >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i "$work/fat.img" "$work/swapfile" ::swapfile ||
  fail "mkfs.fat or mcopy"
boot "$work/fat.img" vfat >"$work/fat.facts"
grep -q '^/proc/devices: Block devices:' "$work/ext4.facts" || fail "the boot printed no /proc/devices: $(cat "$work/ext4.facts")"

# Block majors: README's "NUMBER[, NUMBER or A-B ...] "name"" groups against the boot's
# "Block devices:" lines.
readme_majors=$(sentence '/proc/devices lists the character regions and the block majors' |
  sed 's/.*block majors//' | grep -oE '[0-9]+(-[0-9]+)?|"[^"]*"' |
  awk '/^"/ { gsub(/"/, ""); for (i = 1; i <= n; i++) print nums[i], $0; n = 0; next }
       /-/ { split($0, r, "-"); for (m = r[1]; m <= r[2]; m++) nums[++n] = m; next }
       { nums[++n] = $0 }' | sort -n)
boot_majors=$(sed -n '/^\/proc\/devices: Block devices:/,$ { s/^\/proc\/devices: *\([0-9][0-9]*\) \(.*\)$/\1 \2/p }' \
  "$work/ext4.facts" | sort -n)
[ -n "$readme_majors" ] || fail "README names no block majors of /proc/devices"
[ "$readme_majors" = "$boot_majors" ] ||
  fail "README's block majors differ from the boot's:$(diff <(echo "$readme_majors") <(echo "$boot_majors") | sed 's/^/ /' | tr '\n' ';')"

# /proc/net: the quoted names of README's sentence against the boot's listing (the names in
# the tree's first level), and the quoted protocols against /proc/net/protocols' first column.
net=$(sentence "namespace's tree holds only")
readme_net=$(sed 's/, whose protocols.*//' <<<"$net" | grep -o '"[^"]*"' | tr -d '"' | sort)
boot_net=$(sed -n 's|^/proc/net/: \([^/]*\)/*$|\1|p' "$work/ext4.facts" | sort)
[ -n "$readme_net" ] && [ "$readme_net" = "$boot_net" ] ||
  fail "README's /proc/net names ($(echo $readme_net)) differ from the boot's ($(echo $boot_net))"
readme_protocols=$(sed -n 's/.*, whose protocols are //p' <<<"$net" | grep -o '"[^"]*"' | tr -d '"' | sort)
boot_protocols=$(sed -n 's|^/proc/net/protocols: \([^ ]*\) .*|\1|p' "$work/ext4.facts" | grep -v '^protocol$' | sort)
[ -n "$readme_protocols" ] && [ "$readme_protocols" = "$boot_protocols" ] ||
  fail "README's protocols ($(echo $readme_protocols)) differ from the boot's ($(echo $boot_protocols))"

# Swap files: both boots enabled /mnt/swapfile and /proc/swaps lists it as a file, exactly when
# README's swap line says so.
swap_files=yes
for f in ext4 fat; do
  grep -qx 'swapon: 0' "$work/$f.facts" && grep -qE '^/proc/swaps: /mnt/swapfile +file' "$work/$f.facts" || swap_files=no
done
swap_line=$(sentence '- Swap areas on the console are')
[ -n "$swap_line" ] || fail "README has no swap line"
if grep -q 'block devices and swap files on ext4 and FAT volumes' <<<"$swap_line"; then
  [ "$swap_files" = yes ] || fail "README says swap files on ext4 and FAT enable, the boots: $(grep -h 'swap' "$work"/*.facts | tr '\n' ';')"
else
  [ "$swap_files" = no ] || fail "swap files on ext4 and FAT enable, but README's swap line does not say so: $swap_line"
fi

# same WHAT README BOOT: README's names (one a line) against the boot's.
same() {
  local readme boot
  readme=$(sort -u <<<"$2" | sed '/^$/d') boot=$(sort -u <<<"$3" | sed '/^$/d')
  [ -n "$readme" ] && [ "$readme" = "$boot" ] ||
    fail "README's $1 differ from the boot's:$(diff <(echo "$readme") <(echo "$boot") | sed -n 's/^\([<>]\)/ \1/p' | tr '\n' ';')"
}
# quoted TEXT: the quoted names of TEXT, one a line, with "A0" to "AN" ranges expanded.
quoted() {
  grep -oE '"[^"]*"( to "[^"]*")?' <<<"$1" | tr -d '"' |
    awk '/ to / { split($0, r, " to "); p = r[1]; sub(/[0-9]+$/, "", p); a = substr(r[1], length(p) + 1)
                  b = substr(r[2], length(p) + 1); for (i = a + 0; i <= b + 0; i++) print p i; next } { print }'
}
facts=$work/ext4.facts
# Names FILE DIR lists in the boot: "facts: DIR/: NAME" lines, without a directory's "/".
names() { sed -n "s|^$1/: \([^/]*\)/*\$|\1|p" "$facts"; }

# The registered file-system types: README's list (without its parenthesised notes and the
# words around the names) against /proc/filesystems.
fs_text=$(sentence 'the registered types are' | sed 's/the registered types are//; s/([^)]*)//g')
same "file-system types" "$(tr ',"' '  ' <<<"$fs_text" | tr -s ' ' '\n' | tr -d '.' |
  grep -vxE 'the|internal|disk|types|and|')" "$(sed -n 's|^/proc/filesystems: [a-z]*\t||p' "$facts")"

# The nodes devtmpfs has at boot (the test's card adds its own disk, which README names apart).
dev_text=$(grep -o 'devtmpfs keeps a node for every device with a number ([^;]*;' <<<"$text")
same "devtmpfs nodes at boot" "$(quoted "$dev_text")" "$(names /dev | grep -v '^mmcblk')"

# The platform drivers bound at boot: those with a device beside their bind, unbind and uevent
# files.
drv_text=$(sentence 'platform bus from the tree at boot')
bound=$(sed -n 's|^/sys/bus/platform/drivers/\([^/]*\)/: \(.*\)$|\1 \2|p' "$facts" |
  awk '$2 != "bind" && $2 != "unbind" && $2 != "uevent" && $2 != "module" { print $1 }')
same "platform drivers that bind" "$(quoted "$drv_text")" "$bound"

# /proc/scsi's entries.
same "/proc/scsi entries" "$(quoted "$(grep -o '/proc/scsi with [^)]*)' <<<"$text")")" "$(names /proc/scsi)"

# The input core's handlers.
same "input handlers" "$(quoted "$(grep -o "The input core's handlers are [^;]*;" <<<"$text")")" \
  "$(sed -n 's|^/proc/bus/input/handlers: .* Name=\([^ ]*\).*|\1|p' "$facts")"

# The panic settings: the boot-only ones are not in /proc/sys/kernel, the others are.
panic_text=$(sentence 'Of the panic settings,')
for n in $(quoted "$(sed 's/ are boot parameters only.*//' <<<"$panic_text")"); do
  names /proc/sys/kernel | grep -qx "$n" && fail "README says \"$n\" is a boot parameter only, but /proc/sys/kernel has it"
done
for n in $(quoted "$(sed -n 's/.* are boot parameters only; \(.*\) are also in .*/\1/p' <<<"$panic_text")"); do
  names /proc/sys/kernel | grep -qx "$n" || fail "README says \"$n\" is in /proc/sys/kernel, but the boot has no such entry"
done

# /sys/kernel/reboot's files.
same "/sys/kernel/reboot files" "$(quoted "$(grep -o '/sys/kernel/reboot has "[^.;]*' <<<"$text")")" "$(names /sys/kernel/reboot)"

# The classes README calls empty are registered and empty.
for c in ptp pps power_supply; do
  grep -q "/sys/class/$c\( and /sys/class/[a-z_]*\)* \(is\|are\) empty" <<<"$text" || fail "README does not call /sys/class/$c empty"
  names /sys/class | grep -qx "$c" || fail "the boot has no /sys/class/$c"
  [ -z "$(names "/sys/class/$c")" ] || fail "/sys/class/$c is not empty: $(names "/sys/class/$c" | tr '\n' ' ')"
done

# The device interrupts that fired in the boot (which had a card in the SD slot) are among
# those README names as firing.
irq_text=$(grep -o 'Without an SD card or a USB device, the device interrupts that fire[^.]*\.[^.]*\.' <<<"$text")
fired=$(sed -n 's|^/proc/interrupts: *[0-9][0-9]*: *\([0-9][0-9]*\) .* \([^ ]*\)$|\1 \2|p' "$facts" | awk '$1 > 0 { print $2 }')
readme_irqs=$(quoted "$irq_text")
for n in $fired; do
  grep -qx "$n" <<<"$readme_irqs" || fail "interrupt \"$n\" fired in the boot, but README does not name it as firing"
done

# The DMA block pools: README's names against the USB host controllers' "pools" files.
same "DMA pools" "$(quoted "$(sentence "the block pools' users are")")" \
  "$(sed -n 's|^/sys/bus/platform/devices/[^/]*/pools: \([^ ]*\) .*|\1|p' "$facts" | grep -v '^poolinfo$')"

# The block layer's slab caches README names are made at boot.
blk_text=$(grep -o 'The vector caches ([^)]*).*"bdev_cache" caches' <<<"$text")
[ -n "$blk_text" ] || fail "README names no block-layer caches"
for c in $(quoted "$blk_text" | grep -vxE 'kblockd'); do
  names /sys/kernel/slab | grep -qx -- "$c" || fail "README names the cache \"$c\", but /sys/kernel/slab has none"
done

# System calls whose service is not built and the alarm clocks: the error README gives each is
# the boot's.
errno_of() { case $1 in ENOSYS) echo -38 ;; EINVAL) echo -22 ;; EOPNOTSUPP) echo -95 ;; *) echo "?" ;; esac; }
syscall_is() { # CALL ERRNO README-PHRASE
  grep -qF -- "$3" <<<"$text" || { fail "README no longer says: $3"; return; }
  local got
  got=$(sed -n "s/^syscall $1: //p" "$facts")
  [ "$got" = "$(errno_of "$2")" ] || fail "README says $1 gives -$2, the boot: ${got:-nothing}"
}
syscall_is bpf ENOSYS 'the bpf system call reaches -ENOSYS'
syscall_is kexec_file_load ENOSYS 'kexec_file_load is -ENOSYS'
syscall_is "keyctl 22" EOPNOTSUPP 'commands (22, 23) are not built (-EOPNOTSUPP)'
syscall_is "keyctl 23" EOPNOTSUPP 'commands (22, 23) are not built (-EOPNOTSUPP)'
syscall_is "clock_gettime 8" EINVAL '(ids 8 and 9) answer as they do without a real-time clock (-EINVAL to reads, -EOPNOTSUPP to timers'
syscall_is "clock_gettime 9" EINVAL '(ids 8 and 9) answer as they do without a real-time clock (-EINVAL to reads, -EOPNOTSUPP to timers'
syscall_is "timer_create 8" EOPNOTSUPP '(ids 8 and 9) answer as they do without a real-time clock (-EINVAL to reads, -EOPNOTSUPP to timers'

# No control-group controllers: /proc/cgroups has its header only.
grep -qF 'but there are no controllers' <<<"$text" || fail "README no longer says there are no controllers"
[ "$(grep -c '^/proc/cgroups: [^#]' "$facts")" = 0 ] || fail "/proc/cgroups lists controllers: $(grep '^/proc/cgroups: ' "$facts" | tr '\n' ';')"

# The terminal drivers: besides the system devices and the pseudo terminals, the USB Gecko's
# lines (4, 64) and (4, 65) and the virtual consoles (4, 1..63), as README says.
grep -qF 'two terminal drivers besides the pseudo terminals: "usbgeckocon", the USB Gecko adapter'"'"'s lines (4, 64) and (4, 65)' <<<"$text" &&
  grep -qF '"tty", the virtual consoles (4, 1..63' <<<"$text" || fail "README's terminal drivers line changed"
ttys=$(sed -n 's|^/proc/tty/drivers: [^ ]* *\([^ ]*\) *\([0-9]*\) *\([0-9-]*\) \([a-z]*\).*|\1 \2 \3 \4|p' "$facts" |
  awk '$4 != "system" && $4 != "pty" { print $1, $2, $3 }' | sort)
[ "$ttys" = "$(printf '/dev/tty 4 1-63\n/dev/usbgeckocon 4 64-65\n')" ] ||
  fail "the boot's terminal drivers differ from README's two: $(tr '\n' ';' <<<"$ttys")"
grep -qE '^/proc/tty/drivers: pty_master +/dev/ptm +128 ' "$facts" && grep -qE '^/proc/tty/drivers: pty_slave +/dev/pts +136 ' "$facts" ||
  fail "the boot's pseudo terminals are not on majors 128 and 136"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "readme facts: all checks passed"
