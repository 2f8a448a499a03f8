/* What a UPS's discharges say of its battery.  Pure arithmetic: the
 * discharges, its battery date and its recorded hours come in, the figures
 * go out; nothing is read or written.
 *
 * A discharge qualifies when it lasted at least 2 minutes on battery, its
 * mean load was at least 10 % and its charge fell at least 5 points; a
 * self-test never does (the UPS ends it when it likes).  Of each
 * qualifying discharge:
 *   runtime accuracy = minutes on battery / minutes its TIMELEFT fell;
 *     both rates are measured between the polls the figures were read at
 *     (its first and last on battery), since the poll that finds the UPS
 *     back on line comes up to an interval after the last reading;
 *   implied full runtime = minutes * 100 / charge drop, scaled to the
 *     reference load by (load / reference)^1.2, since runtime falls as
 *     load^-1.2; the reference is the mean load of the first qualifying
 *     discharge, kept by the caller once known.
 * Health is the median implied runtime of the last 3 qualifying
 * discharges over the median of the first 3 (the baseline), counted since
 * the battery date, or since recording began when the date is unknown or
 * older than the recording; unknown below 2 qualifying discharges.
 *
 * Percentages are percent, runtimes minutes, times UTC seconds; NaN is
 * unknown, and so is a time of 0. */
#ifndef OHMSENTRY_BATTERY_HEALTH_H
#define OHMSENTRY_BATTERY_HEALTH_H

#ifdef __cplusplus
extern "C" {
#endif

#define BATTERY_OUTAGE 0
#define BATTERY_SELFTEST 1
#define BATTERY_CALIBRATION 2

#define BATTERY_QUALIFYING_SECONDS 120
#define BATTERY_QUALIFYING_LOAD 10.0
#define BATTERY_QUALIFYING_DROP 5.0
#define BATTERY_LOAD_EXPONENT 1.2
#define BATTERY_LIFE_YEARS_DEFAULT 4.0
/* A trend needs this many qualifying discharges over this many days. */
#define BATTERY_TREND_DISCHARGES 3
#define BATTERY_TREND_DAYS 14
/* A projection further than this from the first of them is none. */
#define BATTERY_TREND_HORIZON_DAYS 36525
#define BATTERY_REPLACE_RATIO 0.8

struct battery_discharge {
    int kind; /* BATTERY_* */
    long long start, end;
    double start_charge, end_charge;   /* BCHARGE */
    double start_runtime, end_runtime; /* TIMELEFT */
    double mean_load;                  /* LOADPCT */
    long long readings_end;            /* when its end figures were read (its last
                                          poll on battery), 0: at its end */
};

int battery_qualifies(const struct battery_discharge *d);
/* NaN unless the estimate is known at both ends and fell. */
double battery_runtime_accuracy(const struct battery_discharge *d);
/* Of a qualifying discharge; NaN for another or without a reference. */
double battery_implied_runtime(const struct battery_discharge *d, double reference_load);

struct battery_facts {
    const struct battery_discharge *discharges; /* oldest first */
    int count;
    long long now;
    long long battery_date;    /* BATTDATE, 0 unknown */
    long long recording_start; /* the host's first recorded time, 0 unknown */
    double reference_load;     /* kept from before; NaN: none yet */
    double recorded_hours;     /* hours recorded since the battery date */
    double weighted_hours;     /* the same, each weighed by 2^((T - 25) / 10) */
    double life_years;         /* 0 or less: BATTERY_LIFE_YEARS_DEFAULT */
};

#define BATTERY_BASIS_RECORDING 0
#define BATTERY_BASIS_DATE 1

struct battery_health {
    int qualifying;            /* qualifying discharges since the basis */
    int basis;                 /* BATTERY_BASIS_* */
    long long since;           /* when the basis begins, 0 unknown */
    double reference_load;     /* NaN until a discharge qualified */
    double baseline_minutes;   /* NaN below 2 qualifying */
    double health_ratio;       /* NaN below 2 qualifying */
    double runtime_accuracy_ratio; /* of the latest qualifying, NaN unknown */
    double latest_two_accuracy_ratio; /* the higher of the latest two qualifying's
                                         accuracies, so under a mark only when both
                                         were; NaN unless both are known */
    long long latest_discharge;    /* its start, 0 for none */
    long long age_days;            /* -1 without a battery date */
    long long thermal_age_days;    /* -1 without a battery date */
    long long replace_by;          /* 0 without a battery date */
    long long projected_80_percent; /* 0: no trend, or health does not fall */
};

/* The basis word the pages show: "battery date" or "recording". */
const char *battery_basis_name(int basis);
void battery_work_out(const struct battery_facts *facts, struct battery_health *health);

#ifdef __cplusplus
}
#endif

#endif
