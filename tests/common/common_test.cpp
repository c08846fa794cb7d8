/*
 * Pins the exact results of the shared helpers for JSON text, ids and digests, Unicode, time
 * stamps, files and descriptors. Expected values are mostly literal bytes, so a change in spacing,
 * escaping or rounding shows up as a failure. Many tests walk a table of cases and print the case
 * at hand when it fails. The tests share no state and may run in any order; those that need files
 * work in a temporary folder of their own.
 */
#include "common/clock.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/json_text.h"
#include "common/posix_io.h"
#include "common/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

namespace brelvo {
namespace {

TEST(FormatFloat, ShortestRoundTripInPythonLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The neighbours mark where the layout changes: 0.0001 and 1e15 are written out in full, while
  // 1e-05 and 1e16 take an exponent of at least two digits. Whole numbers keep their ".0" and
  // negative zero its sign.
  const Case cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {45.0, "45.0"},
      {0.3, "0.3"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {-2.5e-07, "-2.5e-07"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.0 / 3.0, "0.6666666666666666"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(Dumps, CompactFormUsesSpacedSeparatorsAndEscapes) {
  // Keys must come out in the order of insertion: sorted by bytes, "emoji" would stand before "é".
  json v = json::object();
  v["a"] = 1;
  v["b"] = json::array({true, nullptr, 2.0});
  v["é"] = "naïve \"q\"\n\x01";
  // U+1F600 lies beyond 16 bits, so the ASCII form needs two escapes: 0x1F600 less 0x10000 is
  // 0xF600, which splits into d83d and de00.
  v["emoji"] = "\xF0\x9F\x98\x80";
  EXPECT_EQ(dumps_compact(v),
            "{\"a\": 1, \"b\": [true, null, 2.0], \"\\u00e9\": \"na\\u00efve \\\"q\\\"\\n\\u0001\", "
            "\"emoji\": \"\\ud83d\\ude00\"}");
}

TEST(Dumps, PrettyFormIndentsTwoBlanksWithoutTrailingNewline) {
  json v = json::object();
  v["x"] = json::array({1, 2});
  v["y"] = json::object();
  v["z"] = json::array();
  // Empty containers stay on one line, while filled ones put each element on a line of its own.
  EXPECT_EQ(dumps_pretty(v), "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"y\": {},\n  \"z\": []\n}");
}

TEST(Dumps, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because "b" is a hexadecimal digit and would otherwise become part of the
  // \xff escape.
  EXPECT_EQ(dumps_compact(json(std::string("a\xff"
                                           "b"))),
            "\"a\\ufffdb\"");
  EXPECT_EQ(dumps(json(std::string("\xc3\xa9")), {.indent = -1, .ensure_ascii = false}), "\"\xc3\xa9\"");
  // A cut or disguised sequence (an encoded surrogate) is replaced byte by byte, in both forms.
  const std::string bad =
      "a\xe2\x82"
      "b\xed\xa0\x80";
  // One replacement for each bad byte: two for the cut sequence e2 82, three for the surrogate ed
  // a0 80.
  EXPECT_EQ(dumps_compact(json(bad)), "\"a\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(dumps(json(bad), {.indent = -1, .ensure_ascii = false}),
            "\"a\xef\xbf\xbd\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  EXPECT_EQ(parse_json("[[1]]", 2), json::array({json::array({1})}));
  EXPECT_THROW(parse_json("[[[1]]]", 2), JsonTooDeep);
  // Objects and arrays count alike: two objects and one array make three levels, one over the
  // limit.
  EXPECT_THROW(parse_json("{\"a\": {\"b\": [1]}}", 2), JsonTooDeep);
  // The escaped quote must not end the text for the depth count. If it did, the two brackets after
  // it would bring the depth to three and the input would be refused.
  EXPECT_EQ(parse_json("[\"[[[\\\"[[\"]", 2), json::array({"[[[\"[["})) << "brackets in texts do not count";
}

TEST(RawDecode, OneValueAtAnOffsetTheRestIgnored) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::optional<json> value;
    std::size_t read;
  };
  // The last number is how far the attempt read, counted from the offset and not from the start of
  // the text. A failed attempt reports it too: "{ not json }" is read to its closing brace, 12
  // characters, and an unclosed object to the end of the text.
  const std::vector<Case> cases = {
      {"say {\"a\": [1, {\"b\": \"}]\\\"\"}]} and more }", 4, json::parse(R"({"a": [1, {"b": "}]\""}]})"), 25},
      {"[1, 2] [3]", 0, json::array({1, 2}), 6},
      {"x \"q\\\"uote\" y", 2, json("q\"uote"), 9},
      {"n 42, 7", 2, json(42), 2},
      {"{ not json } {}", 0, std::nullopt, 12},
      {"{\"open\": [1, 2", 0, std::nullopt, 14},
      {"{", 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A start value that no case expects, so a count left unset is noticed.
    std::size_t read = 99;
    auto value = raw_decode(c.text, c.offset, &read);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(read, c.read) << c.text;
  }
  // Deeper than the limit is no value, found without reading to the end.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  std::size_t read = 0;
  EXPECT_FALSE(raw_decode(deep, 0, &read).has_value());
  // Reading stops at the first bracket past the limit.
  EXPECT_EQ(read, TOLERANT_MAX_DEPTH + 1);
  // Starting this far in leaves exactly as many openers as the limit allows, and the surplus
  // closers count as ignored rest. The text suits this check only while the limit is below 300.
  EXPECT_TRUE(raw_decode(deep, 300 - TOLERANT_MAX_DEPTH).has_value());
}

TEST(TryParseJson, WholeTextOnly) {
  EXPECT_EQ(try_parse_json("  {\"a\": null}\n"), json::parse(R"({"a": null})"));
  // A JSON null is a value that was found, distinct from the empty optional that stands for a
  // failure.
  EXPECT_EQ(try_parse_json("null"), json(nullptr));
  EXPECT_FALSE(try_parse_json("{} {}").has_value());
  EXPECT_FALSE(try_parse_json("").has_value());
  EXPECT_FALSE(try_parse_json("{'a': 1}").has_value());
  // The limit lies between these two lines: 256 levels are accepted, 257 are not.
  EXPECT_FALSE(try_parse_json(std::string(257, '[') + std::string(257, ']')).has_value());
  EXPECT_TRUE(try_parse_json(std::string(256, '[') + std::string(256, ']')).has_value());
}

TEST(JsonSalvage, FirstDecodableOpenerAndABoundOnFailedAttempts) {
  // "{oops}" fails and the scan moves on to the next brace. "[1]" is passed over because only '{'
  // was asked for, and the first object that decodes wins over the later one.
  JsonSalvage wrapped("Sure: {oops} [1] then {\"k\": [2]} and {\"z\": 3}");
  EXPECT_EQ(wrapped.first_at('{'), json::parse(R"({"k": [2]})"));
  EXPECT_FALSE(wrapped.exhausted());

  // Each opener starts a value that never closes, so every failed attempt reads far; the shared
  // budget ends the scan long before the one valid object at the end is reached.
  std::string hostile;
  for (int i = 0; i < 2000; ++i) hostile += "{\"a\": ";
  hostile += "{\"ok\": 1}";
  JsonSalvage salvage(hostile);
  EXPECT_FALSE(salvage.first_at('{').has_value());
  EXPECT_TRUE(salvage.exhausted());
  EXPECT_FALSE(salvage.first_at('[').has_value());

  // The same shape, short: the budget allows reaching it.
  std::string shallow;
  // The openers at 0, 6 and 12 fail, and the attempt at 18 finds the closed object.
  for (int i = 0; i < 3; ++i) shallow += "{\"a\": ";
  shallow += "{\"ok\": 1}";
  EXPECT_EQ(JsonSalvage(shallow).first_at('{'), json::parse(R"({"ok": 1})"));
}

TEST(Ids, DigestsAndRandomIdsHaveTheirShapes) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_prefix("abc", 16), "ba7816bf8f01cfea");
  std::string token = token_urlsafe(32);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, token_urlsafe(32));
  std::string uuid = random_uuid_hex();
  ASSERT_EQ(uuid.size(), 32u);
  // Without hyphens the version digit of a UUID stands at index 12, and 4 marks a random one.
  EXPECT_EQ(uuid[12], '4');
  EXPECT_EQ(new_store_id().size(), 16u);
  EXPECT_EQ(new_note_id().size(), 12u);
  // The bits of fb ff fall into the groups 62, 63 and 60. The first two are the characters in
  // which the URL alphabet differs from plain base64, and no padding follows.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Ids, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  // Equal up to the shorter length is not enough.
  EXPECT_FALSE(constant_time_equals("secret", "secret "));
  EXPECT_FALSE(constant_time_equals("", "x"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(Text, FullUnicodeLowerCasing) {
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), unicode_lower("οδος"));
  // The capital sigma becomes a final one at the end of a word, so the result depends on the
  // position of a letter.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  // One code point becomes two, i and a combining dot, so lower-casing can lengthen a text.
  EXPECT_EQ(unicode_lower("İstanbul"), "i̇stanbul");
  EXPECT_EQ(unicode_lower("ÄÖÜ Straße"), "äöü straße");
}

