// The reason for an SFTP start that received text where the server's first
// SFTP packet belongs: a login script's or a forced command's words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most of the server's text that is quoted.
constexpr std::size_t quoted_text_limit = 200;

// "the server printed text instead of starting SFTP: \"Welcome\"": the text
// on the channel's standard output up to the first NUL byte (where binary
// SFTP data would begin), then that on its standard error, trailing blanks
// and line ends dropped, inner line ends written as \n, at most
// quoted_text_limit bytes ("..." after a cut). Empty when neither holds text.
std::string text_instead_of_sftp(std::string_view standard_output,
                                 std::string_view standard_error);
