/*
 * Tests the HTTP/1.1 codec. serializeRequest writes a request only inside URLPolicy and adds its
 * own framing fields. parseResponse reads a whole received reply: the status line, the header
 * block, and a body framed by chunks, a length or the end of the stream. decodeChunked decodes a
 * chunked body on its own. Each table row pairs an input with the expected status and body, or
 * with none for a refusal. A refused reply must be a ClientError of case invalidResponse. Helpers
 * build inputs of exact sizes, so each limit is tested at its value and one byte past it.
 */
#include "core/http_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/client_error.h"
#include "core/environment.h"
#include "core/url_policy.h"

namespace vz {
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// The input as a readable, bounded literal for failure messages.
std::string printable(const std::string& input) {
  std::string out;
  // Shows at most the first 160 characters. The note appended below gives the full size of a
  // longer input.
  for (const char c : input.substr(0, 160)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  if (input.size() > 160) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

/// `size` bytes of a repeating pattern, so a misplaced copy shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // i % 26 cycles through a to z, so byte 27 is 'b'. A shifted, doubled or dropped byte therefore
  // changes the text being compared.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

/// `body` in chunks of at most `chunkSize` bytes, with the last chunk and final CR LF.
std::string chunked(const std::string& body, std::size_t chunkSize) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    const std::size_t n = std::min(chunkSize, body.size() - at);
    std::string size;
    // Writes n in lower-case hex without leading zeros, building the string from the lowest digit
    // up. For n = 1000, the digits 8, e, 3 give "3e8". No zero digit is ever written, which is
    // fine because every chunk has n > 0.
    for (std::size_t v = n; v > 0; v /= 16) size.insert(size.begin(), kHex[v % 16]);
    out += size + "\r\n" + body.substr(at, n) + "\r\n";
  }
  // Appends the last chunk and the final CR LF with no trailer fields. An empty body gives
  // "0\r\n\r\n" alone.
  return out + "0\r\n\r\n";
}

// True only when call throws a ClientError of case invalidResponse. Success, or another
// ClientError case, gives false. Exceptions of other types are not caught here and propagate to
// the test.
bool refusedAsInvalidResponse(auto&& call) {
  try {
    call();
  } catch (const ClientError& e) {
    return e.errorCase() == ClientError::invalidResponse;
  }
  return false;
}

struct ReplyRow {
  std::string name;
  std::string input;
  std::optional<int> status;  // none: refused with invalidResponse
  std::string body = {};
};

void expectReplies(const std::vector<ReplyRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + printable(row.input));
    const Bytes input = bytesOf(row.input);
    if (!row.status) {
      EXPECT_TRUE(refusedAsInvalidResponse([&] { parseResponse(input); }));
      continue;
    }
    try {
      // The body is compared by size first, then with ==, so a mismatch in a megabyte body prints
      // no body text.
      const auto [body, status] = parseResponse(input);
      EXPECT_EQ(status, *row.status);
      EXPECT_EQ(body.size(), row.body.size());
      EXPECT_TRUE(textOf(body) == row.body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

// Leaves method unset when none is given. The serialized GET in the tests below shows that an
// unset method is written as GET. The EXPECT_TRUE flags any URL that fails to parse.
URLRequest requestFor(const std::string& url, std::optional<std::string> method = std::nullopt) {
  URLRequest request;
  request.url = URL::parse(url);
  EXPECT_TRUE(request.url) << url;
  request.method = std::move(method);
  return request;
}

std::string apiURL(const std::string& rest) { return "https://" + Environment::apiHost() + rest; }

// Returns the case that serializeRequest throws, or nullopt if it writes the request.
std::optional<ClientError::Case> serializeError(const URLRequest& request) {
  try {
    serializeRequest(request);
  } catch (const ClientError& e) {
    return e.errorCase();
  }
  return std::nullopt;
}

TEST(HttpCodecTest, BodylessGetIsSixLinesAndABlankLine) {
  URLRequest request = requestFor(apiURL("/api/v1/me"));
  request.headerFields["Authorization"] = "Bearer t0k3n";
  // The field order is fixed: request line, Host, Connection, Accept-Encoding, the caller's
  // fields, then Content-Length. Content-Length is written even when the body is empty.
  EXPECT_EQ(textOf(serializeRequest(request)),
            "GET /api/v1/me HTTP/1.1\r\n"
            "Host: " +
                Environment::apiHost() +
                "\r\n"
                "Connection: close\r\n"
                "Accept-Encoding: identity\r\n"
                "Authorization: Bearer t0k3n\r\n"
                "Content-Length: 0\r\n"
                "\r\n");
}

TEST(HttpCodecTest, BodyFollowsTheHeadWithItsLength) {
  URLRequest request = requestFor(
      "https://" + Environment::identityHost() + "/realms/tavixvpn/protocol/openid-connect/token",
      "POST");
  request.headerFields["Content-Type"] = "application/x-www-form-urlencoded";
  // 33 bytes as written: the percent escapes are not decoded, so "%C3%A4" counts as six bytes.
  request.body = bytesOf("grant_type=refresh_token&x=%C3%A4");
  EXPECT_EQ(textOf(serializeRequest(request)),
            "POST /realms/tavixvpn/protocol/openid-connect/token HTTP/1.1\r\n"
            "Host: " +
                Environment::identityHost() +
                "\r\n"
                "Connection: close\r\n"
                "Accept-Encoding: identity\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 33\r\n"
                "\r\n"
                "grant_type=refresh_token&x=%C3%A4");
}

TEST(HttpCodecTest, RequestTargetKeepsPathAndQueryAsWritten) {
  const struct {
    std::string url;
    std::string requestLine;
  } rows[] = {
      {apiURL("/api/v1/devices?offset=100&limit=100"),
       "GET /api/v1/devices?offset=100&limit=100 HTTP/1.1"},
      {apiURL("/api/v1/me?"), "GET /api/v1/me? HTTP/1.1"},
      {apiURL("/api/v1/operations/a%2Fb?q=%20x"), "GET /api/v1/operations/a%2Fb?q=%20x HTTP/1.1"},
      {apiURL(":443/api/v1/me"), "GET /api/v1/me HTTP/1.1"},
  };
  // A trailing "?" and escapes such as %2F are kept exactly in the target. The explicit :443 in
  // the last row appears in neither the target nor Host.
  for (const auto& row : rows) {
    const std::string wire = textOf(serializeRequest(requestFor(row.url)));
    EXPECT_EQ(wire.substr(0, wire.find("\r\n")), row.requestLine) << row.url;
    // The port is never part of the Host line.
    EXPECT_NE(wire.find("\r\nHost: " + Environment::apiHost() + "\r\n"), std::string::npos);
  }
}

TEST(HttpCodecTest, OwnFieldsWinAndUnsafeFieldsAreRefused) {
  const struct {
    std::string name;
    std::string value;
    std::optional<ClientError::Case> error;  // none: the field is silently dropped
  } rows[] = {
      {"HOST", "evil.test", std::nullopt},
      {"content-length", "99", std::nullopt},
      {"Transfer-Encoding", "chunked", std::nullopt},
      {"Connection", "keep-alive", std::nullopt},
      {"accept-ENCODING", "gzip", std::nullopt},
      {"X_Trace", "1", ClientError::invalidResponse},
      {"X Trace", "1", ClientError::invalidResponse},
      {"X-Trace:", "1", ClientError::invalidResponse},
      {"", "1", ClientError::invalidResponse},
      {std::string("X-Tr\xc3\xa4") + "ce", "1", ClientError::invalidResponse},
      {"X-Trace", "1\r\nX-Injected: 1", ClientError::invalidResponse},
      {"X-Trace", "1\n", ClientError::invalidResponse},
      {"X-Trace", "\r", ClientError::invalidResponse},
      {"Host", "a\nb", ClientError::invalidResponse},  // checked before it is dropped
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(printable(row.name + ": " + row.value));
    URLRequest request = requestFor(apiURL("/api/v1/me"));
    request.headerFields[row.name] = row.value;
    // A framing field that the codec writes itself, in any letter case, is dropped, so the output
    // equals that of the request without it. A name that is not a plain token, or a value with CR
    // or LF, is refused instead. The Host row shows that the value check runs before the drop.
    EXPECT_EQ(serializeError(request), row.error);
    if (!row.error) {
      EXPECT_EQ(textOf(serializeRequest(request)),
                textOf(serializeRequest(requestFor(apiURL("/api/v1/me")))));
    }
  }
}

TEST(HttpCodecTest, RequestsOutsideThePolicyAreNotWritten) {
  URLRequest withoutURL;
  URLRequest badFieldToo = requestFor(apiURL("/api/v1/me"), "PUT");
  badFieldToo.headerFields["X Bad"] = "1";
  URLRequest bigBody = requestFor(apiURL("/api/v1/vpn/connections"), "POST");
  // One byte past URLPolicy::kMaxBodyBytes.
  bigBody.body = Bytes(URLPolicy::kMaxBodyBytes + 1, 'x');
  const struct {
    std::string name;
    URLRequest request;
  } rows[] = {
      {"no URL", withoutURL},
      {"other host", requestFor("https://example.test/api/v1/me")},
      {"PUT", requestFor(apiURL("/api/v1/me"), "PUT")},
      {"lower-case method", requestFor(apiURL("/api/v1/me"), "get")},
      {"registration never relayed", requestFor(apiURL("/api/v1/devices"), "POST")},
      {"policy checked before fields", badFieldToo},
      {"body over the bound", bigBody},
  };
  // Every row, including the one that also has a bad field name, is refused as invalidIdentity, so
  // the policy check comes before the field check.
  for (const auto& row : rows) {
    EXPECT_EQ(serializeError(row.request), ClientError::invalidIdentity) << row.name;
  }
}

// The status line shared by the header and framing rows. Each row appends its fields, the blank
// line and the body.
const std::string kOK = "HTTP/1.1 200 OK\r\n";

TEST(HttpCodecTest, StatusLineIsReadAndOnlyFinalStatusesPass) {
  // An accepted row has exactly one space before a status of three digits from 200 to 599.
  // parseResponse itself refuses an interim 1xx reply, even when a final reply follows it. With no
  // Content-Length, these bodies run to the end of the input.
  expectReplies({
      {"no content, closed", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"lowest final status", "HTTP/1.1 200 OK\r\n\r\nok", 200, "ok"},
      {"client error returned", "HTTP/1.1 404 Not Found\r\n\r\nnope", 404, "nope"},
      {"highest status", "HTTP/1.1 599 Odd\r\n\r\n", 599},
      {"HTTP/1.0 server", "HTTP/1.0 200 OK\r\n\r\n", 200},
      {"empty reason phrase", "HTTP/1.1 200 \r\n\r\n", 200},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", 200},
      {"reason with spaces and UTF-8", "HTTP/1.1 500 Fehler \xc3\xa4 x\r\n\r\n", 500},
      {"informational below range", "HTTP/1.1 199 Odd\r\n\r\n", std::nullopt},
      {"above range", "HTTP/1.1 600 Odd\r\n\r\n", std::nullopt},
      {"interim 100 before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"other major version", "HTTP/2 200 OK\r\n\r\n", std::nullopt},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", std::nullopt},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
      {"double space", "HTTP/1.1  200 OK\r\n\r\n", std::nullopt},
      {"control character in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", std::nullopt},
      {"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
      {"empty header block", "\r\n\r\n", std::nullopt},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", std::nullopt},
      {"nothing received", "", std::nullopt},
  });
}

TEST(HttpCodecTest, HeaderLinesMustBeSimpleFields) {
  // Values are trimmed of spaces, tabs and the non-ASCII spaces in the third row. Obsolete line
  // folding is refused, as is a line without a colon. A header block that is not valid UTF-8 is
  // refused too, including overlong and surrogate encodings.
  expectReplies({
      {"names are case-insensitive", kOK + "content-LENGTH: 2\r\n\r\nok", 200, "ok"},
      {"values are trimmed", kOK + "Content-Length: \t 2 \t\r\n\r\nok", 200, "ok"},
      {"Unicode spaces are trimmed",
       kOK + "Content-Length: \xc2\xa0"
             "2\xe3\x80\x80\r\n\r\nok",
       200, "ok"},
      {"empty value of an unknown field", kOK + "X-Empty:\r\n\r\n", 200},
      {"folded continuation with tab", kOK + "X-A: 1\r\n\tmore\r\n\r\n", std::nullopt},
      {"folded continuation with space", kOK + "X-A: 1\r\n more\r\n\r\n", std::nullopt},
      {"line without colon", kOK + "X-A 1\r\n\r\n", std::nullopt},
      {"header block not UTF-8", kOK + "X-A: \xff\r\n\r\n", std::nullopt},
      {"overlong UTF-8", kOK + "X-A: \xc0\xaf\r\n\r\n", std::nullopt},
      {"UTF-8 surrogate", kOK + "X-A: \xed\xa0\x80\r\n\r\n", std::nullopt},
  });
}

TEST(HttpCodecTest, OnlyIdentityContentCodingPasses) {
  // Only the exact lower-case value identity, on a single line, passes. Any other content coding
  // is refused, and so is identity when repeated or given as a list.
  expectReplies({
      {"identity", kOK + "Content-Encoding: identity\r\n\r\nx", 200, "x"},
      {"other letter case", kOK + "Content-Encoding: Identity\r\n\r\nx", std::nullopt},
      {"gzip", kOK + "Content-Encoding: gzip\r\n\r\nx", std::nullopt},
      {"two lines, both identity",
       kOK + "Content-Encoding: identity\r\nContent-Encoding: identity\r\n\r\nx", std::nullopt},
      {"a list", kOK + "Content-Encoding: identity, identity\r\n\r\nx", std::nullopt},
  });
}

TEST(HttpCodecTest, BodyIsFramedByChunksLengthOrClose) {
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  // Chunked coding must be the only transfer coding, on one line, with no Content-Length. A length
  // must be a single decimal number, a leading plus allowed, that matches the bytes after the
  // blank line exactly. With neither, the body is everything after the blank line, including
  // further CR LF pairs.
  expectReplies({
      {"chunked", kOK + "Transfer-Encoding: chunked\r\n\r\n" + chunkedHello, 200, "hello"},
      {"chunked in capitals", kOK + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunkedHello, 200,
       "hello"},
      {"coding list with chunked", kOK + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedHello,
       std::nullopt},
      {"two transfer-coding lines",
       kOK + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello,
       std::nullopt},
      {"chunked and a length",
       kOK + "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n\r\n" + chunkedHello,
       std::nullopt},
      {"bad chunking", kOK + "Transfer-Encoding: chunked\r\n\r\nhello", std::nullopt},
      {"exact length", kOK + "Content-Length: 5\r\n\r\nhello", 200, "hello"},
      {"length with plus sign", kOK + "Content-Length: +5\r\n\r\nhello", 200, "hello"},
      {"zero length", kOK + "Content-Length: 0\r\n\r\n", 200},
      {"one byte more than the length", kOK + "Content-Length: 5\r\n\r\nhello!", std::nullopt},
      {"one byte less than the length", kOK + "Content-Length: 5\r\n\r\nhell", std::nullopt},
      {"two equal lengths", kOK + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       std::nullopt},
      {"empty length", kOK + "Content-Length:\r\n\r\n", std::nullopt},
      {"negative length", kOK + "Content-Length: -5\r\n\r\nhello", std::nullopt},
      {"hexadecimal length", kOK + "Content-Length: 0x5\r\n\r\nhello", std::nullopt},
      {"length beyond 64 bits", kOK + "Content-Length: 99999999999999999999\r\n\r\n", std::nullopt},
      {"until close", kOK + "X-A: 1\r\n\r\nhello\r\n\r\nmore", 200, "hello\r\n\r\nmore"},
  });
}

TEST(HttpCodecTest, StreamEndingWithoutCloseNotifyEndsOnlyFramedBodies) {
  const struct {
    std::string name;
    std::string reply;
    bool accepted;
  } rows[] = {
      {"until close", kOK + "\r\nhello", false},
      {"until close, empty", kOK + "\r\n", false},
      {"exact length", kOK + "Content-Length: 5\r\n\r\nhello", true},
      {"chunked", kOK + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes input = bytesOf(row.reply);
    // With closeNotify every row passes. With bareClose, only a body framed by the close itself is
    // refused, because a cut stream would look complete. A length, a chunked body, or a bodyless
    // 204 or 304 still marks where the reply ends.
    EXPECT_NO_THROW(parseResponse(input, StreamEnd::closeNotify));
    if (row.accepted) {
      EXPECT_NO_THROW(parseResponse(input, StreamEnd::bareClose));
    } else {
      EXPECT_THROW(parseResponse(input, StreamEnd::bareClose), ClientError);
    }
  }
}

TEST(HttpCodecTest, HeaderBlockAndBodyLimitsAreInclusive) {
  // Pads the header block (status line and fields, without the blank line) to `size` bytes.
  const auto headerOf = [](std::size_t size) {
    const std::string head = kOK + "X-Pad: ";
    // The padding makes the status line and fields, up to the padding's end, exactly size bytes.
    // The four bytes ending the block are not counted. For example, size equal to
    // kMaxResponseHeaderBytes is accepted, and one more is refused.
    return head + std::string(size - head.size(), 'p') + "\r\n\r\n";
  };
  // One body at the limit and one a byte over, each framed by length, by chunks and by the close
  // below.
  const std::string atLimit = pattern(kMaxResponseBodyBytes);
  const std::string overLimit = pattern(kMaxResponseBodyBytes + 1);
  const auto lengthOf = [](const std::string& body) {
    return kOK + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string te = kOK + "Transfer-Encoding: chunked\r\n\r\n";
  // Every limit is inclusive: the value itself passes and the value plus one is refused as
  // invalidResponse. The trailing "x" after the first two header blocks is a close-framed body.
  expectReplies({
      {"header block at the limit", headerOf(kMaxResponseHeaderBytes) + "x", 200, "x"},
      {"header block one over", headerOf(kMaxResponseHeaderBytes + 1) + "x", std::nullopt},
      {"length-framed body at the limit", lengthOf(atLimit), 200, atLimit},
      {"length-framed body one over", lengthOf(overLimit), std::nullopt},
      {"chunked body at the limit", te + chunked(atLimit, 1024), 200, atLimit},
      {"chunked body one over", te + chunked(overLimit, 1024), std::nullopt},
      {"close-framed body at the limit", kOK + "\r\n" + atLimit, 200, atLimit},
      {"close-framed body one over", kOK + "\r\n" + overLimit, std::nullopt},
  });
}

struct ChunkRow {
  std::string name;
  std::string input;
  std::optional<std::string> decoded;  // none: refused with invalidResponse
};

TEST(HttpCodecTest, ChunkedCodingIsDecodedStrictly) {
  // 1,023 zeros followed by 5 make a size line of 1,024 bytes whose value is 5, so leading zeros
  // are allowed. The next row adds one more zero, which makes 1,025 bytes and is refused.
  const std::string line1024 = std::string(1023, '0') + "5";
  const auto trailerOf = [](std::size_t size) {  // a trailer section of exactly `size` bytes
    // "X-T: " is 5 bytes and the closing CR LF CR LF is 4, so size - 9 padding bytes make the
    // section exactly size bytes. size must be at least 9.
    return "X-T: " + std::string(size - 9, 't') + "\r\n\r\n";
  };
  // A size is hex digits only, with ";" extensions and leading semicolons skipped. A 0x prefix, a
  // sign or a blank is refused. Decoding ends at the last chunk and its trailer section, and no
  // byte may follow.
  const std::vector<ChunkRow> rows = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks, hex sizes", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"upper and lower hex", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n",
       "01234567890123456789a"},
      {"nothing but the last chunk", "0\r\n\r\n", ""},
      {"chunk extension ignored", "5;name=value\r\nhello\r\n0;x\r\n\r\n", "hello"},
      {"leading semicolons skipped", ";;5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"CR LF inside chunk data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
      {"size line of 1,024 bytes", line1024 + "\r\nhello\r\n0\r\n\r\n", "hello"},
      {"size line of 1,025 bytes", "0" + line1024 + "\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"trailer ignored", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "hello"},
      {"two trailers", "5\r\nhello\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", "hello"},
      {"trailer section at the limit", "0\r\n" + trailerOf(kMaxChunkTrailerBytes), ""},
      {"trailer section one over", "0\r\n" + trailerOf(kMaxChunkTrailerBytes + 1), std::nullopt},
      {"trailer without blank line", "0\r\nX-Sum: 1\r\n", std::nullopt},
      {"bytes after the trailer section", "0\r\nX-Sum: 1\r\n\r\nx", std::nullopt},
      {"one byte after the last chunk", "5\r\nhello\r\n0\r\n\r\nx", std::nullopt},
      {"last chunk without final CR LF", "5\r\nhello\r\n0\r\n", std::nullopt},
      {"no last chunk", "5\r\nhello\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"only semicolons", ";;\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"non-ASCII size line", "5;\xc3\xa4\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"bare LF ends no size line", "5\nhello\r\n0\r\n\r\n", std::nullopt},
      {"chunk shorter than its size", "6\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"chunk longer than its size", "4\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"chunk data runs to the end", "5\r\nhello", std::nullopt},
      {"size beyond 64 bits", "10000000000000000\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"size beyond signed 64 bits", "8000000000000000\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"largest signed size", "7fffffffffffffff\r\nx\r\n0\r\n\r\n", std::nullopt},
      {"body at the limit", chunked(pattern(kMaxResponseBodyBytes), 65536),
       pattern(kMaxResponseBodyBytes)},
      {"body one over, in one chunk", chunked(pattern(kMaxResponseBodyBytes + 1), 1 << 21),
       std::nullopt},
      {"body one over, in its last chunk", chunked(pattern(kMaxResponseBodyBytes + 1), 1000),
       std::nullopt},
  };
  // The limit rows use 64 KiB chunks. Of the rows one byte over, one puts the whole body in a
  // single chunk (1 << 21 is 2,097,152 bytes), and the other crosses the limit only in its last
  // chunk.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + printable(row.input));
    const Bytes input = bytesOf(row.input);
    if (!row.decoded) {
      EXPECT_TRUE(refusedAsInvalidResponse([&] { decodeChunked(input); }));
      continue;
    }
    try {
      // Compared with == inside EXPECT_TRUE, so a mismatch prints no decoded body.
      EXPECT_TRUE(textOf(decodeChunked(input)) == *row.decoded);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

}  // namespace
}  // namespace vz
