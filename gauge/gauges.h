// The six gauges. Each takes the raw parameter texts, draws its gauge on the
// common frame and writes the whole response. A gauge never fails: every text,
// however malformed, yields a picture.
#pragma once

void draw_load_gauge(const char *value);
void draw_charge_gauge(const char *value, const char *value2);
void draw_battery_volts_gauge(const char *value, const char *value2);
void draw_line_volts_gauge(const char *value, const char *value2, const char *value3);
void draw_output_volts_gauge(const char *value);
void draw_runtime_gauge(const char *value, const char *value2);

// The arithmetic that keeps every reading drawable, exposed for the tests.
int pixel_row(double row);
int runtime_step(double minutes);
int battery_scale_top(double volts);
