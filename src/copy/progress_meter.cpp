/*
 * Formats the progress figures and keeps them on one terminal line that is overwritten in place.
 * start_meter draws the first line and sets the clock, update_meter measures the rate between
 * redraws, and both draw through one helper that records the text and its width. Clearing relies
 * on that width, and restoring after a foreign line relies on the text.
 */
#include "copy/progress_meter.h"

#include <cmath>

#include "copy/report.h"
#include "platform/platform.h"

namespace {

constexpr double redraw_interval = 0.1;
constexpr double smoothing = 0.3;  // weight of the newest interval's rate

std::string time_left(double seconds) {
    // The negated test also turns away NaN, and the upper bound, 99:59:59, keeps lround in range.
    // 75 seconds gives 1:15, 3725 gives 1:02:05.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    const long whole = std::lround(seconds);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

void draw(ProgressMeter& meter, std::uint64_t done) {
    const std::string line =
        format_progress(done, meter.total_known, meter.total, meter.rate);
    std::fprintf(meter.terminal, "\r%s", line.c_str());
    // A shorter line would leave the tail of a longer one standing, so blanks follow up to the
    // widest line drawn since the last clear.
    for (std::size_t i = line.size(); i < meter.drawn_width; ++i) std::fputc(' ', meter.terminal);
    std::fflush(meter.terminal);
    if (line.size() > meter.drawn_width) meter.drawn_width = line.size();
    meter.shown = line;
}

}  // namespace

std::string format_progress(std::uint64_t done, bool total_known, std::uint64_t total,
                            double bytes_per_second) {
    char text[160];
    const double mb_done = static_cast<double>(done) / bytes_per_mb;
    const double mb_rate = bytes_per_second / bytes_per_mb;
    if (!total_known) {
        std::snprintf(text, sizeof text, "%.2f MB  %.2f MB/s", mb_done, mb_rate);
        return text;
    }
    // A server may report a size smaller than what then arrives: past the
    // size the meter stays at 100 % and no longer guesses a time.
    const bool passed = done > total;
    // Testing done >= total first also keeps a total of 0 from being divided by: an empty file
    // shows 100 % and 0:00. The cast rounds down, so 99.9 % shows as 99.
    const int percent = done >= total ? 100
                                      : static_cast<int>(static_cast<double>(done) * 100.0 /
                                                         static_cast<double>(total));
    const double remaining = done >= total ? 0.0 : static_cast<double>(total - done);
    // Unknown (negative) while no rate has been measured, unless nothing is left.
    const double seconds_left = passed                 ? -1
                                : remaining == 0       ? 0
                                : bytes_per_second > 0 ? remaining / bytes_per_second
                                                       : -1;
    std::snprintf(text, sizeof text, "%.2f of %.2f MB  %d%%  %.2f MB/s  %s left", mb_done,
                  static_cast<double>(total) / bytes_per_mb, percent, mb_rate,
                  time_left(seconds_left).c_str());
    return text;
}

ProgressMeter start_meter(std::FILE* terminal, bool total_known, std::uint64_t total) {
    ProgressMeter meter;
    if (!terminal) return meter;
    meter.terminal = terminal;
    meter.total_known = total_known;
    meter.total = total;
    meter.last_draw = platform::monotonic_seconds();
    draw(meter, 0);
    return meter;
}

void update_meter(ProgressMeter& meter, std::uint64_t done) {
    if (!meter.terminal) return;
    const double now = platform::monotonic_seconds();
    const double interval = now - meter.last_draw;
    // A call that comes too early changes nothing, so its bytes count in the next interval, which
    // is then long enough to divide by.
    if (interval < redraw_interval) return;
    // `done` must not fall below the last drawn count: the unsigned difference would wrap to a
    // huge rate.
    const double latest = static_cast<double>(done - meter.last_bytes) / interval;
    // A rate of 0 means none measured yet, so the first one is taken whole. After 10 MB/s, an
    // interval at 20 gives 0.3 * 20 + 0.7 * 10 = 13.
    meter.rate = meter.rate == 0 ? latest : smoothing * latest + (1 - smoothing) * meter.rate;
    meter.last_draw = now;
    meter.last_bytes = done;
    draw(meter, done);
}

void clear_meter(ProgressMeter& meter) {
    if (!meter.terminal || meter.drawn_width == 0) return;
    std::fputc('\r', meter.terminal);
    for (std::size_t i = 0; i < meter.drawn_width; ++i) std::fputc(' ', meter.terminal);
    std::fputc('\r', meter.terminal);
    std::fflush(meter.terminal);
    // Width 0 marks the line as blank, so a second clear writes nothing; `shown` stays for
    // restore_after_line.
    meter.drawn_width = 0;
}

void make_way_for_line(ProgressMeter& meter, std::FILE* lines) {
    if (!meter.terminal || meter.drawn_width == 0) return;
    if (!platform::same_terminal(lines, meter.terminal)) return;
    clear_meter(meter);
    meter.made_way = true;
}

void restore_after_line(ProgressMeter& meter) {
    if (!meter.made_way) return;
    meter.made_way = false;
    std::fprintf(meter.terminal, "\r%s", meter.shown.c_str());
    std::fflush(meter.terminal);
    // The width was zeroed by the clear and must match the text again, or the next clear would
    // skip it.
    meter.drawn_width = meter.shown.size();
}
