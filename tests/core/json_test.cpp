/*
 * Exercises the JSON layer: timestamp parsing and whole-second formatting, strict standard base64,
 * and the encoder and decoder driven by a record's fromJSON and toJSON. Sample covers every field
 * kind, and Outer nests it so decoding errors can be checked for the indexed, dotted path they
 * report. Decoding failures surface as JSONDecodingError, except a string that decodeDate cannot
 * parse as a date, which becomes ClientError::invalidResponse.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/client_error.h"

namespace vz {
namespace {

using namespace std::chrono;

// Builds a UTC Date by adding the time of day to midnight of the given civil date.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// A record with every kind of field the client's records use.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::uint64_t total = 0;
  bool flag = false;
  Date when;
  Bytes key;
  std::vector<std::string> list;
  std::map<std::string, std::string> table;

  // Values are read in member order into aggregate initialisation, so the reads here must stay in
  // step with the member list.
  static Sample fromJSON(const JSON::ObjectReader& r) {
    return Sample{r.required<std::string>("name"),
                  r.optional<std::string>("note"),
                  r.required<std::int64_t>("count"),
                  r.required<std::uint64_t>("total"),
                  r.required<bool>("flag"),
                  r.required<Date>("when"),
                  r.required<Bytes>("key"),
                  r.required<std::vector<std::string>>("list"),
                  r.required<std::map<std::string, std::string>>("table")};
  }
  void toJSON(JSON::ObjectWriter& w) const {
    w.set("name", name);
    w.set("note", note);
    w.set("count", count);
    w.set("total", total);
    w.set("flag", flag);
    w.set("when", when);
    w.set("key", key);
    w.set("list", list);
    w.set("table", table);
  }
};

struct Outer {
  std::vector<Sample> samples;
  static Outer fromJSON(const JSON::ObjectReader& r) {
    return Outer{r.required<std::vector<Sample>>("samples")};
  }
};

// The total is UINT64_MAX, which decodes exactly only if unsigned 64-bit precision is kept. There
// is no note key, so decoding this also exercises an absent optional.
constexpr const char* kSample =
    R"({"name":"n","count":-3,"total":18446744073709551615,"flag":true,)"
    R"("when":"2026-01-02T03:04:05Z","key":"AAE=","list":["a"],"table":{"k":"v"}})";

TEST(JSONTest, DateRules) {
  struct Row {
    const char* text;
    std::optional<Date> expected;
  };
  const Date base = utc(2026, 3, 4, 5, 6, 7);
  // Fractions up to nanoseconds and numeric offsets are normalised to UTC; for example,
  // 04:36:07-00:30 adds 30 minutes to give 05:06:07. Rejected are a missing time or zone, a space
  // separator, an empty fraction, an offset without a colon, a lowercase z, trailing space,
  // impossible dates or times, an out-of-range year and a signed year.
  const Row rows[] = {
      {"2026-03-04T05:06:07Z", base},
      {"2026-03-04T05:06:07.123Z", base + milliseconds(123)},
      {"2026-03-04T05:06:07.123456789Z", base + nanoseconds(123456789)},
      {"2026-03-04T07:06:07+02:00", base},
      {"2026-03-04T07:06:07.5+02:00", base + milliseconds(500)},
      {"2026-03-04T04:36:07-00:30", base},
      {"2026-03-04", std::nullopt},
      {"2026-03-04 05:06:07Z", std::nullopt},
      {"2026-03-04T05:06:07", std::nullopt},
      {"2026-03-04T05:06:07.Z", std::nullopt},
      {"2026-03-04T05:06:07+0200", std::nullopt},
      {"2026-03-04T05:06:07z", std::nullopt},
      {"2026-03-04T05:06:07Z ", std::nullopt},
      {"2026-02-30T05:06:07Z", std::nullopt},
      {"2026-03-04T24:00:00Z", std::nullopt},
      {"2026-03-04T05:60:07Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what a Date holds
      {"+2026-03-04T05:06:07Z", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(JSON::parseDate(row.text), row.expected) << row.text;
}

TEST(JSONTest, DecodeDateFailsByKind) {
  EXPECT_EQ(JSON::decodeDate(JSON::Value("2026-03-04T05:06:07Z")), utc(2026, 3, 4, 5, 6, 7));
  // A string that is not a full timestamp raises ClientError::invalidResponse, while a value of
  // the wrong JSON type raises JSONDecodingError.
  try {
    JSON::decodeDate(JSON::Value("2026-03-04"));
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e, ClientError::invalidResponse);
  }
  EXPECT_THROW(JSON::decodeDate(JSON::Value(1700000000), "when"), JSONDecodingError);
}

TEST(JSONTest, EncodedDatesAreWholeSecondsInUTC) {
  // Formatting floors to the earlier second: .999 is dropped, and before 1970 the value 23:59:59.5
  // stays at 59 rather than rounding toward the epoch.
  const Date date = utc(2026, 3, 4, 5, 6, 7) + milliseconds(999);
  EXPECT_EQ(JSON::formatDate(date), "2026-03-04T05:06:07Z");
  EXPECT_EQ(JSON::formatDate(utc(1969, 12, 31, 23, 59, 59) + milliseconds(500)),
            "1969-12-31T23:59:59Z");
  EXPECT_EQ(JSON::parseDate(JSON::formatDate(date)), utc(2026, 3, 4, 5, 6, 7));
}

TEST(JSONTest, Base64IsStandardAndStrict) {
  EXPECT_EQ(JSON::encodeBase64({}), "");
  EXPECT_EQ(JSON::encodeBase64({'f'}), "Zg==");
  EXPECT_EQ(JSON::encodeBase64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(JSON::encodeBase64({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(JSON::encodeBase64({0xfb, 0xff}), "+/8=");
  EXPECT_EQ(JSON::decodeBase64("Zm8="), (Bytes{'f', 'o'}));
  EXPECT_EQ(JSON::decodeBase64("+/8="), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(JSON::decodeBase64(""), Bytes{});
  // Each string breaks one rule: missing or excess padding, padding with too few data characters,
  // padding inside the text, whitespace, or the URL-safe alphabet.
  for (const char* bad : {"Zm8", "Zm8==", "Zg=", "Z===", "====", "Zm=v", "Zm9v\n", " Zm9v",
                          "Zm9v====", "-_8=", "Zm9v Zm9v"}) {
    EXPECT_EQ(JSON::decodeBase64(bad), std::nullopt) << bad;
  }
}

TEST(JSONTest, EncoderWritesSortedCompactKeysAndLeavesOutAbsentOptionals) {
  Sample sample{"n",         std::nullopt, -3,
                7,           true,         utc(2026, 1, 2, 3, 4, 5) + milliseconds(1),
                Bytes{0, 1}, {"a"},        {{"k", "v"}}};
  // Keys come out sorted with no whitespace, the null note writes no key, and the date loses its
  // millisecond.
  EXPECT_EQ(JSON::makeEncoder().encode(sample),
            R"({"count":-3,"flag":true,"key":"AAE=","list":["a"],"name":"n",)"
            R"("table":{"k":"v"},"total":7,"when":"2026-01-02T03:04:05Z"})");
  sample.note = "x";
  EXPECT_NE(JSON::makeEncoder().encode(sample).find(R"("note":"x")"), std::string::npos);
}

TEST(JSONTest, EncoderRefusesTextThatIsNotUTF8) {
  Sample sample;
  // A lone 0xff byte cannot begin a UTF-8 sequence, so encoding throws instead of writing the
  // text.
  sample.name = "\xff";
  EXPECT_THROW(JSON::makeEncoder().encode(sample), JSONEncodingError);
}

TEST(JSONTest, DecoderReadsOptionalsLenientlyAndIgnoresUnknownKeys) {
  const auto decoder = JSON::makeDecoder();
  const auto sample = decoder.decode<Sample>(kSample);
  EXPECT_EQ(sample.note, std::nullopt);
  EXPECT_EQ(sample.count, -3);
  EXPECT_EQ(sample.total, UINT64_MAX);
  EXPECT_EQ(sample.key, (Bytes{0, 1}));
  // An explicit null for the optional decodes the same as an absent key, and an unknown nested
  // object is skipped.
  auto withNull = JSON::Value::parse(kSample);
  withNull["note"] = nullptr;
  withNull["unknown"] = {{"deep", 1}};
  EXPECT_EQ(decoder.decode<Sample>(withNull.dump()).note, std::nullopt);
}

TEST(JSONTest, DecodingErrorsNameTheField) {
  struct Row {
    const char* name;
    const char* key;
    JSON::Value value;  // null removes the key
    const char* field;
  };
  // Integers must be JSON integers within range: 3.0 fails for int64 even though it is integral,
  // UINT64_MAX overflows int64, and -1 fails for uint64. Container errors name the element, as in
  // list[1] and table.k.
  const Row rows[] = {
      {"missing", "name", nullptr, "\"name\""},
      {"string as number", "name", 3, "\"name\""},
      {"number as string", "count", "3", "\"count\""},
      {"float for integer", "count", 3.0, "\"count\""},
      {"too large for int64", "count", UINT64_MAX, "\"count\""},
      {"negative unsigned", "total", -1, "\"total\""},
      {"bool as number", "flag", 1, "\"flag\""},
      {"bad base64", "key", "AAE", "\"key\""},
      {"list element", "list", {"a", 2}, "\"list[1]\""},
      {"table value", "table", {{"k", 1}}, "\"table.k\""},
      {"optional mistyped", "note", 5, "\"note\""},
  };
  for (const auto& row : rows) {
    auto json = JSON::Value::parse(kSample);
    if (row.value.is_null()) {
      json.erase(row.key);
    } else {
      json[row.key] = row.value;
    }
    try {
      JSON::makeDecoder().decode<Sample>(json.dump());
      ADD_FAILURE() << row.name;
    } catch (const JSONDecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(row.field), std::string::npos)
          << row.name << ": " << e.what();
    }
  }
}

TEST(JSONTest, NestedErrorsCarryTheirPathAndMalformedTextNeverEchoes) {
  try {
    JSON::makeDecoder().decode<Outer>(R"({"samples":[{"name":"x"}]})");
    FAIL();
  } catch (const JSONDecodingError& e) {
    EXPECT_NE(std::string(e.what()).find("samples[0].count"), std::string::npos) << e.what();
  }
  try {
    // The unterminated input holds a string that must not appear in the message, so a parse error
    // describes the failure without quoting the text.
    JSON::makeDecoder().decode<Sample>(R"({"name":"secret-token)");
    FAIL();
  } catch (const JSONDecodingError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
  // A top-level array is not an object and is rejected.
  EXPECT_THROW(JSON::makeDecoder().decode<Sample>("[]"), JSONDecodingError);
  // Numbers beyond a double's range, the second as the fuzzer first found it.
  EXPECT_THROW(JSON::makeDecoder().decode<Sample>(R"({"count":1E400})"), JSONDecodingError);
  EXPECT_THROW(JSON::makeDecoder().decode<Sample>(
                   "111111E111111111111111111111122222222222222222[{\"i%%%1i%\x05%1gn"),
               JSONDecodingError);
  // Empty input is a decoding error, not an empty record.
  EXPECT_THROW(JSON::makeDecoder().decode<Sample>(""), JSONDecodingError);
}

}  // namespace
}  // namespace vz
