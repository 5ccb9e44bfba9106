#!/usr/bin/env bash
# Bash completion of qintara-upgrade, as bash calls it: options, option values, COM names from
# the program's own port list, and file names.
#   CompletionTest.sh COMPLETION-SCRIPT PROGRAM-FOLDER
set -uo pipefail
completion=$1
program_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run" "$work/ports" "$work/files"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QINTARA_PORTS_DIR=$work/ports
export QINTARA_NO_SYSTEM_PORTS=1 PATH="$program_dir:$PATH"
unset DISPLAY WAYLAND_DISPLAY
ln -s /dev/null "$work/ports/COM7"
ln -s /dev/zero "$work/ports/COM12"
touch "$work/files/firmware.bin" "$work/files/my image.bin" "$work/files/received.bin"

# shellcheck source=/dev/null
source "$completion"

# Completes the words given (the last is the one being completed) as bash would, and prints the
# candidates sorted, one a line.
candidates() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _qintara_upgrade
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

failures=0
passes=0
# expect "WHAT" "CANDIDATES, |-separated (empty: none)" WORD...
expect() {
    local what=$1 want=$2 got
    shift 2
    got=$(candidates "$@" | paste -sd '|')
    if [[ $got == "$want" ]]; then
        passes=$((passes + 1))
    else
        failures=$((failures + 1))
        printf 'FAIL %s\n  words: %s\n  want:  %s\n  got:   %s\n' "$what" "$*" "$want" "$got"
    fi
}

p=qintara-upgrade
f=$work/files
expect "options from --help" "--demo|--demo-fault|--demo-unpaced" $p --de
expect "one option" "--list-ports" $p --li
expect "fault kinds" "no-ack|no-last-ack|silent" $p --demo-fault ""
expect "fault kinds by prefix" "no-ack|no-last-ack" $p --demo-fault no
expect "baud rates" "115200" $p --baud 11
expect "baud rates after -b" "19200" $p -b 19
expect "baud rate after --baud=" "230400|2400" $p --baud = 2
expect "all baud rates after --baud=" \
    "115200|1200|19200|230400|2400|38400|460800|4800|57600|921600|9600" $p --baud =
expect "COM names from --list-ports, and all-usb" "COM12|COM7|all-usb" $p --port ""
expect "all-usb by prefix" "all-usb" $p --port al
expect "COM names by prefix" "COM12" $p -p COM1
expect "COM name after --port=" "COM7" $p --port = COM7
expect "a device path" "$f/firmware.bin" $p --port "$f/fi"
expect "the firmware file" "$f/firmware.bin" $p --port COM7 "$f/fi"
expect "a file name with a space" "$f/my image.bin" $p --demo "$f/my"
expect "the file to save into" "$f/received.bin" $p --demo --save-received "$f/r"
mkdir -p "$work/out/receipts" && touch "$work/out/readme"
expect "a folder for the receipts, not a file" "$work/out/receipts" $p --receipts "$work/out/r"
expect "files in a folder" "$f/firmware.bin|$f/my image.bin|$f/received.bin" $p "$f/"
expect "nothing for an unknown option prefix" "" $p --zz

echo "completion: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