TEST(Text, CaseFoldingMakesCaseVariantsEqual) {
  // Folding goes further than lower-casing: ß and final sigma meet their other forms.
  EXPECT_EQ(unicode_casefold("STRASSE"), unicode_casefold("Straße"));
  EXPECT_NE(unicode_lower("STRASSE"), unicode_lower("Straße"));
  EXPECT_EQ(unicode_casefold("ΟΔΟΣ"), unicode_casefold("οδοσ"));
  EXPECT_EQ(unicode_casefold("Café"), "café");
}

TEST(Text, CodePointCuts) {
  // Five code points in nine bytes. The cuts count code points, so they never split the two bytes
  // of ñ or the four of the emoji.
  std::string s = "añb😀c";
  EXPECT_EQ(code_point_count(s), 5u);
  EXPECT_EQ(utf8_head(s, 2), "añ");
  EXPECT_EQ(utf8_tail(s, 2), "😀c");
  EXPECT_EQ(utf8_head(s, 10), s);
  EXPECT_EQ(trim("  x y \n"), "x y");
}

TEST(Text, Utf8ValidityAgreesWithSanitizing) {
  // U+FFFD itself, ef bf bd, is valid input. Finding it in a sanitized text therefore does not
  // prove that something was replaced.
  for (std::string valid : {"", "plain", "\xc3\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\x7f"}) {
    EXPECT_TRUE(utf8_valid(valid)) << valid;
    EXPECT_EQ(utf8_sanitize(valid), valid);
  }
  // Stray byte, overlong form, surrogate, cut sequence, past U+10FFFF.
  for (std::string invalid : {"a\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(utf8_valid(invalid)) << invalid;
    EXPECT_NE(utf8_sanitize(invalid), invalid);
    EXPECT_TRUE(utf8_valid(utf8_sanitize(invalid)));
  }
}

TEST(Text, QuotedTextsEscapeEachByteTheirOwnWay) {
  struct Case {
    std::string text;
    std::string json;     // as the JSON writer quotes it (ensure_ascii)
    std::string literal;  // as quoted_literal does
  };
  // The two forms part in several places: JSON escapes the double quote, the literal the single
  // one; \b and \f have short forms only in JSON; 7f stays raw in JSON; é is escaped in JSON and
  // kept in the literal. The NUL case is built by length, since a plain literal would end at it.
  const Case cases[] = {
      {"plain ~", R"("plain ~")", R"('plain ~')"},
      {"\"", R"("\"")", R"('"')"},
      {"'", R"("'")", R"('\'')"},
      {"\\", R"("\\")", R"('\\')"},
      {"\n", R"("\n")", R"('\n')"},
      {"\r", R"("\r")", R"('\r')"},
      {"\t", R"("\t")", R"('\t')"},
      {"\b", R"("\b")", R"('\x08')"},
      {"\f", R"("\f")", R"('\x0c')"},
      {std::string(1, '\0'), R"("\u0000")", R"('\x00')"},
      {"\x0b", R"("\u000b")", R"('\x0b')"},
      {"\x1f", R"("\u001f")", R"('\x1f')"},
      {"\x7f", "\"\x7f\"", R"('\x7f')"},
      {"\xc3\xa9", R"("\u00e9")", "'\xc3\xa9'"},
      {"a'b\"c\\d\n", R"("a'b\"c\\d\n")", R"('a\'b"c\\d\n')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps_compact(json(c.text)), c.json) << c.literal;
    EXPECT_EQ(quoted_literal(c.text), c.literal);
  }
}

