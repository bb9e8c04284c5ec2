#!/bin/sh
# set_load_config.sh <nm> <symbols file> <image> <size>
# Points the load configuration entry of a 64-bit PE image's data directory
# at its _load_config_used structure (read from the symbols file, which has
# the image's layout), with the given size. This linker does not fill the
# entry itself, and without it the loader never reads the structure.
# This is the last change to the image, so the header checksum that strip
# and objcopy wrote is computed again over the patched bytes.
set -eu
nm="$1" symbols="$2" image="$3" size="$4"

va=$("$nm" "$symbols" | awk '$3 == "_load_config_used" { print $1 }')
[ -n "$va" ] || { echo "set_load_config: no _load_config_used in $symbols" >&2; exit 1; }
lfanew=$(od -An -t u4 -j 60 -N 4 "$image" | tr -d ' ')
# PE32+: the optional header follows the 4-byte signature and the 20-byte
# file header; ImageBase is at 24 in it, the data directory at 112, and the
# load configuration is its eleventh entry.
optional=$((lfanew + 24))
[ "$(od -An -t x2 -j "$optional" -N 2 "$image" | tr -d ' ')" = "020b" ] || {
  echo "set_load_config: $image is not a 64-bit PE image" >&2; exit 1; }
base=$(od -An -t u8 -j $((optional + 24)) -N 8 "$image" | tr -d ' ')
rva=$((0x$va - base))

le32() { # prints a 32-bit value as four little-endian bytes
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}
{ le32 "$rva"; le32 "$size"; } | dd of="$image" bs=1 seek=$((optional + 112 + 10 * 8)) conv=notrunc status=none

# The PE checksum: the file's little-endian 16-bit words summed with the
# carry folded back in, the checksum field itself counted as zero, plus the
# file's length.
checksum=$((optional + 64))
length=$(wc -c < "$image")
sum=$(od -An -v -t u2 --endian=little "$image" | awk -v skip=$((checksum / 2)) '
  { for (i = 1; i <= NF; i++) { if (n != skip && n != skip + 1) { s += $i; if (s >= 65536) s = s % 65536 + int(s / 65536) } n++ } }
  END { s = s % 65536 + int(s / 65536); printf "%d", s % 65536 + int(s / 65536) }')
le32 $((sum + length)) | dd of="$image" bs=1 seek="$checksum" conv=notrunc status=none
