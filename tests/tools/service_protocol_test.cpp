// The tunnel service's line reader and request decoder, on inputs that arrive in awkward
// pieces; the daemon tests cover what a client then sees.
#include "tools/tunnel-service/service_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vz::tunnel {
namespace {

struct Split {
  // Lines that came out before any error.
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Drains all complete lines after each chunk. The first ProtocolError must be a fatal
// kLineTooLong, and it stops feeding, so later chunks are ignored.
Split feed(LineSplitter& splitter, const std::vector<std::string>& chunks) {
  Split out;
  for (const auto& chunk : chunks) {
    splitter.append(chunk);
    try {
      while (auto line = splitter.next()) out.lines.push_back(*line);
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.code(), ErrorCode::kLineTooLong);
      EXPECT_TRUE(error.fatal());
      out.tooLong = true;
      return out;
    }
  }
  return out;
}

// With a limit of 8, eight x's and a newline pass. Nine fail whether or not the newline has
// arrived, as the 5+4 chunks show.
TEST(LineSplitterTest, SplitsLinesWhereverTheChunksEndAndRefusesLongOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"one chunk, two lines", {"ab\ncd\n"}, {"ab", "cd"}, false},
      {"newline in a later chunk", {"a", "b", "c\nd"}, {"abc"}, false},
      {"empty lines and a carriage return", {"\n\r\nx\n"}, {"", "\r", "x"}, false},
      {"exactly the limit", {std::string(8, 'x') + "\n"}, {std::string(8, 'x')}, false},
      {"one byte over, newline present", {std::string(9, 'x') + "\n"}, {}, true},
      {"one byte over, no newline yet", {std::string(5, 'x'), std::string(4, 'x')}, {}, true},
      {"long line after good ones", {"ok\n", std::string(20, 'y')}, {"ok"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh splitter per case, since one that refused a line stays refused.
    LineSplitter splitter(8);
    const Split split = feed(splitter, c.chunks);
    EXPECT_EQ(split.lines, c.lines);
    EXPECT_EQ(split.tooLong, c.tooLong);
    if (c.tooLong) {
      // Poisoned: nothing more comes out, whatever follows.
      splitter.append("fine\n");
      EXPECT_THROW(splitter.next(), ProtocolError);
    }
  }
}

// 16 bytes is far above the longest line, "29999", so the test checks only that lines survive
// compaction.
TEST(LineSplitterTest, KeepsLinesIntactWhileItsBufferIsCompacted) {
  LineSplitter splitter(16);
  std::string many;
  for (int i = 0; i < 30'000; ++i) many += std::to_string(i) + "\n";
  // The chunk boundaries cut lines; the buffer is compacted as the reader moves on.
  std::vector<std::string> chunks;
  // Chunks of 4093 bytes end mid-line in many places.
  for (std::size_t at = 0; at < many.size(); at += 4093) chunks.push_back(many.substr(at, 4093));
  const Split split = feed(splitter, chunks);
  ASSERT_EQ(split.lines.size(), 30'000u);
  for (int i = 0; i < 30'000; ++i) ASSERT_EQ(split.lines[i], std::to_string(i));
}

TEST(DecodeRequestTest, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  // One level past the limit, with closing brackets that balance it.
  const std::string deep = std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']');
  EXPECT_TRUE(nestsDeeperThan(deep, kMaxNesting));
  EXPECT_FALSE(nestsDeeperThan(std::string(kMaxNesting, '{'), kMaxNesting));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_FALSE(nestsDeeperThan(R"({"a":"[[[[\"[[[[[[[["})", 2));
  try {
    // The deep value is refused as malformed and fatal before any JSON parsing.
    decodeRequest(R"({"id":1,"method":"x","p":)" + deep + "}");
    ADD_FAILURE() << "a deep request was decoded";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.code(), ErrorCode::kMalformedRequest);
    EXPECT_TRUE(error.fatal());
  }
  const ServiceRequest request = decodeRequest(R"({"id":7,"method":"load","configuration":"c"})");
  EXPECT_EQ(request.id, 7u);
  EXPECT_EQ(request.string("configuration"), "c");
  // The same field is refused when read with a second argument or as bytes.
  EXPECT_THROW(request.string("configuration", 0), ProtocolError);
  EXPECT_THROW(request.bytes("configuration"), ProtocolError);
}

}  // namespace
}  // namespace vz::tunnel
