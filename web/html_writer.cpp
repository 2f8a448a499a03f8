#include "html_writer.h"

#include "url_codec.h"
#include "web_env.h"
#include "web_response.h"
#include "web_text.h"

#include <cstdlib>
#include <cstring>

namespace {

// The code point of the well-formed sequence of len bytes at s.
unsigned decode_utf8(const unsigned char *s, size_t len)
{
    // The mask below would cut bit 6 off an ASCII byte: 'A' (0x41) would become 0x01.
    if (len == 1)
        return s[0];
    // A lead byte starts with len one bits and a zero; the shifted mask keeps the payload after
    // them: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 86 90 gives 2, then 0x86, then 0x2190.
    unsigned cp = s[0] & (0x7Fu >> len);
    for (size_t i = 1; i < len; ++i)
        cp = (cp << 6) | (s[i] & 0x3Fu);
    return cp;
}

// U+FDD0..U+FDEF and the last two code points of every plane: the HTML
// parser reports them as errors, so they go out as U+FFFD.
bool is_noncharacter(unsigned cp)
{
    // The mask drops the plane number and the lowest bit, so one test catches both 0x1FFFE and
    // 0x1FFFF.
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// nullptr means the byte needs no reference. Both kinds of quote are covered, so the text also
// fits an attribute quoted either way.
const char *reference_for(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

// The page's look: one inline style sheet (the policy allows inline style
// and nothing else).  Badges carry their meaning in words; the colour only
// repeats it.  Tables of hosts and of outages (and the like, which share
// the outages' class) turn into one card per row on a narrow screen, each
// cell labelled from its data-label.  A word breaks only where it cannot
// fit a line on its own, never to make a column narrower: nothing is wider
// than the screen, and "Duration" stays one word.
const char page_style[] =
    ":root{color-scheme:light dark;--bg:#f4f1ea;--fg:#1d1d1d;--muted:#5c5a55;--card:#fffdf8;"
    "--line:#d8d2c4;--link:#0b57a4;--ok:#1e6b34;--warn:#8a5a00;--bad:#a51d12;--off:#55505a;"
    "--warn-bg:#fcefd2;--bad-bg:#fbe1dd}"
    "@media (prefers-color-scheme:dark){:root{--bg:#17181b;--fg:#e9e6df;--muted:#a9a59c;"
    "--card:#222428;--line:#3a3c42;--link:#8cc4ff;--ok:#7fd69a;--warn:#f2c46b;--bad:#ff958a;"
    "--off:#c0b8c8;--warn-bg:#332b17;--bad-bg:#3d1f1d}}"
    "*{box-sizing:border-box}"
    "body{margin:0;font:16px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg);"
    "overflow-wrap:break-word}"
    "main{max-width:72rem;margin:0 auto;padding:1rem}"
    "h1{font-size:1.6rem;margin:.2em 0 .4em}"
    "h2{font-size:1.2rem;margin:1.6em 0 .5em}"
    "a{color:var(--link)}"
    "nav{max-width:72rem;margin:0 auto;padding:.6rem 1rem 0}"
    ".note{border-left:4px solid var(--bad);padding:.4em .8em;background:var(--card)}"
    ".muted{color:var(--muted)}"
    "table{border-collapse:collapse;width:100%;background:var(--card)}"
    "th,td{text-align:left;padding:.45em .6em;border-bottom:1px solid var(--line);"
    "vertical-align:top}"
    // Free text from the host list or a daemon may hold one long word; it
    // must not widen the table past the page.
    ".fleet td[data-label=Description],.fleet td[data-label=Why]{overflow-wrap:anywhere}"
    ".fleet td:first-child{white-space:nowrap}"
    "th{font-size:.85rem;color:var(--muted);font-weight:600}"
    "td.num{font-variant-numeric:tabular-nums;white-space:nowrap}"
    ".badge{display:inline-block;padding:.1em .55em;border-radius:1em;font-weight:600;"
    "font-size:.9rem;border:2px solid currentColor;white-space:nowrap}"
    ".b-ok{color:var(--ok)}.b-warn{color:var(--warn)}.b-bad{color:var(--bad)}.b-off{color:var(--off)}"
    ".words{color:var(--muted);font-size:.9rem}"
    // Rows in trouble: a tint and a bar at the start, so the colour is not
    // the only mark.
    "tr.t-bad{background:var(--bad-bg);box-shadow:inset 4px 0 var(--bad)}"
    "tr.t-warn{background:var(--warn-bg);box-shadow:inset 4px 0 var(--warn)}"
    ".since{display:block;font-size:.9rem}.stale{color:var(--bad)}"
    ".summary a{font-weight:600}.asof{margin:0 0 .3em}"
    ".gauges{display:flex;flex-wrap:wrap;gap:.8rem;margin:1rem 0}"
    "figure{margin:0;padding:.5rem;text-align:center;background:#f4f1ea;color:#1d1d1d;"
    "border-radius:.4rem;min-width:166px}"
    "figure p{width:150px;margin:0 auto}"
    // The history charts: inline SVG drawn in the page's own colours.  The
    // shading of a time on battery is 3:1 against the card in either
    // theme.  The drawing scales with its width, so its text grows as the
    // screen narrows: at least 11 px down to a 390 px phone.
    ".charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,32rem),1fr));gap:.8rem}"
    "figure.chart{background:var(--card);color:var(--fg);text-align:left;min-width:0;"
    "--onbatt:#b7832a}.chart p{width:auto}"
    "@media (prefers-color-scheme:dark){figure.chart{--onbatt:#8f6e2c}}"
    ".chart svg{display:block;width:100%;height:auto}"
    // Lines keep their width in CSS px however small the drawing.
    ".chart line,.chart polyline{vector-effect:non-scaling-stroke}"
    ".chart .line{fill:none;stroke:var(--link);stroke-width:2px}"
    ".chart .band{fill:var(--link);fill-opacity:.25}"
    ".chart .onbatt{fill:var(--onbatt)}.chart .axis,.chart .tick{stroke:var(--muted);stroke-width:1px}"
    ".chart .grid{stroke:var(--line);stroke-width:1px}"
    ".chart text{fill:var(--muted);font-size:15px}.chart-text{margin:.3em 0 0;font-size:.9rem}"
    "@media (max-width:40rem){.chart text{font-size:18px}}"
    "@media (max-width:30rem){.chart text{font-size:22px}}"
    "@media (max-width:22.5rem){.chart text{font-size:26px}}"
    ".outages caption{text-align:left;color:var(--muted);padding:.3em 0}"
    // A battery's health chart: its 80 % and 90 % lines dashed in the
    // colours of the verdicts they part; the figures beside their names.
    ".chart .limit{stroke-width:1px;stroke-dasharray:6 4}.chart .weak{stroke:var(--bad)}"
    ".chart .watch{stroke:var(--warn)}.chart .dot{fill:var(--link)}"
    "figure.chart.health{max-width:40rem}"
    "dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.3em 1em;margin:0 0 1em}"
    "dl.facts dt{color:var(--muted)}dl.facts dd{margin:0}.batteries time{white-space:nowrap}"
    "tr.dim td.num{color:var(--muted)}"
    ".report{table-layout:fixed}.report td{padding:.25em .6em}"
    ".report td:first-child{font-family:ui-monospace,monospace;width:45%}"
    ".plain{font-family:system-ui,sans-serif;color:var(--muted)}"
    ".headline{font-size:1.1rem;margin:0 0 .6em}.headline .since{display:inline}"
    ".summary{margin:0 0 .8em}.footer{margin-top:1.5em;font-size:.9rem}"
    "ol.events{background:var(--card);padding:.5em 1em .5em 2.5em;margin:0}"
    "ol.events li{padding:.15em 0}"
    // On a phone each row is a card; a cell is a block of text beside its
    // label, so what it holds wraps as words do.
    "@media (max-width:40rem){"
    ".fleet thead,.outages thead{position:absolute;left:-9999px}"
    ".fleet,.fleet tbody,.outages,.outages tbody{display:block;background:none}"
    ".outages caption{display:block}"
    ".fleet tr,.outages tr{display:block;background:var(--card);border:1px solid var(--line);"
    "border-radius:.4rem;padding:.4em 0;margin-bottom:.7rem}"
    ".fleet tr.t-bad{background:var(--bad-bg)}.fleet tr.t-warn{background:var(--warn-bg)}"
    ".fleet td,.outages td{display:block;position:relative;border:0;"
    "padding:.15em .7rem .15em 7.8rem;white-space:normal}"
    ".fleet td::before,.outages td::before{content:attr(data-label);position:absolute;"
    "left:.7rem;width:6.8rem;color:var(--muted);font-size:.85rem;font-weight:400;line-height:1.7}"
    ".fleet td:first-child{font-size:1.15rem;font-weight:600;padding-left:.7rem;white-space:normal}"
    ".fleet td:first-child::before{display:none}"
    ".badge{white-space:normal}"
    ".gauges{justify-content:center}}";

// The pages' icon, inline so that no browser asks the server for one (a
// request for /favicon.ico would fail on every page): a lightning bolt on
// a green tile.
const char page_icon[] =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E"
    "%3Crect width='16' height='16' rx='3' fill='%231e6b34'/%3E"
    "%3Cpath d='M9.5 1.5 3.5 9h4l-1 5.5 6-7.5h-4z' fill='%23fff'/%3E%3C/svg%3E";

} // namespace

void html_text_n(std::FILE *out, const char *text, size_t len)
{
    // Unsigned, so that bytes from 0x80 up don't turn negative in the shifts and comparisons.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        size_t n = utf8_sequence_length(s + i, len - i);
        // Only the one bad byte is skipped, so a good character right after it survives, and a run
        // of bad bytes gives one U+FFFD for each.
        if (n == 0) {
            web_write(out, UTF8_REPLACEMENT);
            ++i;
            continue;
        }
        unsigned cp = decode_utf8(s + i, n);
        // The tests run on the code point, not the bytes, so a C1 control written as two bytes (C2
        // 85) is caught too. Tabs and carriage returns also become a space, which keeps words
        // apart; of the controls only the newline stays.
        if (const char *ref = n == 1 ? reference_for(s[i]) : nullptr)
            web_write(out, ref);
        else if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F))
            web_write(out, " ");
        else if (is_noncharacter(cp))
            web_write(out, UTF8_REPLACEMENT);
        else
            web_write_n(out, text + i, n);
        i += n;
    }
}

