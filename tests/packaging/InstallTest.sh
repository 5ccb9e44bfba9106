#!/usr/bin/env bash
# Installs the build into a prefix of its own and checks what a system gets from it: the programs
# (which run from there), the desktop entry with its metainfo and its icon, the man pages, bash
# completion of both programs, the package's copyright and changelog, and a udev rule that stays
# inactive until an administrator enables it.
#   InstallTest.sh BUILD-FOLDER PROJECT-VERSION
set -uo pipefail
build=$1
version=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run" "$work/ports"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QINTARA_PORTS_DIR=$work/ports
unset DISPLAY WAYLAND_DISPLAY
prefix=$work/prefix

failures=0
fail() {
    failures=$((failures + 1))
    printf 'FAIL %s\n' "$*"
}

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL cmake --install"
    exit 1
fi

for file in \
    bin/qintara-upgrade bin/qintara-devsim \
    share/applications/qintara-upgrade.desktop \
    share/icons/hicolor/16x16/apps/qintara-upgrade.png \
    share/icons/hicolor/32x32/apps/qintara-upgrade.png \
    share/icons/hicolor/48x48/apps/qintara-upgrade.png \
    share/icons/hicolor/256x256/apps/qintara-upgrade.png \
    share/icons/hicolor/scalable/apps/qintara-upgrade.svg \
    share/man/man1/qintara-upgrade.1.gz share/man/man1/qintara-devsim.1.gz \
    share/bash-completion/completions/qintara-upgrade \
    share/bash-completion/completions/qintara-devsim \
    share/metainfo/example.qintara.upgrade.metainfo.xml \
    share/doc/qintara-upgrade/copyright share/doc/qintara-upgrade/changelog.Debian.gz \
    share/qintara-upgrade/udev/60-qintara-upgrade.rules \
    share/doc/qintara-upgrade/README.md; do
    [[ -f $prefix/$file && -s $prefix/$file ]] || fail "not installed: $file"
done
for program in qintara-upgrade qintara-devsim; do
    [[ -x $prefix/bin/$program ]] || fail "not executable: bin/$program"
done

# The installed program runs with no display, and its version is the package's.
out=$("$prefix/bin/qintara-upgrade" --version 2>&1) || fail "--version exited $?: $out"
[[ ${out%%$'\n'*} == "qintara-upgrade $version" ]] ||
    fail "--version says '$out', the package is $version"

# The desktop entry starts a program that is installed, with an icon that is installed.
desktop=$prefix/share/applications/qintara-upgrade.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -x $prefix/bin/${exec_line%% *} ]] || fail "Exec=$exec_line is not an installed program"
[[ -f $prefix/share/icons/hicolor/48x48/apps/$icon.png ]] || fail "Icon=$icon is not installed"
grep -qx 'Name=Qintara升级' "$desktop" || fail "the desktop entry's Name is not Qintara升级"
if command -v desktop-file-validate >/dev/null; then
    report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
    [[ $report != *error* ]] || fail "desktop-file-validate: $report"
else
    echo "note: desktop-file-validate is not installed; the desktop entry was not validated"
fi

# The man pages, Chinese included.
for page in qintara-upgrade qintara-devsim; do
    text=$(gzip -dc "$prefix/share/man/man1/$page.1.gz") || fail "$page.1.gz is not gzip"
    [[ $text == *".TH ${page^^} \"1\""* ]] || fail "$page.1 has no title line"
    [[ $text != *'??'* ]] || fail "$page.1 has characters lost to '?'"
    [[ $text == *"\"$page $version\""* ]] || fail "$page.1 does not name version $version"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES \
        "SEE ALSO"; do
        [[ $text == *$'\n'".SH $section"$'\n'* ]] || fail "$page.1 has no section $section"
    done
done
for variable in QINTARA_PORT QINTARA_PORTS_DIR; do
    gzip -dc "$prefix/share/man/man1/qintara-upgrade.1.gz" | grep -q "^\.B $variable\$" ||
        fail "qintara-upgrade.1 does not describe $variable"
done

# The metainfo describes the installed desktop entry.
metainfo=$prefix/share/metainfo/example.qintara.upgrade.metainfo.xml
grep -q '<launchable type="desktop-id">qintara-upgrade.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not name the desktop entry"
page=$(gzip -dc "$prefix/share/man/man1/qintara-upgrade.1.gz")
for word in '\-\-port' '\-\-baud' '\-\-list\-ports' '升级成功!' 'ModemManager'; do
    [[ $page == *"$word"* ]] || fail "qintara-upgrade.1 does not mention $word"
done

# The udev rule is shipped, not enabled: nothing lands where udev reads rules.
rule=$prefix/share/qintara-upgrade/udev/60-qintara-upgrade.rules
for place in lib/udev etc/udev usr/lib/udev; do
    [[ ! -e $prefix/$place ]] || fail "something was installed under $place"
done
grep -q 'TAG+="uaccess"' "$rule" || fail "the udev rule does not tag uaccess"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$rule" || fail "the udev rule does not keep ModemManager off"

# The completion script loads in bash and registers itself for the program.
(source "$prefix/share/bash-completion/completions/qintara-upgrade" &&
    complete -p qintara-upgrade | grep -q _qintara_upgrade) || fail "the completion does not load"

if ((failures > 0)); then
    echo "install: $failures checks failed"
    exit 1
fi
echo "install: the installed tree is complete"
