#include "messages/run_report.h"

#include <atomic>
#include <cstdio>

#include "messages/exit_status.h"
#include "messages/json_text.h"

namespace {

std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char* failure_words(int status) {
    switch (status) {
    case exit_usage: return "invalid command line";
    case exit_local_file: return "cannot open the local file";
    case exit_auth_failed: return "login failed";
    case exit_sftp_failed: return "SFTP failed";
    case exit_incomplete: return "copy incomplete";
    case exit_connection: return "connection failed";
    default: return "failed";
    }
}

bool asked = false;
std::string run_action;
CopyFigures run_figures;
std::atomic<bool> detail_kept{false};
std::string run_detail;

}  // namespace

std::string run_report_json(std::string_view action, int status, const CopyFigures& figures,
                            std::string_view reason) {
    const double rate =
        figures.seconds > 0 ? static_cast<double>(figures.bytes) / figures.seconds : 0;
    return "{\"action\":" + json_string(action) +
           ",\"status\":" + std::to_string(status & 0xFF) +
           ",\"bytes\":" + std::to_string(figures.bytes) +
           ",\"seconds\":" + number("%.6f", figures.seconds) +
           ",\"bytes_per_second\":" + number("%.0f", rate) +
           ",\"resumed_at\":" + std::to_string(figures.resumed_at) +
           ",\"streams\":" + std::to_string(figures.streams) +
           ",\"connections\":" + std::to_string(figures.connections) +
           ",\"reason\":" + (status == exit_success ? "null" : json_string(reason)) + "}";
}

std::string failure_summary(int status, std::string_view detail) {
    if (status == exit_success) return {};
    std::string summary = failure_words(status);
    if (!detail.empty()) summary.append(": ").append(detail);
    return summary;
}

void report_as_json(std::string_view action) {
    asked = true;
    run_action = action;
}

bool reporting_as_json() { return asked; }

void note_copy_figures(const CopyFigures& figures) { run_figures = figures; }

void note_failure_detail(std::string_view text) {
    if (text.empty() || detail_kept.exchange(true)) return;
    run_detail = text;
}

void print_run_report(int status) {
    if (!asked) return;
    const std::string line =
        run_report_json(run_action, status, run_figures, failure_summary(status, run_detail));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
