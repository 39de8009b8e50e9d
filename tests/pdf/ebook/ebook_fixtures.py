#!/usr/bin/env python3
"""Writes the e-book readers' test books into a folder: EPUB and FictionBook archives made with
zipfile, and Palm databases (PalmDoc, MOBI, HUFF/CDIC) made by the small writers below.
Usage: ebook_fixtures.py OUTDIR"""
import heapq
import os
import random
import struct
import sys
import zipfile
import zlib

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)

# A 1x1 PNG (the image detector reads its signature and header).
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000100e221bc330000000049454e44ae426082")


def path(name):
    return os.path.join(OUT, name)


def write_zip(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path(name), "w", method) as z:
        for entry_name, data in entries:
            z.writestr(entry_name, data)


# ---- EPUB

CONTAINER = b"""<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content%2Eopf" media-type="application/oebps-package+xml"/>
</rootfiles></container>"""


def page(title, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml">'
            '<head><title>%s</title></head><body>%s</body></html>' % (title, body)).encode()


def epub2():
    opf = b"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
<dc:title>Turtle &amp; Hare</dc:title>
<dc:creator>First Author</dc:creator>
<dc:creator>Second Author</dc:creator>
<dc:date>2019-03-07</dc:date>
<meta property="dcterms:modified">2020-11-02T10:20:30Z</meta>
<dc:description>A race</dc:description>
<dc:rights>Public domain</dc:rights>
</metadata>
<manifest>
<item id="ch1" href="text/ch1.xhtml" media-type="application/xhtml+xml"/>
<item id="ch2" href="text/ch%32.xhtml" media-type="application/xhtml+xml"/>
<item id="q" href='text/q"x.xhtml' media-type="application/xhtml+xml"/>
<item id="enc" href="text/enc.xhtml" media-type="application/xhtml+xml"/>
<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
<item id="img" href="images/a.png" media-type="image/png"/>
<item id="secret" href="images/secret.png" media-type="image/png"/>
<item id="gone" href="images/gone.png" media-type="image/png"/>
<item id="css" href="style.css" media-type="text/css"/>
</manifest>
<spine toc="ncx">
<itemref idref="ch1"/><itemref idref="ghost"/><itemref idref="ch2"/><itemref idref="q"/>
<itemref idref="enc"/>
</spine>
</package>"""
    encryption = b"""<?xml version="1.0"?>
<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container"
 xmlns:enc="http://www.w3.org/2001/04/xmlenc#">
<enc:EncryptedData><enc:CipherData><enc:CipherReference URI="OEBPS/text/enc.xhtml"/>
</enc:CipherData></enc:EncryptedData>
<enc:EncryptedData><enc:CipherData><enc:CipherReference URI="OEBPS/images/secret%2Epng"/>
</enc:CipherData></enc:EncryptedData>
</encryption>"""
    write_zip("book.epub", [
        ("mimetype", b"application/epub+zip"),
        ("META-INF/container.xml", CONTAINER),
        ("META-INF/encryption.xml", encryption),
        ("OEBPS/content.opf", opf),
        ("OEBPS/text/ch1.xhtml", page("One", '<p>Chapter one</p><img src="../images/a.png"/>')),
        # A UTF-16 page with its mark: decoded to UTF-8.
        ("OEBPS/text/ch2.xhtml", b"\xff\xfe" + page("Two", "<p>Chapter two \u00e9</p>")
         .decode().encode("utf-16-le")),
        ('OEBPS/text/q"x.xhtml', page("Quote", "<p>Chapter quote</p>")),
        ("OEBPS/text/enc.xhtml", b"\x01\x02 encrypted bytes"),
        ("OEBPS/toc.ncx", b"<ncx/>"),
        ("OEBPS/images/a.png", PNG),
        ("OEBPS/images/secret.png", PNG),
        ("OEBPS/style.css", b"p { margin: 0 }"),
        ("OEBPS/extra/b.png", PNG),
    ])


def epub3():
    opf = b"""<?xml version="1.0" encoding="UTF-8"?>
<opf:package xmlns:opf="http://www.idpf.org/2007/opf" version="3.0">
<opf:metadata><dc:title>Three</dc:title></opf:metadata>
<opf:manifest>
<opf:item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
<opf:item id="p1" href="p1.xhtml" media-type="application/xhtml+xml"/>
<opf:item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
</opf:manifest>
<opf:spine toc="ncx" page-progression-direction="RTL"><opf:itemref idref="p1"/></opf:spine>
</opf:package>"""
    container = CONTAINER.replace(b"content%2Eopf", b"book.opf").replace(b"OEBPS/", b"")
    write_zip("three.epub", [
        ("META-INF/container.xml", container.replace(b"<rootfile ", b"<odf:rootfile ")),
        ("book.opf", opf),
        ("nav.xhtml", page("Nav", "<nav/>")),
        ("p1.xhtml", page("P1", "<p>Only page</p>")),
    ])


def epub_failures():
    opf = b"""<package><manifest>
