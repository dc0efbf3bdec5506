#!/usr/bin/env bash
# scripts/fetch-bench-kernel against stand-ins for dpkg, apt-cache, apt-get
# and dpkg-deb that serve a made-up package: its vmlinuz holds a decoy XZ
# magic, then the kernel's XZ stream, then more bytes than a pipe holds.
# The kernel must come out whole, into the cache alone, with nothing left in
# the cache or in TMPDIR beside it.
#
#   fetch_bench_kernel_test.sh SCRIPT
set -euo pipefail
script=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

root=$(mktemp -d "${TMPDIR:-/tmp}/fetch-bench-kernel-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/tmp" "$root/package/boot" "$root/cache"

head -c 300000 /dev/urandom >"$root/kernel"
{
  printf 'header \xFD7zXZ\x00 not a stream '
  xz -c "$root/kernel"
  head -c 1000000 /dev/zero
} >"$root/package/boot/vmlinuz-6.1.0-9-4kc-malta"
tar -c -C "$root/package" ./boot >"$root/package.tar"

cat >"$root/bin/dpkg" <<STUB
#!/bin/sh
[ "\$1" = --print-foreign-architectures ] && echo mipsel
STUB
cat >"$root/bin/apt-cache" <<STUB
#!/bin/sh
echo "linux-image-6.1.0-9-4kc-malta - Linux 6.1 for MIPS Malta"
echo "linux-image-6.1.0-10-4kc-malta - Linux 6.1 for MIPS Malta"
STUB
cat >"$root/bin/apt-get" <<STUB
#!/bin/sh
[ "\$1" = download ] && [ "\$3" = linux-image-6.1.0-10-4kc-malta:mipsel ] || exit 100
echo deb >linux-image-6.1.0-10-4kc-malta_mipsel.deb
STUB
cat >"$root/bin/dpkg-deb" <<STUB
#!/bin/sh
cat "$root/package.tar"
STUB
chmod +x "$root/bin/"*

printed=$(PATH="$root/bin:$PATH" TMPDIR="$root/tmp" "$script" "$root/cache") ||
  fail "fetch-bench-kernel failed"
[ "$printed" = "$root/cache/vmlinux.bin" ] || fail "printed '$printed'"
cmp -s "$root/kernel" "$root/cache/vmlinux.bin" || fail "the cached kernel differs"
grep -q '^linux-image-6.1.0-10-4kc-malta vmlinuz-6.1.0-9-4kc-malta XZ stream at offset 27$' \
  "$root/cache/source.txt" || fail "source.txt reads '$(cat "$root/cache/source.txt")'"
left=$(ls -A "$root/cache" | tr '\n' ' ')
[ "$left" = "source.txt vmlinux.bin " ] || fail "the cache holds $left"
[ -z "$(ls -A "$root/tmp")" ] || fail "TMPDIR holds $(ls -A "$root/tmp")"

# Without a decodable stream: a failure, and nothing left behind.
printf 'no stream here' >"$root/package/boot/vmlinuz-6.1.0-9-4kc-malta"
tar -c -C "$root/package" ./boot >"$root/package.tar"
rm -f "$root/cache/"*
if PATH="$root/bin:$PATH" TMPDIR="$root/tmp" "$script" "$root/cache" 2>/dev/null; then
  fail "fetch-bench-kernel succeeded without a stream"
fi
[ -z "$(ls -A "$root/cache")" ] || fail "the cache holds $(ls -A "$root/cache")"
[ -z "$(ls -A "$root/tmp")" ] || fail "TMPDIR holds $(ls -A "$root/tmp")"
echo "fetch-bench-kernel: ok"
