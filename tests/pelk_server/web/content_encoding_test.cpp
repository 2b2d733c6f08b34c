#include "web/content_encoding.h"

#include "support/gunzip.h"

#include <gtest/gtest.h>

namespace pelk::web {
namespace {

using test::gunzip;

TEST(ContentEncoding, AcceptEncodingValues) {
  struct Case {
    const char* value;
    bool takes_gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named gzip outranks the wildcard
      {"*;q=0, gzip", true},
      {"gzipx, xgzip", false},
      {" , ;; ,gzip ; q=0.5 ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.takes_gzip) << c.value;
}

Response page(std::string body) {
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(body);
  response.compressible = true;
  return response;
}

RequestHeader request_taking(std::string_view accept_encoding) {
  RequestHeader request;
  if (!accept_encoding.empty()) request.set(http::field::accept_encoding, accept_encoding);
  return request;
}

TEST(ContentEncoding, CompressesLargeCompressibleBodiesForClientsThatTakeGzip) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "<li><a href=\"/packages/pkg" + std::to_string(i) + "\">pkg</a></li>\n";

  Response compressed = page(body);
  compressed.headers.set(http::field::etag, "\"v1\"");
  compressed.headers.set(http::field::vary, "Cookie");
  compress_if_accepted(compressed, request_taking("gzip, br"));
  EXPECT_EQ(compressed.headers[http::field::content_encoding], "gzip");
  EXPECT_EQ(compressed.headers[http::field::vary], "Cookie, Accept-Encoding");
  EXPECT_EQ(compressed.headers[http::field::etag], "\"v1-gzip\"");
  EXPECT_LT(compressed.body.size(), body.size() / 4);
  EXPECT_EQ(gunzip(compressed.body), body);
  const std::string once = compressed.body;
  compress_if_accepted(compressed, request_taking("gzip"));  // a second call changes nothing
  EXPECT_EQ(compressed.body, once);
  EXPECT_EQ(compressed.headers[http::field::vary], "Cookie, Accept-Encoding");

  // Left as they are, though the answer still varies by the header where it could be compressed.
  Response refused = page(body);
  compress_if_accepted(refused, request_taking("br;q=1, gzip;q=0"));
  Response small = page(std::string(kMinCompressedBody - 1, 'x'));
  compress_if_accepted(small, request_taking("gzip"));
  for (const Response* unchanged : {&refused, &small}) {
    EXPECT_EQ(unchanged->headers.count(http::field::content_encoding), 0u);
    EXPECT_EQ(unchanged->headers[http::field::vary], "Accept-Encoding");
  }
  EXPECT_EQ(refused.body, body);

  Response not_compressible = page(body);
  not_compressible.compressible = false;
  compress_if_accepted(not_compressible, request_taking("gzip"));
  EXPECT_EQ(not_compressible.body, body);
  EXPECT_EQ(not_compressible.headers.count(http::field::vary), 0u);

  Response already_encoded = page(body);
  already_encoded.headers.set(http::field::content_encoding, "br");
  compress_if_accepted(already_encoded, request_taking("gzip"));
  EXPECT_EQ(already_encoded.body, body);
  EXPECT_EQ(already_encoded.headers[http::field::content_encoding], "br");
}

}  // namespace
}  // namespace pelk::web
