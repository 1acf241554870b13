// A one-line progress meter on a terminal, redrawn at most ten times a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct ProgressMeter {
    std::FILE* terminal = nullptr;  // nullptr: the meter is off and costs nothing
    bool total_known = false;
    std::uint64_t total = 0;
    double last_draw = 0;
    std::uint64_t last_bytes = 0;
    double rate = 0;                // bytes per second, smoothed
    std::size_t drawn_width = 0;    // what clearing must blank out
    std::string shown;              // the last figures drawn, put back after a line
    bool made_way = false;          // cleared for a line that shares the terminal
};

// "12.34 of 64.00 MB  19%  45.67 MB/s  0:02 left", or without a total
// "12.34 MB  45.67 MB/s".
std::string format_progress(std::uint64_t done, bool total_known, std::uint64_t total,
                            double bytes_per_second);

// An active meter when terminal is not nullptr; draws the first line at once.
ProgressMeter start_meter(std::FILE* terminal, bool total_known, std::uint64_t total);
void update_meter(ProgressMeter& meter, std::uint64_t done);
// Blanks the line so that other output starts on a clean line.
void clear_meter(ProgressMeter& meter);
// Around a line written to `lines` during the copy: when that stream is the
// meter's terminal the meter is cleared first and put back right after, with
// the figures last drawn (they still change at most ten times a second);
// a line going elsewhere leaves the meter alone.
void make_way_for_line(ProgressMeter& meter, std::FILE* lines);
void restore_after_line(ProgressMeter& meter);