TEST(Clock, UtcStampHasMillisecondsAndZ) {
  // 123999 microseconds must give .123: the fraction is cut, not rounded up to .124.
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::microseconds(123999);
  EXPECT_EQ(utc_iso(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(utc_date(t), "2023-11-14");
  EXPECT_EQ(utc_now_iso().size(), 24u);
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  testing::TempDir dir;
  // The folder "sub" does not exist yet; the write has to create it.
  fs::path p = dir / "sub" / "secret.json";
  write_file_atomic(p, "one", {.owner_only = true});
  // The second write goes over an existing file, and the mode checked below must hold after that
  // as well.
  write_file_atomic(p, "two", {.owner_only = true});
  EXPECT_EQ(*read_file(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
  EXPECT_FALSE(read_file(dir / "missing").has_value());
}

TEST(Files, ConcurrentWritersNeverLeaveAMixedFile) {
  testing::TempDir dir;
  fs::path p = dir / "f.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes one letter of its own, so a file mixed from two writes would hold two
      // different letters. Which thread writes last is left open.
      for (int i = 0; i < 50; ++i) write_file_atomic(p, std::string(4096, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::string content = *read_file(p);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(Files, AFailedReplaceNamesTheOperationAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // A folder that is not empty stands where the file should go, so the failure comes at the final
  // rename, when the temporary file already exists.
  fs::create_directories(dir / "queue.json" / "inside");
  try {
    write_file_atomic(dir / "queue.json", "new");
    FAIL() << "a folder in place of the file was replaced";
  } catch (const FileError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("rename onto ")) << e.what();
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The one entry is the folder "queue.json" itself.
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
  EXPECT_THROW(append_file(dir / "queue.json", "line\n"), FileError);
}

TEST(PosixIo, WholeTransfersThroughPipesAndSockets) {
  // Through a pipe (64 KiB at a time): every byte arrives, in order, however the kernel splits it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  std::string sent;
  // More than the pipe is expected to hold, so the writer blocks until the reader drains it and
  // needs its own thread. The pattern repeats every 23 bytes, which does not divide 64 KiB, so a
  // lost or swapped block would show.
  for (int i = 0; i < 300000; ++i) sent += static_cast<char>('a' + i % 23);
  std::thread writer([&] {
    EXPECT_TRUE(write_fully(write_end.get(), sent));
    // The reader sees the end only when the write end is closed; without this read_to_end would
    // wait forever.
    write_end.reset();
  });
  // Text already in the string must survive: the bytes read are appended.
  std::string got = "kept:";
  EXPECT_TRUE(read_to_end(read_end.get(), got));
  writer.join();
  EXPECT_EQ(got, "kept:" + sent);

  // A socket whose peer has gone: an error to report, not a signal that ends the process.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd ours(pair[0]);
  ::close(pair[1]);
  // Cleared so that the EPIPE checked below comes from this send.
  errno = 0;
  EXPECT_FALSE(send_fully(ours.get(), "request"));
  EXPECT_EQ(errno, EPIPE);

  // Positional reads stop at the end of the file.
  testing::TempDir dir;
  write_file_atomic(dir / "f", "0123456789");
  UniqueFd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[16];
  // 16 bytes are asked for, but only 6 of the 10 lie past offset 4; the short count is the result,
  // not an error.
  EXPECT_EQ(pread_fully(file.get(), buf, sizeof buf, 4), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(file.close(), 0);
  EXPECT_FALSE(file.valid());
}

}  // namespace
}  // namespace brelvo