<item id="p1" href="p1.xhtml" media-type="application/xhtml+xml"/></manifest>
<spine><itemref idref="nope"/><itemref idref="p1"/></spine></package>"""
    write_zip("allmissing.epub", [
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content%2Eopf", b"c.opf")),
        ("c.opf", opf),
    ])
    write_zip("nocontainer.epub", [("c.opf", opf), ("p1.xhtml", page("P", "x"))])
    write_zip("nomanifest.epub", [
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content%2Eopf", b"c.opf")),
        ("c.opf", b"<package><spine/></package>"),
    ])


def epub_with_spine(name, items, spine, pages):
    opf = ('<package><manifest>%s</manifest><spine>%s</spine></package>' % (
        "".join('<item id="%s" href="%s" media-type="application/xhtml+xml"/>' % i
                for i in items),
        "".join('<itemref idref="%s"/>' % r for r in spine))).encode()
    write_zip(name, [
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content%2Eopf", b"c.opf")),
        ("c.opf", opf),
    ] + pages)


def one_page_epub(name, lang, body):
    """An EPUB 3 book of one page in the language lang."""
    opf = ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf"'
           ' version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
           '<dc:title>%s</dc:title><dc:language>%s</dc:language></metadata><manifest>'
           '<item id="t" href="t.xhtml" media-type="application/xhtml+xml"/></manifest>'
           '<spine><itemref idref="t"/></spine></package>' % (name, lang)).encode()
    write_zip(name, [
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content%2Eopf", b"c.opf")),
        ("c.opf", opf),
        ("t.xhtml", page(name, body)),
    ])


def chapters_epub():
    # Chapters with their own style sheets, hidden notes, emphasis across lines and a picture:
    # laid out again from any page, a part of the book must come out as it did the first time.
    items, spine, pages = [], [], []
    for n in range(1, 6):
        name = "c%d.xhtml" % n
        body = ('<link rel="stylesheet" type="text/css" href="s%d.css"/>' % (n % 2)
                + "<h2>Chapter %d</h2>" % n
                + "".join('<p class="%s">Words of paragraph %d in chapter %d, <i>slanted and '
                          '<b>bold</b> across</i> <a href="#n%d">a link</a> and on.</p>'
                          % ("c" if k % 3 == 0 else "i", k, n, k) for k in range(12))
                + '<div hidden="">not shown %d</div><img src="a.png"/>' % n)
        items.append('<item id="c%d" href="%s" media-type="application/xhtml+xml"/>' % (n, name))
        spine.append('<itemref idref="c%d"/>' % n)
        pages.append((name, page("Chapter %d" % n, body)))
    opf = ("<package><manifest>%s"
           '<item id="p" href="a.png" media-type="image/png"/></manifest><spine>%s</spine>'
           "</package>" % ("".join(items), "".join(spine))).encode()
    write_zip("chapters.epub", [
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content%2Eopf", b"c.opf")),
        ("c.opf", opf),
        ("s0.css", b"p.c { text-align: center } p.i { text-indent: 2em }"),
        ("s1.css", b"p.c { text-align: right } h2 { text-align: center }"),
        ("a.png", PNG),
    ] + pages)


def cjk_books():
    # A Chinese and a Japanese book, written here: ideographs and kana with no blanks between
    # words, closing and opening punctuation, Latin words and numbers among them.
    zh = ("<p>这是一本用来检验排版的小书。中文的句子之间没有空格，所以一行可以在任意两个汉字之间"
          "结束，但不能以句号、逗号或者右引号开头。比如“阅读器”应该把GNU/Linux和Debian这样的"
          "外文单词完整地保留下来，再把多余的空白平均分配到每个字之间。</p>"
          "<p>第二段文字讲的是证书与签名：用户在网站上申请证书（例如SM2或者RSA 2048位的密钥），"
          "然后用它给文件签名、加密，并且在阅读器里查看带有印章的文档。每一步都应该清楚、安全、"
          "容易理解。</p>") * 3
    ja = ("<p>これは組版を確かめるための小さな本です。日本語の文には単語の間に空白がないので、"
          "行はどの二文字の間でも終わることができますが、「。」や「、」や閉じかっこで始まっては"
          "いけません。「読書アプリ」はGNU/LinuxやDebianのような外国語の単語をそのまま保ち、"
          "余った幅を文字の間に均等に配ります。</p>"
          "<p>二つ目の段落では、証明書と署名について述べます（たとえばSM2やRSAの鍵）。"
          "利用者はウェブサイトで証明書を申請し、文書に署名して、印影のある文書を読みます。</p>") * 3
    for name, lang, body in [("zh.epub", "zh-CN", zh), ("ja.epub", "ja", ja)]:
        one_page_epub(name, lang, body)


def cjk_inline_books():
    # Chinese and Japanese where the punctuation meets emphasis, bold and links, and ruby over
    # Japanese: the line breaking rules hold across the tags.
    zh = ("<p>他说：<em>「你好」</em>。然后<b>（笑）</b>，她<a href=\"#x\">回答</a>："
          "「<strong>再见</strong>」、走了<em>……</em>大家都<b>「明白」</b>了（<a href=\"#y\">注</a>）。"
          "<em>书名</em>、<b>作者</b>和<a href=\"#z\">出版社</a>，都写在「<em>封面</em>」上。</p>") * 6
    ja = ("<p>諸行<ruby>無常<rt>むじょう</rt></ruby>の響きあり。<em>「祇園精舎」</em>、"
          "<a href=\"#n\">鐘の声</a>。<b>（注）</b>、沙羅<ruby>双樹<rp>(</rp><rt>そうじゅ</rt>"
          "<rp>)</rp></ruby>の花の色、<strong>「盛者必衰」</strong>の理を<em>あらはす</em>。"
          "「<a href=\"#m\">驕れる人</a>」も久しからず<b>……</b>ただ春の夜の夢のごとし。</p>") * 6
    for name, lang, body in [("zh-inline.epub", "zh-CN", zh), ("ja-inline.epub", "ja", ja)]:
        one_page_epub(name, lang, body)
    fb2_body = zh.replace("<em>", "<emphasis>").replace("</em>", "</emphasis>").replace(
        "<b>", "<strong>").replace("</b>", "</strong>").replace('href="', 'l:href="')
    open(path("zh-inline.fb2"), "wb").write(("""<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">
<description><title-info><book-title>Inline</book-title><lang>zh</lang></title-info></description>
<body><section>%s</section></body>
</FictionBook>""" % fb2_body).encode())


def epub_spines():
    # One page of 3 MiB (compressed some 300 times) named 2,000 times by the spine: 6 GB of
    # text from a file of a few kilobytes.
    lines = "".join("<p>line %d of a page that the spine names again and again</p>\n" % n
                    for n in range(64))
    big = page("Big", lines * (3 * 1024 * 1024 // len(lines)))
    epub_with_spine("spinebomb.epub", [("big", "big.xhtml")], ["big"] * 2000,
                    [("big.xhtml", big)])
    # 60,000 manifest items and as many spine items, all on one small page.
    count = 60000
    epub_with_spine("longspine.epub", [("i%d" % n, "p.xhtml") for n in range(count)],
                    ["i%d" % n for n in range(count)], [("p.xhtml", page("P", "<p>p</p>"))])


# ---- ZIP archives for the archive reader

def zips():
    # An entry of 1 KB whose headers claim 2 MB once inflated: a ratio above 1024:1.
    with zipfile.ZipFile(path("bomb.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr("bomb.bin", bytes(range(256)) * 4)
        z.writestr("fine.txt", b"fine " * 100)
    raw = bytearray(open(path("bomb.zip"), "rb").read())
    for sig, at in [(b"PK\x03\x04", 22), (b"PK\x01\x02", 24)]:
        pos = raw.index(sig)
        raw[pos + at:pos + at + 4] = struct.pack("<I", 2 << 20)
    open(path("bomb.zip"), "wb").write(bytes(raw))

    # A stored entry with one data byte flipped after the CRC was written.
    with zipfile.ZipFile(path("crc.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr("data.txt", b"0123456789abcdef")
    raw = bytearray(open(path("crc.zip"), "rb").read())
    i = raw.index(b"0123456789abcdef")
    raw[i + 3] ^= 0x01
    open(path("crc.zip"), "wb").write(bytes(raw))

    # An entry whose zip64 sizes claim more than 4 GiB once inflated.
    name, data = b"huge.bin", b"small"
    crc = zlib.crc32(data)
    extra = struct.pack("<HHQQ", 1, 16, 5 << 30, len(data))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF,
                        0xFFFFFFFF, len(name), len(extra)) + name + extra + data
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 0, 0, 0x21, crc,
                          0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0, 0)
    central += name + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    open(path("zip64.zip"), "wb").write(local + central + end)

    # A stored entry flagged encrypted (bit 0) whose bytes are plain text all the same.
    with zipfile.ZipFile(path("encrypted.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr("plain.txt", b"plain text")
    raw = bytearray(open(path("encrypted.zip"), "rb").read())
    for sig, at in [(b"PK\x03\x04", 6), (b"PK\x01\x02", 8)]:
        pos = raw.index(sig)
        raw[pos + at] |= 1
    open(path("encrypted.zip"), "wb").write(bytes(raw))

    # Names: UTF-8 with bit 11, and code page 437 bytes without it (0x82 is e acute).
    with zipfile.ZipFile(path("names.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("utf8-\u00e9.txt", b"utf8")
        z.writestr("cp437-X.txt", b"cp437")
        # The same name again but for case: the first entry is the one found.
        z.writestr("UTF8-\u00c9.TXT", b"second")
    raw = open(path("names.zip"), "rb").read().replace(b"cp437-X.txt", b"cp437-\x82.txt")
    open(path("names.zip"), "wb").write(raw)


# ---- FictionBook

def fb2_text(extra_binary=""):
    return ("""<?xml version="1.0" encoding="windows-1251"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"
 xmlns:l="http://www.w3.org/1999/xlink">
