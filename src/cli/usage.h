#pragma once

#include <cstdio>

// The four usage lines.
void print_usage(std::FILE* out = stdout);
