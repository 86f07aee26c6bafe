#!/usr/bin/python3
"""The package links of a channel document as python3-feedparser reads it.

Usage: feed_links.py SOURCE COPY
SOURCE is a file or an http:// URL; its bytes are written to COPY, so that
the scanner under test reads exactly what was parsed here. Prints one line
per item, in document order: "ITEM" and the item's package links, sorted
and without repeats, separated by tabs. A package link is the URL of an
enclosure of type "application/x-zelvo", or any http:// or https:// URL in
an enclosure, the description, the content or a link that ends in ".zelvo"
(before an optional query of letters, digits and "&=#;"), where the URL is
followed by a blank, a comma, a quote, a period or the end of the text.
Exits 2 when feedparser finds no channel at all.
"""
import html
import re
import sys
import urllib.request

import feedparser

URL = re.compile(r"https?://[A-Za-z0-9+\-=._/*(),@%'$:;&!#]*?\.zelvo"
                 r"(?:\?[A-Za-z0-9&=#;]*)?(?=[\s,\".]|$)")


def fetch(source):
    if source.startswith("http://"):
        with urllib.request.urlopen(source, timeout=20) as r:
            return r.read()
    with open(source, "rb") as f:
        return f.read()


def trimmed(url):
    # A sentence may end right after the URL's query.
    while url and url[-1] in ".,?" and not url.endswith(".zelvo"):
        url = url[:-1]
    return url


def links_of(entry):
    found = set()
    texts = []
    for enc in entry.get("enclosures", []):
        if enc.get("type") == "application/x-zelvo":
            found.add(enc.get("href", ""))
        else:
            texts.append(enc.get("href", ""))
    # feedparser hands HTML texts back with their entities escaped again;
    # the scanner reads the document's text as the XML parser decoded it.
    def text_of(value, detail):
        return html.unescape(value) if (detail or {}).get("type") == "text/html" else value
    texts.append(text_of(entry.get("summary", ""), entry.get("summary_detail")))
    for c in entry.get("content", []):
        texts.append(text_of(c.get("value", ""), c))
    for link in entry.get("links", []):
        if link.get("rel") != "enclosure":
            texts.append(link.get("href", ""))
    for t in texts:
        for m in URL.finditer(t):
            found.add(trimmed(m.group(0)))
    return sorted(found)


def main():
    data = fetch(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(data)
    doc = feedparser.parse(data)
    if not doc.get("version"):
        sys.exit(2)
    for entry in doc.entries:
        print("\t".join(["ITEM"] + links_of(entry)))


if __name__ == "__main__":
    main()
