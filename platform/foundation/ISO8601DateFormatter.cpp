/*
 * Converts between Date and a fixed-width ISO 8601 text form. Parsing reads the fields at fixed
 * positions, checks the separators, validates the calendar date and then applies the zone offset
 * to reach UTC. Formatting starts from whole UTC seconds and splits them into a day and a time of
 * day.
 */
#include "platform/foundation/ISO8601DateFormatter.hpp"

#include <cstdio>

namespace tessary::foundation {

namespace {

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Checking the whole field up front lets the loop index freely. Signs and spaces then fail the
    // digit test.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool at(std::string_view text, std::size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

}  // namespace

std::optional<Date> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDThh:mm:ss is 19 characters, then the zone.
    auto y = digits(text, 0, 4);
    auto mo = digits(text, 5, 2);
    auto d = digits(text, 8, 2);
    auto h = digits(text, 11, 2);
    auto mi = digits(text, 14, 2);
    auto s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (!at(text, 4, '-') || !at(text, 7, '-') || !at(text, 10, 'T') || !at(text, 13, ':') ||
        !at(text, 16, ':')) {
        return std::nullopt;
    }
    year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

    int offsetSeconds = 0;
    // Cannot throw: the seconds field at position 17 was read, so the text has at least 19
    // characters.
    std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = digits(zone, 1, 2);
        auto om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        // +05:30 gives 5 * 3600 + 30 * 60 = 19800, and -05:30 gives -19800.
        offsetSeconds = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // For 2024-03-01T01:30:00+02:00 this is 01:30 on 1 March; taking off 7200 seconds gives
    // 2024-02-29T23:30:00Z.
    sys_seconds local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
    // The text shows local time at the offset; UTC is that minus the offset.
    return Date(local - seconds(offsetSeconds));
}

std::optional<std::string> formatISO8601(Date date) {
    using namespace std::chrono;
    // floor rounds toward the past before 1970 as well: -0.5 s becomes -1 s, where a plain cast
    // would give 0. The same rounding to days keeps the time of day from being negative.
    sys_seconds whole = floor<seconds>(date);
    sys_days day = floor<days>(whole);
    year_month_day ymd{day};
    int y = static_cast<int>(ymd.year());
    if (y < 1 || y > 9999) return std::nullopt;
    hh_mm_ss<seconds> time{whole - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", y,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return std::string(buffer);
}

}  // namespace tessary::foundation
