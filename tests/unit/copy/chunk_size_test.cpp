#include <gtest/gtest.h>

#include "copy/chunk_size.h"

TEST(ChunkSize, BufferSizeOnlyLowersTheFixedChunk) {
    EXPECT_EQ(chunk_size(1000000, upload_chunk), 32500u);
    EXPECT_EQ(chunk_size(32500, upload_chunk), 32500u);
    EXPECT_EQ(chunk_size(32501, upload_chunk), 32500u);
    EXPECT_EQ(chunk_size(4096, upload_chunk), 4096u);
    EXPECT_EQ(chunk_size(1, download_chunk), 1u);
    EXPECT_EQ(chunk_size(0, download_chunk), 65536u);
    EXPECT_EQ(chunk_size(-5, download_chunk), 65536u);
    EXPECT_EQ(chunk_size(65536, download_chunk), 65536u);
}
