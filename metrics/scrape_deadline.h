// How long one scrape may take.  Prometheus tells every target its own
// time limit in the request header X-Prometheus-Scrape-Timeout-Seconds
// (HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS to a CGI program): an answer
// that comes later is thrown away, so a silent UPS must not make metrics.cgi
// wait past it.
#pragma once

#include <cstddef>

// Time left to the web server, the network and Prometheus after the last
// UPS has had its chance: the header's limit less this.
inline constexpr double SCRAPE_MARGIN_S = 0.5;

// The seconds for the whole request: configured (OHMSENTRY_TIMEOUT), or
// the header's limit less SCRAPE_MARGIN_S when that is shorter.  header
// may be null (no such header).  A header that is not a plain decimal
// number ("10", "2.5"), or that leaves no time after the margin, is
// ignored, and why then says so; otherwise why is emptied.  Anyone may
// send the header, but it can only make the request shorter.
double scrape_deadline_seconds(double configured, const char *header, char *why, size_t why_size);
