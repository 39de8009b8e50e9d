#!/bin/sh
# Fails when a file under pdf/ includes a header of a module above its own, reaches another
# folder through "..", or sits in a folder the order does not name.
# Usage: check-module-order.sh <pdf folder> <module>... (lowest first)
set -eu
root=$1
shift
order=$*

# Each include of a pdf header, as "file:line:text", from the files of every module.
grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --include='*.inc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](pdf/|\.\./)' "$root" |
awk -v root="$root/" -v order="$order" '
BEGIN {
    n = split(order, names, " ")
    for (i = 1; i <= n; i++) rank[names[i]] = i
}
{
    file = substr($0, 1, index($0, ":") - 1)
    rest = substr($0, length(file) + 2)
    line = substr(rest, 1, index(rest, ":") - 1)
    text = substr(rest, length(line) + 2)
    rel = substr(file, length(root) + 1)
    own = substr(rel, 1, index(rel, "/") - 1)
    if (!(own in rank)) {
        printf "pdf/%s:%s: module \"%s\" is not in the order (%s)\n", rel, line, own, order
        bad = 1
        next
    }
    if (text ~ /[<"]\.\.\//) {
        printf "pdf/%s:%s: include through \"..\": %s\n", rel, line, text
        bad = 1
        next
    }
    target = text
    sub(/^[^<"]*[<"]pdf\//, "", target)
    target = substr(target, 1, index(target, "/") - 1)
    if (!(target in rank)) {
        printf "pdf/%s:%s: module \"%s\" is not in the order (%s)\n", rel, line, target, order
        bad = 1
    } else if (rank[target] > rank[own]) {
        printf "pdf/%s:%s: %s includes %s, which is above it: %s\n", rel, line, own, target, text
        bad = 1
    }
}
END { exit bad }
'
