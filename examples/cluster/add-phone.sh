#!/bin/sh
# Adds a phone's digest secret to the file that kamailio.cfg reads its phones from (the file
# "phones" in the folder of PHONES_DB), or replaces the phone's line when it is there already.
#   add-phone.sh FILE DOMAIN USER   (the password is read from standard input, one line)
# DOMAIN is kamailio.cfg's SIP_DOMAIN: the phones' SIP domain and the digest realm. The file
# keeps HA1 = MD5("USER:DOMAIN:PASSWORD") only, never the password, and is readable by its
# owner alone; Kamailio reads it at start (restart it after a change).
set -eu
if [ $# -ne 3 ]; then
    echo "usage: $0 FILE DOMAIN USER  (the password on standard input)" >&2
    exit 2
fi
file=$1 domain=$2 user=$3
case $user in
    '' | *[!A-Za-z0-9_.+-]*) echo "$0: a user is letters, digits and _ . + - only" >&2; exit 2 ;;
esac
if [ -t 0 ]; then
    printf 'Password for %s: ' "$user" >&2
    stty -echo
    trap 'stty echo' EXIT
fi
IFS= read -r password || true
if [ -t 0 ]; then
    stty echo
    echo >&2
fi
if [ -z "$password" ]; then
    echo "$0: an empty password is refused" >&2
    exit 1
fi
ha1=$(printf '%s:%s:%s' "$user" "$domain" "$password" | md5sum | cut -d' ' -f1)
umask 077
if [ ! -s "$file" ]; then
    echo 'username(str) ha1(str)' > "$file"
fi
awk -F: -v user="$user" -v ha1="$ha1" '$1 != user { print } END { print user ":" ha1 }' \
    "$file" > "$file.new"
mv "$file.new" "$file"
