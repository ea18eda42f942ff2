/*
 * Checks SentenceTextAggregator, which takes text deltas through push and hands back each sentence
 * once a later non-blank character confirms its end, keeping the rest for text() and flush().
 * samples() gives one row per behaviour: the sentences returned by each push, the pending text,
 * and what flush yields. Further tests show that clear drops pending text and the waiting cut, and
 * that malformed UTF-8 is refused without changing state. They also show that cutting the same
 * text into any pieces, tiny or large, gives the same outcome; deliver and split build those
 * comparisons.
 */
#include "core/synthesis/sentences.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/text.hpp"
#include "support/failure.hpp"

namespace kelmo::core::synthesis {
namespace {

using kelmo::testing::failure_of;
using Sentences = std::vector<std::string>;

// One sample: deltas pushed in order, the sentences each push returns, and the state left
// afterwards.
struct Case {
  std::vector<std::string> deltas;
  std::vector<Sentences> returned;  // per push
  std::string text;                 // after the last push
  // nullopt when nothing speakable remains, as for "... !!" or a lone dash, though text() still
  // shows it.
  std::optional<std::string> flushed;
};

// The behaviour of the aggregator, one row per sample.
const std::vector<Case>& samples() {
  // Read as: "Dr. Smith arrived." alone returns nothing, because no character after the stop has
  // confirmed it yet; adding " He left" confirms it through the H.
  static const std::vector<Case> cases = {
      {{"Dr. Smith arrived."}, {{}}, "Dr. Smith arrived.", "Dr. Smith arrived."},
      {{"Dr. Smith arrived. He left"}, {{"Dr. Smith arrived."}}, "He left", "He left"},
      {{"It costs 3.14 dollars. Next"}, {{"It costs 3.14 dollars."}}, "Next", "Next"},
      {{"你好。我很好！谢谢"}, {{"你好。", "我很好！"}}, "谢谢", "谢谢"},
      {{"Hello.", " World"}, {{}, {"Hello."}}, "World", "World"},
      {{"\"Stop!\" she said. Then"}, {{"\"Stop!\"", "she said."}}, "Then", "Then"},
      // An ASCII quote opening the next sentence is taken as a closer; U+201C is not one.
      {{"He said. \"Next"}, {{"He said. \""}}, "Next", "Next"},
      {{"He said. \u201CNext"}, {{"He said."}}, "\u201CNext", "\u201CNext"},
      {{"Hello!) (x"}, {{"Hello!)"}}, "(x", "(x"},
      {{"End.", ")", " x"}, {{}, {}, {"End.)"}}, "x", "x"},
      // Abbreviations, e.g. and i.e., and the single letters that only look like their start.
      {{"Mr. and Mrs. Smith. Bye"}, {{"Mr. and Mrs. Smith."}}, "Bye", "Bye"},
      {{"e.g. this and i.e. that. Done"}, {{"e.g. this and i.e. that."}}, "Done", "Done"},
      {{"E.G. this. Done"}, {{"E.G. this."}}, "Done", "Done"},
      {{"Plan E. Get ready. Now"}, {{"Plan E. Get ready."}}, "Now", "Now"},
      {{"I. Every"}, {{}}, "I. Every", "I. Every"},
      {{"Hammr. Go"}, {{"Hammr."}}, "Go", "Go"},
      {{"3Dr. Who"}, {{}}, "3Dr. Who", "3Dr. Who"},
      {{"U.S. Army"}, {{"U.", "S."}}, "Army", "Army"},
      {{"Meet at 5 a.m. today"}, {{"Meet at 5 a.", "m."}}, "today", "today"},
      // The decimal rule looks at the confirming character, whatever stands between.
      {{"Chapter 3. 5 items. Ok"}, {{"Chapter 3. 5 items."}}, "Ok", "Ok"},
      {{"Version 2. Next"}, {{"Version 2."}}, "Next", "Next"},
      {{"3.5.2 is out. Next"}, {{"3.5.2 is out."}}, "Next", "Next"},
      {{"Power x\u00B2.\u00B3 rest"}, {{}}, "Power x\u00B2.\u00B3 rest", "Power x\u00B2.\u00B3 rest"},
      {{"Wait... what"}, {{"Wait..."}}, "what", "what"},
      {{"Wait\u2026 what"}, {{"Wait\u2026"}}, "what", "what"},
      {{"Full\uFF0E3 stop"}, {{"Full\uFF0E"}}, "3 stop", "3 stop"},
      // White space never confirms.
      {{"Line one\nLine two"}, {{}}, "Line one\nLine two", "Line one\nLine two"},
      {{"Done.\nNext"}, {{"Done."}}, "Next", "Next"},
      {{"Hi.\u3000There"}, {{"Hi."}}, "There", "There"},
      {{"Dr\n. Who. X"}, {{"Dr\n. Who."}}, "X", "X"},
      // Unspeakable text is dropped.
      {{"!!! Hello"}, {{}}, "Hello", "Hello"},
      {{"?! Yes."}, {{}}, "Yes.", "Yes."},
      {{"... !!"}, {{}}, "... !!", std::nullopt},
      {{"\u2014"}, {{}}, "\u2014", std::nullopt},
      {{"\u06D4"}, {{}}, "\u06D4", std::nullopt},
      {{"$"}, {{}}, "$", "$"},
      {{"\u060F"}, {{}}, "\u060F", "\u060F"},
      {{"\u200B"}, {{}}, "\u200B", "\u200B"},
      {{".5 apples"}, {{}}, "5 apples", "5 apples"},
      // Stripping.
      {{"  Hi"}, {{}}, "Hi", "Hi"},
      {{"Hi . x"}, {{"Hi ."}}, "x", "x"},
      {{"Hello. How are"}, {{"Hello."}}, "How are", "How are"},
      {{""}, {{}}, "", std::nullopt},
      {{" \n\u3000"}, {{}}, "", std::nullopt},
  };
  // Built once and reused by the chunking test, which joins each row's deltas into one text.
  return cases;
}

// For every sample, also checks that flush empties the text and that a second flush gives nullopt.
TEST(SentenceTextAggregator, Samples) {
  for (const Case& c : samples()) {
    SCOPED_TRACE(c.deltas.back());
    SentenceTextAggregator aggregator;
    // Pushes are checked one by one, so a sentence returned too early or too late shows up at its
    // index.
    for (std::size_t i = 0; i < c.deltas.size(); ++i) EXPECT_EQ(aggregator.push(c.deltas[i]), c.returned[i]) << i;
    EXPECT_EQ(aggregator.text(), c.text);
    EXPECT_EQ(aggregator.text(), c.text);  // reading changes nothing
    EXPECT_EQ(aggregator.flush(), c.flushed);
    EXPECT_EQ(aggregator.text(), "");
    EXPECT_EQ(aggregator.flush(), std::nullopt);
  }
}

// After clear, the "Two." cut pending from the first push cannot be confirmed by later text.
TEST(SentenceTextAggregator, ClearDropsTheTextAndTheCandidate) {
  SentenceTextAggregator aggregator;
  EXPECT_EQ(aggregator.push("One. Two."), Sentences{"One."});
  aggregator.clear();
  EXPECT_EQ(aggregator.text(), "");
  EXPECT_EQ(aggregator.push("Three"), Sentences{});  // the candidate after "Two." is gone
  // The "." joins "Three" and F confirms it, so "Three." comes out whole while "Four" stays
  // pending.
  EXPECT_EQ(aggregator.push(". Four"), Sentences{"Three."});
  EXPECT_EQ(aggregator.flush(), "Four");
}

// Places each malformed sequence at the start, middle and end of a delta; every one must throw and
// leave the aggregator unchanged.
TEST(SentenceTextAggregator, RefusesBadUtf8AndChangesNothing) {
  const std::vector<std::string_view> bad = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"};
  for (const std::string_view sequence : bad) {
    // Built by append: g++ 12's -O3 -Wrestrict misreads std::string concatenation here.
    std::vector<std::string> deltas(3);
    // Each delta would cut a sentence if it were accepted, so a partly applied push would show in
    // the checks that follow.
    deltas[0].append(sequence).append("X y. Z");
    deltas[1].append("X").append(sequence).append("y");
    deltas[2].append("X y. Z").append(sequence);
    for (const std::string& delta : deltas) {
      SCOPED_TRACE(delta);
      SentenceTextAggregator aggregator;
      EXPECT_EQ(aggregator.push("A b. Hello."), Sentences{"A b."});
      // The refusal surfaces as a TypeError with a fixed message.
      EXPECT_EQ(failure_of([&] { (void)aggregator.push(delta); }), "TypeError: sentence delta must be a string");
      // The pending "Hello." is untouched by the refused delta.
      EXPECT_EQ(aggregator.text(), "Hello.");
      // The candidate left pending before the refused delta still cuts at the next confirming character.
      EXPECT_EQ(aggregator.push(")\u201D W"), Sentences{"Hello.)\u201D"});
      EXPECT_EQ(aggregator.flush(), "W");
    }
  }
}

// Multilingual texts beyond the samples.
const std::vector<std::string> multilingual = {
    "今日は晴れです。明日も晴れるでしょう！本当？はい、そうです。",
    "他说：“你好。”然后走了。【注意。】好的",
    "She said \u201CGo.\u201D Then left.\u201CNew\u201D start. (Really!) ['Yes.'] {Ok?} done",
    "Pi is 3.14159. Arabic-Indic \u0661.\u0662 works. x\u00B2.\u00B3 and \u2460.\u2461 too. 2. 3 then",
    "Well\u2026 maybe... Yes!!! \U0001F389 Great. \U0001F600 Done \U0001F44D\U0001F3FD. Bye?! ok",
    "नमस्ते। आप कैसे हैं॥ ठीक",
    "مرحبا؟ كيف حالك؛ جيد۔ شكرا ؏ تمام",
    "Բարեւ։ Ինչպես ես՞ Լավ՜ Այո",
    "ሰላም። እንዴት ነህ፧ ደህና፨ አመሰግናለሁ",
    "Dr. Dr. Dr. e.g. i.e. etc. vs. St. Jr.\nSr. Prof. MS. x",
};

// The combined result of one delivery: every sentence, the pending text, and what flush gave.
struct Outcome {
  Sentences sentences;
  std::string text;
  std::optional<std::string> flushed;
  // Defaulted equality compares all three members, so any difference in sentences, text or flush
  // fails.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Feeds deltas to a fresh aggregator, collecting sentences in order, then reads text() before
// flush().
Outcome deliver(const std::vector<std::string>& deltas) {
  SentenceTextAggregator aggregator;
  Outcome outcome;
  for (const std::string& delta : deltas) {
    for (std::string& sentence : aggregator.push(delta)) outcome.sentences.push_back(std::move(sentence));
  }
  outcome.text = aggregator.text();
  outcome.flushed = aggregator.flush();
  return outcome;
}

// The code points of `text` in pieces cut at the given code-point offsets (ascending).
std::vector<std::string> split(const std::u32string& text, const std::vector<std::size_t>& cuts) {
  // Offsets count code points, so no piece ever splits a multi-byte UTF-8 sequence.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    // A cut equal to the previous one gives an empty piece; cut 0 gives one at the start.
    pieces.push_back(platform::encode_utf8(std::u32string_view(text).substr(start, cut - start)));
    start = cut;
  }
  // The tail after the last cut, or the whole text when there are no cuts.
  pieces.push_back(platform::encode_utf8(std::u32string_view(text).substr(start)));
  return pieces;
}

// The outcome of a text pushed whole must match one code point per push, and 200 random cuttings
// of it.
TEST(SentenceTextAggregator, ChunkingNeverChangesTheOutcome) {
  std::vector<std::string> texts = multilingual;
  for (const Case& c : samples()) {
    std::string whole;
    for (const std::string& delta : c.deltas) whole += delta;
    texts.push_back(whole);
  }
  // A fixed seed makes the random cuts the same on every run.
  std::mt19937 random(20240517);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Outcome expected = deliver({text});
    // Every text here is valid UTF-8, so value() always holds.
    const std::u32string code_points = platform::decode_utf8(text).value();
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < code_points.size(); ++i) every.push_back(i);
    EXPECT_EQ(deliver(split(code_points, every)), expected);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::size_t> cuts;
      for (const std::size_t i : every) {
        // Each position is cut with a chance of one in four.
        if (random() % 4 == 0) cuts.push_back(i);
      }
      // Empty pieces too, now and then.
      if (round % 10 == 0) cuts.insert(cuts.begin(), 0);
      const Outcome outcome = deliver(split(code_points, cuts));
      // ASSERT stops at the first mismatch, giving the failing round.
      ASSERT_EQ(outcome, expected) << "round " << round;
    }
  }
}

