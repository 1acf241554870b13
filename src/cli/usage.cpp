/*
 * Writes the option summary to the given stream as fixed texts; nothing in it is computed from the
 * settings or the parser.
 */
#include "cli/usage.h"

// The limits and names in these texts repeat what parser.cpp checks, such as 16 streams, 8
// connections and the words for -auth and -hostkey, so a change there needs the same change here.
void print_usage(std::FILE* out) {
    // The doubled backslashes print as single ones, and the example path keeps its drive colon
    // because an option is split at its first colon only.
    std::fputs("Usage: kestrix -h:host -u:user -p:password -f:localfile -r:remotepath \n"
               "  -a:{get|put} -port:tcpport -compression:0thru9\n"
               "e.g. kestrix -h:192.0.2.10 -u:tuvik -p:Example-Pass1 -f:c:\\tmp\\hi.txt\n"
               "  -r:/home/tuvik/hi.txt -a:put -b:32768 -port:22 -compression:6\n"
               "  -resume:1 continues a cut-off copy, -inplace:1 writes into the target itself\n",
               out);
    std::fputs("  -v:1 shows what was negotiated and used, on standard error\n", out);
    std::fputs("  -streams:N copies the file over N SFTP channels of one login (1 to 16;\n"
               "  auto: an upload adds channels while the server's window limits it)\n",
               out);
    std::fputs("  -connections:M spreads them over M SSH connections, each logged in the same\n"
               "  way (1 to 8; at least M streams)\n",
               out);
    std::fputs("  login: -i:keyfile -auth:{password|keyboard-interactive|publickey}\n", out);
    std::fputs("  -passfile:file takes the password from the file's first line instead of -p;\n"
               "  with -i or -auth:publickey neither is needed (then only the key's passphrase)\n",
               out);
    std::fputs("  -f:~/name is in the home folder, -r:~/name in the login folder\n", out);
    // The upper limit of -timeout is not shown here; the parser names it when it refuses a value.
    std::fputs("  scripts: -q:1 quiet, -hostkey:{strict|new}, -timeout:seconds,\n"
               "  -preserve:1 keeps the source's times; a folder target takes the file inside\n",
               out);
    std::fputs("  -verify:1 compares a SHA-256 of both ends before the target is replaced\n", out);
    std::fputs("  -limit:RATE copies at most RATE bytes a second (K, M, G: 500K, 2M),\n"
               "  -report:json ends every run with its outcome as one JSON line\n",
               out);
    std::fputs("  kestrix --help prints this, kestrix --version the versions\n", out);
}
