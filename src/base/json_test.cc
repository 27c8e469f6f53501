/*
 * Runs the JSON decoders and the writer on literal texts and compares the outcome with literal
 * values. The small records below list their fields in DescribeJson; a decoder fills them from the
 * text, and the test then reads the members or the error message. Several tests loop over a table
 * of cases and use SCOPED_TRACE to name the one that fails. Error texts are compared in full, so a
 * change of wording in the codec shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brantel::json {
namespace {

// The element type of Sample's record list; its field name appears as the last part of the path in
// nested type failures.
struct Inner {
  static constexpr const char* kJsonName = "Inner";
  std::string name;
  void DescribeJson(FieldSet& f) { f.String("name", &name); }
};

// Covers the plain, optional, raw and list field kinds in one record. kJsonName is the name that
// type failures print before the field, as in "Sample.count".
struct Sample {
  static constexpr const char* kJsonName = "Sample";
  std::string text;
  std::optional<std::string> opt_text;
  int64_t count = 0;
  std::optional<int64_t> opt_count;
  bool flag = false;
  std::string raw;
  std::optional<std::vector<std::string>> list;
  std::optional<std::vector<Inner>> inners;

  void DescribeJson(FieldSet& f) {
    f.String("text", &text);
    f.OptString("optText", &opt_text);
    f.Int("count", &count);
    f.OptInt("optCount", &opt_count);
    f.Bool("flag", &flag);
    f.Raw("raw", &raw);
    f.OptStringList("list", &list);
    f.RecordList("inners", &inners);
  }
};

// Several fields that may take over the decoder's buffer, next to one that is copied, so that
// values compete for the buffer within one text.
struct Taking {
  static constexpr const char* kJsonName = "Taking";
  std::string small;
  std::string big;
  std::string raw;
  std::string plain;
  void DescribeJson(FieldSet& f) {
    f.TakeString("small", &small);
    f.TakeString("big", &big);
    f.TakeRaw("raw", &raw);
    f.String("plain", &plain);
  }
};

TEST(JsonDecodeTaking, ValuesReadAsTheOrdinaryFieldsWould) {
  struct Case {
    std::string json;
    std::string small, big, raw, plain;
    std::string error;
  };
  // Where a key is repeated the last value wins, even if an earlier one was longer and so the
  // better candidate for the buffer. null leaves a taken string alone, but a raw field receives
  // the text "null". A value of the wrong kind does not stop the later "plain" from being read.
  const Case cases[] = {
      {R"({"small":"a","big":"QUJD\r\nREVG\/+","raw":{"k":[1, "]"]},)"
       R"("plain":"p"})",
       "a", "QUJD\r\nREVG/+", R"({"k":[1, "]"]})", "p", ""},
      {R"({"big":"\u00e9\ud83d\ude00\ud800x\"\\\b\f\t"})", "",
       "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\"\\\b\f\t", "", "", ""},
      {R"({"big":"first","big":"second, the longer"})", "", "second, the longer",
       "", "", ""},
      {R"({"big":"second, the longer","small":"x","big":"third"})", "x",
       "third", "", "", ""},
      {R"({"big":null,"raw":null})", "", "", "null", "", ""},
      {R"({"big":5,"plain":"still read"})", "", "", "", "still read",
       "json: cannot unmarshal number into field Taking.big of type string"},
      {"{\"big\":\"bad \xff byte\"}", "", "bad \xef\xbf\xbd byte", "", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each text is decoded twice, first by Decode and then by DecodeTaking, against the same
    // expectations.
    for (int taking = 0; taking < 2; ++taking) {
      Taking t;
      Status s;
      if (taking) {
        // DecodeTaking may change its input, so it gets a copy and the table entry stays intact.
        std::string text = c.json;
        s = DecodeTaking(&text, &t);
      } else {
        s = Decode(c.json, &t);
      }
      // A Status tests true on success, and error() is read only when it does not.
      EXPECT_EQ(s ? "" : s.error().message(), c.error);
      EXPECT_EQ(t.small, c.small);
      EXPECT_EQ(t.big, c.big);
      EXPECT_EQ(t.raw, c.raw);
      EXPECT_EQ(t.plain, c.plain);
    }
  }
}

TEST(JsonDecodeTaking, TheLargestValueTakesTheBufferOver) {
  std::string text = R"({"small":"s","big":")" + std::string(100000, 'A') +
                     R"(","plain":"p"})";
  // Comparing addresses shows whether the buffer was handed over; the contents alone would look
  // the same after a copy. The value is long enough to need heap storage, whose address survives a
  // move of the string.
  const char* before = text.data();
  Taking t;
  ASSERT_TRUE(DecodeTaking(&text, &t));
  EXPECT_EQ(t.big, std::string(100000, 'A'));
  EXPECT_EQ(t.big.data(), before);  // moved to the front, not copied
  // "small" lies near the front of the text, where the big value is moved to, so it has to be
  // saved before that move.
  EXPECT_EQ(t.small, "s");

  // The frame decoder hands its buffer over the same way.
  std::string frame =
      R"({"raw":{"big":")" + std::string(100000, 'B') + R"("}})";
  size_t length = frame.size();
  // The padding is added before the address is noted, because growing the string may move its
  // storage to another place.
  frame.resize(length + kPadding);
  before = frame.data();
  Taking outer;
  FieldSet fields;
  outer.DescribeJson(fields);
  ASSERT_TRUE(DecodeFirstInPlace(&frame, length, fields, "Taking"));
  EXPECT_EQ(outer.raw.data(), before);
  Taking inner;
  // The same storage changes hands twice: from the frame to outer.raw, then from there to
  // inner.big. A document nested in a frame thus ends up at the address where the frame began.
  ASSERT_TRUE(DecodeTaking(&outer.raw, &inner));
  EXPECT_EQ(inner.big, std::string(100000, 'B'));
  EXPECT_EQ(inner.big.data(), before);
}

TEST(JsonDecode, FillsFieldsByKey) {
  Sample s;
  // Also covers an empty text and a zero in optional fields, both of which count as present, a
  // null inside a record list, and a nested value under a key that no field takes.
  ASSERT_TRUE(Decode(R"({"text":"a\u00e9\n","optText":"","count":-42,)"
                     R"("optCount":0,"flag":true,"raw":{"x":[1, 2]},)"
                     R"("list":["p","q"],"inners":[{"name":"n1"},null],)"
                     R"("unknown":{"deep":[1,2,{"k":"v"}]}})",
                     &s));
  EXPECT_EQ(s.text, "a\xc3\xa9\n");
  EXPECT_EQ(s.opt_text, std::optional<std::string>(""));
  EXPECT_EQ(s.count, -42);
  EXPECT_EQ(s.opt_count, std::optional<int64_t>(0));
  EXPECT_TRUE(s.flag);
  // The space after the comma survives: a raw field keeps the text as written and does not format
  // it anew.
  EXPECT_EQ(s.raw, R"({"x":[1, 2]})");
  ASSERT_TRUE(s.list.has_value());
  EXPECT_EQ(*s.list, (std::vector<std::string>{"p", "q"}));
  ASSERT_TRUE(s.inners.has_value());
  ASSERT_EQ(s.inners->size(), 2u);
  EXPECT_EQ((*s.inners)[0].name, "n1");
  // The null element still takes a place in the list, as a record with default values.
  EXPECT_EQ((*s.inners)[1].name, "");
}

// The two keys differ in letter case alone. "key" is listed first, which decides where an inexact
// spelling goes.
struct Two {
  static constexpr const char* kJsonName = "Two";
  std::string lower, upper;
  void DescribeJson(FieldSet& f) {
    f.String("key", &lower);
    f.String("KEY", &upper);
  }
};

TEST(JsonDecode, ExactKeyWinsOverCaseInsensitiveMatch) {
  Two t;
  // "KEY" comes first in the text and could also fold onto the first field; the exact match sends
  // it to the second.
  ASSERT_TRUE(Decode(R"({"KEY":"u","Key":"folded"})", &t));
  EXPECT_EQ(t.upper, "u");
  // "Key" matches no field exactly, so it goes to the first that folds.
  EXPECT_EQ(t.lower, "folded");

  Sample s;
  ASSERT_TRUE(Decode(R"({"TEXT":"x","OPTCOUNT":7})", &s));
  EXPECT_EQ(s.text, "x");
  EXPECT_EQ(s.opt_count, std::optional<int64_t>(7));
}

TEST(JsonDecode, RestSeesEveryOtherKeyAsWritten) {
  std::vector<std::string> seen;
  std::string kept;
  FieldSet f;
  f.String("kept", &kept);
  f.Rest([&seen](std::string_view key, Value& v) {
    std::string text;
    // The kind is tested before GetString, since calling that on the array would record a type
    // failure and make the decode fail.
    seen.push_back(std::string(key) + "=" +
                   (v.kind() == Value::Kind::kString && v.GetString(&text)
                        ? text
                        : v.RawJson()));
  });
  ASSERT_TRUE(DecodeFields(
      R"({"Path":"a","kept":"k","path":[1],"KEPT":"K","path":"b"})", f, "t"));
  // "KEPT" still folds onto the field; the rest arrive in order.
  EXPECT_EQ(kept, "K");
  EXPECT_EQ(seen, (std::vector<std::string>{"Path=a", "path=[1]", "path=b"}));
}

TEST(JsonDecode, NullLeavesPlainFieldsAndClearsOptionalOnes) {
  Sample s;
  // Every preset differs from the member's default, so a field that was wrongly reset would show.
  s.text = "keep";
  s.count = 5;
  s.flag = true;
  s.opt_text = "gone";
  s.opt_count = 9;
  s.list = std::vector<std::string>{"gone"};
  ASSERT_TRUE(Decode(R"({"text":null,"count":null,"flag":null,)"
                     R"("optText":null,"optCount":null,"list":null,)"
                     R"("raw":null})",
                     &s));
  EXPECT_EQ(s.text, "keep");
  EXPECT_EQ(s.count, 5);
  EXPECT_TRUE(s.flag);
  EXPECT_FALSE(s.opt_text.has_value());
  EXPECT_FALSE(s.opt_count.has_value());
  EXPECT_FALSE(s.list.has_value());
  EXPECT_EQ(s.raw, "null");

  Sample untouched;
  untouched.text = "keep";
  // A top-level null counts as success and not as a value of the wrong kind.
  ASSERT_TRUE(Decode("null", &untouched));
  EXPECT_EQ(untouched.text, "keep");
}

TEST(JsonDecode, TypeFailuresComeAfterTheRestIsDecoded) {
  struct Case {
    std::string input;
    std::string want_error;
  };
  // In the first five cases "text" follows the bad value, which shows that decoding went on past
  // it. 9223372036854775808 is one more than the largest int64_t. An integer field quotes a number
  // that it cannot hold, whereas a bool or string field names just the kind.
  const Case cases[] = {
      {R"({"count":"12","text":"after"})",
       "json: cannot unmarshal string into field Sample.count of type int64"},
      {R"({"count":1.5,"text":"after"})",
       "json: cannot unmarshal number 1.5 into field Sample.count of type "
       "int64"},
      {R"({"count":1e3,"text":"after"})",
       "json: cannot unmarshal number 1e3 into field Sample.count of type "
       "int64"},
      {R"({"optCount":9223372036854775808,"text":"after"})",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "Sample.optCount of type int64"},
      {R"({"flag":1,"text":"after"})",
       "json: cannot unmarshal number into field Sample.flag of type bool"},
      {R"({"text":"after","list":"x"})",
       "json: cannot unmarshal string into field Sample.list of type "
       "[]string"},
      {R"({"text":"after","inners":[{"name":5}]})",
       "json: cannot unmarshal number into field Sample.inners.name of type "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Sample s;
    auto status = Decode(c.input, &s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want_error);
    EXPECT_EQ(s.text, "after");
  }
}

TEST(JsonDecode, IntegerRange) {
  Sample s;
  // The lowest int64_t has a magnitude one above the highest, so negating a parsed positive number
  // would overflow. "-0" is a valid integer and reads as 0.
  ASSERT_TRUE(Decode(R"({"count":-9223372036854775808,"optCount":-0})", &s));
  EXPECT_EQ(s.count, INT64_MIN);
  EXPECT_EQ(s.opt_count, std::optional<int64_t>(0));
}

TEST(JsonDecode, SyntaxAndEndOfInputFailures) {
  struct Case {
    std::string input;
    std::string whole_error;  // Decode
    std::string first_error;  // DecodeFirst
  };
  // The two messages differ only where the input ends too early; malformed text reads the same
  // from both decoders. Blank input and a cut-off value share one message in Decode but have two
  // in DecodeFirst.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t", "unexpected end of JSON input", "EOF"},
      {R"({"text":"a)", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"text":)", "unexpected end of JSON input", "unexpected EOF"},
      {"{\"count\":12", "unexpected end of JSON input", "unexpected EOF"},
      {"tru", "unexpected end of JSON input", "unexpected EOF"},
      {"abc", "invalid character 'a' looking for beginning of value",
       "invalid character 'a' looking for beginning of value"},
      {R"({"text" "a"})", "invalid character '\"' after object key",
       "invalid character '\"' after object key"},
      {R"({"text":"a" "b"})",
       "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {R"({text:1})",
       "invalid character 't' looking for beginning of object key string",
       "invalid character 't' looking for beginning of object key string"},
      {"{\"text\":\"a\x01\"}", "invalid character '\\x01' in string literal",
       "invalid character '\\x01' in string literal"},
      {R"({"text":"\q"})", "invalid character 'q' in string escape code",
       "invalid character 'q' in string escape code"},
      {R"({"count":-x})", "invalid character 'x' in numeric literal",
       "invalid character 'x' in numeric literal"},
      {R"({"flag":trux})",
       "invalid character 'x' in literal true (expecting 'e')",
       "invalid character 'x' in literal true (expecting 'e')"},
      {R"([1,2)", "unexpected end of JSON input", "unexpected EOF"},
      {R"([1 2])", "invalid character '2' after array element",
       "invalid character '2' after array element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Separate records, so that neither decoder sees what the other may have set.
    Sample whole, first;
    auto w = Decode(c.input, &whole);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.whole_error);
    auto f = DecodeFirst(c.input, &first);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.first_error);
  }
}

TEST(JsonDecode, FirstValueIgnoresWhatFollows) {
  Sample s;
  // The bytes after the closing brace are neither valid UTF-8 nor JSON; success shows that they
  // were not examined.
  ASSERT_TRUE(DecodeFirst("{\"text\":\"a\"} \xff\xfe garbage {", &s));
  EXPECT_EQ(s.text, "a");
  auto whole = Decode(R"({"text":"a"} x)", &s);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "invalid character 'x' after top-level value");
}

TEST(JsonDecode, WrongTopLevelKind) {
  Sample s;
  // No field is involved, so the message names the record type and has no field path.
  auto status = Decode("[1]", &s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "json: cannot unmarshal array into value of type Sample");
}

TEST(JsonDecode, InvalidUtf8AndLoneSurrogatesReadAsReplacement) {
  Sample s;
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // 'b' is one.
  ASSERT_TRUE(Decode("{\"text\":\"a\xff" "b\xe2\x82\",\"raw\":\"\xc0\"}", &s));
  // A cut-off sequence gives one replacement per byte: E2 82 becomes two U+FFFD.
  EXPECT_EQ(s.text, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(s.raw, "\"\xef\xbf\xbd\"");
  // A high surrogate followed by a plain letter and a low one with nothing before it each become
  // U+FFFD. The last two escapes form a pair and give U+1F600, which is F0 9F 98 80 in UTF-8.
  ASSERT_TRUE(Decode(R"({"text":"\ud800x\udc00\ud83d\ude00"})", &s));
  EXPECT_EQ(s.text, "\xef\xbf\xbdx\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(JsonDecode, DeepNestingInAnIgnoredKey) {
  // "text" stands behind the nested arrays, so it is found only if the ignored value is skipped to
  // its exact end.
  std::string deep = "{\"unknown\":" + std::string(3000, '[') +
                     std::string(3000, ']') + ",\"text\":\"ok\"}";
  Sample s;
  ASSERT_TRUE(Decode(deep, &s));
  EXPECT_EQ(s.text, "ok");
}

// The decoder's room per level follows the value's own nesting: a value
// as deep as the check allows is read whole, and one walked to its bottom
// is walked all the way, at the check's limit and well below it.
TEST(JsonDecode, NestingUpToTheLimitIsDecoded) {
  // The object around the arrays is one level too, so 9999 arrays make 10000 in all, exactly what
  // the scanner allows.
  for (int levels : {1, 40, 1000, 9999}) {
    SCOPED_TRACE(levels);
    std::string nested =
        std::string(levels, '[') + "7" + std::string(levels, ']');
    Sample s;
    ASSERT_TRUE(Decode("{\"raw\":" + nested + "}", &s));
    EXPECT_EQ(s.raw, nested);
    if (levels > 1000) continue;  // the walk below recurses on the stack

    int reached = 0;
    int64_t bottom = 0;
    // Declared as std::function and captured by reference because the lambda passes itself on to
    // ForEachElement; an auto variable could not be used in its own initializer.
    std::function<void(Value&)> walk = [&](Value& v) {
      if (v.kind() != Value::Kind::kArray) {
        v.GetInt(&bottom);
        return;
      }
      ++reached;
      v.ForEachElement(walk, "[]");
    };
    FieldSet fields;
    fields.Custom("deep", walk);
    ASSERT_TRUE(DecodeFields("{\"deep\":" + nested + "}", fields, "T"));
    // One count per array, so a walk that stopped early would give less than `levels`.
    EXPECT_EQ(reached, levels);
    EXPECT_EQ(bottom, 7);
  }
  Sample s;
  // 10000 arrays inside the object make 10001 levels, one more than the limit.
  EXPECT_FALSE(Decode(
      "{\"raw\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
      &s));
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // '<', '>', '&' and the separators U+2028 and U+2029 are escaped although JSON does not require
  // it, while '/' and 0x7f go out as they are. The control-character input needs an explicit
  // length because it begins with a NUL. ED A0 80 is a surrogate put into UTF-8 form, which is
  // invalid, so each of its three bytes is replaced.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xffz\xe2\x82", R"("a\ufffdz\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, WriterPlacesCommasAndNulls) {
  // No call here writes a comma; the writer has to place them between members and between
  // elements, including before the raw text.
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Int(-7);
  w.Key("b");
  w.OptString(std::nullopt);
  w.Key("c");
  // An empty list is written as [], the absent one below as null, so a reader can tell them apart.
  w.StringList({});
  w.Key("d");
  w.OptStringList(std::nullopt);
  w.Key("e");
  // Four bytes leave one over after a group of three, so the Base64 text ends in padding: FF 00 10
  // gives "/wAQ" and 20 gives "IA==".
  const uint8_t bytes[] = {0xff, 0x00, 0x10, 0x20};
  w.Bytes(bytes);
  w.Key("f");
  w.BeginArray();
  w.Bool(true);
  w.Raw(R"({"x":1})");
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.text(),
            R"({"a":-7,"b":null,"c":[],"d":null,"e":"/wAQIA==","f":[true,{"x":1}]})");
}

TEST(JsonEncode, IndentLaysOutOneMemberPerLine) {
  // Empty arrays and objects stay closed on one line instead of being opened over two.
  EXPECT_EQ(Indent(R"({"name":"x","list":["a","b"],"empty":[],"o":{}})"),
            "{\n  \"name\": \"x\",\n  \"list\": [\n    \"a\",\n    \"b\"\n"
            "  ],\n  \"empty\": [],\n  \"o\": {}\n}");
  // The comma, colon and braces here stand inside a string, after an escaped backslash, and must
  // not cause line breaks or added spaces.
  EXPECT_EQ(Indent(R"({"p":"C:\\a, b: {c}"})"),
            "{\n  \"p\": \"C:\\\\a, b: {c}\"\n}");
}

}  // namespace
}  // namespace brantel::json
