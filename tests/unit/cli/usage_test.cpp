#include <gtest/gtest.h>

#include "cli/usage.h"
#include "memory_stream.h"

TEST(Usage, PrintsTheFourLinesAndTheOptionsAfterThem) {
    MemoryStream out;
    print_usage(out.file());
    // Compares everything before the line for -streams, six lines in all. If that line were
    // absent, find would return npos and substr would keep the whole text.
    EXPECT_EQ(out.text().substr(0, out.text().find("  -streams:")),
              "Usage: kestrix -h:host -u:user -p:password -f:localfile -r:remotepath \n"
              "  -a:{get|put} -port:tcpport -compression:0thru9\n"
              "e.g. kestrix -h:192.0.2.10 -u:tuvik -p:Example-Pass1 -f:c:\\tmp\\hi.txt\n"
              "  -r:/home/tuvik/hi.txt -a:put -b:32768 -port:22 -compression:6\n"
              "  -resume:1 continues a cut-off copy, -inplace:1 writes into the target itself\n"
              "  -v:1 shows what was negotiated and used, on standard error\n");
}

TEST(Usage, NamesTheStreamsOption) {
    MemoryStream out;
    print_usage(out.file());
    // The leading newline makes sure the option begins a line. The pattern runs on into
    // -connections:, which fixes the order of the two entries.
    EXPECT_NE(out.text().find("\n  -streams:N copies the file over N SFTP channels of one login "
                              "(1 to 16;\n  auto: an upload adds channels while the server's "
                              "window limits it)\n  -connections:"),
              std::string::npos);
}

TEST(Usage, NamesTheConnectionsOption) {
    MemoryStream out;
    print_usage(out.file());
    // Ends with the start of the login line, so connections must come directly before it.
    EXPECT_NE(out.text().find("\n  -connections:M spreads them over M SSH connections, each logged "
                              "in the same\n  way (1 to 8; at least M streams)\n  login: "),
              std::string::npos);
}

TEST(Usage, NamesTheLoginOptions) {
    MemoryStream out;
    print_usage(out.file());
    EXPECT_NE(out.text().find("\n  login: -i:keyfile "
                              "-auth:{password|keyboard-interactive|publickey}\n"),
              std::string::npos);
}

TEST(Usage, NamesTheOptionsForScripts) {
    MemoryStream out;
    print_usage(out.file());
    EXPECT_NE(out.text().find("\n  scripts: -q:1 quiet, -hostkey:{strict|new}, -timeout:seconds,\n"
                              "  -preserve:1 keeps the source's times; a folder target takes the "
                              "file inside\n  -verify:1 compares a SHA-256 of both ends before "
                              "the target is replaced\n"),
              std::string::npos);
}

TEST(Usage, NamesThePasswordFileTheHomeFoldersAndHelp) {
    MemoryStream out;
    print_usage(out.file());
    for (const char* lines :
         {"\n  -passfile:file takes the password from the file's first line instead of -p;\n"
          "  with -i or -auth:publickey neither is needed (then only the key's passphrase)\n",
          "\n  -f:~/name is in the home folder, -r:~/name in the login folder\n",
          "\n  kestrix --help prints this, kestrix --version the versions\n"})
        EXPECT_NE(out.text().find(lines), std::string::npos) << lines;
}
