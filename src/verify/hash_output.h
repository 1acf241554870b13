// Reads what the server's side of -verify:1 answered, strictly: a hash
// command's output, and the check-file extension's reply. Anything but the
// one expected form is no hash, so that a server can only fail to verify a
// copy, never pass one it did not hash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "verify/hash_algorithm.h"

// What sha256sum or `shasum -a 256` print for their standard input: one
// line, the digest in lower-case hexadecimal (digest_bytes long), two
// blanks or a blank and '*', '-', a newline. The digest, or nothing for any
// other text (more lines, another length, upper case, a file name).
std::optional<std::string> parse_hash_output(std::string_view output, std::size_t digest_bytes);

struct CheckFileReply {
    HashAlgorithm algorithm;
    std::string hex;  // lower case
};

// The data of check-file's reply after its request id: the algorithm's
// name as an SSH string, then one digest of the whole file. Nothing for a
// name that is not `asked`, a digest of another length, or more bytes.
std::optional<CheckFileReply> parse_check_file_reply(std::string_view data, HashAlgorithm asked);
