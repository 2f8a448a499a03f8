// The common frame of every gauge: canvas, palette, scale labels, grid lines, the
// filled-rectangle rule, and the way a finished image leaves the process.
#pragma once

#include <cstdio>

#include <gd.h>

constexpr int GAUGE_WIDTH = 150;
constexpr int GAUGE_HEIGHT = 350;
constexpr int CAPTION_TOP = 320;
constexpr int CAPTION_MAX = 15;  // characters; longer captions are cut

// Palette indices of the current image, allocated in this order (so 0 to 5).
struct palette_indices {
    int black;
    int green;
    int white;      // allocated, never drawn with
    int grey;       // background, transparent
    int dark_grey;  // grid lines
    int red;        // limit bands
};
extern palette_indices gauge_palette;

// Every byte of a response goes through this stream: standard output unless a
// caller (a test, the fuzzer) redirects it.
FILE *response_stream();
void set_response_stream(FILE *stream);

void alloc_gauge_colors(gdImagePtr im);
// A fresh image with grey transparent background and green plot area, or null
// after writing a server-error response when the image cannot be created.
gdImagePtr new_gauge_image();
void fill_rect(gdImagePtr im, int x1, int y1, int x2, int y2, int color);
void draw_scale_labels(gdImagePtr im, int first, int step);
// The reading with one decimal, then unit (" VAC"): the format stays a
// literal the compiler checks.
void draw_caption(gdImagePtr im, int x, double reading, const char *unit);
void draw_grid_lines(gdImagePtr im);
void send_gif_headers();
void finish_gauge(gdImagePtr im);
void no_data_image();
