// What identifies the source of a partial copy: its size and modification
// time when the partial file was started, kept in a small record beside that
// file so that a later run can tell whether the source is still the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct SourceIdentity {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;  // 0 where only seconds are known (SFTP)
    bool operator==(const SourceIdentity&) const = default;
};

// The longest record there is; a longer file is not one.
constexpr std::size_t identity_record_limit = 128;

// "kestrix-source 1\nsize N\nmtime S.NNNNNNNNN\n"
std::string identity_record(const SourceIdentity& identity);
// The identity of a record made by identity_record; nothing for any other
// text (the file may be anyone's, so nothing but that exact form is taken).
std::optional<SourceIdentity> parse_identity_record(std::string_view text);
