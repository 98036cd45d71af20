#!/bin/sh
# A man page as plain text with CR LF line ends, for the Windows zip:
#   man-to-text.sh PAGE.1 PAGE.txt
set -e
mkdir -p "$(dirname "$2")"
GROFF_NO_SGR=1 groff -man -Tascii -P-c -P-b -P-u "$1" | sed 's/$/\r/' > "$2.tmp"
mv "$2.tmp" "$2"
