#!/usr/bin/env bash
# Install check, run by .ci/run after make test: build as a package would
# (prefix /usr), install into a DESTDIR, and use the installed program with
# the installed configuration as an administrator would on a fresh system:
# create, list, verify (-cd, -ci), extract and compare, all with status 0 and
# no warning. Then the manual pages (man -l, groff and mandoc lint), the bash
# completion, a second install that keeps changed configuration, the
# uninstall, a reproducible second build, and the Debian package.
#
# Nothing is installed into the real / except by the package check, which
# runs only when no part of the package is on the machine yet and purges it
# again. QEB_SKIP_DPKG=1 skips that check.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-6}
work=$(mktemp -d /tmp/qeb-install-check.XXXXXX)
build=$src/build-install
repro=$src/build-install-again
failures=0
passes=0
package_installed=0
cleanup()
{
    if [ "$package_installed" = 1 ]; then
        dpkg -P qeb >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    [ -z "${drive:-}" ] || rm -f "$drive"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# Run a command; it must end with status 0 and print nothing on standard error.
clean_run()
{
    local what=$1
    shift
    local status=0
    "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ $status -ne 0 ] || [ -s "$work/err" ]; then
        fail "$what: status $status: $(cat "$work/err")"
        return 0
    fi
    pass "$what"
}

echo "== build (prefix /usr) and install into a DESTDIR"
(unset SOURCE_DATE_EPOCH
 cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
 cmake --build "$build" -j "$jobs" >/dev/null)
root=$work/root
DESTDIR=$root cmake --install "$build" >/dev/null

for f in usr/bin/qeb etc/qebtab etc/qebxpat etc/qebsmartrest etc/qebraw etc/logrotate.d/qeb \
         usr/share/man/man1/qeb.1 usr/share/man/man5/qebtab.5 \
         usr/share/bash-completion/completions/qeb usr/lib/systemd/system/qeb-nightly.service \
         usr/lib/systemd/system/qeb-nightly.timer usr/share/qeb/qeb.cron usr/share/qeb/qeb-hosts \
         usr/share/doc/qeb/README.md; do
    [ -f "$root/$f" ] || fail "not installed: /$f"
done
for name in vozuziv vuzurezo ruvidi Veve Qeb; do
    [ "$(readlink "$root/usr/bin/$name")" = qeb ] || fail "no link /usr/bin/$name -> qeb"
done
for pair in var/log/qeb:750 var/spool/qeb:750 var/backups/qeb:700; do
    dir=${pair%:*}
    mode=${pair#*:}
    [ "$(stat -c %a "$root/$dir")" = "$mode" ] || fail "/$dir is not mode $mode"
done
[ $failures -eq 0 ] && pass "installed tree"

echo "== the installed program with the installed configuration"
etc=$root/etc
export QEBTAB=$etc/qebtab QEBXPAT=$etc/qebxpat QEBSMARTREST=$etc/qebsmartrest QEBRAW=$etc/qebraw
export QEBEXECLOG=$root/var/log/qeb/execlog QEBREMOVELOG=$root/var/log/qeb/removelog
export QEBCATDIR=$root/var/spool/qeb/ QEBTMPDIR=$work
unset QEBDEV
qeb=$root/usr/bin/qeb
data=$work/data
mkdir -p "$data/sub/deeper" "$work/restore" "$work/restore-z"
echo hello >"$data/file"
seq 1 200000 >"$data/sub/big"
: >"$data/empty"
ln -s file "$data/link"
ln "$data/file" "$data/hard"
printf 'binary\0bytes\n' >"$data/sub/deeper/bin"
archives=$root/var/backups/qeb

cd "$work"
clean_run "create" "$qeb" -c -f "$archives/data.qeb" "$data"
clean_run "list" "$qeb" -tv -f "$archives/data.qeb"
grep -q "sub/big" "$work/out" || fail "listing lacks sub/big"
clean_run "inspect" "$qeb" -i -f "$archives/data.qeb"
clean_run "compare" "$qeb" -d -f "$archives/data.qeb"
clean_run "create and compare (-cd)" "$qeb" -cd -f "$archives/verified.qeb" "$data"
clean_run "create and inspect (-ci), compressed" "$qeb" -ci -Z -f "$archives/compressed.qeb" "$data"
(cd "$work/restore" && clean_run "extract below here (-PA)" "$qeb" -x -PA -f "$archives/data.qeb")
diff -r --no-dereference "$data" "$work/restore$data" >"$work/diff" 2>&1 && pass "extracted tree equals the original" ||
    fail "extracted tree differs: $(cat "$work/diff")"
(cd "$work/restore-z" && clean_run "extract compressed" "$qeb" -x -PA -f "$archives/compressed.qeb")
diff -r --no-dereference "$data" "$work/restore-z$data" >"$work/diff" 2>&1 && pass "compressed tree equals the original" ||
    fail "compressed tree differs: $(cat "$work/diff")"
mkfifo "$data/fifo"
clean_run "create with a fifo" "$qeb" -c -f "$archives/fifo.qeb" "$data/fifo"
rm "$data/fifo"
(cd "$work/restore" && clean_run "extract a fifo" "$qeb" -x -PA -f "$archives/fifo.qeb")
[ -p "$work/restore$data/fifo" ] && pass "fifo restored" || fail "fifo not restored"
clean_run "extract in place (nothing newer)" "$qeb" -x -f "$archives/data.qeb"
clean_run "stream to standard output and back" sh -c "'$qeb' -c -f - '$data' | '$qeb' -t -f -"
grep -q "START" "$QEBEXECLOG" && grep -q "FINISH - 0 warnings, 0 errors, exit code = 0" "$QEBEXECLOG" &&
    pass "execution log" || fail "execution log lacks START/FINISH lines"

# The remote drive of the example entry, through the real /usr/sbin/rmt; the
# remote shell is a stand-in that runs the server here (a device path must
# begin with /dev/, so the "drive" is a file in /dev/shm).
if [ -x /usr/sbin/rmt ] && [ -d /dev/shm ]; then
    drive=/dev/shm/qeb-install-check.$$
    cat >"$work/ssh" <<'EOF'
#!/bin/sh
# Stand-in remote shell: drop the host (and -l user), run the server here.
shift
[ "$1" = -l ] && shift 2
exec "$@"
EOF
    chmod +x "$work/ssh"
    sed -n '/^# backup@tapehost:\/dev\/nst0/,/rmtsvr/p' "$etc/qebtab" | sed 's/^# //' |
        sed "s|/dev/nst0|$drive|; s|rmtsh=/usr/bin/ssh|rmtsh=$work/ssh|" >"$work/remote.tab"
    grep -q "^backup@tapehost:$drive" "$work/remote.tab" || fail "no remote example in the table"
    QEBTAB=$work/remote.tab clean_run "create on the remote drive" "$qeb" -c -f "backup@tapehost:$drive" "$data"
    QEBTAB=$work/remote.tab clean_run "list the remote drive" "$qeb" -t -f "backup@tapehost:$drive"
    grep -q "sub/big" "$work/out" || fail "remote listing lacks sub/big"

    # The many-hosts script, with a stand-in ssh that runs each host's
    # command here: every host's qeb writes through rmt in turn.
    mkdir -p "$work/bin"
    cat >"$work/bin/ssh" <<'EOF'
#!/bin/sh
# Stand-in ssh for qeb-hosts: run the last argument, the remote command, here.
for last; do :; done
exec sh -c "$last"
EOF
    printf '#!/bin/sh\nexit 0\n' >"$work/bin/mt"   # a file needs no rewind
    chmod +x "$work/bin/ssh" "$work/bin/mt"
    printf '# hosts\nweb1 %s/sub\n\nweb2 %s/empty %s/sub/deeper\n' "$data" "$data" "$data" >"$work/hosts"
    PATH=$work/bin:$root/usr/bin:$PATH QEBTAB=$work/remote.tab clean_run "qeb-hosts for two hosts" \
        "$root/usr/share/qeb/qeb-hosts" -c tapehost -u backup -f "$drive" "$work/hosts"
    grep -q "^qeb-hosts: web2: exit status 0" "$work/out" || fail "qeb-hosts did not run web2: $(cat "$work/out")"
    QEBTAB=$work/remote.tab "$qeb" -t -f "backup@tapehost:$drive" 2>/dev/null | grep -q "deeper/bin" ||
        fail "qeb-hosts: the last archive lacks web2's files"
    printf -- '-oProxyCommand=evil\n' >"$work/badhosts"
    status=0
    PATH=$work/bin:$root/usr/bin:$PATH "$root/usr/share/qeb/qeb-hosts" -c tapehost -f "$drive" "$work/badhosts" \
        >/dev/null 2>&1 || status=$?
    [ $status -eq 2 ] && pass "qeb-hosts refuses a host name that is an option" ||
        fail "qeb-hosts took a bad host name (status $status)"
    rm -f "$drive"
fi

echo "== manual pages"
for page in usr/share/man/man1/qeb.1 usr/share/man/man5/qebtab.5; do
    MANPAGER=cat MANWIDTH=80 man -l "$root/$page" >"$work/page" 2>"$work/err" || fail "man -l $page"
    [ -s "$work/page" ] && [ ! -s "$work/err" ] || fail "man -l $page: $(cat "$work/err")"
    lint=$(groff -man -ww -z "$root/$page" 2>&1)
    [ -z "$lint" ] || fail "groff -ww $page: $lint"
    if command -v mandoc >/dev/null; then
        lint=$(mandoc -Tlint "$root/$page" 2>&1) || true
        [ -z "$lint" ] || fail "mandoc -Tlint $page: $lint"
    else
        fail "mandoc is not installed"
    fi
done
pass "man -l renders both pages, groff and mandoc find nothing"

echo "== bash completion"
words=$(bash -c '
    source "$1"
    COMP_WORDS=(qeb -cvf ""); COMP_CWORD=2; _qeb; printf "%s\n" "${COMPREPLY[@]}"
    COMP_WORDS=(qeb -c); COMP_CWORD=1; _qeb; printf "%s\n" "${COMPREPLY[@]}"
' bash "$root/usr/share/bash-completion/completions/qeb")
for want in /dev/st0 /dev/tape /dev/nst0 - -cv -cf -cZ; do
    grep -qx -- "$want" <<<"$words" || fail "completion lacks $want"
done
grep -qx -- "backup@tapehost:/dev/nst0" <<<"$words" && fail "completion offers a commented entry"
pass "bash completion"

echo "== reinstall keeps changed configuration; uninstall keeps it too"
echo "#+ MAXWRITES=5" >>"$etc/qebtab"
cp "$etc/qebtab" "$work/qebtab.changed"
DESTDIR=$root cmake --install "$build" >/dev/null
cmp -s "$etc/qebtab" "$work/qebtab.changed" && pass "changed qebtab kept" || fail "qebtab overwritten"
DESTDIR=$root cmake -P "$build/qeb_uninstall.cmake" >/dev/null
[ -f "$etc/qebtab" ] && [ ! -e "$etc/qebxpat" ] && [ ! -e "$root/usr/bin/qeb" ] &&
    [ ! -L "$root/usr/bin/vuzurezo" ] && [ ! -e "$root/usr/share/man/man1/qeb.1" ] &&
    [ -d "$root/var/log/qeb" ] && [ ! -e "$root/var/spool/qeb" ] &&
    pass "uninstall" || fail "uninstall left or removed the wrong things: $(find "$root" ! -type d)"

echo "== reproducible: a second build of the same sources"
(unset SOURCE_DATE_EPOCH
 cmake -S "$src" -B "$repro" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
 cmake --build "$repro" -j "$jobs" >/dev/null)
cmp "$build/qeb" "$repro/qeb" && pass "two builds are identical" || fail "two builds differ"
if git -C "$src" rev-parse HEAD >/dev/null 2>&1; then
    want=$(TZ=UTC LC_ALL=C date -d "@$(git -C "$src" log -1 --format=%ct)" +%d-%b-%Y,%H:%M:%S)
    "$build/qeb" --version | grep -q "configured $want " && pass "build date is the last commit's" ||
        fail "build date is not $want: $("$build/qeb" --version)"
fi
SOURCE_DATE_EPOCH=86400 cmake -S "$src" -B "$work/dated" -DCMAKE_BUILD_TYPE=Release >/dev/null
grep -rq '02-Jan-1970,00:00:00' "$work/dated/CMakeFiles/qebcore.dir/flags.make" &&
    pass "SOURCE_DATE_EPOCH gives the build date" || fail "SOURCE_DATE_EPOCH not used"

echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/qeb_*.deb | head -1)
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/qeb ./usr/bin/vuzurezo ./etc/qebtab ./usr/share/man/man1/qeb.1 ./var/log/qeb/; do
    grep -q " $f" "$work/contents" || fail "package lacks $f"
done
dpkg-deb -I "$deb" conffiles | grep -qx /etc/qebtab && pass "package contents and conffiles" ||
    fail "package has no conffiles"
if [ "${QEB_SKIP_DPKG:-0}" = 1 ]; then
    echo "skipped: dpkg -i (QEB_SKIP_DPKG=1)"
elif dpkg-query -W qeb >/dev/null 2>&1 || [ -e /usr/bin/qeb ] || [ -e /etc/qebtab ] ||
     [ -e /etc/qebxpat ] || [ -e /etc/qebsmartrest ] || [ -e /etc/qebraw ] || [ -e /var/log/qeb ] ||
     [ -e /var/spool/qeb ] || [ -e /var/backups/qeb ] || [ -e /etc/logrotate.d/qeb ]; then
    echo "skipped: dpkg -i (qeb or its files are already on this machine)"
else
    had_log=0
    [ -e /var/log/qebexeclog ] && had_log=1
    package_installed=1
    dpkg -i "$deb" >/dev/null
    (cd "$work" && env -u QEBTAB -u QEBXPAT -u QEBSMARTREST -u QEBRAW -u QEBEXECLOG -u QEBREMOVELOG \
        -u QEBCATDIR -u QEBTMPDIR bash -c '
        set -e
        qeb -c -f /var/backups/qeb/check.qeb '"$data"' 2>err; [ ! -s err ]
        qeb -t -f /var/backups/qeb/check.qeb >/dev/null 2>err; [ ! -s err ]
        mkdir r && cd r && qeb -x -PA -f /var/backups/qeb/check.qeb 2>../err; [ ! -s ../err ]
        man -w qeb >/dev/null && man -w qebtab >/dev/null
        ') && pass "dpkg -i: create, list and extract with the installed table" ||
        fail "the installed package does not run cleanly: $(cat "$work/err" 2>/dev/null)"
    rm -f /var/backups/qeb/check.qeb
    [ $had_log = 1 ] || rm -f /var/log/qebexeclog
    dpkg -P qeb >/dev/null
    package_installed=0
    [ ! -e /usr/bin/qeb ] && [ ! -e /etc/qebtab ] && [ ! -e /var/log/qeb ] &&
        pass "dpkg -P removes it again" || fail "dpkg -P left files behind"
fi

echo
echo "install: $passes passed, $failures failed"
[ $failures -eq 0 ]
