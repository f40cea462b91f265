#!/usr/bin/env bash
# Make the seed corpora of fuzz/corpus/ with the program itself: small
# archives of a tree holding every entry type (small files kept in their
# header, files with data blocks, an empty file, directories, symbolic and
# hard links, a fifo, device nodes, long names and long link targets),
# compressed and sparse archives, other buffer sizes, a multi-volume
# archive and byte-swapped copies; and real configuration examples.
#   fuzz/make_corpus.sh [QEB]   (default: build/qeb, made by "make")
set -eu
cd "$(dirname "$0")/.."
qeb=$(realpath "${1:-build/qeb}")
out=fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEBTAB="$work/qebtab" QEBEXECLOG="" QEBTMPDIR="$work" QEBCATDIR="$work/" \
       QEBXPAT="$work/none" QEBSMARTREST="$work/none" QEBRAW="$work/none"
: > "$QEBTAB"
q() { "$qeb" -B -Q T "$@" >/dev/null 2>&1 || true; }

# The tree.
t="$work/tree"
mkdir -p "$t/dir/sub" "$t/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..90})"
printf 'small' > "$t/dir/small"
: > "$t/dir/empty"
head -c 5000 /dev/urandom > "$t/dir/random"
yes 'a line of text that compresses well' | head -c 30000 > "$t/dir/text"
ln "$t/dir/text" "$t/dir/hard"
ln -s small "$t/dir/link"
ln -s "$(printf 'target/%.0s' {1..40})end" "$t/dir/longlink"
printf 'x' > "$t/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..90})/deep"
mkfifo "$t/dir/fifo"
mknod "$t/dir/null" c 1 3
mknod "$t/dir/blk" b 7 200
truncate -s 40000 "$t/dir/sparse"; printf 'end' >> "$t/dir/sparse"

a="$work/archives"; mkdir -p "$a"
(cd "$t" && q -c -f "$a/plain" dir)
(cd "$t" && q -c -f "$a/everything" .)
(cd "$t" && q -c -Z -f "$a/compressed" dir)
(cd "$t" && q -c -S 1k -f "$a/sparse" dir/sparse dir/text)
(cd "$t" && q -c -b 2k -f "$a/buffer2k" dir/small dir/link dir/random)
(cd "$t" && q -c -b 64k -f "$a/buffer64k" dir/small dir/text)
(cd "$t" && q -c -L label -f "$a/labelled" dir/small dir/random)
(cd "$t" && q -c -s 12b -f "$a/vol1" -f "$a/vol2" -f "$a/vol3" -f "$a/vol4" dir)
cat "$a"/vol? > "$a/multivolume"
rm -f "$a"/vol?
# Byte-swapped copies, as drives that reorder bytes give them.
python3 - "$a/plain" "$a/swapped16" "$a/swapped32" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
s16 = bytearray(data); s16[0::2], s16[1::2] = data[1::2], data[0::2]
open(sys.argv[2], 'wb').write(bytes(s16))
s32 = bytearray(data)
for i in range(0, len(data) - 3, 4):
    s32[i:i+4] = data[i+2:i+4] + data[i:i+2]
open(sys.argv[3], 'wb').write(bytes(s32))
PY