<description>
<title-info><genre>prose</genre>
<author><first-name>Ivan</first-name>
  <middle-name>Petrovich</middle-name>   <last-name>Belkin</last-name></author>
<book-title>Povesti &amp; rasskazy</book-title>
<date value="1831-10-30">1831</date>
<coverpage>
<image l:href="#cover.png"/></coverpage>
</title-info>
<document-info><author><nickname>maker</nickname></author>
<program-used>Writer 1.0</program-used>
<date value="2005-01-02T03:04:05Z"/></document-info>
</description>
<body><title><p>\xc0\xe1</p></title><section><p>First body</p><body>inner</body></section></body>
<body name="notes"><p>Second body</p></body>
<binary id="cover.png" content-type="image/png">
%s
</binary>
<binary id="bad" content-type="image/png">iVBO*RK</binary>
%s
</FictionBook>""" % (__import__("base64").encodebytes(PNG).decode(), extra_binary)).encode(
        "latin-1")


def deflate_part(data, last=False):
    # Raw deflate from a fresh compressor, ended on a byte boundary with no reference to what
    # came before: such parts may be repeated and joined into one stream.
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FINISH if last else zlib.Z_FULL_FLUSH)


def fb2_bomb():
    # 300 MiB of Base64 in one binary, deflated some 600 times (under the archive reader's
    # ratio limit): more text than any book, from a file of half a megabyte. The repeated
    # mebibyte is compressed once.
    rng = random.Random(5)
    line = lambda: b"A" * 6000 + bytes(rng.choice(b"abcdefgh") for _ in range(4)) + b"\n"
    chunk = b"".join(line() for _ in range(175))
    head = fb2_text().split(b"</FictionBook>")[0] + b'<binary id="big">'
    tail = b"</binary></FictionBook>"
    repeats = 300 * 1024 * 1024 // len(chunk)
    packed_chunk = deflate_part(chunk)
    packed = deflate_part(head) + packed_chunk * repeats + deflate_part(tail, last=True)
    crc, size = zlib.crc32(head), len(head) + len(chunk) * repeats + len(tail)
    for _ in range(repeats):
        crc = zlib.crc32(chunk, crc)
    crc = zlib.crc32(tail, crc)
    name = b"bomb.fb2"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), size,
                        len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc,
                          len(packed), size, len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                      len(local) + len(packed), 0)
    open(path("bomb.fb2.zip"), "wb").write(local + packed + central + end)


def fb2():
    open(path("book.fb2"), "wb").write(fb2_text())
    write_zip("book.fb2.zip", [("book.fb2", fb2_text()), ("site.url", b"[InternetShortcut]")])
    write_zip("bad.fb2.zip", [("book.fb2", fb2_text()), ("cover.jpg", PNG)])
    write_zip("two.fb2.zip", [("a.fb2", fb2_text()), ("b.fb2", fb2_text())])
    write_zip("single.zfb2", [("anything.txt", fb2_text())])


# ---- Palm databases

def pdb(dbtype, records, offsets=None):
    n = len(records)
    header = bytearray(78)
    header[0:4] = b"test"
    header[60:68] = dbtype
    struct.pack_into(">H", header, 76, n)
    pos = 78 + 8 * n + 2
    table = bytearray()
    computed = []
    for r in records:
        computed.append(pos)
        pos += len(r)
    for i, off in enumerate(offsets or computed):
        table += struct.pack(">II", off, i)
    return bytes(header) + bytes(table) + b"\0\0" + b"".join(records)


def palmdoc_compress(data):
    """PalmDoc compression, back-references found through a table of 3-byte keys."""
    out = bytearray()
    last = {}
    i = 0
    n = len(data)
    while i < n:
        key = data[i:i + 3]
        j = last.get(key)
        last[key] = i
        if j is not None and 0 < i - j <= 2047 and i + 3 <= n:
            length = 3
            while length < 10 and i + length < n and data[j + length] == data[i + length]:
                length += 1
            out += struct.pack(">H", 0x8000 | ((i - j) << 3) | (length - 3))
            i += length
            continue
        c = data[i]
        if c == 0x20 and i + 1 < n and 0x40 <= data[i + 1] < 0x80:
            out.append(data[i + 1] ^ 0x80)
            i += 2
        elif c == 0 or 0x09 <= c < 0x80:
            out.append(c)
            i += 1
        else:
            out.append(1)
            out.append(c)
            i += 1
    return bytes(out)


def text_header(compression, text_len, count, rec_size=4096, encryption=0):
    return struct.pack(">HHIHHHH", compression, 0, text_len, count, rec_size, 0, encryption)


def mobi_header(header_len=232, encoding=65001, first_image=0xFFFFFFFF, exth=False,
                extra_flags=0, huff_rec=0, huff_count=0, drm=0xFFFFFFFF):
    h = bytearray(header_len)
    h[0:4] = b"MOBI"
    struct.pack_into(">I", h, 4, header_len)
    struct.pack_into(">I", h, 12, encoding)
    struct.pack_into(">I", h, 92, first_image)
    struct.pack_into(">I", h, 96, huff_rec)
    struct.pack_into(">I", h, 100, huff_count)
    struct.pack_into(">I", h, 112, 0x40 if exth else 0)
    if header_len >= 164:
        struct.pack_into(">I", h, 152, drm)
    if header_len >= 228:
        struct.pack_into(">H", h, 226, extra_flags)
    return bytes(h)


def exth(records):
    body = b"".join(struct.pack(">II", t, len(v) + 8) + v for t, v in records)
    return b"EXTH" + struct.pack(">II", 12 + len(body), len(records)) + body


def trailing_entry(size):
    """A trailing entry of size bytes (2..127) whose last byte tells its size."""
    return b"\0" * (size - 1) + bytes([0x80 | size])


def split(text, size=4096):
    return [text[i:i + size] for i in range(0, len(text), size)] or [b""]


def source_text(size):
    rnd = random.Random(7)
    words = ("turtle hare race slow steady wins the a of and road meadow morning "
             "\u00e9t\u00e9 caf\u00e9 <p> </p> <b>quick</b>").split()
    parts = []
    total = 0
    while total < size:
        w = rnd.choice(words).encode()
        parts.append(w + (b"\n" if rnd.random() < 0.1 else b" "))
        total += len(parts[-1])
    return b"".join(parts)[:size]


def palmdoc_books():
    text = b"Hello PalmDoc. Hello PalmDoc. \xe9t\xe9\0end"
    recs = [text_header(2, len(text), 1), palmdoc_compress(text)]
    open(path("palm.prc"), "wb").write(pdb(b"TEXtREAd", recs))
    # The same 16-byte record 0 in a MOBI container does not load.
    open(path("mobi16.mobi"), "wb").write(pdb(b"BOOKMOBI", recs))
    # A header claiming as many text records as the file has: one is read.
    plain = [text_header(1, 5, 2), b"abcde"]
    open(path("countall.prc"), "wb").write(pdb(b"TEXtREAd", plain))
    # Back-references with distance 0 and before the start; a literal run past the record.
    for name, rec in [("dist0.prc", b"ab\x80\x00"), ("before.prc", b"a\x80\x50"),
                      ("run.prc", b"ab\x05xyz")]:
        open(path(name), "wb").write(pdb(b"TEXtREAd", [text_header(2, 5, 1), rec]))
    open(path("decreasing.prc"), "wb").write(
        pdb(b"TEXtREAd", [text_header(1, 5, 1), b"abcde"], offsets=[200, 100]))
    open(path("unknown.prc"), "wb").write(pdb(b"TEXtXXXX", [text_header(1, 5, 1), b"abcde"]))


def mobi_books():
    text = b"<p>Caf\xe9\0ol\xe9</p>"
    # Flags 0x0003: one trailing entry and the multibyte bytes (last byte & 3, plus one).
    t1 = text[:8] + b"\xc3" + b"\x01" + trailing_entry(3)   # 2 multibyte bytes
    t2 = text[8:] + b"\x00" + trailing_entry(5)              # 1 multibyte byte
    first_image = 3
    records = [None, t1, t2, b"FLIS" + b"\0" * 32, PNG, b"FCIS" + b"\0" * 20, PNG,
               bytes([0xE9, 0x8E, 0x0D, 0x0A]), PNG]
    ex = exth([(503, b"Le caf\xe9"), (100, b"Auteur One"), (100, b"Auteur Two"),
               (106, b"2011-04-05T06:07:08Z"), (109, b"CC0"), (201, struct.pack(">I", 3))])
    head = mobi_header(encoding=1252, first_image=first_image, exth=True,
                       extra_flags=0x0003)
    records[0] = text_header(1, len(text), 2) + head + ex
    open(path("book.mobi"), "wb").write(pdb(b"BOOKMOBI", records))
    # Flags 0x0002: one trailing entry, no multibyte bytes.
    r2 = [text_header(1, 5, 1) + mobi_header(extra_flags=0x0002), b"hello" + trailing_entry(4)]
    open(path("flags2.mobi"), "wb").write(pdb(b"BOOKMOBI", r2))
    r3 = [text_header(1, 5, 1) + mobi_header(drm=0x100), b"hello"]
    open(path("drm.mobi"), "wb").write(pdb(b"BOOKMOBI", r3))


# ---- HUFF/CDIC

class Huff:
    """A canonical Huffman code over dictionary entries, laid out as the decoder reads it:
    codes of one length are consecutive, shorter codes numerically above longer ones, and
    symbol = maxcode[len] - code."""

    def __init__(self, entries, freqs, bits=8):
        # entries: per symbol, ("lit", bytes) or ("seq", [symbols]); the last symbol is a
        # spare that takes the all-zero code, so zero padding never reads as a code.
        self.bits = bits
        self.entries = list(entries) + [("lit", b"")]
        freqs = list(freqs) + [1]
        n = len(self.entries)
        heap = [(f + 1, i, [i]) for i, f in enumerate(freqs)]
        heapq.heapify(heap)
        lengths = [0] * n
        counter = n
        while len(heap) > 1:
            f1, _, s1 = heapq.heappop(heap)
            f2, _, s2 = heapq.heappop(heap)
            for s in s1 + s2:
                lengths[s] += 1
            heapq.heappush(heap, (f1 + f2, counter, s1 + s2))
            counter += 1
        max_len = max(lengths)
        assert max_len <= 32
        lengths[n - 1] = max_len
        # Dictionary order: by length, the spare last among the longest.
        order = sorted(range(n), key=lambda s: (lengths[s], s == n - 1, s))
        self.symbol_of = {}
        self.code = {}
        self.min_code = [0] * 33
        self.max_code = [0] * 33
        by_len = {L: [s for s in order if lengths[s] == L] for L in range(1, 33)}
        offset = {}
        pos = 0
        for L in range(1, 33):
            offset[L] = pos
            pos += len(by_len[L])
        code = 0
        for L in range(max_len, 0, -1):
            syms = by_len[L]
            self.min_code[L] = code
            # symbol = max_code - code: the first symbol of the length takes the highest code.
            self.max_code[L] = code + len(syms) - 1 + offset[L]
            for k, s in enumerate(syms):
                self.symbol_of[s] = offset[L] + k
                self.code[s] = (code + len(syms) - 1 - k, L)
            code += len(syms)
            code = (code + 1) >> 1
        assert code <= 1
        self.order = order
        self.lengths = lengths

    def encode(self, symbols):
        acc, nbits = 0, 0
        for s in symbols:
            c, L = self.code[s]
            acc = (acc << L) | c
            nbits += L
        pad = (-nbits) % 8
        return (acc << pad).to_bytes((nbits + pad) // 8, "big") if nbits else b""

    def huff_record(self):
        cache = []
        for b in range(256):
            entry = None
            for L in range(1, 9):
                if self.min_code[L] <= (b >> (8 - L)) and (L <= max(self.lengths)):
                    if self.by_len_count(L) and (b >> (8 - L)) < self.min_code[L] + \
                            self.by_len_count(L):
                        entry = (self.max_code[L] << 8) | 0x80 | L
                    break
            cache.append(entry if entry is not None else 8)
        base = []
        for L in range(1, 33):
            if L <= max(self.lengths):
                base += [self.min_code[L], self.max_code[L]]
            else:
                base += [0, 0]
        rec = b"HUFF" + struct.pack(">III", 24, 24, 1048) + b"\0" * 8
        rec += b"".join(struct.pack(">I", v) for v in cache)
        rec += b"".join(struct.pack(">I", v & 0xFFFFFFFF) for v in base)
        return rec

    def by_len_count(self, L):
        return sum(1 for x in self.lengths if x == L)

    def cdic_records(self):
        per = 1 << self.bits
        inverse = {v: s for s, v in self.symbol_of.items()}
        total = len(inverse)
        recs = []
        for start in range(0, total, per):
            chunk = [inverse[i] for i in range(start, min(start + per, total))]
            table = bytearray()
            body = bytearray()
            base = 2 * len(chunk)
            for s in chunk:
                kind, val = self.entries[s]
                data = val if kind == "lit" else self.encode(val)
                flag = 0x8000 if kind == "lit" else 0
                table += struct.pack(">H", base + len(body))
                body += struct.pack(">H", flag | len(data)) + data
            payload = bytes(table + body)
            # The dictionary must be longer than 2^bits bytes.
            payload += b"\0" * max(0, per + 1 - len(payload))
            recs.append(b"CDIC" + struct.pack(">III", 16, total, self.bits) + payload)
        return recs


def huff_book(name, huff, text_records, text_len):
    cdics = huff.cdic_records()
    recs = [None] + [huff.encode(r) for r in text_records]
    huff_rec = len(recs)
    recs += [huff.huff_record()] + cdics
    recs[0] = text_header(17480, text_len, len(text_records)) + mobi_header(
        huff_rec=huff_rec, huff_count=1 + len(cdics))
    open(path(name), "wb").write(pdb(b"BOOKMOBI", recs))
    return recs


def tokenize(text, phrases):
    """Symbols for text: phrase symbols (256 + i) where a phrase starts, else byte symbols."""
    out = []
    i = 0
    first = {}
    for k, p in enumerate(phrases):
        first.setdefault(p[0], []).append((k, p))
    while i < len(text):
        for k, p in first.get(text[i], []):
            if text.startswith(p, i):
                out.append(256 + k)
                i += len(p)
                break
        else:
            out.append(text[i])
            i += 1
    return out


def huff_books(big_text):
    phrases = [b"turtle ", b"the ", b"<b>quick</b>"]
    entries = [("lit", bytes([b])) for b in range(256)]
    # "turtle " literally, "the " and the bold word as coded sequences of byte symbols.
    entries.append(("lit", phrases[0]))
    entries.append(("seq", list(phrases[1])))
    entries.append(("seq", list(phrases[2])))
    records = [tokenize(chunk, phrases) for chunk in split(big_text)]
    freqs = [0] * len(entries)
    for r in records:
        for s in r:
            freqs[s] += 1
    for p in phrases[1:]:
        for b in p:
            freqs[b] += 1
    huff = Huff(entries, freqs)
    recs = huff_book("huff.mobi", huff, records, len(big_text))

    # Bad HUFF and CDIC headers.
    data = open(path("huff.mobi"), "rb").read()
    huff_rec = recs[len(records) + 1]
    for name, old, new in [("huffhdr.mobi", huff_rec[:16], huff_rec[:12] + struct.pack(">I", 1047)),
                           ("huffcache.mobi", huff_rec[:16],
                            huff_rec[:8] + struct.pack(">I", 25) + huff_rec[12:16])]:
        open(path(name), "wb").write(data.replace(old, new, 1))
    cdic = recs[len(records) + 2]
    open(path("cdichdr.mobi"), "wb").write(data.replace(cdic[:8], b"CDIC\0\0\0\x11", 1))

    # Entries built to expand badly, each book's text one symbol.
    small = [("lit", b"x" * 127)]
    # An entry that contains itself.
    self_ref = Huff(small + [("seq", [1])], [1, 1])
    huff_book("selfref.mobi", self_ref, [[1]], 1)
    # Chains of entries nesting 32 and 33 deep.
    for depth, name in [(32, "nest32.mobi"), (33, "nest33.mobi")]:
        chain = [("lit", b"deep")] + [("seq", [i]) for i in range(depth)]
        h = Huff(chain, [1] * len(chain))
        huff_book(name, h, [[depth]], 4)
    # Each entry holds the one before twice: 22 levels expand 127 bytes past 256 MiB.
    doubling = small + [("seq", [i, i]) for i in range(22)]
    h = Huff(doubling, [1] * len(doubling))
    huff_book("bomb.mobi", h, [[22]], 127)
    # Entries of four entries each, 20 levels down to one that expands to nothing: no text, but
    # 4^20 codes.
    empty = [("lit", b"")] + [("seq", [i] * 4) for i in range(20)]
    h = Huff(empty, [1] * len(empty))
    huff_book("emptybomb.mobi", h, [[20]], 1)


def layout_bombs():
    # Books small on disk whose text takes long to lay out whole. A 96-byte literal doubled 21
    # times: 201 MB of words from a MOBI of a few kilobytes, under the 256 MiB text cap.
    words = b"lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
    words = (words * 2)[:95] + b" "
    doubling = [("lit", words)] + [("seq", [i, i]) for i in range(21)]
    h = Huff(doubling, [1] * len(doubling))
    huff_book("layoutbomb.mobi", h, [[21]], len(words) << 21)
    # One Chinese paragraph of 100 MB, without a blank or a tag in it.
    sentence = "这是一个非常长的段落，其中没有任何空格。"
    body = "<p>" + sentence * (100_000_000 // len(sentence.encode())) + "</p>"
    opf = ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf"'
           ' version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
           '<dc:title>Paragraph</dc:title><dc:language>zh</dc:language></metadata><manifest>'
           '<item id="t" href="t.xhtml" media-type="application/xhtml+xml"/></manifest>'
           '<spine><itemref idref="t"/></spine></package>').encode()
    write_zip("zh-paragraph.epub", [
        ("META-INF/container.xml", CONTAINER.replace(b"OEBPS/content%2Eopf", b"c.opf")),
        ("c.opf", opf),
        ("t.xhtml", page("Paragraph", body)),
    ])


def big_books():
    text = source_text(1 << 20)
    open(path("big.txt"), "wb").write(text)
    recs = [None] + [palmdoc_compress(c) for c in split(text)]
    images = [PNG, PNG]
    first_image = len(recs)
    recs += images
    recs[0] = text_header(2, len(text), len(recs) - 1 - len(images)) + mobi_header(
        first_image=first_image, exth=True) + exth([(201, struct.pack(">I", 1))])
    open(path("big-palmdoc.mobi"), "wb").write(pdb(b"BOOKMOBI", recs))
    huff_books(text)


# ---- books for the layout engine

def banded_png(width, height, top_rows, top_rgb, bottom_rgb):
    """A PNG whose first top_rows rows have one colour and the others another."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    top = b"\0" + bytes(top_rgb) * width
    bottom = b"\0" + bytes(bottom_rgb) * width
    raw = top * top_rows + bottom * (height - top_rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png(width, height, rgb=(0, 160, 0)):
    """A PNG of one colour."""
    return banded_png(width, height, height, rgb, rgb)


def fb2_book(cover):
    """A FictionBook of sections, notes and that cover image."""
    return ("""<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"
 xmlns:l="http://www.w3.org/1999/xlink">
<description><title-info><book-title>Layout</book-title>
<coverpage><image l:href="#cover.png"/></coverpage></title-info></description>
<body><title><p>Book title</p></title><subtitle>Body subtitle</subtitle>
<section id="s1"><title><p>First</p></title><subtitle>Sub one</subtitle>
<epigraph><p>Quoted</p></epigraph><p>Some <emphasis>emphasised</emphasis> and
<strong>strong</strong> text <a l:href="#n1">1</a></p><empty-line/><p>After</p>
<section><title><p>Second</p></title><p>Deep</p></section></section>
<section><title><p>Third</p></title><p>Last</p></section></body>
<body name="notes"><section id="n1"><p>Note</p></section></body>
<binary id="cover.png" content-type="image/png">%s</binary>
</FictionBook>""" % __import__("base64").b64encode(cover).decode()).encode()


def layout_books():
    opf = b"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Layout</dc:title></metadata>
<manifest>
<item id="p1" href="text/p1.xhtml" media-type="application/xhtml+xml"/>
<item id="p2" href="text/p2.xhtml" media-type="application/xhtml+xml"/>
<item id="img" href="images/wide.png" media-type="image/png"/>
</manifest>
<spine><itemref idref="p1"/><itemref idref="p2"/></spine>
</package>"""
    p1 = ('<link rel="stylesheet" type="text/css" href="../css/s%2Ecss"/>'
          '<link rel="alternate stylesheet" href="../css/other.css"/>'
          '<p class="r">right</p>'
          '<div hidden="">secret <b>words</b> <p>more secret</p></div>'
          '<p>after <br hidden=""/>hidden</p>'
          '<svg xmlns:xlink="http://www.w3.org/1999/xlink"><image xlink:href="../images/wide.png"/>'
          '</svg>'
          '<img src="../images/missing.png" alt="alt text"/>'
          '<img src="../images/wide%2Epng" alt="never"/>')
    p2 = '<p class="r">not right</p><p>end</p>'
    write_zip("layout.epub", [
        ("mimetype", b"application/epub+zip"),
        ("META-INF/container.xml", CONTAINER),
        ("OEBPS/content.opf", opf),
        ("OEBPS/text/p1.xhtml", page("P1", p1)),
        ("OEBPS/text/p2.xhtml", page("P2", p2)),
        ("OEBPS/css/s.css", b"p.r { text-align: right }"),
        ("OEBPS/css/other.css", b"p { text-align: center }"),
        ("OEBPS/images/wide.png", png(400, 100)),
    ])

    text = (b'<p>intro</p><img recindex="0" alt="zero"><img recindex="2">'
            b'<img recindex="99" alt="past"><a filepos="0000000123">link</a> '
            b'<a href="#x">other</a><p width="2em">indented</p>'
            b'<p height="10pt">padded</p><mbp:pagebreak/>next<hr/>end')
    records = [None, text, png(20, 10), png(40, 30), png(30, 300)]
    records[0] = (text_header(1, len(text), 1) +
                  mobi_header(encoding=65001, first_image=2, exth=True) +
                  exth([(201, struct.pack(">I", 2))]))
    open(path("layout.mobi"), "wb").write(pdb(b"BOOKMOBI", records))

    open(path("cover-small.fb2"), "wb").write(fb2_book(png(50, 50)))
    open(path("cover-tall.fb2"), "wb").write(fb2_book(png(50, 300)))


# CHM archives: an ITSF header, one directory chunk (ITSP header, one PMGL block) and every
# object stored uncompressed in section 0, which chmlib reads without its LZX decoder.
def encint(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def chm(name, files, lcid=0x409, block_len=4096):
    entries, data = b"", b""
    for p in sorted(files):
        body = files[p]
        raw = p.encode()
        entries += encint(len(raw)) + raw + encint(0) + encint(len(data)) + encint(len(body))
        data += body
    assert len(entries) <= block_len - 0x14, "one directory block only"
    pmgl = b"PMGL" + struct.pack("<IIii", block_len - 0x14 - len(entries), 0, -1, -1) + entries
    pmgl += b"\0" * (block_len - len(pmgl))
    itsp = b"ITSP" + struct.pack("<iiiIiiiiiIiI", 1, 0x54, 10, block_len, 2, 1, -1, 0, -1, 1, -1,
                                 lcid) + b"\0" * 32
    dir_offset = 0x60
    dir_len = len(itsp) + len(pmgl)
    itsf = b"ITSF" + struct.pack("<iiiII", 3, 0x60, 1, 0, lcid) + b"\0" * 32
    itsf += struct.pack("<QQQQQ", 0, 0, dir_offset, dir_len, dir_offset + dir_len)
    assert len(itsf) == 0x60 and len(itsp) == 0x54
    open(path(name), "wb").write(itsf + itsp + pmgl + data)


def chm_system(records, version=3):
    out = struct.pack("<I", version)
    for code, body in records:
        out += struct.pack("<HH", code, len(body)) + body
    return out


def sitemap(inner, head=""):
    return ("<html><head>%s</head><body>%s</body></html>" % (head, inner)).encode("latin-1")


def obj(*params):
    return '<object type="text/sitemap">%s</object>' % "".join(
        '<param name="%s" value="%s">' % p for p in params)


def chm_books():
    page_html = lambda t: ("<html><head><title>%s</title></head><body><p>%s text</p></body></html>"
                           % (t, t)).encode()
    toc = sitemap(
        "<ul>"
        "<li>" + obj(("Name", "Intro"), ("Local", "intro.htm")) +
        "<ul><li>" + obj(("Name", "Part A"), ("Local", "a.htm#x")) +
        "<li>" + obj(("Name", "Again intro"), ("Local", "ms-its:book.chm::/intro.htm")) +
        "</ul>"
        "<li>" + obj(("Name", "Web"), ("Local", "http://example.org/")) +
        "<li>" + obj(("Name", "B &amp; C"), ("Local", "sub/b%20c.htm")) +
        "</ul>")
    index = sitemap(
        "<ul>"
        "<li>" + obj(("Keyword", "alpha"), ("Name", "Intro"), ("Local", "intro.htm")) +
        "<li>" + obj(("Keyword", "beta"), ("Name", "One"), ("Local", "a.htm"), ("Name", "Two"),
                     ("Local", "sub/b%20c.htm")) +
        "</ul>")
    system = chm_system([(0, b"toc.hhc\0"), (1, b"index.hhk\0"), (2, b"intro.htm\0"),
                         (3, b"  Sample\tbook \0"), (9, b"Test compiler 1.0\0"),
                         (4, struct.pack("<I", 0x409) + b"\0" * 24)])
    files = {"/#SYSTEM": system, "/toc.hhc": toc, "/index.hhk": index,
             "/intro.htm": page_html("Intro"), "/a.htm": page_html("Part A"),
             "/sub/b c.htm": page_html("B and C"), "/../escape.htm": b"not a file"}
    chm("book.chm", files)

    # No home page in the system data: the last existing default name wins.
    defaults = {"/#SYSTEM": chm_system([(3, b"Defaults\0")]), "/index.htm": page_html("index"),
                "/default.html": page_html("default")}
    chm("defaults.chm", defaults)

    # A contents file without lists, the LCID 1049 in the header and Cyrillic cp1251 texts.
    flat = sitemap(obj(("Name", "\xcf\xf0\xe8"), ("Local", "a.htm")) +
                   obj(("Name", "Second"), ("Local", "b.htm")))
    chm("flat.chm", {"/#SYSTEM": chm_system([(0, b"flat.hhc\0"), (2, b"a.htm\0")]),
                     "/flat.hhc": flat, "/a.htm": page_html("A"), "/b.htm": page_html("B")},
        lcid=1049)

    # The #WINDOWS and #STRINGS pair naming the title, contents and start page.
    strings = b"\0Windows title\0win.hhc\0start.htm\0"
    entry = bytearray(196)
    struct.pack_into("<I", entry, 20, 1)
    struct.pack_into("<III", entry, 96, 15, 0, 23)
    windows = struct.pack("<II", 1, len(entry)) + bytes(entry)
    chm("windows.chm", {"/#SYSTEM": chm_system([]), "/#WINDOWS": windows, "/#STRINGS": strings,
                        "/win.hhc": sitemap("<ul><li>" + obj(("Name", "S"), ("Local", "start.htm"))
                                            + "</ul>"),
                        "/start.htm": page_html("Start")})

    # Japanese (LCID 1041, code page 932) and Chinese (LCID 2052, GBK) contents and index names
    # whose bytes include 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which code page 1252 has no character
    # for.
    for name, lcid, cp, title, word in [
            ("ja.chm", 1041, "cp932", "項目の処理と性質、表示ソフト", "索引語"),
            ("zh.chm", 2052, "gbk", "丂与乐：中文目录、亐亖", "关键词")]:
        hhc = ("<html><body><ul><li>" + obj(("Name", title), ("Local", "表示.htm")) +
               "<li>" + obj(("Name", "B &amp; " + word), ("Local", "b.htm")) +
               "</ul></body></html>").encode(cp)
        hhk = ("<html><body><ul><li>" + obj(("Keyword", word), ("Name", title),
                                              ("Local", "表示.htm")) +
               "</ul></body></html>").encode(cp)
        chm(name, {"/#SYSTEM": chm_system([(0, b"t.hhc\0"), (1, b"t.hhk\0"),
                                            (2, b"b.htm\0")]),
                   "/t.hhc": hhc, "/t.hhk": hhk, "/表示.htm": page_html("A"),
                   "/b.htm": page_html("B")}, lcid=lcid)

    # Thousands of nested lists in the contents.
    depth = 5000
    deep = sitemap(("<ul><li>" + obj(("Name", "n"), ("Local", "a.htm"))) * depth)
    chm("deep.chm", {"/#SYSTEM": chm_system([(0, b"deep.hhc\0"), (2, b"a.htm\0")]),
                     "/deep.hhc": deep, "/a.htm": page_html("A")})

    # A system record that claims more bytes than remain, and a text without its zero.
    bad = struct.pack("<I", 3) + struct.pack("<HH", 3, 4) + b"Titl" + struct.pack("<HH", 2, 400) + b"a.htm"
    chm("badsystem.chm", {"/#SYSTEM": bad, "/a.htm": page_html("A")})

    # Pages for the engine on a display: each of its own colour with large text, a style sheet
    # and an image from the archive, a web entry in the contents and a file to download.
    def shown(colour, text, extra=""):
        return ('<html><head><link rel="stylesheet" href="show.css"></head>'
                '<body style="background:%s"><p>%s</p>%s</body></html>'
                % (colour, text, extra)).encode()
    show_toc = sitemap(
        "<ul>"
        "<li>" + obj(("Name", "One"), ("Local", "one.htm")) +
        "<li>" + obj(("Name", "Two"), ("Local", "two.htm")) +
        "<li>" + obj(("Name", "Web"), ("Local", "http://example.org/")) +
        "<li>" + obj(("Name", "Three"), ("Local", "three.htm")) +
        "</ul>")
    chm("show.chm", {
        "/#SYSTEM": chm_system([(0, b"show.hhc\0"), (2, b"one.htm\0"), (3, b"Show book\0")]),
        "/show.hhc": show_toc,
        "/show.css": b"body { margin: 0; font: 48px sans-serif; color: #000000 }",
        "/one.htm": shown("#ff0000", "Page one"),
        "/two.htm": shown("#00ff00", "Page two",
                          '<img src="pic.png" style="position:absolute;left:300px;top:200px">'),
        "/three.htm": shown("#0000ff", "Page three",
                            '<a href="data.zip" style="position:absolute;left:0;top:150px;'
                            'width:200px;height:100px;display:block">file</a>'),
        "/pic.png": png(40, 40, (0, 0, 255)),
        "/data.zip": b"\x00\x01\x02 not a page"})

    # A page that reaches for the network in every way a page can: a refresh, scripts (one
    # loaded, one inline), a style sheet, an image, a frame, and a link over its top 100 pixels.
    # The test writes its loopback server's port over PORT0 (the pages are stored, not packed).
    web = "http://127.0.0.1:PORT0/"
    offline = ('<html><head><meta http-equiv="refresh" content="1; url=%srefresh">'
               '<link rel="stylesheet" href="%sstyle.css"><script src="%sscript.js"></script>'
               '<script>fetch("%sfetch"); location.href = "%sscript";</script></head>'
               '<body style="margin:0"><a href="%slink" style="display:block;width:424px;'
               'height:100px;background:#00ff00">out</a><img src="%simage.png">'
               '<iframe src="%sframe"></iframe></body></html>' % ((web,) * 8)).encode()
    chm("offline.chm", {
        "/#SYSTEM": chm_system([(0, b"offline.hhc\0"), (2, b"page.htm\0")]),
        "/offline.hhc": sitemap("<ul><li>" + obj(("Name", "Page"), ("Local", "page.htm")) +
                                "</ul>"),
        "/page.htm": offline})


# ---- books for the e-book window: covers of two colours whose thumbnails show which part of
# the image was drawn, and a book of many pages for turning

def window_books():
    red, blue, yellow = (255, 0, 0), (0, 0, 255), (255, 255, 0)
    # 424 x 600: drawn from its top 300 rows, all red; 100 x 60 (30 rows blue, 30 red): its
    # rows one to one over 150.
    open(path("cover-wide.fb2"), "wb").write(fb2_book(banded_png(424, 600, 300, red, blue)))
    open(path("cover-narrow.fb2"), "wb").write(
        fb2_book(banded_png(100, 60, 30, blue, red)))
    # The cover is the second image record (EXTH 201 = 1), 300 x 200: its top 141 rows blue.
    text = b"<p>A book with a cover</p>"
    records = [None, text, banded_png(10, 10, 10, red, red),
               banded_png(300, 200, 141, blue, yellow)]
    records[0] = (text_header(1, len(text), 1) +
                  mobi_header(encoding=65001, first_image=2, exth=True) +
                  exth([(201, struct.pack(">I", 1))]))
    open(path("cover.mobi"), "wb").write(pdb(b"BOOKMOBI", records))

    words = ("the quick brown fox jumps over the lazy dog while a slow turtle keeps walking "
             "along the river bank towards the old mill ").split()

    def paragraphs(n):
        return "".join(
            "<p>%s</p>" % " ".join(words[(n + k + i) % len(words)] for i in range(90))
            for k in range(6))

    chapters = []
    for n in range(1, 21):
        chapters.append(("OEBPS/c%d.xhtml" % n, page("C%d" % n, "<h2>Chapter %d</h2>%s" %
                                                     (n, paragraphs(n)))))
    opf = ("""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Pages</dc:title></metadata>
<manifest>%s</manifest><spine>%s</spine></package>""" % (
        "".join('<item id="c%d" href="c%d.xhtml" media-type="application/xhtml+xml"/>' % (n, n)
                for n in range(1, 21)),
        "".join('<itemref idref="c%d"/>' % n for n in range(1, 21)))).encode()
    write_zip("pages.epub", [("mimetype", b"application/epub+zip"),
                             ("META-INF/container.xml", CONTAINER),
                             ("OEBPS/content.opf", opf)] + chapters)

    # The same twenty chapters as a FictionBook (a section each) and as a MOBI book (uncompressed
    # text records, a page break between chapters).
    sections = "".join('<section><title><p>Chapter %d</p></title>%s</section>' % (n, paragraphs(n))
                       for n in range(1, 21))
    open(path("pages.fb2"), "wb").write(("""<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">
<description><title-info><book-title>Pages</book-title></title-info></description>
<body>%s</body>
</FictionBook>""" % sections).encode())
    text = "<mbp:pagebreak/>".join("<h2>Chapter %d</h2>%s" % (n, paragraphs(n))
                                   for n in range(1, 21)).encode()
    records = split(text)
    head = text_header(1, len(text), len(records)) + mobi_header(encoding=65001)
    open(path("pages.mobi"), "wb").write(pdb(b"BOOKMOBI", [head] + records))


# ---- a picture the codec cannot decode between two paragraphs, in each kind of book

def picture_books():
    """broken.* hold a JPEG XR picture whose codestream makes the codec crash; white.* the same
    books with a white picture of the same size that decodes, as the broken ones must draw."""
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "wic")
    before, after = "Before the picture", "After the picture"
    for name, jxr in [("broken", "codec-crashes.jxr"), ("white", "white-160x80.jxr")]:
        picture = open(os.path.join(data, jxr), "rb").read()
        open(path(name + ".fb2"), "wb").write(("""<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"
 xmlns:l="http://www.w3.org/1999/xlink">
<description><title-info><book-title>Picture</book-title></title-info></description>
<body><section><p>%s</p><image l:href="#pic.jxr"/><p>%s</p></section></body>
<binary id="pic.jxr" content-type="image/vnd.ms-photo">%s</binary>
</FictionBook>""" % (before, after, __import__("base64").b64encode(picture).decode())).encode())
        opf = b"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Picture</dc:title></metadata>
<manifest>
<item id="p1" href="p1.xhtml" media-type="application/xhtml+xml"/>
<item id="pic" href="pic.jxr" media-type="image/vnd.ms-photo"/>
</manifest>
<spine><itemref idref="p1"/></spine>
</package>"""
        write_zip(name + ".epub", [
            ("mimetype", b"application/epub+zip"),
            ("META-INF/container.xml", CONTAINER),
            ("OEBPS/content.opf", opf),
            ("OEBPS/p1.xhtml",
             page("P1", '<p>%s</p><img src="pic.jxr"/><p>%s</p>' % (before, after))),
            ("OEBPS/pic.jxr", picture),
        ])
        text = ('<p>%s</p><img recindex="1"><p>%s</p>' % (before, after)).encode()
        head = text_header(1, len(text), 1) + mobi_header(encoding=65001, first_image=2)
        open(path(name + ".mobi"), "wb").write(pdb(b"BOOKMOBI", [head, text, picture]))


epub2()
epub3()
epub_failures()
epub_spines()
cjk_books()
chapters_epub()
cjk_inline_books()
zips()
fb2()
fb2_bomb()
palmdoc_books()
mobi_books()
big_books()
layout_bombs()
layout_books()
chm_books()
window_books()
picture_books()
