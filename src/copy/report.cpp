/*
 * Turns a byte count and a duration into two lines, the size and then the time with its average
 * rate.
 */
#include "copy/report.h"

void print_report(std::FILE* out, const char* action, std::uint64_t bytes, double seconds) {
    const double total = static_cast<double>(bytes);
    std::fprintf(out, "Transferred %.3f MB\n", total / bytes_per_mb);
    std::fprintf(out, "%s took %.3f seconds = %.2f MB/sec\n", action, seconds,
                 (total / seconds) / bytes_per_mb);
}