// Deltas longer than the decoder's piece (some KiB) give the same outcome, and one bad byte at their
// very end still changes nothing.
TEST(SentenceTextAggregator, LargeDeltas) {
  // Repeats the multilingual texts until at least 20000 bytes, so one delta is far larger than the
  // decoder's piece.
  std::string text;
  while (text.size() < 20000) {
    for (const std::string& sample : multilingual) text += sample + " ";
  }
  const std::u32string code_points = platform::decode_utf8(text).value();
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < code_points.size(); ++i) every.push_back(i);
  // The reference is one code point per push, which never makes a delta large.
  const Outcome expected = deliver(split(code_points, every));
  EXPECT_GT(expected.sentences.size(), 100u);
  EXPECT_EQ(deliver({text}), expected);
  // Cuts at a quarter, one code point later, and at three quarters, mixing huge pieces with a
  // one-code-point piece.
  EXPECT_EQ(deliver(split(code_points, {code_points.size() / 4, code_points.size() / 4 + 1, code_points.size() * 3 / 4})), expected);

  SentenceTextAggregator aggregator;
  // "Hello." stays pending: nothing has confirmed it yet.
  EXPECT_EQ(aggregator.push("Hello."), Sentences{});
  // Two bytes of an unfinished three-byte sequence at the end of a 20000-byte delta still refuse
  // the whole push.
  EXPECT_EQ(failure_of([&] { (void)aggregator.push(text + "\xE2\x82"); }), "TypeError: sentence delta must be a string");
  // The pending "Hello." survived the refused push; the X confirms it.
  EXPECT_EQ(aggregator.push(" X"), Sentences{"Hello."});
}

