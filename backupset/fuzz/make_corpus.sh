#!/usr/bin/env bash
# Writes seed inputs for bkset_fuzz into DIR: small sets of every kind, password "pw", each
# behind the two control bytes the target reads first.
# Usage: make_corpus.sh BKSET DIR
set -euo pipefail
bkset=$1
dir=$2
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\n' >"$work/pw"
head -c 70000 /dev/urandom >"$work/random"
awk 'BEGIN { for (i = 0; i < 9000; i++) printf "row %d Customer Berlin %d\n", i, i % 97 }' \
    >"$work/rows"
n=0
for input in random rows; do
  for z in "" "--compress 1" "--compress 9"; do
    # Format 2 with a cheap key derivation, so that each run of the target stays quick.
    for c in "--format 1 --cipher none" "--format 1 --cipher tea" \
             "--format 1 --cipher aes --key-bits 256" "--format 2 --cipher none" \
             "--format 2 --cipher aes --scrypt-cost 10"; do
      # shellcheck disable=SC2086
      "$bkset" pack $z $c --password-file "$work/pw" --logical-name Data \
          <"$work/$input" >"$work/set"
      for mode in '\003' '\013' '\007'; do
        n=$((n + 1))
        { printf "$mode\\001"; cat "$work/set"; } >"$dir/seed$n"
      done
    done
  done
done
{ printf '\003\001'; head -c 3000 /dev/urandom; } >"$dir/foreign"
"$bkset" pack </dev/null >"$work/set"
{ printf '\001\002'; cat "$work/set"; } >"$dir/empty"
echo "$n seeds in $dir"
