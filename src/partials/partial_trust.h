// Whether a file found at a partial name is one this user may continue: in
// a folder others can write to, anyone may have put a file, a link or a
// second name of another file there.
#pragma once

#include <cstdint>
#include <string>

// What is known of the file, from fstat locally or SFTP attributes remotely.
struct FoundFile {
    bool regular = false;
    bool owner_known = true;
    bool own = false;           // owned by the account the copy writes as
    std::uint64_t links = 1;    // names of the file; 1 where unknown (SFTP)
    bool others_may_write = false;  // a write bit for group or others
    // Where no owner is known: the folder has no write bit for group or
    // others, so only its owner (who made the partial file there) or root
    // can have put a file in it.
    bool private_folder = false;
};

// Empty for a file of one's own that nobody else can change: a regular
// file, owned by this account (or, where no owner is known, in a private
// folder), with one name and no write bit for group or others. Otherwise why
// it is not used, as in "Not using NAME: WHY".
std::string distrust(const FoundFile& file);
