#!/usr/bin/env bash
# Tests scripts/mkinitramfs against the host's cpio, lz4 and zstd as black boxes:
#   mkinitramfs_test.sh ROOT [BUILT_ARCHIVE BUILT_FILE ARCHIVE_PATH]
# The list of every entry type comes back from "cpio -itv" and from an extraction (under
# fakeroot) with the names, types, modes, owners, device numbers, link counts and times it
# gave; the crc form carries valid checksums; the compressed forms pass the tools' own tests
# and start with their magic bytes; bad lists are refused with a message and no archive.  With
# the optional arguments it also checks an archive the build made: ARCHIVE_PATH in
# BUILT_ARCHIVE (lz4) must hold BUILT_FILE's bytes.
set -uo pipefail
root=$1
mk=$root/scripts/mkinitramfs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir build
printf 'program bytes\n' >build/prog.elf
cat >good.list <<'LIST'
# every kind of entry
dir bin 0755 0 0 1700000000
file bin/prog 0755 1000 100 1700000100 prog.elf
hardlink bin/prog-link bin/prog
symlink bin/sh 0777 1000 100 1700000200 prog
dir dev 0750 0 0 1700000300
node dev/mem 0640 0 15 1700000400 c 5 1
node dev/sda1 0660 0 6 1700000500 b 8 1
fifo dev/queue 0620 1000 100 1700000600
file suid 4711 0 0 1700000700 prog.elf
LIST

"$mk" -C build -o plain.cpio good.list || fail "the good list was refused"
"$mk" -C build -H crc -o crc.cpio good.list || fail "the good list was refused with -H crc"
"$mk" -C build -c lz4 -o image.cpio.lz4 good.list || fail "the good list was refused with -c lz4"
"$mk" -C build -H crc -c zstd -o image.cpio.zst good.list || fail "the good list was refused with -c zstd"

magic() { od -An -tx1 -N"$2" "$1" | tr -d ' \n'; }
[ "$(head -c 6 plain.cpio)" = 070701 ] || fail "newc archive does not start with 070701"
[ "$(head -c 6 crc.cpio)" = 070702 ] || fail "crc archive does not start with 070702"
[ "$(magic image.cpio.lz4 2)" = 0221 ] || fail "lz4 archive starts with $(magic image.cpio.lz4 2), not 02 21"
[ "$(magic image.cpio.zst 2)" = 28b5 ] || fail "zstd archive starts with $(magic image.cpio.zst 2), not 28 b5"
lz4 -t -q image.cpio.lz4 || fail "lz4 -t refuses the lz4 archive"
zstd -t -q image.cpio.zst || fail "zstd -t refuses the zstd archive"
lz4 -dc image.cpio.lz4 2>/dev/null | cmp -s - plain.cpio || fail "the lz4 archive does not hold the newc archive"
zstd -dc image.cpio.zst 2>/dev/null | cmp -s - crc.cpio || fail "the zstd archive does not hold the crc archive"
cpio -i --only-verify-crc --quiet <crc.cpio 2>err || fail "crc archive checksums: $(cat err)"