// text must be non-null and end in a zero byte.
void html_text(std::FILE *out, const char *text)
{
    html_text_n(out, text, std::strlen(text));
}

// The result belongs to the environment or is a literal, so the caller must not free it. An unset,
// empty or slashless SCRIPT_NAME gives the relative name, which a browser resolves against the
// current page.
const char *self_path()
{
    const char *name = std::getenv("SCRIPT_NAME");
    return name && *name == '/' ? name : "status.cgi";
}

void page_begin(std::FILE *out, const page_frame &frame)
{
    web_headers(out, frame.status, "text/html; charset=utf-8", web_refresh_seconds());
    web_write(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              // An internal dashboard: nothing for a search engine to keep.
              "<meta name=\"robots\" content=\"noindex\">\n");
    web_printf(out, "<link rel=\"icon\" href=\"%s\">\n", page_icon);
    web_write(out, "<title>");
    html_text(out, frame.title);
    web_printf(out, "</title>\n<style>%s</style>\n</head>\n<body>\n", page_style);
    if (!frame.is_overview) {
        web_write(out, "<nav><a href=\"");
        url_write_path(out, self_path());
        web_write(out, "\">\xE2\x86\x90 All UPSes</a></nav>\n");
    }
    web_write(out, "<main>\n<h1>");
    html_text(out, frame.heading ? frame.heading : frame.title);
    web_write(out, "</h1>\n");
}

void page_end(std::FILE *out)
{
    web_write(out, "</main>\n</body>\n</html>\n");
}

void error_page(std::FILE *out, const char *status, const char *title, const char *message, const char *detail)
{
    // With no heading the title serves as the h1, and false brings in the link back to the
    // overview.
    page_frame frame{status, title, nullptr, false};
    page_begin(out, frame);
    web_write(out, "<p class=\"note\">");
    html_text(out, message);
    // The colon belongs to the detail: when that is null or empty, the message stands alone.
    if (detail && *detail) {
        web_write(out, ": ");
        html_text(out, detail);
    }
    web_write(out, "</p>\n");
    page_end(out);
}
