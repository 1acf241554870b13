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

// Blobs whose base64 ends in padding ("=", "=="): the padding is no part of
// the key, so the fingerprint (SHA256 of the blob, as ssh-keygen -l gives it)
// changes if a byte of it is kept.
TEST(KeyBlob, PaddedPublicKeysGiveTheirFingerprints) {
    struct Case {
        const char* line;
        const char* fingerprint;
    };
    const Case cases[] = {
        // ECDSA P-256, one padding byte.
        {
            "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHpg"
            "QVSbik8AYIGnIbzuHw07lbR+L91ZZ8rjy3Q85maPJivTJvXOWwpWGotEWb/2Q1ABs/FfqnDy7CNJ"
            "Kwhl9pw= test@kestrix\n",
            "SHA256:zw2t9JGDFfXbNr4STNhF2/mjmzhLHqUm6chQKfeRzO0"},
        // ECDSA P-384, two.
        {
            "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBEx1"
            "DvPuOzVasmdIw6Iq+Jp121YIJWbzizLLUDilcA0ZQ0vZl+s9pnj48y8JZuu/Ux1V95iouS5VBv+D"
            "2ZLhyd0iRS3T6Jbv3pZntLki6zxywQ4XhhC3MYhwtjFQ4FEf2g== test@kestrix\n",
            "SHA256:Sb5EDLlB3ZQXZeuxX+f5BcctJqDacab3MGewvAUY1OI"},
        // RSA 3072 bits, one.
        {
            "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQC8XryQZn01sI9eUhxo/I3PltVWHZ3ARgiKSE5M"
            "pphO9LP4bFr2m5CGH1DIjhSgiNNEsDLJx6hdw0y/UNlfpCeImEEeOw4yy27vzgXUz8oIjhtH5Zsn"
            "/RNnipNqfvL3GXVXuUi16eh1/mDbQqFSeyqhD32Sk6TOEJy0SdJI7AOKVGVfnrzZi0QoV8q8uDYG"
            "lQiTkSEYFUXyWLV7geaPfjY+PhFibu34zNAKtI7l+vnUVv/DuecrHH1ZA4NitrHUXy2FvYGqw6Aw"
            "Y23QSLzhUlNX0ClKMjvQeAa+YXBpHc82syoykyIzKH9498rPKng8I6pUDee1/3Q1NELUxVGDyekM"
            "vLAORP9l+OaoD0bDfUXujXilCcUpoKeTO1JQf5X7gwniQOWjBn+4xd4eBTRIRwjhGMp7D6IF6UKM"
            "b4CZCcTxwSpspQAV0CEjaBLEiOCIRvEBTSYZdKc3POUadCjMa2zHXWF//EcQVgSGbgVQ597xIINp"
            "v+DuoYk+qh9vbJ98UoE= test@kestrix\n",
            "SHA256:XcmdzKGoE32sHCbekyQZhmoPUdCDsCSt8AcMBhnzYbo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sha256_fingerprint(public_blob_from_pub_file(c.line)), c.fingerprint) << c.line;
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
