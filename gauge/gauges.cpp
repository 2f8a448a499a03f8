#include "gauges.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "gauge_frame.h"

namespace {

// A scale shows first at row 300 and first + span at row 0; span is a multiple
// of five, so each label step covers one grid interval of 60 rows.
struct scale {
    int first;
    int span;
};

constexpr scale LOAD_SCALE = {0, 125};
constexpr scale CHARGE_SCALE = {0, 100};
constexpr scale HIGH_LINE_SCALE = {200, 75};
constexpr scale MID_LINE_SCALE = {90, 50};
constexpr scale LOW_LINE_SCALE = {80, 50};

double read_number(const char *text)
{
    return strtod(text, nullptr);
}

// The order of operations is part of the picture: a reordering moves bars by a
// row where a value falls near a row boundary.
double row_on(scale s, double x)
{
    return 300.0 - ((x - s.first) / s.span) * 300.0;
}

void draw_labels(gdImagePtr im, scale s)
{
    draw_scale_labels(im, s.first, s.span / 5);
}

void draw_bar(gdImagePtr im, double row)
{
    fill_rect(im, 75, pixel_row(row), 125, 300, gauge_palette.black);
}

void draw_bottom_band(gdImagePtr im, double row)
{
    fill_rect(im, 50, pixel_row(row), GAUGE_WIDTH, 300, gauge_palette.red);
}

void draw_top_band(gdImagePtr im, double row)
{
    fill_rect(im, 50, 0, GAUGE_WIDTH, pixel_row(row), gauge_palette.red);
}

// Strict comparisons: 180 itself belongs to the middle scale, 110 to the low one;
// a reading that is not a number compares false and takes the low scale.
scale line_volts_scale(double volts)
{
    if (volts > 180)
        return HIGH_LINE_SCALE;
    if (volts > 110)
        return MID_LINE_SCALE;
    return LOW_LINE_SCALE;
}

struct battery_scale {
    scale range;
    double low;
    double high;
};

// Fixed scales for the common battery banks; anything else gets a scale up to
// the next multiple of ten above the reading, with limits five volts either side.
battery_scale battery_volts_scale(double nominal, double volts)
{
    double whole = std::trunc(nominal);
    if (whole == 12)
        return {{3, 15}, 9, 15};
    if (whole == 24)
        return {{15, 15}, 19, 29};
    if (whole == 48)
        return {{30, 30}, 41, 55};
    return {{0, battery_scale_top(volts)}, volts - 5, volts + 5};
}

}  // namespace

// A row outside -1..350 draws exactly as one just off the canvas does, so that
// readings of any size, infinities included, stay in integer range. A row that
// is not a number is drawn as one far below every scale: no bar and no bottom
// band, the same as for a reading of minus infinity.
int pixel_row(double row)
{
    if (std::isnan(row) || row > 350)
        return 350;
    if (row < -1)
        return -1;
    return static_cast<int>(row);
}

// The largest step whose five-fold span still fits an int.
constexpr int MAX_RUNTIME_STEP = INT_MAX / 5;

int runtime_step(double minutes)
{
    double step = std::trunc((minutes + 4) / 5);
    if (!(step > 0))
        return 1;
    if (step > MAX_RUNTIME_STEP)
        return MAX_RUNTIME_STEP;
    return static_cast<int>(step);
}

// The largest number of tens whose scale top, 10 * tens + 10, still fits an int.
constexpr int MAX_BATTERY_TENS = (INT_MAX - 10) / 10;

// Readings of -10 volts or less, and readings that are not a number, get the
// smallest scale, 0 to 10, rather than a top of zero or below.
int battery_scale_top(double volts)
{
    double tens = std::trunc(volts / 10);
    if (!(tens >= 0))
        tens = 0;
    if (tens > MAX_BATTERY_TENS)
        tens = MAX_BATTERY_TENS;
    return 10 * static_cast<int>(tens) + 10;
}

void draw_load_gauge(const char *value)
{
    double load = read_number(value);
    gdImagePtr im = new_gauge_image();
    if (!im)
        return;
    draw_labels(im, LOAD_SCALE);
    fill_rect(im, 50, 0, GAUGE_WIDTH, 60, gauge_palette.red);  // loads above 100 %
    draw_bar(im, row_on(LOAD_SCALE, load));
    draw_caption(im, 70, load, " %");
    finish_gauge(im);
}

// Three rows per percent, as a product rather than a quotient by 100.
void draw_charge_gauge(const char *value, const char *value2)
{
    double charge = read_number(value);
    double lowest = read_number(value2);
    gdImagePtr im = new_gauge_image();
    if (!im)
        return;
    draw_labels(im, CHARGE_SCALE);
    draw_bottom_band(im, 300 - lowest * 3);
    draw_bar(im, 300 - charge * 3);
    draw_caption(im, 70, charge, " %");
    finish_gauge(im);
}

void draw_battery_volts_gauge(const char *value, const char *value2)
{
    double volts = read_number(value);
    double nominal = read_number(value2);
    gdImagePtr im = new_gauge_image();
    if (!im)
        return;
    battery_scale s = battery_volts_scale(nominal, volts);
    draw_labels(im, s.range);
    draw_top_band(im, row_on(s.range, s.high));
    draw_bottom_band(im, row_on(s.range, s.low));
    draw_bar(im, row_on(s.range, volts));
    draw_caption(im, 70, volts, " VDC");
    finish_gauge(im);
}

void draw_line_volts_gauge(const char *value, const char *value2, const char *value3)
{
    double volts = read_number(value);
    double low = read_number(value2);
    double high = read_number(value3);
    gdImagePtr im = new_gauge_image();
    if (!im)
        return;
    scale s = line_volts_scale(volts);
    draw_labels(im, s);
    draw_top_band(im, row_on(s, high));
    draw_bottom_band(im, row_on(s, low));
    draw_bar(im, row_on(s, volts));
    draw_caption(im, 65, volts, " VAC");
    finish_gauge(im);
}

void draw_output_volts_gauge(const char *value)
{
    double volts = read_number(value);
    gdImagePtr im = new_gauge_image();
    if (!im)
        return;
    scale s = line_volts_scale(volts);
    draw_labels(im, s);
    draw_bar(im, row_on(s, volts));
    draw_caption(im, 65, volts, " VAC");
    finish_gauge(im);
}

// The product first, then the quotient by the span.
void draw_runtime_gauge(const char *value, const char *value2)
{
    double minutes = read_number(value);
    double lowest = read_number(value2);
    gdImagePtr im = new_gauge_image();
    if (!im)
        return;
    scale s = {0, 5 * runtime_step(minutes)};
    draw_labels(im, s);
    draw_bottom_band(im, 300 - (lowest * 300) / s.span);
    draw_bar(im, 300 - (minutes * 300) / s.span);
    draw_caption(im, 65, minutes, " mins");
    finish_gauge(im);
}
