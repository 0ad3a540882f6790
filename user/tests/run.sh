#!/usr/bin/env bash
# Runs a user-runtime test program under qemu-ppc -cpu 750cl (with a time-out and an empty
# environment unless the mode sets one) and checks what it printed, its exit status and, for
# the start-up tests, its ELF headers as llvm-readelf reports them.
#   run.sh summary ELF NAME     exit 0 and the closing line "NAME: N passed, 0 failed"
#   run.sh startup ELF          arguments, environment, auxiliary vector, static ELF headers
#   run.sh startup_pie ELF      the same for a position-independent executable
#   run.sh strace ELF           64-bit positions in the emulator's system-call trace
#   run.sh check_fail ELF       failure lines, summary and exit status 1
#   run.sh output ELF           buffered output order, standard error and exit status
set -uo pipefail
qemu=${QEMU_PPC:-qemu-ppc}
readelf=${LLVM_READELF:-llvm-readelf}
mode=$1
elf=$2
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run [ENV...] -- ARGS...: the program's stdout in $out, stderr in $err, status in $status.
run() {
  local envs=()
  while [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  env -i "${envs[@]}" timeout 60 "$qemu" -cpu 750cl "$@" >"$out" 2>"$err"
  status=$?
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, want $1"
}

expect_text() { # file, expected text
  if ! diff -u <(printf '%s' "$2") "$1" >/dev/null; then
    fail "unexpected output:"
    diff -u <(printf '%s' "$2") "$1" | sed 's/^/  /'
  fi
}

header_field() { # name: the value after "name:" in llvm-readelf -h
  "$readelf" -h "$elf" | sed -n "s/^ *$1: *//p"
}

check_elf_common() {
  local ident machine
  ident=$(od -An -tx1 -N6 "$elf" | tr -d ' \n')
  [ "$ident" = "7f454c460102" ] || fail "ELF identification $ident, want 32-bit big-endian"
  machine=$(od -An -tu2 --endian=big -j18 -N2 "$elf" | tr -d ' ')
  [ "$machine" = 20 ] || fail "machine $machine, want 20"
  local stack
  stack=$("$readelf" -lW "$elf" | awk '$1 == "GNU_STACK" { print $7 }')
  [ "$stack" = RW ] || fail "PT_GNU_STACK flags '$stack', want RW"
  "$readelf" -lW "$elf" | grep -q INTERP && fail "an interpreter is named"
}

startup() { # pie?
  local pie=$1
  check_elf_common
  local type entry first_load
  type=$(header_field Type)
  entry=$(header_field "Entry point address")
  first_load=$("$readelf" -lW "$elf" | awk '$1 == "LOAD" { print $3; exit }')
  if [ "$pie" = 1 ]; then
    [[ "$type" == DYN* ]] || fail "type '$type', want DYN"
    [ "$first_load" = 0x00000000 ] || fail "first load address $first_load, want 0"
  else
    [[ "$type" == EXEC* ]] || fail "type '$type', want EXEC"
    [ "$first_load" = 0x10000000 ] || fail "first load address $first_load, want 0x10000000"
  fi

  # Argument and environment strings of varied lengths, an empty one, spaces and an '='.
  run 'HOME=/root' 'EMPTY=' 'SPACED=a b  c' 'X=1=2' -- "$elf" one 'two words' '' 'x=y' "$(printf 'tab\there')"
  expect_status 0
  local at_entry start
  at_entry=$(sed -n 's/^AT_ENTRY=//p' "$out")
  start=$(sed -n 's/^_start=//p' "$out")
  [ -n "$at_entry" ] && [ "$at_entry" = "$start" ] || fail "AT_ENTRY $at_entry is not _start $start"
  if [ "$pie" = 0 ]; then
    [ "$((at_entry))" = "$((entry))" ] || fail "AT_ENTRY $at_entry, e_entry $entry"
  fi
  # The environment as a set: qemu-user passes it on in reverse order.
  local env_lines
  env_lines=$(grep '^envp\[' "$out" | sed 's/^envp\[[0-9]*\]=//' | sort)
  expect_text <(echo "$env_lines") "$(printf '%s\n' '<EMPTY=>' '<HOME=/root>' '<SPACED=a b  c>' '<X=1=2>')
"
  sed -i '/^envp\[/d' "$out"
  expect_text "$out" "argc=6
argv[0]=<$elf>
argv[1]=<one>
argv[2]=<two words>
argv[3]=<>
argv[4]=<x=y>
argv[5]=<$(printf 'tab\there')>
argv[argc]=(nil)
envc=4 environ=envp
AT_PAGESZ=4096
AT_ENTRY=$at_entry
_start=$start
AT_NULL=0
sp%16=0
"
  # No arguments beyond the name and no environment at all.
  run -- "$elf"
  expect_status 0
  grep -qx 'argc=1' "$out" || fail "argc with no arguments"
  grep -qx 'envc=0 environ=envp' "$out" || fail "envc with no environment"
  grep -qx 'sp%16=0' "$out" || fail "stack alignment with no arguments"
}

case $mode in
summary)
  name=$3
  run -- "$elf"
  cat "$out" "$err"
  expect_status 0
  grep -Eqx "$name: [1-9][0-9]* passed, 0 failed" "$out" || fail "no clean summary line"
  ;;
