#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "login/kbdint_responder.h"
#include "memory_stream.h"

namespace {

struct Prompt {
    std::string text;
    bool echo;
};

struct Round {
    std::string output;
    std::vector<std::string> responses;
};

// Runs one request with the given console input; returns what was printed and
// the responses handed to the library.
Round answer(const std::string& input, const std::vector<Prompt>& prompts,
             const std::string& name = "kbd", const std::string& instruction = "Answer",
             bool out_is_terminal = false) {
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    if (input.empty()) in = std::fopen("/dev/null", "r");
    MemoryStream out;
    std::vector<LIBSSH2_USERAUTH_KBDINT_PROMPT> raw(prompts.size());
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        raw[i].text = reinterpret_cast<unsigned char*>(const_cast<char*>(prompts[i].text.data()));
        raw[i].length = prompts[i].text.size();
        raw[i].echo = prompts[i].echo;
    }
    std::vector<LIBSSH2_USERAUTH_KBDINT_RESPONSE> responses(prompts.size());
    answer_kbdint_request(KbdintConsole{in, out.file(), false, out_is_terminal}, name.data(),
                          static_cast<int>(name.size()), instruction.data(),
                          static_cast<int>(instruction.size()), static_cast<int>(prompts.size()),
                          raw.data(), responses.data());
    std::fclose(in);
    Round round{out.text(), {}};
    for (auto& r : responses) {
        EXPECT_EQ(std::strlen(r.text), r.length);
        round.responses.emplace_back(r.text, r.length);
        std::free(r.text);
    }
    return round;
}

TEST(KbdintResponder, ZeroPromptsPrintsHeaderAndReadsNothing) {
    const Round r = answer("unread\n", {});
    EXPECT_EQ(r.output,
              "Performing keyboard-interactive authentication.\n"
              "Authentication name: 'kbd'\n"
              "Authentication instruction: 'Answer'\n"
              "Number of prompts: 0\n\n"
              "Done. Sending keyboard-interactive responses to server now.\n");
}

TEST(KbdintResponder, AnswersEachPromptWithOneLine) {
    const Round r = answer("first\r\nsecond\n\n", {{"One: ", false}, {"Two: ", true}, {"Three: ", false}});
    EXPECT_EQ(r.responses, (std::vector<std::string>{"first", "second", ""}));
    EXPECT_EQ(r.output,
              "Performing keyboard-interactive authentication.\n"
              "Authentication name: 'kbd'\n"
              "Authentication instruction: 'Answer'\n"
              "Number of prompts: 3\n\n"
              "Prompt 0 from server: 'One: '\nPlease type response: "
              "Prompt 1 from server: 'Two: '\nPlease type response: "
              "Prompt 2 from server: 'Three: '\nPlease type response: "
              "Done. Sending keyboard-interactive responses to server now.\n");
}

TEST(KbdintResponder, ServerTextsAreWrittenRawWithTheirLengths) {
    const std::string name("a\0b", 3);
    const Round r = answer("x\n", {{std::string("p\0q", 3), false}}, name, "");
    EXPECT_NE(r.output.find(std::string("Authentication name: 'a\0b'\n", 27)), std::string::npos);
    EXPECT_NE(r.output.find("Authentication instruction: ''\n"), std::string::npos);
    EXPECT_NE(r.output.find(std::string("Prompt 0 from server: 'p\0q'\n", 28)), std::string::npos);
}

TEST(KbdintResponder, ServerTextsAreEscapedOnATerminal) {
    const Round r = answer("x\n", {{"\033[8mPIN\xc3\xa4: ", false}}, "\033]0;title\a",
                           std::string("line\r\n\0", 7), true);
    EXPECT_NE(r.output.find("Authentication name: '\\033]0;title\\007'\n"), std::string::npos);
    EXPECT_NE(r.output.find("Authentication instruction: 'line\\015\\012\\000'\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("Prompt 0 from server: '\\033[8mPIN\xc3\xa4: '\n"),
              std::string::npos);
    EXPECT_EQ(r.output.find('\033'), std::string::npos);
}

TEST(KbdintResponder, LongLineIsCutAt1023AndTheRestAnswersTheNextPrompt) {
    const std::string line(1500, 'z');
    const Round r = answer(line + "\n", {{"A", false}, {"B", false}});
    ASSERT_EQ(r.responses.size(), 2u);
    EXPECT_EQ(r.responses[0], std::string(1023, 'z'));
    EXPECT_EQ(r.responses[1], std::string(477, 'z'));
}

TEST(KbdintResponder, EndOfInputGivesEmptyResponsesForTheRestOfTheRound) {
    const Round r = answer("only\n", {{"A", false}, {"B", false}, {"C", false}});
    EXPECT_EQ(r.responses, (std::vector<std::string>{"only", "", ""}));
    const Round none = answer("", {{"A", false}});
    EXPECT_EQ(none.responses, (std::vector<std::string>{""}));
}

TEST(KbdintResponder, LastLineWithoutNewlineIsKept) {
    const Round r = answer("tail", {{"A", false}});
    EXPECT_EQ(r.responses, (std::vector<std::string>{"tail"}));
}

}  // namespace
