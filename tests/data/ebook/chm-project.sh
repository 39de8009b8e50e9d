# The project files of this folder's help files, shared by the scripts that compile them with
# chmcmd (Debian's fp-utils). Sourced from the script's work folder, with $here set.

# chm_contents NAME FILE [NAME FILE ...]: the contents file toc.hhc, one entry per page.
chm_contents() {
    echo '<html><body><ul>'
    while [ $# -ge 2 ]; do
        printf '<li><object type="text/sitemap"><param name="Name" value="%s">' "$1"
        printf '<param name="Local" value="%s"></object>\n' "$2"
        shift 2
    done
    echo '</ul></body></html>'
} >toc.hhc

# chm_compile OUT TITLE DEFAULT-TOPIC FILE...: the project book.hhp, compiled to OUT, which is
# copied beside the scripts.
chm_compile() {
    local out=$1 title=$2 topic=$3
    shift 3
    {
        printf '[OPTIONS]\nCompatibility=1.1 or later\nCompiled file=%s\n' "$out"
        printf 'Contents file=toc.hhc\nDefault topic=%s\nTitle=%s\n\n[FILES]\n' "$topic" "$title"
        printf '%s\n' "$@"
    } >book.hhp
    chmcmd book.hhp >/dev/null
    cp "$out" "$here/$out"
}