startup) startup 0 ;;
startup_pie) startup 1 ;;
strace)
  # The emulator's trace shows each call with its argument words as the kernel received them:
  # the two calls given the position 0x100000005 must show the high word 1 and the low word 5,
  # for pread64 in r7:r8 (r6 unused), for _llseek as its second and third arguments.  (The
  # program's own checks read its file through the same pairs.)
  env -i timeout 60 "$qemu" -cpu 750cl -strace "$elf" >"$out" 2>"$err"
  status=$?
  expect_status 0
  grep -q 'syscalls: [0-9]* passed, 0 failed' "$out" || fail "the program's own checks failed"
  trace=$(cat "$out" "$err")
  echo "$trace" | grep -E 'pread64|_llseek' | head -4 | sed 's/^/  trace: /'
  echo "$trace" | grep -Eq 'pread64\(-1,[0-9]+,1,0,1,5\)' ||
    fail "pread64 does not show the position as 0 (unused), 1 (high), 5 (low)"
  echo "$trace" | grep -Eq '_llseek\(-1,1,5,0x[0-9a-f]+,SEEK_SET\)' ||
    fail "_llseek does not show the high word 1 and the low word 5"
  echo "$trace" | grep -Eq 'pread64\([0-9]+,[0-9]+,3,0,0,1\) = 3' ||
    fail "pread64 of the file at position 1 is not in the trace"
  ;;
check_fail)
  run -- "$elf"
  expect_status 1
  expect_text "$out" 'user/tests/check_fail.cpp:9: CHECK_EQ(got, 4l) failed: got -9 (0xfffffff7), want 4 (0x4)
user/tests/check_fail.cpp:12: [row 2] CHECK_EQ(0xffffffffu, 7u) failed: got 4294967295 (0xffffffff), want 7 (0x7)
user/tests/check_fail.cpp:14: CHECK_STR("abc", "abd") failed: got "abc", want "abd"
user/tests/check_fail.cpp:15: CHECK(1 + 1 == 3) failed
check_fail: 1 passed, 4 failed
'
  ;;
output)
  run -- "$elf"
  expect_status 3
  line=
  for i in $(seq 0 39); do line+=$(printf '%02d-------' "$i"); done
  expect_text "$out" "[direct]first line
held [after flush]
$line
puts line
no newline at exit"
  expect_text "$err" 'to stderr: 2
'
  ;;
*)
  echo "run.sh: unknown mode $mode" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "ok: $mode $(basename "$elf")"
