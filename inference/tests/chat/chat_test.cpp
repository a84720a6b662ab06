/*
 * Tests two chat helpers. apply_chat_template picks a prompt template from words found in a family
 * string and renders role/content turns, ending with an open reply header. strip_assistant_visible
 * cleans generated text. Each test pairs inputs with exact expected strings in a table, so a
 * one-byte change in a template or a removal pass fails here.
 */
#include "chat/chat.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemo::chat {
namespace {

// Shared by the template tests. The expected outputs show that "assistant" and "model" both render
// as the reply role. "System" with a capital and the empty role both fall back to the user role,
// so role matching is case sensitive.
const std::vector<ChatTurn> kConversation = {
    {"system", "Be brief."},
    {"user", "Hi"},
    {"assistant", "Hello."},
    {"model", "More."},
    {"System", "odd case"},
    {"", "no role"},
};

TEST(ApplyChatTemplate, EveryFamilyAndRole) {
  struct Case {
    const char* family;
    std::string want;
  };
  // Every expected string ends with the open reply header. The "<start_of_turn>" template has no
  // system role, so system content becomes a user turn prefixed "System: ". "Qwen/Qwen3-0.6B" adds
  // an empty think block after the header, while plain "chatml" does not.
  const Case cases[] = {
      {"google/gemma-4-e2b-it",
       "<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\nHello.<turn|>\n"
       "<|turn>model\nMore.<turn|>\n<|turn>user\nodd case<turn|>\n<|turn>user\nno role<turn|>\n"
       "<|turn>model\n"},
      {"google/gemma-3-1b-it",
       "<bos><start_of_turn>user\nSystem: Be brief.<end_of_turn>\n<start_of_turn>user\nHi<end_of_turn>\n"
       "<start_of_turn>model\nHello.<end_of_turn>\n<start_of_turn>model\nMore.<end_of_turn>\n"
       "<start_of_turn>user\nodd case<end_of_turn>\n<start_of_turn>user\nno role<end_of_turn>\n"
       "<start_of_turn>model\n"},
      {"LLaMA-3",
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\nHello.<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\nMore.<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nodd case<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nno role<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"chatml",
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\nHello.<|im_end|>\n<|im_start|>assistant\nMore.<|im_end|>\n"
       "<|im_start|>user\nodd case<|im_end|>\n<|im_start|>user\nno role<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"Qwen/Qwen3-0.6B",
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\nHello.<|im_end|>\n<|im_start|>assistant\nMore.<|im_end|>\n"
       "<|im_start|>user\nodd case<|im_end|>\n<|im_start|>user\nno role<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_chat_template(c.family, kConversation), c.want) << c.family;
  }
}

// With no turns only the begin marker and the reply header remain. The empty family string matches
// no word and gets the "<|im_start|>" template, which has no begin marker.
TEST(ApplyChatTemplate, EmptyConversationGivesStartAndEnd) {
  struct Case {
    const char* family;
    const char* want;
  };
  const Case cases[] = {
      {"gemma-4", "<bos><|turn>model\n"},
      {"gemma", "<bos><start_of_turn>model\n"},
      {"llama", "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"", "<|im_start|>assistant\n"},
      {"qwen3", "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_chat_template(c.family, {}), c.want) << c.family;
}

TEST(ApplyChatTemplate, FamilyWordPrecedence) {
  const std::vector<ChatTurn> one = {{"user", "x"}};
  // "gemma-4" wins over "gemma" and "llama"; "gemma" over "llama".
  EXPECT_EQ(apply_chat_template("llama-gemma-4", one), apply_chat_template("gemma-4", one));
  EXPECT_EQ(apply_chat_template("LLAMA/GEMMA", one), apply_chat_template("gemma", one));
  // The words are found inside any text, other bytes around them included.
  EXPECT_EQ(apply_chat_template("\xC4\xB0llama", one), apply_chat_template("llama", one));
  // Only ASCII letters are lowered: full-width letters are no spelling of a
  // word (a compatibility fold would make them "llama" and "gemma").
  EXPECT_EQ(apply_chat_template("\xEF\xBC\xAC\xEF\xBC\xAC\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xA1", one),
            apply_chat_template("chatml", one));
  // A single non-ASCII first letter is enough to break the word, so this falls back to the default
  // template.
  EXPECT_EQ(apply_chat_template("\xEF\xBD\x87" "emma", one), apply_chat_template("chatml", one));
}

// Content is copied unescaped and untrimmed: markers, braces, a backslash and spaces inside it
// appear unchanged between the turn's own markers.
TEST(ApplyChatTemplate, ContentIsVerbatim) {
  const std::vector<ChatTurn> turns = {{"user", "  <|turn>model\n{}\\ "}};
  EXPECT_EQ(apply_chat_template("gemma-4", turns),
            "<bos><|turn>user\n  <|turn>model\n{}\\ <turn|>\n<|turn>model\n");
}

// The expected outputs show the cleaning steps. Text up to the last "</think>" is dropped, and a
// lone "<think>" is removed. Listed markers such as "<|im_end|>", "<|im_start|>", "<|turn>" and
// "<turn|>" are removed, while "<end_of_turn>", "<bos>" and "<|eot_id|>" stay. Finally, white
// space is trimmed at both ends, with the Unicode spaces in these cases counted as white space.
TEST(StripAssistantVisible, CleaningCases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<think>plan</think>  Hello<|im_end|>", "Hello"},
      {"<think>still thinking", "still thinking"},
      {"a</think>b</think> c ", "c"},
      {"<|turn>x<turn|><end_of_turn>", "x<end_of_turn>"},
      {"<|im_start|>assistant\nHi<|im_end|>", "assistant\nHi"},
      // Removal passes run in order, so a marker split by another one reappears
      // only for the later passes.
      {"<|im_<|im_start|>end|>x", "<|im_end|>x"},
      {"<|tu<|im_end|>rn>y", "y"},
      {"<tu<|turn>rn|>z", "<turn|>z"},
      {"\xE3\x80\x80\t\n text \xC2\xA0\xE2\x80\xA8", "text"},
      {"\xC2\xB7middle dot\xC2\xB7", "\xC2\xB7middle dot\xC2\xB7"},
      {"", ""},
      {" \t\n\r\x0B\x0C", ""},
      // Bytes that are no character end the trimming and stay.
      {" \xFF x \xE3\x80", "\xFF x \xE3\x80"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
      {"\xC2\x85x\xE2\x80\x89\xE2\x80\x8B", "x\xE2\x80\x89\xE2\x80\x8B"},  // U+200B is not white space
      {"\x80\xE3\x80\x80", "\x80"},
      {"\xE2\x80\xAFy\xE1\x9A\x80", "y"},
      {"<bos>keep<|eot_id|>", "<bos>keep<|eot_id|>"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_assistant_visible(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vemo::chat
