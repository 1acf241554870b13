/*
 * Turns the text of a known_hosts file into entries and decides whether an entry's host field
 * names a given host. A line is split into fields, its key text is decoded from base64, and the
 * resulting blob is walked front to back against the layout of its key type before the entry
 * becomes valid. Matching is a separate step that needs just the host field: it either recomputes
 * a salted hash or tests a comma list of patterns. No state is kept between calls.
 */
#include "trust/known_hosts.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

namespace {

constexpr std::size_t sha1_length = 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `*` and `?` globbing without case, with no recursion and no extra memory:
// on a mismatch only the latest `*` needs to take one more character.
bool glob_matches(std::string_view text, std::string_view pattern) {
    // `star` is the place of the latest `*` in the pattern and `resume` the place in the text
    // where its run currently ends. For "abab" against "*ab", the first "ab" uses up the pattern
    // with text left over, so the run grows to "a", then to "ab", and the last "ab" matches.
    std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before plain equality, so a `*` in the pattern stays a wildcard even where the
        // text holds a `*` itself.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // With the text used up, leftover stars match nothing, but another leftover character means
    // the text was too short.
    return p == pattern.size();
}

// "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)), both 20 bytes.
bool split_hashed(std::string_view hosts, std::string& salt, std::string& hash) {
    constexpr std::string_view magic = "|1|";
    if (hosts.substr(0, magic.size()) != magic) return false;
    hosts.remove_prefix(magic.size());
    // The split is at the first bar; a further one would land in the hash part and fail there, as
    // it is no base64 character. Twenty bytes take 28 characters with one `=`. On false, `salt`
    // and `hash` may already have been written.
    const std::size_t bar = hosts.find('|');
    return bar != std::string_view::npos && decode_base64(hosts.substr(0, bar), salt) &&
           decode_base64(hosts.substr(bar + 1), hash) && salt.size() == sha1_length &&
           hash.size() == sha1_length;
}

bool hashed_name_matches(std::string_view hosts, std::string_view name) {
    std::string salt, hash;
    if (!split_hashed(hosts, salt, hash)) return false;
    // A digest can't be compared without regard to case, so the name is put in lower case first:
    // "Host" and "host" give the same HMAC. A hash stored for a name with capitals in it will not
    // match.
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
              reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), digest,
              &length))
        return false;
    return length == sha1_length && std::memcmp(digest, hash.data(), sha1_length) == 0;
}

// The whole list must be read before saying yes, because a later negation overrules an earlier
// match. With "*.example.com,!a.example.com", the name "a.example.com" sets `positive` on the
// first pattern and is then refused by the second.
bool pattern_list_matches(std::string_view patterns, std::string_view name) {
    bool positive = false;
    while (true) {
        const std::size_t comma = patterns.find(',');
        std::string_view pattern = patterns.substr(0, comma);
        const bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated) pattern.remove_prefix(1);
        if (glob_matches(name, pattern)) {
            if (negated) return false;  // a negated match rules the line out
            positive = true;
        }
        if (comma == std::string_view::npos) return positive;
        patterns.remove_prefix(comma + 1);
    }
}

// The SSH wire encoding of a key: length-prefixed strings, read front to back.
struct BlobReader {
    std::string_view rest;

    // Takes one string: four length bytes, highest first, then that many bytes, so 00 00 00 07
    // precedes "ssh-rsa". `out` points into the blob and lives no longer than it does. After
    // false, `rest` may already have lost the length bytes, so callers stop at the first failure.
    bool string(std::string_view& out) {
        if (rest.size() < 4) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
        const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
        rest.remove_prefix(4);
        // Compared with what remains after the length bytes, with no addition that could wrap for
        // a length near the 32-bit limit.
        if (length > rest.size()) return false;
        out = rest.substr(0, length);
        rest.remove_prefix(length);
        return true;
    }
    // A positive multiple-precision integer.
    bool mpint() {
        std::string_view value;
        // The top bit of the first byte is the sign, so a positive number that starts with 0x80
        // has to be sent as 00 80. Zero is sent as an empty string and is refused here.
        return string(value) && !value.empty() &&
               (static_cast<unsigned char>(value[0]) & 0x80) == 0;
    }
    bool string_of_size(std::size_t size) {
        std::string_view value;
        return string(value) && value.size() == size;
    }
};