// Checks the actual cuts for three multilingual texts, where the chunking test only compares
// deliveries.
TEST(SentenceTextAggregator, MultilingualEndings) {
  const Outcome cjk = deliver({multilingual[1]});
  // The full-width closing quote and bracket stay with the sentence they close.
  EXPECT_EQ(cjk.sentences, (Sentences{"他说：“你好。”", "然后走了。", "【注意。】"}));
  EXPECT_EQ(cjk.flushed, "好的");
  const Outcome quotes = deliver({multilingual[2]});
  EXPECT_EQ(quotes.sentences, (Sentences{"She said \u201CGo.\u201D", "Then left.", "\u201CNew\u201D start.",
                                         "(Really!)", "['Yes.']", "{Ok?}"}));
  const Outcome numbers = deliver({multilingual[3]});
  EXPECT_EQ(numbers.sentences, (Sentences{"Pi is 3.14159.", "Arabic-Indic \u0661.\u0662 works.",
                                          "x\u00B2.\u00B3 and \u2460.\u2461 too."}));
  // "2. 3 then" is never cut: the character confirming "2." is the digit 3, which the decimal rule
  // rejects.
  EXPECT_EQ(numbers.flushed, "2. 3 then");
}

}  // namespace
}  // namespace kelmo::core::synthesis
