// -report:json: one line of JSON at the end of every run, for scripts and
// monitoring: the copy's figures, the exit status and, for a failure, what
// failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the copy did; all 0 for a run that stopped before copying.
struct CopyFigures {
    std::uint64_t bytes = 0;       // moved by this run
    double seconds = 0;            // the timed part of the copy
    std::uint64_t resumed_at = 0;  // bytes an earlier run had copied; 0 when not resumed
    int streams = 0;               // that carried the copy
    int connections = 0;           // SSH connections those streams used
};

// {"action":…,"status":…,"bytes":…,"seconds":…,"bytes_per_second":…,
// "resumed_at":…,"streams":…,"connections":…,"reason":…}, without a line end.
// The status is what the shell sees (255 for -1); the reason is null for
// status 0. The rate is 0 when no time was measured.
std::string run_report_json(std::string_view action, int status, const CopyFigures& figures,
                            std::string_view reason);
// What failed, from the exit status ("login failed"), then ": " and the
// detail when there is one; empty for success.
std::string failure_summary(int status, std::string_view detail);

// The run's own report: asked for once the command line is read, filled in
// on the way, printed at the end.
void report_as_json(std::string_view action);
bool reporting_as_json();
void note_copy_figures(const CopyFigures& figures);
// The first failure's words (a Reason line's text, the line naming what
// could not be done) are kept; later ones are not. Safe from any thread.
void note_failure_detail(std::string_view text);
// The line on standard output, when -report:json asked for it. Called once
// the copy's threads are done.
void print_run_report(int status);
