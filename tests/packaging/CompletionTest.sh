#!/usr/bin/env bash
# Bash completion of qintara-upgrade and qintara-devsim, as bash calls it: options, option
# values, COM names and serial numbers from the program's own port list, and file names.
#   CompletionTest.sh COMPLETION-FOLDER PROGRAM-FOLDER DEVSIM-FOLDER
set -uo pipefail
completions=$1
program_dir=$2
devsim_dir=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run" "$work/ports" "$work/files"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QINTARA_PORTS_DIR=$work/ports
export QINTARA_NO_SYSTEM_PORTS=1 PATH="$program_dir:$devsim_dir:$PATH"
unset DISPLAY WAYLAND_DISPLAY
ln -s /dev/null "$work/ports/COM7"
ln -s /dev/zero "$work/ports/COM12"
touch "$work/files/firmware.bin" "$work/files/my image.bin" "$work/files/received.bin"

# shellcheck source=/dev/null
source "$completions/qintara-upgrade"
# shellcheck source=/dev/null
source "$completions/qintara-devsim"

# Completes the words given (the last is the one being completed) as bash would, with the
# function `complete` names for the command, and prints the candidates in the order given, one
# a line.
candidates_in_order() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local function
    function=$(complete -p "${1##*/}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function" 2>/dev/null
    [[ ${#COMPREPLY[@]} -eq 0 ]] || printf '%s\n' "${COMPREPLY[@]}"
}

# The same, sorted (bash sorts them unless told not to).
candidates() {
    candidates_in_order "$@" | LC_ALL=C sort
}

failures=0
passes=0
# expect "WHAT" "CANDIDATES, |-separated (empty: none)" WORD...
expect() {
    local what=$1 want=$2 got
    shift 2
    got=$(candidates "$@" | paste -sd '|')
    check "$what" "$want" "$got" "$@"
}

# expect_in_order: the same, the candidates compared in the order they are offered.
expect_in_order() {
    local what=$1 want=$2 got
    shift 2
    got=$(candidates_in_order "$@" | paste -sd '|')
    check "$what" "$want" "$got" "$@"
}

check() {
    local what=$1 want=$2 got=$3
    shift 3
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
expect "COM names from --list-ports, auto and all-usb" "COM12|COM7|all-usb|auto" $p --port ""
expect "all-usb by prefix" "all-usb" $p --port al
expect "auto and all-usb by prefix" "all-usb|auto" $p -p a
expect_in_order "baud rates in numeric order" \
    "1200|2400|4800|9600|19200|38400|57600|115200|230400|460800|921600" $p --baud ""
expect_in_order "baud rates after --baud= in numeric order" "2400|230400" $p --baud = 2
expect "stream after --json=" "stream" $p --json =
expect "stream after --json=s" "stream" $p --json = s
expect "the file after --json: it takes no value of its own" "$f/firmware.bin" $p --json "$f/fi"
expect "-V and --version among the options" "--verbose|--version" $p --ver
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

# The serial numbers of the USB adapters the program lists, as usb:SERIAL. A stand-in program
# lists two adapters, one with a serial number, one without, and a built-in port.
mkdir -p "$work/lister"
cat >"$work/lister/qintara-upgrade" <<'LIST'
#!/usr/bin/env bash
[[ $1 == --list-ports ]] || exit 1
echo 'COM1     /dev/ttyS0'
echo 'COM101   /dev/ttyUSB0  0403:6001  FTDI FT232R USB UART  serial A50285BI  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0'
echo 'COM102   /dev/ttyUSB1  1a86:7523  USB Serial  in use by process 42 (minicom)'
echo 'COM201   /dev/ttyACM0  2341:0043  Arduino (www.arduino.cc)  serial 7553530313035171B0B1'
LIST
chmod +x "$work/lister/qintara-upgrade"
lister=$work/lister/qintara-upgrade
expect "usb:SERIAL for each serial number listed" \
    "COM1|COM101|COM102|COM201|all-usb|auto|usb:7553530313035171B0B1|usb:A50285BI" $lister --port ""
expect "usb: by prefix" "usb:7553530313035171B0B1|usb:A50285BI" $lister --port usb
# ":" breaks words as "=" does: after usb: bash replaces only what follows the colon.
expect "the serial number after usb:" "7553530313035171B0B1|A50285BI" $lister --port usb :
expect "the serial number after usb:A" "A50285BI" $lister --port usb : A
expect "the serial number after --port=usb:A" "A50285BI" $lister --port = usb : A

d=qintara-devsim
expect "devsim options from --help" "--delay|--drop-block" $d --d
expect "devsim -V and --version" "--version" $d --vers
expect "devsim COM names not linked yet" "COM1|COM10|COM11|COM13|COM14|COM15|COM16|COM17" \
    $d --link COM1
expect_in_order "devsim free COM names in order" "COM1|COM2|COM3|COM4|COM5|COM6|COM8|COM9" \
    $d --link ""
expect_in_order "devsim pace rates in numeric order" "115200" $d --pace 11
expect "devsim file to save into" "$f/received.bin" $d --save "$f/r"
expect "devsim ports folder, not a file" "$work/out/receipts" $d --ports-dir "$work/out/r"
expect "devsim nothing for a number" "" $d --delay ""

echo "completion: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
