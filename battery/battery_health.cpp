// The arithmetic of battery health over a host's discharges.
#include "battery_health.h"

#include <cmath>

namespace {

constexpr double DAY = 86400.0;

// The minutes between the readings its charge and estimate fell over.
double minutes_of(const battery_discharge &d)
{
    long long end = d.readings_end > d.start && d.readings_end <= d.end ? d.readings_end : d.end;
    return static_cast<double>(end - d.start) / 60.0;
}

double median_of(double *v, int n)
{
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
            double t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The basis the baseline is measured since: the battery date when the
// recording holds its start, else the recording's own start.
void choose_basis(const battery_facts &f, battery_health *h)
{
    long long first = f.recording_start;
    if (f.count > 0 && (first == 0 || f.discharges[0].start < first))
        first = f.discharges[0].start;
    if (f.battery_date != 0 && first != 0 && f.battery_date >= first) {
        h->basis = BATTERY_BASIS_DATE;
        h->since = f.battery_date;
    } else {
        h->basis = BATTERY_BASIS_RECORDING;
        h->since = first;
    }
}

bool counts(const battery_facts &f, const battery_health &h, int i)
{
    return f.discharges[i].start >= h.since && battery_qualifies(&f.discharges[i]);
}

// Reference, count, baseline and the latest's accuracy.
void work_out_health(const battery_facts &f, battery_health *h)
{
    double first[3], last[3];
    int firsts = 0, lasts = 0;
    for (int i = 0; i < f.count; ++i) {
        if (!counts(f, *h, i))
            continue;
        if (std::isnan(h->reference_load))
            h->reference_load = f.discharges[i].mean_load;
        if (firsts < 3)
            first[firsts++] = battery_implied_runtime(&f.discharges[i], h->reference_load);
        ++h->qualifying;
    }
    for (int i = f.count - 1; i >= 0 && lasts < 3; --i) {
        if (!counts(f, *h, i))
            continue;
        if (lasts == 0) {
            h->latest_discharge = f.discharges[i].start;
            h->runtime_accuracy_ratio = battery_runtime_accuracy(&f.discharges[i]);
        } else if (lasts == 1) {
            // NaN unless both are known: fmax would take the known one.
            double before = battery_runtime_accuracy(&f.discharges[i]);
            if (!std::isnan(before) && !std::isnan(h->runtime_accuracy_ratio))
                h->latest_two_accuracy_ratio = std::fmax(before, h->runtime_accuracy_ratio);
        }
        last[lasts++] = battery_implied_runtime(&f.discharges[i], h->reference_load);
    }
    if (h->qualifying < 2)
        return;
    h->baseline_minutes = median_of(first, firsts);
    if (h->baseline_minutes > 0)
        h->health_ratio = median_of(last, lasts) / h->baseline_minutes;
}

// The least-squares line through each qualifying discharge's health over
// time, and where it crosses 80 %.
void work_out_trend(const battery_facts &f, battery_health *h)
{
    if (h->qualifying < BATTERY_TREND_DISCHARGES || !(h->baseline_minutes > 0))
        return;
    long long t0 = 0, t1 = 0;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < f.count; ++i) {
        if (!counts(f, *h, i))
            continue;
        const battery_discharge &d = f.discharges[i];
        if (n == 0)
            t0 = d.start;
        t1 = d.start;
        double x = static_cast<double>(d.start - t0) / DAY;
        double y = battery_implied_runtime(&d, h->reference_load) / h->baseline_minutes;
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    if (static_cast<double>(t1 - t0) < BATTERY_TREND_DAYS * DAY)
        return;
    double spread = n * sxx - sx * sx;
    if (!(spread > 0))
        return;
    double slope = (n * sxy - sx * sy) / spread;
    if (!(slope < 0))
        return;
    double intercept = (sy - slope * sx) / n;
    double days = (BATTERY_REPLACE_RATIO - intercept) / slope;
    // A line that falls by rounding noise alone would cross 80 % ages
    // from now, past what a date can hold: no battery lasts that long, so
    // it projects nothing.
    if (!(std::fabs(days) <= BATTERY_TREND_HORIZON_DAYS))
        return;
    h->projected_80_percent = t0 + static_cast<long long>(std::llround(days * DAY));
}

// Age by the calendar, and by the heat it was recorded at: each recorded
// hour counts 2^((T - 25) / 10) hours; unrecorded time counts as at 25 °C.
void work_out_age(const battery_facts &f, battery_health *h)
{
    if (f.battery_date == 0 || f.now < f.battery_date)
        return;
    double age = static_cast<double>(f.now - f.battery_date) / DAY;
    double surplus = (f.weighted_hours - f.recorded_hours) / 24.0;
    double life = (f.life_years > 0 ? f.life_years : BATTERY_LIFE_YEARS_DEFAULT) * 365.25;
    h->age_days = static_cast<long long>(age);
    h->thermal_age_days = static_cast<long long>(std::floor(age + surplus));
    h->replace_by = f.battery_date + static_cast<long long>(std::llround((life - surplus) * DAY));
}

} // namespace

extern "C" {

int battery_qualifies(const struct battery_discharge *d)
{
    if (d->kind == BATTERY_SELFTEST)
        return 0;
    double drop = d->start_charge - d->end_charge;
    // Written as comparisons that NaN fails: an unknown never qualifies.
    return d->end - d->start >= BATTERY_QUALIFYING_SECONDS && d->mean_load >= BATTERY_QUALIFYING_LOAD &&
           drop >= BATTERY_QUALIFYING_DROP;
}

double battery_runtime_accuracy(const struct battery_discharge *d)
{
    double fell = d->start_runtime - d->end_runtime;
    return fell > 0 ? minutes_of(*d) / fell : NAN;
}

double battery_implied_runtime(const struct battery_discharge *d, double reference_load)
{
    if (!battery_qualifies(d) || !(reference_load > 0))
        return NAN;
    double full = minutes_of(*d) * 100.0 / (d->start_charge - d->end_charge);
    return full * std::pow(d->mean_load / reference_load, BATTERY_LOAD_EXPONENT);
}

const char *battery_basis_name(int basis)
{
    return basis == BATTERY_BASIS_DATE ? "battery date" : "recording";
}

void battery_work_out(const struct battery_facts *facts, struct battery_health *health)
{
    *health = battery_health{};
    health->reference_load = facts->reference_load;
    health->baseline_minutes = NAN;
    health->health_ratio = NAN;
    health->runtime_accuracy_ratio = NAN;
    health->latest_two_accuracy_ratio = NAN;
    health->age_days = -1;
    health->thermal_age_days = -1;
    choose_basis(*facts, health);
    work_out_health(*facts, health);
    work_out_trend(*facts, health);
    work_out_age(*facts, health);
}

} // extern "C"
