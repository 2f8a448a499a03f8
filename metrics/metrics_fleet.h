// The metrics of a fleet of fetched status reports, as metrics.cgi serves
// them: one family after another, each with one series per host in the
// order given, every series labelled ups="<host>".
#pragma once

#include "status_core.h"

#include <cstdio>

// Writes every family for the count reports (their hosts unique, at most
// HOST_LIST_MAX: the length of the host list), then
// ups_hosts_list_readable with list_readable's value and
// ups_hosts_list_dropped with list_dropped's.  descriptions holds each
// report's host description from hosts.conf, in the same order, or is null
// when there are none.
void write_fleet_metrics(FILE *out, const status_report *reports, const char *const *descriptions, int count,
                         bool list_readable, int list_dropped);
