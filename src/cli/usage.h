#pragma once

#include <cstdio>

// The four usage lines, then one per option added since.
void print_usage(std::FILE* out = stdout);
