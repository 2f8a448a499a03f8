// Plain names of the keys of a status report, for the report table.
#pragma once

// "shutdown at battery charge" for "MBATTCHG"; null for a key not known.
const char *report_key_name(const char *key);
