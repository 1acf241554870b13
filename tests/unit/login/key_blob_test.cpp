#include <gtest/gtest.h>

#include <string>

#include "login/key_blob.h"
#include "messages/fingerprint.h"

namespace {

// A passphrase-protected ed25519 key made by ssh-keygen for these tests only.
const char* const pub_line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIESZqBWTIHyu5Wc9CeFOIBB8hK+n3p3ZRO1jidQfQeHB "
    "test@kestrix\n";
const char* const private_key =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABAVBxvPt2\n"
    "Fgp/kX67FIMkNaAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIESZqBWTIHyu5Wc9\n"
    "CeFOIBB8hK+n3p3ZRO1jidQfQeHBAAAAkGOc8S3yYcSnzBQddd6qqnfkymHOLlK1PDSr9Z\n"
    "IX1xAGSLwd1kpXMIEbSPZFC1K3wp1aUZSwjD/+gmU41EWuLrxJwGjJWqpe2qODvBAZwAy7\n"
    "1Yk/Lz8z7xHrriiw1UuaiLv8TBPTNhlgT8WuyomhS4BJFDUlbF1D2fqei30G4KgjH1RJZo\n"
    "1j2BbNkB54QD36xw==\n"
    "-----END OPENSSH PRIVATE KEY-----\n";
const char* const fingerprint = "SHA256:5VWNMV3TRGhraqNnZN4ZoRLK2y0LnJGZLKXWseS9CMw";

}  // namespace

TEST(KeyBlob, BothFilesOfAKeyGiveTheSamePublicKey) {
    const std::string from_pub = public_blob_from_pub_file(pub_line);
    const std::string from_private = public_blob_from_openssh_private_key(private_key);
    EXPECT_EQ(sha256_fingerprint(from_pub), fingerprint);
    EXPECT_EQ(from_private, from_pub);
    EXPECT_EQ(blob_algorithm(from_pub), "ssh-ed25519");
}

TEST(KeyBlob, MalformedFilesGiveNothing) {
    const std::string body = std::string(private_key).substr(36);
    const char* const pub_cases[] = {
        "",
        "ssh-ed25519\n",
        // The blob's own name differs from the line's.
        "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIESZqBWTIHyu5Wc9CeFOIBB8hK+n3p3ZRO1jidQfQeHB\n",
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIESZqBWTIHyu5Wc9CeFOIBB8hK+n3p3ZRO1jidQfQeH\n",
        "ssh-ed25519 AAAAC3Nza*1lZDI1NTE5AAAAIESZqBWTIHyu5Wc9CeFOIBB8hK+n3p3ZRO1jidQfQeHB\n",
        "ssh-ed25519 AAAA\n",
    };
    for (const char* text : pub_cases) EXPECT_EQ(public_blob_from_pub_file(text), "") << text;
    const std::string private_cases[] = {
        "",
        "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n",
        "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body.substr(0, 40) +
            "\n-----END OPENSSH PRIVATE KEY-----\n",
        // Wrong magic: the first character of the body changed.
        "-----BEGIN OPENSSH PRIVATE KEY-----\nc" + body.substr(1),
        "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body.substr(0, body.find("-----END")),
    };
    for (const std::string& text : private_cases)
        EXPECT_EQ(public_blob_from_openssh_private_key(text), "") << text;
    EXPECT_EQ(blob_algorithm(std::string("\0\0\0\x09ssh", 7)), "");
    EXPECT_EQ(blob_algorithm(""), "");
}
