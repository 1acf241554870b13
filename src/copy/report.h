// The throughput report printed after a transfer.
#pragma once

#include <cstdint>
#include <cstdio>

// One MB, in the report and the progress meter alike.
constexpr double bytes_per_mb = 1048576.0;

// "Transferred %.3f MB" and "%s took %.3f seconds = %.2f MB/sec", MB = 2^20
// bytes. Zero seconds gives the IEEE result of the division.
void print_report(std::FILE* out, const char* action, std::uint64_t bytes, double seconds);
