/*
 * Checks the short text record of a source's size and modification time: identity_record writes
 * it, and parse_identity_record reads it back or gives no value. The reader is held to the
 * writer's exact form.
 */
#include <gtest/gtest.h>

#include "partials/source_identity.h"

namespace {

TEST(SourceIdentity, ARecordReadsBackAsTheIdentityItWasMadeFrom) {
    // The last row has the largest 64-bit size and seconds and nine digits of nanoseconds, which
    // puts the size limit to its hardest test here.
    const SourceIdentity cases[] = {
        {0, 0, 0},
        {268435456, 1766700000, 123456789},
        {18446744073709551615u, 9223372036854775807, 999999999},
    };
    for (const SourceIdentity& identity : cases) {
        const std::string record = identity_record(identity);
        EXPECT_LE(record.size(), identity_record_limit);
        EXPECT_EQ(parse_identity_record(record), identity) << record;
    }
    // Nanoseconds are padded to nine digits; unpadded, 3 would read as three tenths of a second.
    EXPECT_EQ(identity_record({5, 17, 3}), "kestrix-source 1\nsize 5\nmtime 17.000000003\n");
}

TEST(SourceIdentity, OnlyTheExactFormIsTaken) {
    // The size 18446744073709551616 is one past the unsigned 64-bit range and must be refused, not
    // wrapped to 0.
    const char* const cases[] = {
        "",
        "kestrix-source 1\n",
        "kestrix-source 2\nsize 5\nmtime 17.000000003\n",      // another version
        "kestrix-source 1\nsize 5\nmtime 17.000000003",        // cut short
        "kestrix-source 1\nsize 5\nmtime 17.000000003\n\n",    // more after it
        "kestrix-source 1\nsize -5\nmtime 17.000000003\n",
        "kestrix-source 1\nsize +5\nmtime 17.000000003\n",
        "kestrix-source 1\nsize 05\nmtime 17.000000003\n",
        "kestrix-source 1\nsize  5\nmtime 17.000000003\n",
        "kestrix-source 1\nsize 5\nmtime 17.00000003\n",       // eight digits
        "kestrix-source 1\nsize 5\nmtime 17.0000000x3\n",
        "kestrix-source 1\nsize 5\nmtime 17\n",
        "kestrix-source 1\nsize 18446744073709551616\nmtime 17.000000003\n",  // too big
        "kestrix-source 1\nmtime 17.000000003\nsize 5\n",
        "kestrix-source 1\r\nsize 5\r\nmtime 17.000000003\r\n",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_identity_record(text)) << text;
}

}  // namespace
