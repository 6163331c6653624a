#!/bin/sh
# Each test program lists its tests where no memory can be locked, as the build's test
# discovery does in a container that refuses mlock: nothing a test program builds while it
# starts may lock memory (a secret made at namespace scope did, and the build failed there).
#   listWithoutLockedMemory.sh FAIL_MLOCK_LIBRARY PROGRAM...
set -u
library=$1
shift
# The loader splits LD_PRELOAD at spaces: the library is preloaded from a copy.
copies=$(mktemp -d) || exit 1
trap 'rm -rf "$copies"' EXIT
cp "$library" "$copies/fail_mlock.so" || exit 1
failed=0
for program in "$@"; do
  if ! LD_PRELOAD="$copies/fail_mlock.so" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$program" --gtest_list_tests > "$copies/out" 2>&1; then
    echo "$program can't list its tests without locked memory:"
    tail -n 5 "$copies/out"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "$# test programs list their tests without locked memory"
exit "$failed"
