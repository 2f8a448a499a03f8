#include "gauge_frame.h"

#include <cstring>

#include <gdfontl.h>

palette_indices gauge_palette;

static FILE *redirected_stream;

FILE *response_stream()
{
    return redirected_stream ? redirected_stream : stdout;
}

void set_response_stream(FILE *stream)
{
    redirected_stream = stream;
}

void alloc_gauge_colors(gdImagePtr im)
{
    gauge_palette.black = gdImageColorAllocate(im, 0, 0, 0);
    gauge_palette.green = gdImageColorAllocate(im, 0, 255, 0);
    gauge_palette.white = gdImageColorAllocate(im, 255, 255, 255);
    gauge_palette.grey = gdImageColorAllocate(im, 200, 200, 200);
    gauge_palette.dark_grey = gdImageColorAllocate(im, 50, 50, 50);
    gauge_palette.red = gdImageColorAllocate(im, 255, 0, 0);
}

// The only failure a gauge can meet is running out of memory for the image; the
// web server should log it as a server error rather than pass on a broken image.
static void send_server_error()
{
    fputs("Status: 500 Internal Server Error\n"
          "Content-type: text/plain\n"
          "\n"
          "gauge: cannot create image\n",
          response_stream());
}

static gdImagePtr new_framed_image()
{
    gdImagePtr im = gdImageCreate(GAUGE_WIDTH, GAUGE_HEIGHT);
    if (!im) {
        send_server_error();
        return nullptr;
    }
    alloc_gauge_colors(im);
    gdImageColorTransparent(im, gauge_palette.grey);
    return im;
}

gdImagePtr new_gauge_image()
{
    gdImagePtr im = new_framed_image();
    if (!im)
        return nullptr;
    fill_rect(im, 0, 0, GAUGE_WIDTH, GAUGE_HEIGHT, gauge_palette.grey);
    fill_rect(im, 50, 0, GAUGE_WIDTH, 300, gauge_palette.green);
    return im;
}

static int clip(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Both corners are included and reversed corners draw nothing, unlike libgd's own
// rectangle fill, which puts them in order. Rows of a palette image are written
// directly, one memset a clipped row: per-pixel calls were most of the cost of a
// request. The clipping bounds the work by the canvas whatever the coordinates.
void fill_rect(gdImagePtr im, int x1, int y1, int x2, int y2, int color)
{
    if (x1 > x2 || y1 > y2)
        return;
    if (x2 < 0 || y2 < 0 || x1 >= gdImageSX(im) || y1 >= gdImageSY(im))
        return;
    int left = clip(x1, 0, gdImageSX(im) - 1);
    int right = clip(x2, 0, gdImageSX(im) - 1);
    int top = clip(y1, 0, gdImageSY(im) - 1);
    int bottom = clip(y2, 0, gdImageSY(im) - 1);
    for (int y = top; y <= bottom; ++y) {
        if (im->trueColor) {
            for (int x = left; x <= right; ++x)
                gdImageSetPixel(im, x, y, color);
        } else {
            memset(im->pixels[y] + left, color, static_cast<size_t>(right - left + 1));
        }
    }
}

static void draw_text(gdImagePtr im, int x, int y, const char *text)
{
    gdImageString(im, gdFontGetLarge(), x, y,
                  reinterpret_cast<unsigned char *>(const_cast<char *>(text)),
                  gauge_palette.black);
}

// Label k stands five pixels above its level, except the top one, which cannot
// rise above the canvas.
void draw_scale_labels(gdImagePtr im, int first, int step)
{
    for (int k = 0; k <= 5; ++k) {
        // Unsigned arithmetic wraps instead of overflowing. The gauges keep their
        // scales inside the int range; another caller's wild scale gets odd labels,
        // never undefined behaviour.
        int value = static_cast<int>(static_cast<unsigned>(first) +
                                     static_cast<unsigned>(k) * static_cast<unsigned>(step));
        char text[12];  // strlen("-2147483648") + 1
        snprintf(text, sizeof text, "%d", value);
        draw_text(im, 0, k == 5 ? 0 : 295 - 60 * k, text);
    }
}

void draw_caption(gdImagePtr im, int x, double reading, const char *unit)
{
    char text[CAPTION_MAX + 1];
    snprintf(text, sizeof text, "%.1f%s", reading, unit);
    draw_text(im, x, CAPTION_TOP, text);
}

void draw_grid_lines(gdImagePtr im)
{
    for (int y = 60; y <= 300; y += 60)
        gdImageLine(im, 50, y, GAUGE_WIDTH, y, gauge_palette.dark_grey);
}

void send_gif_headers()
{
    fputs("Content-type: image/gif\n"
          "Pragma: no-cache\n"
          "\n",
          response_stream());
}

static void send_gif(gdImagePtr im)
{
    send_gif_headers();
    gdImageGif(im, response_stream());
    gdImageDestroy(im);
}

void finish_gauge(gdImagePtr im)
{
    draw_grid_lines(im);
    send_gif(im);
}

// Rows 301 to 349 are left at index 0, black and opaque, as the image has always
// looked.
void no_data_image()
{
    gdImagePtr im = new_framed_image();
    if (!im)
        return;
    fill_rect(im, 0, 0, GAUGE_WIDTH, 300, gauge_palette.grey);
    draw_text(im, 0, 0, "Data not available");
    send_gif(im);
}
