/*
 * Builds the judge's reference page by joining a fixed head, an optional marker paragraph and a
 * fixed end, so every call with the same marker returns the same bytes. The head holds a style
 * block, a script that counts the page's paragraph elements once the document has loaded and
 * writes that number into the footer, and fifteen paragraphs of text. The end holds the footer and
 * the closing tags. Only the marker changes from one page to another, and it is inserted exactly
 * as given.
 */
#include "judge/static_page.h"

namespace kestrova::judge {

namespace {

// Fixed text only: nothing here may depend on the time, the client or the
// request, or two fetches would differ.
constexpr std::string_view page_head = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrova judge: static page</title>
<style>
body { font: 15px/1.5 sans-serif; margin: 2em auto; max-width: 40em; color: #222; }
h1 { font-size: 1.4em; }
#marker { font-weight: bold; }
footer { color: #666; font-size: 0.9em; }
</style>
<script>
document.addEventListener("DOMContentLoaded", function () {
  var count = document.getElementsByTagName("p").length;
  document.getElementById("count").textContent = String(count);
});
</script>
</head>
<body>
<h1>A static page for comparing what proxies deliver</h1>
<p>This page stays the same on every request. A proxy that hands it on unchanged returns exactly these bytes; one that injects a script, an advertisement or a frame, rewrites a link or appends a tracker changes them, and a comparison with the page fetched directly shows it.</p>
<p>The script below does nothing a reader would notice: it counts the paragraphs of the page and writes the number into the footer. It is here so that a proxy that rewrites or removes scripts changes the page as well.</p>
<p>Proxies that tamper with pages usually add an element just before the closing body or head tag, or append bytes after the end of the document. Some replace the whole page with their own; others change a single character in an address so that a download or a form goes elsewhere.</p>
<p>Nothing on this page depends on the time, the client or the request: no date, no address, no counter. That is what makes it a reference that two direct fetches agree on.</p>
<p>The text is long enough that a proxy which compresses, re-encodes or reflows pages changes it visibly, and short enough that fetching it thousands of times costs little.</p>
<p>This page stays the same on every request. A proxy that hands it on unchanged returns exactly these bytes; one that injects a script, an advertisement or a frame, rewrites a link or appends a tracker changes them, and a comparison with the page fetched directly shows it.</p>
<p>The script below does nothing a reader would notice: it counts the paragraphs of the page and writes the number into the footer. It is here so that a proxy that rewrites or removes scripts changes the page as well.</p>
<p>Proxies that tamper with pages usually add an element just before the closing body or head tag, or append bytes after the end of the document. Some replace the whole page with their own; others change a single character in an address so that a download or a form goes elsewhere.</p>
<p>Nothing on this page depends on the time, the client or the request: no date, no address, no counter. That is what makes it a reference that two direct fetches agree on.</p>
<p>The text is long enough that a proxy which compresses, re-encodes or reflows pages changes it visibly, and short enough that fetching it thousands of times costs little.</p>
<p>This page stays the same on every request. A proxy that hands it on unchanged returns exactly these bytes; one that injects a script, an advertisement or a frame, rewrites a link or appends a tracker changes them, and a comparison with the page fetched directly shows it.</p>
<p>The script below does nothing a reader would notice: it counts the paragraphs of the page and writes the number into the footer. It is here so that a proxy that rewrites or removes scripts changes the page as well.</p>
<p>Proxies that tamper with pages usually add an element just before the closing body or head tag, or append bytes after the end of the document. Some replace the whole page with their own; others change a single character in an address so that a download or a form goes elsewhere.</p>
<p>Nothing on this page depends on the time, the client or the request: no date, no address, no counter. That is what makes it a reference that two direct fetches agree on.</p>
<p>The text is long enough that a proxy which compresses, re-encodes or reflows pages changes it visibly, and short enough that fetching it thousands of times costs little.</p>
)";

// Kept apart from page_head so that the marker paragraph falls after the text and before the
// footer. In the bytes served, the span always holds "?"; only a browser that runs the script
// replaces it with the count, so the served page never carries a number that depends on how it was
// rendered.
constexpr std::string_view page_end =
    R"(<footer>Paragraphs on this page: <span id="count">?</span>.</footer>
</body>
</html>
)";

} // namespace

// The result is page_head plus page_end, and with a non-empty marker also 20 bytes of tags plus
// the marker's own bytes. For the marker "abc", that is 23 bytes more than the page without a
// marker.
std::string static_page(std::string_view marker) {
    std::string page(page_head);
    // An empty marker adds nothing, so static_page("") is page_head followed directly by page_end.
    // A marker paragraph is also a p element, so in a browser the script counts 16 paragraphs
    // instead of 15.
    if (!marker.empty())
        page.append("<p id=\"marker\">").append(marker).append("</p>\n");
    // Appended last in both cases, so the document always ends with the footer and the closing
    // html tag.
    page.append(page_end);
    return page;
}

} // namespace kestrova::judge