// These let unique_ptr release the OpenSSL objects on every way out of point_on_curve.
struct EcGroupDeleter {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct EcPointDeleter {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};

// Whether the encoded point lies on the curve, as OpenSSH checks before it
// uses a key: OpenSSL decodes it only when its coordinates are in range and
// satisfy the curve's equation.
bool point_on_curve(std::string_view point, int curve_nid) {
    const std::unique_ptr<EC_GROUP, EcGroupDeleter> group(EC_GROUP_new_by_curve_name(curve_nid));
    if (!group) return false;
    const std::unique_ptr<EC_POINT, EcPointDeleter> decoded(EC_POINT_new(group.get()));
    return decoded &&
           EC_POINT_oct2point(group.get(), decoded.get(),
                              reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                              nullptr) == 1 &&
           EC_POINT_is_on_curve(group.get(), decoded.get(), nullptr) == 1;
}

struct Curve {
    std::string_view name;
    // One byte plus two coordinates: 1 + 2 * 32 = 65 for nistp256 and 1 + 2 * 48 = 97 for
    // nistp384. A 521-bit coordinate needs 66 bytes, which gives 133.
    std::size_t point_size;  // uncompressed: 0x04, then x and y
    int nid;
};
constexpr Curve curves[] = {{"nistp256", 65, NID_X9_62_prime256v1},
                            {"nistp384", 97, NID_secp384r1},
                            {"nistp521", 133, NID_secp521r1}};

bool ecdsa_body_valid(BlobReader& blob, std::string_view curve) {
    const Curve* known = std::find_if(std::begin(curves), std::end(curves),
                                      [&](const Curve& c) { return c.name == curve; });
    if (known == std::end(curves)) return false;
    std::string_view named, point;
    // The curve is named twice, in the key type and again in the body, and both must agree. The
    // size is compared before `point[0]` is read, so an empty point is never indexed.
    return blob.string(named) && named == curve && blob.string(point) &&
           point.size() == known->point_size && point[0] == '\x04' &&
           point_on_curve(point, known->nid);
}

// Reads the fields that follow the type name and leaves `blob` just behind them. Bytes left over
// are not noticed here; key_blob_type looks for those. An unlisted type is refused, since its
// layout can't be checked.
bool key_body_valid(BlobReader& blob, std::string_view type) {
    constexpr std::string_view ecdsa = "ecdsa-sha2-";
    if (type == "ssh-ed25519") return blob.string_of_size(32);
    if (type == "ssh-rsa") return blob.mpint() && blob.mpint();
    if (type == "ssh-dss") return blob.mpint() && blob.mpint() && blob.mpint() && blob.mpint();
    if (type.substr(0, ecdsa.size()) == ecdsa)
        return ecdsa_body_valid(blob, type.substr(ecdsa.size()));
    return false;
}

// Fields are separated by runs of blanks and tabs, as OpenSSH splits them.
std::string_view next_field(std::string_view& line) {
    // Consumes one field from the front of `line`. From "  a b" it returns "a" and leaves " b";
    // the blank left in front is skipped by the next call. An empty result means that the line
    // held nothing more.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

bool read_marker(std::string_view field, HostMarker& marker) {
    if (field == "@revoked") marker = HostMarker::revoked;
    else if (field == "@cert-authority") marker = HostMarker::cert_authority;
    else return false;
    return true;
}

// OpenSSH names RSA keys also by their signature algorithms.
bool type_names_blob(std::string_view written, std::string_view blob_type) {
    if (blob_type == "ssh-rsa") return written == "ssh-rsa" || written == "rsa-sha2-512" ||
                                       written == "rsa-sha2-256";
    return written == blob_type;
}

// OpenSSH's base64 decoder skips white space anywhere; blanks and tabs end
// the field, so what is left inside it is CR, VT and FF.
std::string without_white_space(std::string_view text) {
    std::string kept;
    for (const char c : text)
        if (c != '\r' && c != '\v' && c != '\f') kept += c;
    return kept;
}

// Fills the entry as far as the line allows; valid only when all of it holds.
void read_entry(std::string_view line, KnownHostsEntry& entry) {
    // The line must hold something besides blanks and tabs, which parse_known_hosts makes sure of;
    // otherwise `field` would be empty and front() undefined.
    std::string_view field = next_field(line);
    if (field.front() == '@') {
        // An unknown marker stops the reading with the host field still empty. The entry stays in
        // the list as an invalid one.
        if (!read_marker(field, entry.marker)) return;
        field = next_field(line);
    }
    entry.hosts = field;
    entry.key_type = next_field(line);
    const std::string_view key_text = next_field(line);  // the rest is a comment
    std::string blob;
    if (entry.hosts.empty() || entry.key_type.empty() ||
        !decode_base64(without_white_space(key_text), blob))
        return;
    const std::string blob_type = key_blob_type(blob);
    // The type written on the line is only compared; the one inside the blob is what counts from
    // here on.
    if (blob_type.empty() || !type_names_blob(entry.key_type, blob_type)) return;
    std::string salt, hash;
    // A hashed field is taken apart now just to see that it can be; the parts are dropped, and
    // hashed_name_matches splits it again for the name at hand.
    if (entry.hosts.front() == '|' && !split_hashed(entry.hosts, salt, hash)) return;
    entry.key_type = blob_type;
    entry.key_blob = std::move(blob);
    entry.valid = true;
}

}  // namespace

std::vector<KnownHostsEntry> parse_known_hosts(std::string_view text) {
    std::vector<KnownHostsEntry> entries;
    int number = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        // A last line without a newline is taken whole, as substr clips its length. A newline at
        // the very end empties `text` and adds no further line.
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Counted before blank lines and comments are skipped, so the number is the line's place
        // in the file and not the entry's place in the list.
        ++number;
        // OpenSSH reads a line as a C string: a NUL ends it.
        line = line.substr(0, line.find('\0'));
        // Done after the cut at a NUL, so a CR right before the NUL goes too. In a file with CRLF
        // line ends it would otherwise cling to the last field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#') continue;
        KnownHostsEntry entry;
        entry.line = number;
        read_entry(line, entry);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool host_field_matches(std::string_view hosts, std::string_view name) {
    // A hashed field stands for one name and is not split at commas.
    if (!hosts.empty() && hosts.front() == '|') return hashed_name_matches(hosts, name);
    return pattern_list_matches(hosts, name);
}

std::string key_blob_type(std::string_view blob) {
    BlobReader reader{blob};
    std::string_view type;
    // The order matters, as each step reads from where the one before stopped. Bytes after the
    // last field make the blob malformed.
    if (!reader.string(type) || !key_body_valid(reader, type) || !reader.rest.empty()) return {};
    return std::string(type);
}

bool decode_base64(std::string_view text, std::string& bytes) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Past this point the text has at least four characters, so looking at the last two is in
    // range, and its length fits the int that OpenSSL takes.
    if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX / 2) return false;
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock tolerates white space around the text, so the characters are checked first.
    // This also catches misplaced padding: "A===" counts as two, which leaves "A=" and a `=`
    // outside the alphabet.
    if (text.substr(0, text.size() - padding).find_first_not_of(alphabet) !=
        std::string_view::npos)
        return false;
    bytes.assign(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return false;
    // EVP_DecodeBlock yields three bytes for each four characters and counts padding as zero
    // bytes. "TQ==" gives three bytes, of which the two from the padding are cut off, leaving "M".
    bytes.resize(bytes.size() - padding);
    return true;
}

std::string encode_base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, and one for the NUL that
    // EVP_EncodeBlock appends. For 20 bytes that is 7 * 4 + 1 = 29, cut to 28 below.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}
