// A small HTML writer for the status pages: escaped text, and the frame
// every page shares, error pages included.
#pragma once

#include <cstddef>
#include <cstdio>

// Text for element content and for quoted attribute values.  Whatever
// bytes arrive, what goes out is valid UTF-8 that no HTML parser reads as
// markup: the five special characters become references, invalid UTF-8
// and noncharacters become U+FFFD, and control characters (C0 other than
// newline, DEL, C1) become blanks.
void html_text(std::FILE *out, const char *text);
void html_text_n(std::FILE *out, const char *text, size_t len);

// What a page shows around its content.
struct page_frame {
    const char *status;  // "403 Forbidden", or null for 200
    const char *title;   // the document title; the h1 unless heading is set
    const char *heading; // h1 text when it differs from the title, or null
    bool is_overview;    // the overview needs no link back to itself
};

// The header block, the document head (viewport, refresh, style) and the
// start of <main> up to and including the h1.
void page_begin(std::FILE *out, const page_frame &frame);
// The end of <main> and of the document.
void page_end(std::FILE *out);

// A whole error page: the frame around one paragraph, message then detail
// (escaped, may be null).
void error_page(std::FILE *out, const char *status, const char *title, const char *message, const char *detail);

// This program's URL path from the server's SCRIPT_NAME, "status.cgi"
// (relative) when the server gives none.
const char *self_path();
