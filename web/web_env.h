// What the web server sets in a web program's environment.  A CGI's
// environment comes from the server's configuration, never from the client
// (request headers arrive as HTTP_* variables), so these settings are the
// administrator's alone.
#pragma once

// OHMSENTRY_CONFDIR when set and not empty, else the build's directory.
const char *web_config_dir();

// The numbers are plain decimals (digits, at most one "."): "0x10", "5s",
// "1e3" or "2 " with its blank are typing errors, not numbers to guess at.
// A value that is refused gives way to the default, with one line on
// standard error (the first time) naming the variable and the value.

// OHMSENTRY_TIMEOUT: seconds for the whole request; 5 when unset or
// refused (0 is refused: no request can be answered in no time), kept
// within 0.1 to 300.
double web_timeout_seconds();
// OHMSENTRY_REFRESH: whole seconds between automatic reloads of a page; 30
// when unset or refused, 0 turns reloading off, at most 86400.
int web_refresh_seconds();

// The recorder's database the pages and metrics read: OHMSENTRY_DATABASE
// when set (null for "off", which forces live readings), else the
// recorder's default path when that file exists, else null.  *explicit
// says whether the setting named it, so that a missing file is worth a
// word on the page.
const char *web_database_path(bool *explicit_setting);
