/*
 * Checks the two texts that sum up a run: run_report_json puts action, status, figures and reason
 * into one JSON object, and failure_summary makes a reason from an exit status and a detail. Both
 * are compared as whole strings, so a renamed field, another order or a changed number format
 * fails here.
 */
#include <gtest/gtest.h>

#include "messages/exit_status.h"
#include "messages/run_report.h"

TEST(RunReport, OneObjectWithTheFiguresInOrder) {
    struct Case {
        const char* action;
        int status;
        // Filled by position: bytes, seconds, offset resumed at, streams, connections. For {1000,
        // 0.25, 5000, 4, 2} the rate is 1000 / 0.25 = 4000, so the 5000 bytes that were there
        // before do not count in it.
        CopyFigures figures;
        // An empty reason must come out as null, not as an empty JSON string.
        const char* reason;
        const char* json;
    };
    const Case cases[] = {
        {"get", exit_success, {3145728, 1.5, 0, 1, 1}, "",
         R"({"action":"get","status":0,"bytes":3145728,"seconds":1.500000,)"
         R"("bytes_per_second":2097152,"resumed_at":0,"streams":1,"connections":1,)"
         R"("reason":null})"},
        {"put", exit_incomplete, {1000, 0.25, 5000, 4, 2}, "copy incomplete: gone",
         R"({"action":"put","status":5,"bytes":1000,"seconds":0.250000,)"
         R"("bytes_per_second":4000,"resumed_at":5000,"streams":4,"connections":2,)"
         R"("reason":"copy incomplete: gone"})"},
        // What the shell sees; nothing measured gives a rate of 0, not inf or NaN.
        {"get", exit_connection, {}, "connection failed",
         R"({"action":"get","status":255,"bytes":0,"seconds":0.000000,)"
         R"("bytes_per_second":0,"resumed_at":0,"streams":0,"connections":0,)"
         R"("reason":"connection failed"})"},
        {"", exit_usage, {}, "invalid command line",
         R"({"action":"","status":1,"bytes":0,"seconds":0.000000,"bytes_per_second":0,)"
         R"("resumed_at":0,"streams":0,"connections":0,"reason":"invalid command line"})"},
        // The action is the command line's text, escaped like the reason.
        {"g\"\x1b", exit_usage, {}, "invalid command line: \xff",
         R"({"action":"g\"\u001b","status":1,"bytes":0,"seconds":0.000000,)"
         R"("bytes_per_second":0,"resumed_at":0,"streams":0,"connections":0,)"
         "\"reason\":\"invalid command line: \xef\xbf\xbd\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_report_json(c.action, c.status, c.figures, c.reason), c.json);
}

TEST(RunReport, TheReasonSaysWhatFailedFromTheStatus) {
    struct Case {
        int status;
        const char* detail;
        const char* summary;
    };
    // The status picks the opening words, and the detail follows after a colon that is left out
    // when the detail is empty. Success gives an empty summary even with a detail, which
    // run_report_json would write as null.
    const Case cases[] = {
        {exit_success, "ignored", ""},
        {exit_usage, "", "invalid command line"},
        {exit_usage, "action must be get or put.", "invalid command line: action must be get or put."},
        {exit_local_file, "No such file or directory",
         "cannot open the local file: No such file or directory"},
        {exit_auth_failed, "", "login failed"},
        {exit_sftp_failed, "/r: No such file (SFTP status 2)",
         "SFTP failed: /r: No such file (SFTP status 2)"},
        {exit_incomplete, "", "copy incomplete"},
        {exit_connection, "Connection refused", "connection failed: Connection refused"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_summary(c.status, c.detail), c.summary);
}