# The listing: type and mode, link count, owner, group, then the size or device numbers.
want_listing='drwxr-xr-x 2 0 0 0 bin
-rwxr-xr-x 2 1000 100 0 bin/prog
-rwxr-xr-x 2 1000 100 14 bin/prog-link
lrwxrwxrwx 1 1000 100 4 bin/sh -> prog
drwxr-x--- 2 0 0 0 dev
crw-r----- 1 0 15 5,1 dev/mem
brw-rw---- 1 0 6 8,1 dev/sda1
prw--w---- 1 1000 100 0 dev/queue
-rws--x--x 1 0 0 14 suid'
for a in plain.cpio crc.cpio; do
  got=$(cpio -itv --numeric-uid-gid --quiet <"$a" |
    sed -E 's/^(\S+) +(\S+) +(\S+) +(\S+) +([0-9]+), +([0-9]+) +\S+ +\S+ +\S+ +/\1 \2 \3 \4 \5,\6 /;
            s/^(\S+) +(\S+) +(\S+) +(\S+) +([0-9]+) +\S+ +\S+ +\S+ +/\1 \2 \3 \4 \5 /')
  if [ "$got" != "$want_listing" ]; then
    fail "cpio -itv of $a:"
    diff <(echo "$want_listing") <(echo "$got") | sed 's/^/  /'
  fi
done

# Extracted under fakeroot: mode in hex, owner, group, links, device numbers, contents (cpio
# sets the times of files, device nodes and FIFOs; the header walk below checks them all).
mkdir out
got=$(fakeroot -- sh -c 'cd out && cpio -idm --quiet <../plain.cpio &&
  for p in bin bin/prog bin/prog-link bin/sh dev dev/mem dev/sda1 dev/queue suid; do
    stat -c "%n %f %u %g %h %t:%T" "$p"; done &&
  stat -c "%n %Y" bin/prog dev/mem dev/queue && cat bin/prog-link && readlink bin/sh')
want='bin 41ed 0 0 2 0:0
bin/prog 81ed 1000 100 2 0:0
bin/prog-link 81ed 1000 100 2 0:0
bin/sh a1ff 1000 100 1 0:0
dev 41e8 0 0 2 0:0
dev/mem 21a0 0 15 1 5:1
dev/sda1 61b0 0 6 1 8:1
dev/queue 1190 1000 100 1 0:0
suid 89c9 0 0 1 0:0
bin/prog 1700000100
dev/mem 1700000400
dev/queue 1700000600
program bytes
prog'
if [ "$got" != "$want" ]; then
  fail "extracted entries:"
  diff <(echo "$want") <(echo "$got") | sed 's/^/  /'
fi

# The modification time of every entry, read from the 110-byte headers: field 46 (8 hex
# digits) is the time, 94 the name length; name and body are padded to 4 bytes.
headers() {
  local off=0 hdr name namesize filesize
  while :; do
    hdr=$(tail -c +$((off + 1)) "$1" | head -c 110)
    namesize=$((16#${hdr:94:8}))
    filesize=$((16#${hdr:54:8}))
    name=$(tail -c +$((off + 111)) "$1" | head -c $((namesize - 1)))
    [ "$name" = 'TRAILER!!!' ] && break
    echo "$name $((16#${hdr:46:8}))"
    off=$(((off + 110 + namesize + 3) / 4 * 4))
    off=$(((off + filesize + 3) / 4 * 4))
  done
}
want_times='bin 1700000000
bin/prog 1700000100
bin/prog-link 1700000100
bin/sh 1700000200
dev 1700000300
dev/mem 1700000400
dev/sda1 1700000500
dev/queue 1700000600
suid 1700000700'
got=$(headers plain.cpio | sort)
if [ "$got" != "$(echo "$want_times" | sort)" ]; then
  fail "modification times in the headers:"
  diff <(echo "$want_times" | sort) <(echo "$got") | sed 's/^/  /'
fi

# Refusals: a message naming the problem, exit status 1, no archive (an older one is removed).
refuse() { # expected message part, list line
  printf 'dir d 0755 0 0 0\n%s\n' "$2" >bad.list
  echo stale >bad.cpio
  if "$mk" -C build -o bad.cpio bad.list 2>err; then
    fail "accepted: $2"
  elif ! grep -q -- "$1" err; then
    fail "for \"$2\" the message was: $(cat err)"
  fi
  [ -e bad.cpio ] && fail "an archive was left for: $2"
}
refuse 'is absolute' 'file /etc/passwd 0644 0 0 0 prog.elf'
refuse 'contains ".."' 'file d/../x 0644 0 0 0 prog.elf'
refuse 'contains ".."' 'dir .. 0755 0 0 0'
refuse 'does not exist' 'file d/init 0755 0 0 0 missing.elf'
refuse 'unknown entry type "socket"' 'socket d/s 0755 0 0 0'
refuse 'major number "4096"' 'node d/c 0600 0 0 0 c 4096 0'
refuse 'minor number "1048576"' 'node d/c 0600 0 0 0 c 1 1048576'
refuse 'minor number "-1"' 'node d/c 0600 0 0 0 b 1 -1'
refuse 'neither c nor b' 'node d/c 0600 0 0 0 p 1 1'
refuse 'not listed before it' 'file e/x 0644 0 0 0 prog.elf'
refuse 'not a file listed before it' 'hardlink d/h d'
refuse 'listed twice' 'dir d 0755 0 0 0'
refuse 'takes 5 fields' 'fifo d/f 0644 0 0'
refuse 'not octal' 'fifo d/f 0888 0 0 0'
refuse 'not a 32-bit user id' 'fifo d/f 0644 4294967296 0 0'

if [ $# -ge 4 ]; then
  got=$(lz4 -dc "$2" | cpio -i --to-stdout --quiet "$4" | od -An -tx1 | md5sum)
  want=$(od -An -tx1 "$3" | md5sum)
  [ "$got" = "$want" ] || fail "$4 in the built archive differs from $3"
  lz4 -dc "$2" | cpio -itv --numeric-uid-gid --quiet | grep -q " $4\$" || fail "$4 missing in the listing"
fi

[ "$failures" -eq 0 ] || exit 1
echo "mkinitramfs: all checks passed"
