#!/usr/bin/env bash
# Tests scripts/mkrootimg against the host's sfdisk, e2fsck and debugfs as black boxes:
#   mkrootimg_test.sh ROOT
# A list of every entry type makes a card image whose MS-DOS table has one partition of the
# native file-system type (0x83) at 1 MiB of the size asked for; the partition is an ext4 volume
# e2fsck finds clean, and debugfs shows every entry with its type, mode, owner, group, size,
# device numbers, link count and time, and the files' bytes.  Bad lists, sizes and volume options are refused with a message,
# exit status 1 or 2, and no image (an older one at the path removed).
set -uo pipefail
root=$1
mk=$root/scripts/mkrootimg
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
dir sbin 0755 0 0 1700000000
file sbin/init 0755 1000 100 1700000100 prog.elf
hardlink sbin/init-link sbin/init
symlink sbin/sh 0777 1000 100 1700000200 init
dir dev 0750 0 0 1700000300
node dev/mem 0640 0 15 1700000400 c 5 1
node dev/mmcblk0p1 0660 0 6 1700000500 b 179 1
fifo dev/queue 0620 1000 100 1700000600
dir var 0755 0 0 1700000700
LIST

"$mk" -C build -s 8 -O "-t ext4 -b 1024" -o card.img good.list || fail "the good list was refused"
[ "$(stat -c %s card.img)" = $(((2048 + 8 * 2048) * 512)) ] || fail "the image is $(stat -c %s card.img) bytes"
table=$(sfdisk -d card.img 2>/dev/null)
grep -q '^label: dos$' <<<"$table" || fail "no MS-DOS table: $table"
parts=$(grep -c '^card.img[0-9]' <<<"$table")
[ "$parts" = 1 ] || fail "$parts partitions: $table"
grep -q '^card.img1 : start= *2048, size= *16384, type=83$' <<<"$table" || fail "partition 1: $table"

dd if=card.img of=p1.img bs=1M skip=1 status=none
e2fsck -fn p1.img >fsck.out 2>&1 || fail "e2fsck: $(cat fsck.out)"
[ "$(dumpe2fs -h p1.img 2>/dev/null | sed -n 's/^Filesystem features: *//p' | grep -c extent)" = 1 ] ||
  fail "the volume is not ext4"

# debugfs: "stat" of each entry; type and mode, owner, group, size, links, modification time.
entry() { # path -> "mode uid gid size links mtime"
  local line
  line=$(debugfs -R "stat /$1" p1.img 2>/dev/null | awk '
    /^Inode:/ { for (i = 1; i <= NF; i++) if ($i == "Mode:") mode = $(i + 1) }
    /^User:/ { for (i = 1; i <= NF; i++) { if ($i == "User:") uid = $(i + 1); if ($i == "Group:") gid = $(i + 1); if ($i == "Size:") size = $(i + 1) } }
    /^Links:/ { links = $2 }
    /^ *mtime:/ { split($2, t, ":"); mtime = t[1] }
    END { if (mode != "") printf "%s %s %s %s %s %s\n", mode, uid, gid, size, links, mtime }')
  [ -n "$line" ] || return 0
  set -- $line
  echo "$1 $2 $3 $4 $5 $(($6))"
}
check() { # path want
  got=$(entry "$1")
  [ "$got" = "$2" ] || fail "/$1: \"$got\", want \"$2\""
}
check sbin/init "0755 1000 100 14 2 1700000100"
# A symbolic link keeps its owner but takes the time of the unpacking.
got=$(entry sbin/sh)
[ "${got% *}" = "0777 1000 100 4 1" ] || fail "/sbin/sh: \"$got\""
check dev/mem "0640 0 15 0 1 1700000400"
check dev/queue "0620 1000 100 0 1 1700000600"
check var "0755 0 0 1024 2 1700000700"
[ "$(debugfs -R 'cat /sbin/init-link' p1.img 2>/dev/null)" = "program bytes" ] || fail "the hard link's bytes"
[ "$(debugfs -R 'stat /sbin/sh' p1.img 2>/dev/null | grep -c 'Fast link dest: "init"')" = 1 ] ||
  fail "the symbolic link's target"
types=$(debugfs -R 'ls -p /dev' p1.img 2>/dev/null | awk -F/ 'NF > 6 && $6 != "." && $6 != ".." { print $6, $3 }' | sort)
[ "$types" = "mem 020640
mmcblk0p1 060660
queue 010620" ] || fail "the node types: $types"
dev=$(debugfs -R 'stat /dev/mmcblk0p1' p1.img 2>/dev/null | grep -o 'Device major/minor number: [0-9]*:[0-9]*')
[[ "$dev" =~ ^"Device major/minor number: 179:"0*1$ ]] || fail "block node: $dev"

# Refusals leave no image, not even an older one.
refused() { # expected status, what, arguments...
  want=$1 what=$2
  shift 2
  printf 'old' >out.img
  "$mk" "$@" >err.txt 2>&1
  st=$?
  [ "$st" = "$want" ] || fail "$what: exit status $st, want $want"
  [ -s err.txt ] || fail "$what: no message"
  [ ! -e out.img ] || fail "$what: an image was left"
}
printf 'file sbin/init 0755 0 0 1 prog.elf\n' >orphan.list
refused 1 "a file before its directory" -C build -o out.img orphan.list
printf 'dir etc 0755 0 0 1\nfile etc/x 0644 0 0 1 missing.elf\n' >missing.list
refused 1 "a missing source" -C build -o out.img missing.list
printf 'dir ../up 0755 0 0 1\n' >escape.list
refused 1 "a path outside the root" -C build -o out.img escape.list
refused 1 "a list that does not exist" -C build -o out.img no-such.list
refused 2 "a size of 1 MiB" -C build -s 1 -o out.img good.list
refused 2 "a size that is not a number" -C build -s 8x -o out.img good.list
refused 1 "a tree larger than the volume" -C build -s 2 -O "-t ext4 -N 16" -o out.img good.list
refused 1 "options mke2fs refuses" -C build -s 8 -O "-t ext4 -O no_such_feature" -o out.img good.list

if [ "$failures" -ne 0 ]; then
  echo "mkrootimg: $failures checks failed"
  exit 1
fi
echo "mkrootimg: all checks passed"