rm -rf "$out"; mkdir -p "$out"
seed() {  # seed TARGET NAME PREFIX-BYTES FILE
    mkdir -p "$out/$1"
    { printf "$3"; cat "$4"; } > "$out/$1/$2"
}
for f in "$a"/*; do
    n=$(basename "$f")
    seed read_archive "$n-t" '\x00' "$f"
    seed read_archive "$n-i" '\x03' "$f"
    seed extract_archive "$n" '\x10' "$f"
done
seed read_archive everything-gg '\x05' "$a/everything"
for n in plain compressed buffer2k; do seed read_archive "$n-stdin" '\x80' "$a/$n"; done
seed read_archive everything-d '\x04' "$a/everything"
seed extract_archive compressed-sparse '\x02' "$a/compressed"

# block_headers: the first two blocks of archives, and headers of each kind.
mkdir -p "$out/block_headers"
python3 - "$out/block_headers" "$a" <<'PY'
import sys, os
out, a = sys.argv[1], sys.argv[2]
for name in ("plain", "everything", "compressed", "labelled", "swapped16"):
    data = open(os.path.join(a, name), 'rb').read()
    blocks = [data[i:i+2048] for i in range(0, len(data), 2048)]
    open(os.path.join(out, name + "-start"), 'wb').write(b"".join(blocks[:2]))
    n = 0
    for i, b in enumerate(blocks):
        if b[176:180] == b"2345" and n < 12:
            open(os.path.join(out, "%s-header%d" % (name, n)), 'wb').write(b + (blocks[i+1] if i + 1 < len(blocks) else b""))
            n += 1
PY

# lzw: compress streams, alone and restored.
mkdir -p "$out/lzw"
for f in "$t/dir/text" "$t/dir/random" "$t/dir/small"; do
    n=$(basename "$f")
    size=$(stat -c %s "$f")
    le=$(python3 -c "import struct,sys; sys.stdout.buffer.write(struct.pack('<I', $size))" | od -An -tx1 | tr -d ' \n' | sed 's/../\\x&/g')
    for opt in '\xe0' '\xe2' '\xe1' '\xe3' '\xe5' '\x69'; do
        { printf "$opt$le"; compress -c "$f" 2>/dev/null || true; } > "$out/lzw/$n-$(printf '%s' "$opt" | tr -d '\\x')"
    done
done
{ printf '\xe0\x00\x00\x01\x00'; head -c 65536 /dev/zero | compress -c; } > "$out/lzw/zeros"

# device_table: the internal table and typical entries.
mkdir -p "$out/device_table"
cp etc/qebtab "$out/device_table/example" 2>/dev/null || true
cat > "$out/device_table/entries" <<'T'
#+ MAXWRITES=2000
#+ MATCHLEVEL=1
#+ QEBTMPDIR=/tmp
/dev/rmt0|/dev/tape size=150m bufsize=64k maxbufsize=256k zrerr=EIO|ENOSPC \
    tape rawtape advance reopen
/dev/nrmt0 size=0 seek=0 prerr=0 pwerr=0 zrerr=EIO zwerr=0 frerr=0 fwerr=0 wperr=0 \
    noreopen tape rawtape norewind advance
/dev/fd0 size=1440k minbufsize=1000 fmtcmd="fdformat %s" format eject qfwrite
- size=0 seek=0
host:/dev/st0 rmtsh=/usr/bin/ssh rmtsvr=/etc/rmt iotimeout=30 opentimeout=60 resetcmd="mt -f %s rewind"
T
printf '!/dev/fd0 size=1440k\n#+ ZBUFSIZE=5000\n' > "$out/device_table/environment"

# patterns: wildcards, expressions, words, an -X file.
mkdir -p "$out/patterns"
printf '\x00[a-c]x\x00bx' > "$out/patterns/wild-set"
printf '\x00[!a-c]*.so.*\x00/lib/libc.so.6' > "$out/patterns/wild-negated"
printf '\x00/usr/*/bin\x00/usr/local/bin' > "$out/patterns/wild-path"
printf '\x01^\\(ab\\)*\\1$|x\\{2,3\\}\x00ababab' > "$out/patterns/regex-backref"
printf '\x01.*/\\*$\x00dir/*' > "$out/patterns/regex-dir"
printf '\x01[[:alpha:]]\\{1,\\}[^0-9]$|^a.b\x00aXb' > "$out/patterns/regex-class"
printf "\x02xr 'a\\\\.b' \"c d\" e\\\\ f\x00./etc/passwd" > "$out/patterns/words"
cat > "$out/patterns/xpat" <<'T'
 # include/exclude patterns
xs core
xs /tmp
il /home/keep
xs /home
zs *.gz
xr '.*\.o$'
ir ^/etc/pa.*
zl /var/log/big
T
printf '\x03' | cat - "$out/patterns/xpat" > "$out/patterns/xpat-file"; rm "$out/patterns/xpat"
printf '\x03' | cat - etc/qebxpat > "$out/patterns/xpat-example"

# side_tables: translation, smart restore, raw partitions.
mkdir -p "$out/side_tables"
printf '\x00/usr /mnt/usr\n/usr/local /b\n./home /home2\n/opt/ /x f\n/etc/ ../escape\n#comment\n/a \\\n /b\n' > "$out/side_tables/translation"
printf '\x01s *.so\ns *.so.*\nl /usr/lib/libx.so\nr ^/lib/.*\\.so\\.[0-9]*$\n# comment\nq bad\n' > "$out/side_tables/smartrest"
printf '\x01' | cat - etc/qebsmartrest > "$out/side_tables/smartrest-example"
printf '\x02/dev/hda3 100m 32k 0\n  # comment\n/dev/sda1 10b 512 2b\n/dev/null 1k 1k 0\n\n' > "$out/side_tables/raw"

# dates_sizes: the forms of the design.
mkdir -p "$out/dates_sizes"
i=0
for text in 10k 1000k 3000 1m 5b 100kt 0x10k 1.44m 1-Jan-1970,00:00:00 01-Jan-99 1-Jan-99,10:00 \
            1.1.1999 01.02.1999 02/01/99 0201103099 02011030 1-Jan-1920 29-Feb-1999 '!m:1-Jan-2000'; do
    for opt in '\x05' '\x21' '\x41' '\x61' '\x81' '\xa1'; do
        printf "$opt%s" "$text" > "$out/dates_sizes/$i"; i=$((i + 1))
    done
done
echo "corpus in $out: $(find "$out" -type f | wc -l) files, $(du -sh "$out" | cut -f1)"
